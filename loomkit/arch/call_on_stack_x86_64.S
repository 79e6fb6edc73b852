/* loomkit_call_on_stack(arg, fn, stack): arch/call_on_stack.h. */
    .text
    .globl loomkit_call_on_stack
    .hidden loomkit_call_on_stack
    .type loomkit_call_on_stack, @function
loomkit_call_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdx, %rsp
    callq *%rsi
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size loomkit_call_on_stack, .-loomkit_call_on_stack

    .section .note.GNU-stack, "", @progbits
