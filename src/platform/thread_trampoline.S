// Preemption trampoline (x86-64, System V).
//
// A parked thread is redirected here by thread_redirect_to_trampoline: its
// interrupted instruction pointer sits at [rsp], and the 128 bytes above it
// are the interrupted code's red zone, which must stay untouched. The
// trampoline keeps everything the interrupted code may have live: flags,
// volatile integer registers, the x87/SSE state (MXCSR and the x87 control
// word included); callee-saved registers are kept by the callee itself. It
// then returns to the interrupted instruction with the stack pointer it had
// (ret 128 skips the red zone).

    .text
    .globl vlk_preempt_trampoline
    .globl vlk_preempt_trampoline_end
    .type vlk_preempt_trampoline, @function
    .p2align 4
vlk_preempt_trampoline:
    .cfi_startproc
    .cfi_signal_frame
    // Unwinders: the caller's frame is the interrupted one, whose stack
    // pointer lies above the red zone.
    .cfi_def_cfa rsp, 136
    .cfi_offset rip, -136
    pushfq
    .cfi_adjust_cfa_offset 8
    pushq %rax
    .cfi_adjust_cfa_offset 8
    pushq %rcx
    .cfi_adjust_cfa_offset 8
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    pushq %r8
    .cfi_adjust_cfa_offset 8
    pushq %r9
    .cfi_adjust_cfa_offset 8
    pushq %r10
    .cfi_adjust_cfa_offset 8
    pushq %r11
    .cfi_adjust_cfa_offset 8
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    movq %rsp, %rbp
    .cfi_def_cfa_register rbp
    andq $-64, %rsp
    subq $512, %rsp
    fxsave64 (%rsp)
    cld
    movq vlk_trampoline_callee(%rip), %rax
    testq %rax, %rax
    jz 1f
    callq *%rax
1:
    fxrstor64 (%rsp)
    movq %rbp, %rsp
    .cfi_def_cfa_register rsp
    popq %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore rbp
    popq %r11
    .cfi_adjust_cfa_offset -8
    popq %r10
    .cfi_adjust_cfa_offset -8
    popq %r9
    .cfi_adjust_cfa_offset -8
    popq %r8
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdx
    .cfi_adjust_cfa_offset -8
    popq %rcx
    .cfi_adjust_cfa_offset -8
    popq %rax
    .cfi_adjust_cfa_offset -8
    popfq
    .cfi_adjust_cfa_offset -8
    ret $128
    .cfi_endproc
vlk_preempt_trampoline_end:
    .size vlk_preempt_trampoline, vlk_preempt_trampoline_end - vlk_preempt_trampoline

    .section .note.GNU-stack, "", @progbits
