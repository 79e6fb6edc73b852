// The switch the kernel reads at every system call made outside the C
// library once loomkit has turned the kernel's syscall user dispatch on
// (services/raw_calls.cpp): with `block` such a call is not made but becomes
// a SIGSYS. loomkit's own calls open it for the one instruction
// (raw_syscall.h), and a call that loomkit does not serve itself is made
// where it was asked for through loomkit_raw_passthrough.
#pragma once

#include <cstdint>

extern "C" {
// SYSCALL_DISPATCH_FILTER_ALLOW (0) or _BLOCK (1); the kernel reads it.
extern volatile std::int8_t loomkit_syscall_selector;
// Makes the system call in %rax with the program's registers, the switch
// open, then jumps to loomkit_passthrough_return: a SIGSYS handler returns
// here (context pc) instead of after the trapped instruction, so that a call
// that depends on where it is made (rt_sigreturn, clone, vfork, a mask
// change) is made there. rcx and r11 end as the instruction leaves them.
void loomkit_raw_passthrough();
// The address of the instruction of loomkit_raw_passthrough that makes the
// call, and the return address it jumps to.
extern const char loomkit_raw_passthrough_call[];
extern std::uintptr_t loomkit_passthrough_return;
}

namespace loomkit {

// Opens the switch while code makes system calls for loomkit with
// instructions of its own (liburing, linked in; the vDSO's fallbacks), and
// puts it back as it was: loomkit's calls are never trapped, and a trap
// where SIGSYS is blocked (inside loomkit's signal handlers) would end the
// process.
class DispatchOpen {
 public:
  DispatchOpen() : was_(loomkit_syscall_selector) { loomkit_syscall_selector = 0; }
  ~DispatchOpen() { loomkit_syscall_selector = was_; }
  DispatchOpen(const DispatchOpen&) = delete;
  DispatchOpen& operator=(const DispatchOpen&) = delete;

 private:
  std::int8_t was_;
};

}  // namespace loomkit
