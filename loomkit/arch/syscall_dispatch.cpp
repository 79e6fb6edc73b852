// The dispatch switch and the pass-through of a trapped call
// (arch/syscall_dispatch.h).

#include "arch/syscall_dispatch.h"

extern "C" {
__attribute__((visibility("hidden"))) volatile std::int8_t loomkit_syscall_selector = 0;
__attribute__((visibility("hidden"))) std::uintptr_t loomkit_passthrough_return = 0;
}

// A clone's child (another kernel thread, never dispatched) closes the
// switch too, harmlessly: the parent's is closed whenever it runs code
// outside loomkit.
asm(R"(
    .text
    .globl loomkit_raw_passthrough
    .hidden loomkit_raw_passthrough
    .globl loomkit_raw_passthrough_call
    .hidden loomkit_raw_passthrough_call
    .type loomkit_raw_passthrough, @function
loomkit_raw_passthrough:
    movb $0, loomkit_syscall_selector(%rip)
loomkit_raw_passthrough_call:
    syscall
    movb $1, loomkit_syscall_selector(%rip)
    jmp *loomkit_passthrough_return(%rip)
    .size loomkit_raw_passthrough, .-loomkit_raw_passthrough
)");
