// The shared half of the stubs a deferred library's slots lead to before it is open: %r10 holds
// the library, %r11 the function's index. The argument registers (and %al, the vector register
// count of a variadic call) are kept, the library is opened, and the jump goes to the function
// as if the caller had called it directly.
    .text
    .p2align 4
    .globl pelsar_deferred_enter
    .hidden pelsar_deferred_enter
    .type pelsar_deferred_enter, @function
pelsar_deferred_enter:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    pushq %rax
    // Eight pushes after %rbp keep the stack 16-byte aligned for the call.
    subq $128, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movq %r10, %rdi
    movl %r11d, %esi
    call pelsar_deferred_resolve
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $128, %rsp
    popq %rax
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    popq %rbp
    .cfi_def_cfa %rsp, 8
    jmpq *%r11
    .cfi_endproc
    .size pelsar_deferred_enter, .-pelsar_deferred_enter

    .section .note.GNU-stack,"",@progbits
