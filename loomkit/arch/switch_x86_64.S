/* The x86-64 context switch (System V ABI): the calls and the record of
 * Boost.Context's make_fcontext / jump_fcontext / ontop_fcontext, so that
 * either can serve (context.h):
 *
 *   0x00  MXCSR (4 bytes)   0x04  x87 control word (2 bytes)
 *   0x08  r12   0x10  r13   0x18  r14   0x20  r15   0x28  rbx   0x30  rbp
 *   0x38  the address the context resumes at
 *
 * (switch_record_probe.cpp measures it for the gdb extension.) Each thread
 * keeps its own MXCSR (rounding, flush-to-zero, exception masks and flags)
 * and x87 control word: both are saved and loaded on every switch.
 *
 * What differs is how a jump resumes the arriving thread: it pushes the
 * resume address and returns to it, where Boost.Context jumps to it
 * indirectly. The processor predicts a return from its stack of return
 * addresses; the leaving thread's call to the switch pushed one there, and
 * when the arriving thread left from the same call site, as threads do that
 * yield in one loop, it is right, and so are the returns after it. An
 * indirect jump leaves that entry behind, and every return the arriving
 * thread makes afterwards is predicted one frame off. (Two threads yielding
 * in one loop switch in about half the time.) The resume address is loaded
 * early, so a wrong prediction is found out as soon as with a jump.
 *
 * A fresh context's first resume and ontop's function have no matching
 * call; they come once per thread (its first run, its end).
 */

    .text

/* transfer_t loomkit_jump_context(fcontext_t to, void* data) */
    .globl  loomkit_jump_context
    .hidden loomkit_jump_context
    .type   loomkit_jump_context, @function
    .align  16
loomkit_jump_context:
    leaq    -0x38(%rsp), %rsp
    stmxcsr (%rsp)
    fnstcw  0x4(%rsp)
    movq    %r12, 0x8(%rsp)
    movq    %r13, 0x10(%rsp)
    movq    %r14, 0x18(%rsp)
    movq    %r15, 0x20(%rsp)
    movq    %rbx, 0x28(%rsp)
    movq    %rbp, 0x30(%rsp)
    movq    %rsp, %rax          /* the leaving context */
    movq    %rdi, %rsp          /* the arriving one */
    movq    0x38(%rsp), %r8
    ldmxcsr (%rsp)
    fldcw   0x4(%rsp)
    movq    0x8(%rsp), %r12
    movq    0x10(%rsp), %r13
    movq    0x18(%rsp), %r14
    movq    0x20(%rsp), %r15
    movq    0x28(%rsp), %rbx
    movq    0x30(%rsp), %rbp
    leaq    0x40(%rsp), %rsp
    /* The result (RAX: leaving context, RDX: data) and, for a fresh
     * context's entry, the same pair as arguments. */
    movq    %rsi, %rdx
    movq    %rax, %rdi
    pushq   %r8
    ret
    .size   loomkit_jump_context, .-loomkit_jump_context

/* transfer_t loomkit_ontop_context(fcontext_t to, void* data,
 *                                  transfer_t (*fn)(transfer_t))
 * Resumes `to` by first running fn(leaving context, data) on its stack;
 * what fn returns is what `to`'s jump returns. */
    .globl  loomkit_ontop_context
    .hidden loomkit_ontop_context
    .type   loomkit_ontop_context, @function
    .align  16
loomkit_ontop_context:
    movq    %rdx, %r8
    leaq    -0x38(%rsp), %rsp
    stmxcsr (%rsp)
    fnstcw  0x4(%rsp)
    movq    %r12, 0x8(%rsp)
    movq    %r13, 0x10(%rsp)
    movq    %r14, 0x18(%rsp)
    movq    %r15, 0x20(%rsp)
    movq    %rbx, 0x28(%rsp)
    movq    %rbp, 0x30(%rsp)
    movq    %rsp, %rax
    movq    %rdi, %rsp
    ldmxcsr (%rsp)
    fldcw   0x4(%rsp)
    movq    0x8(%rsp), %r12
    movq    0x10(%rsp), %r13
    movq    0x18(%rsp), %r14
    movq    0x20(%rsp), %r15
    movq    0x28(%rsp), %rbx
    movq    0x30(%rsp), %rbp
    /* The resume address stays on the stack as fn's return address. */
    leaq    0x38(%rsp), %rsp
    movq    %rsi, %rdx
    movq    %rax, %rdi
    jmp     *%r8
    .size   loomkit_ontop_context, .-loomkit_ontop_context

/* fcontext_t loomkit_make_context(void* top, size_t size, void (*fn)(transfer_t))
 * A context that, when first jumped to, calls fn(leaving context, data) on
 * the stack below `top`. fn must never return. The floating-point control
 * words are those of the thread that makes the context. */
    .globl  loomkit_make_context
    .hidden loomkit_make_context
    .type   loomkit_make_context, @function
    .align  16
loomkit_make_context:
    movq    %rdi, %rax
    andq    $-16, %rax
    leaq    -0x40(%rax), %rax
    movq    %rdx, 0x28(%rax)    /* fn, in the rbx slot */
    stmxcsr (%rax)
    fnstcw  0x4(%rax)
    leaq    .Lentry(%rip), %rcx
    movq    %rcx, 0x38(%rax)
    leaq    .Lfn_returned(%rip), %rcx
    movq    %rcx, 0x30(%rax)    /* in the rbp slot: fn's return address */
    ret
.Lentry:
    /* RDI/RSI hold the transfer; the stack is 16-byte aligned here, and a
     * pushed return address makes it as a call would leave it. */
    pushq   %rbp
    jmp     *%rbx
.Lfn_returned:
    ud2
    .size   loomkit_make_context, .-loomkit_make_context

/* No .note.gnu.property: the library must never be marked for CET shadow
 * stacks. A jump resumes the arriving thread with a return the shadow stack
 * has no entry for, and the shadow stack stays behind when the stack pointer
 * moves to another thread's stack, so where the kernel turns shadow stacks on
 * for a marked library every switch would fault. Lacking the note here, the
 * linker leaves the mark off even when the C++ is built with -fcf-protection
 * (verify/surface/shadow_stack_test.cpp). */
    .section .note.GNU-stack,"",%progbits
