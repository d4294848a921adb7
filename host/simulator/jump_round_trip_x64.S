// void BatonJumpRoundTrip(JumpTrip* trip)   [System V: trip in RDI]
//
// Calls the image's SaveContext and ResumeContext through the addresses in
// `trip`, in the UEFI x64 convention, the way their consumer uses them: save,
// go deeper down the stack with the kept registers changed, resume, and
// come back to the instruction after the SaveContext call a second time.
// Written in assembly because the compiler would not know that the call
// returns twice, nor keep values in exactly the registers under test.
//
// JumpTrip, 8-byte fields:
//    0 save        address of SaveContext
//    8 resume      address of ResumeContext
//   16 table       address of JumpContextTable (first argument, unread)
//   24 context     the JumpContext buffer (second argument)
//   32 returns     how often SaveContext returned
//   40 first       its result on the first return (expected 0)
//   48 second      its result on the second return (expected 5)
//   56 lost        registers not as saved after a return: bit 0 RBX, 1 RBP,
//                  2 RDI, 3 RSI, 4 R12, 5 R13, 6 R14, 7 RSP
//   64 rsp         RSP after the first return
    .intel_syntax noprefix
    .text
    .globl BatonJumpRoundTrip
    .type BatonJumpRoundTrip, @function
    .p2align 4
BatonJumpRoundTrip:
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    sub rsp, 40                 // 32 bytes of shadow space; RSP 16-aligned at each call
    mov r15, rdi                // the trip lives in a register the context keeps

    // Values that must come back through ResumeContext.
    movabs rbx, 0x1B1B1B1B1B1B1B1B
    movabs rbp, 0x2B2B2B2B2B2B2B2B
    movabs rdi, 0x3D3D3D3D3D3D3D3D
    movabs rsi, 0x4E4E4E4E4E4E4E4E
    movabs r12, 0x5C5C5C5C5C5C5C5C
    movabs r13, 0x6D6D6D6D6D6D6D6D
    movabs r14, 0x7E7E7E7E7E7E7E7E
    mov rcx, [r15 + 16]
    mov rdx, [r15 + 24]
    call [r15 + 0]

    // Both returns arrive here: RAX is SaveContext's result.
    xor r8d, r8d
    movabs r9, 0x1B1B1B1B1B1B1B1B
    cmp rbx, r9
    je 1f
    or r8, 1
1:  movabs r9, 0x2B2B2B2B2B2B2B2B
    cmp rbp, r9
    je 1f
    or r8, 2
1:  movabs r9, 0x3D3D3D3D3D3D3D3D
    cmp rdi, r9
    je 1f
    or r8, 4
1:  movabs r9, 0x4E4E4E4E4E4E4E4E
    cmp rsi, r9
    je 1f
    or r8, 8
1:  movabs r9, 0x5C5C5C5C5C5C5C5C
    cmp r12, r9
    je 1f
    or r8, 16
1:  movabs r9, 0x6D6D6D6D6D6D6D6D
    cmp r13, r9
    je 1f
    or r8, 32
1:  movabs r9, 0x7E7E7E7E7E7E7E7E
    cmp r14, r9
    je 1f
    or r8, 64
1:  or [r15 + 56], r8
    mov rcx, [r15 + 32]
    inc qword ptr [r15 + 32]
    test rcx, rcx
    jnz .Lagain

    // First return: remember it, spoil every kept register (R15 too, once
    // the arguments are loaded), go deeper down the stack and resume.
    mov [r15 + 40], rax
    mov [r15 + 64], rsp
    sub rsp, 64
    mov rcx, [r15 + 16]
    mov rdx, [r15 + 24]
    mov rax, [r15 + 8]
    xor ebx, ebx
    xor ebp, ebp
    xor edi, edi
    xor esi, esi
    xor r12d, r12d
    xor r13d, r13d
    xor r14d, r14d
    xor r15d, r15d
    call rax
    ud2                         // ResumeContext never returns

.Lagain:
    cmp rcx, 1
    jne .Ldone                  // a third return is counted, not recorded
    mov [r15 + 48], rax
    cmp rsp, [r15 + 64]
    je .Ldone
    or qword ptr [r15 + 56], 128
.Ldone:
    mov rsp, [r15 + 64]         // the frame as after the first return
    add rsp, 40
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret
    .size BatonJumpRoundTrip, .-BatonJumpRoundTrip
    .section .note.GNU-stack,"",@progbits
