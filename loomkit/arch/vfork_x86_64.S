/* vfork: arch/vfork.h. */
#include <sys/syscall.h>

    .text
    .globl vfork
    .type vfork, @function
vfork:
    .cfi_startproc
    subq $8, %rsp
    .cfi_def_cfa_offset 16
    call loomkit_vfork_prepare
    addq $8, %rsp
    .cfi_def_cfa_offset 8
    /* The return address, out of the slot the child may write over. */
    popq %rdi
    .cfi_adjust_cfa_offset -8
    .cfi_register %rip, %rdi
    movl $SYS_vfork, %eax
    syscall
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rip, 0
    testq %rax, %rax
    jnz 1f
    /* The child. */
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call loomkit_vfork_child
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    xorl %eax, %eax
    ret
1:  /* The parent, going on once the child has exec'd or ended. */
    movq %rax, %rdi
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call loomkit_vfork_parent
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size vfork, .-vfork

    .hidden loomkit_vfork_prepare
    .hidden loomkit_vfork_child
    .hidden loomkit_vfork_parent

    .section .note.GNU-stack, "", @progbits
