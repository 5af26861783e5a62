// Context switch for platform/fiber.cpp (System V x86-64).
//
// void vlk_fiber_swap(void** save_sp, void* load_sp)
//   Pushes rbp, rbx, r12-r15 and an 8-byte word holding MXCSR (low half) and
//   the x87 control word (at +4), stores the stack pointer to *save_sp, then
//   loads load_sp and pops the same frame from it.
//
// vlk_fiber_trampoline: where a new fiber's first swap returns to. Its frame
// holds the fiber record in r12 and the C++ entry in r13.

    .text
    .p2align 4
    .globl vlk_fiber_swap
    .hidden vlk_fiber_swap
    .type vlk_fiber_swap, @function
vlk_fiber_swap:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size vlk_fiber_swap, .-vlk_fiber_swap

    .p2align 4
    .globl vlk_fiber_trampoline
    .hidden vlk_fiber_trampoline
    .type vlk_fiber_trampoline, @function
vlk_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size vlk_fiber_trampoline, .-vlk_fiber_trampoline

    .section .note.GNU-stack, "", @progbits
