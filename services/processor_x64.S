// Processor-level routines, in the UEFI x64 convention: first argument in
// RCX, second in RDX, result in RAX.  Assembled for both the image (COFF)
// and the host (ELF).

#ifdef __ELF__
#define FUNCTION(name) .globl name; .type name, @function; name:
#else
#define FUNCTION(name) .globl name; name:
#endif

    .intel_syntax noprefix
    .text

// u64 SaveContext(table [RCX, unread], JumpContext* context [RDX])
// Stores the twelve slots and returns 0.  Only RAX changes; the stack is
// only read.
    .p2align 4
FUNCTION(SaveContext)
    mov [rdx + 0], rbx
    mov [rdx + 8], rsp          // points at our return address
    mov [rdx + 16], rbp
    mov [rdx + 24], rdi
    mov [rdx + 32], rsi
    mov [rdx + 40], r10
    mov [rdx + 48], r11
    mov [rdx + 56], r12
    mov [rdx + 64], r13
    mov [rdx + 72], r14
    mov [rdx + 80], r15
    mov rax, [rsp]              // the return address, kept apart from the
    mov [rdx + 88], rax         // stack, which may be overwritten later
    xor eax, eax
    ret

// noreturn ResumeContext(table [RCX, unread], const JumpContext* [RDX])
// Continues after the SaveContext call that filled the context, which then
// returns 5.  The context is only read, so it can be resumed again.
    .p2align 4
FUNCTION(ResumeContext)
    mov eax, 5
    mov rbx, [rdx + 0]
    mov rsp, [rdx + 8]
    mov rbp, [rdx + 16]
    mov rdi, [rdx + 24]
    mov rsi, [rdx + 32]
    mov r10, [rdx + 40]
    mov r11, [rdx + 48]
    mov r12, [rdx + 56]
    mov r13, [rdx + 64]
    mov r14, [rdx + 72]
    mov r15, [rdx + 80]
    add rsp, 8                  // as just after SaveContext's own ret
    jmp qword ptr [rdx + 88]

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
