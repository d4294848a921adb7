// The entry points of the interrupt table: one per processor exception
// vector (0 to 31).  Each brings the frame to one shape (a 0 where the
// processor pushes no error code), adds its vector and the general
// registers, and hands the frame to `MetalException`, which reports it and
// leaves the machine.  They run on the exception stack (IST 1), so a fault
// that ran out of stack is still reported.
//
// Frame, from the lowest address: R15 ... RAX (15 registers), vector,
// error code, then what the processor pushed: RIP, CS, RFLAGS, RSP, SS.

// Vectors for which the processor pushes an error code.
#define HAS_ERROR_CODE(v) ((v) == 8 || ((v) >= 10 && (v) <= 14) || (v) == 17 || (v) == 21 || (v) == 29 || (v) == 30)

    .text
    .macro ENTRY_POINT vector
    .p2align 4
exception_\vector:
    .if !HAS_ERROR_CODE(\vector)
    pushq $0
    .endif
    pushq $\vector
    jmp exception_common
    .endm

    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    ENTRY_POINT \v
    .endr

exception_common:
    push %rax
    push %rbx
    push %rcx
    push %rdx
    push %rsi
    push %rdi
    push %rbp
    push %r8
    push %r9
    push %r10
    push %r11
    push %r12
    push %r13
    push %r14
    push %r15
    mov %rsp, %rdi
    and $-16, %rsp              // the call's alignment, whatever the fault left
    call MetalException
    ud2                         // MetalException never returns

    .section .rodata
    .p2align 3
    .globl metal_exception_entries
metal_exception_entries:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .quad exception_\v
    .endr

    .section .note.GNU-stack, "", @progbits
