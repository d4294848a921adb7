// JumpProbe(table [RCX], JumpContext* [RDX], ProbeLog* [R8]), UEFI x64
// convention; see jump_probe.h.  Written in assembly because the compiler
// would not know that the call returns twice, nor keep values in exactly
// the registers under test.  The deeper frame from which the context is
// resumed has, by its own call, overwritten the stack slot SaveContext read
// its return address from.
//
// ProbeLog: u64 returns; then four snapshots of 16 u64 (at the call, then
// one per return) in the order
// RAX RBX RCX RDX RSP RBP RDI RSI R8 R9 R10 R11 R12 R13 R14 R15.

#ifdef __ELF__
#define FUNCTION(name) .globl name; .type name, @function; name:
#else
#define FUNCTION(name) .globl name; name:
#endif

    .intel_syntax noprefix
    .text

// Frame slots, above the 32-byte shadow space.
#define LOG      [rsp + 32]
#define TABLE    [rsp + 40]
#define CONTEXT  [rsp + 48]
#define SAVED_AX [rsp + 56]
#define RETURNS  [rsp + 64]

    .p2align 4
FUNCTION(JumpProbe)
    push rbx
    push rbp
    push rdi
    push rsi
    push r12
    push r13
    push r14
    push r15
    sub rsp, 88                 // 8 pushes + 88 keeps RSP 16-byte aligned at calls
    mov LOG, r8
    mov TABLE, rcx
    mov CONTEXT, rdx
    mov qword ptr RETURNS, 0

    movabs rbx, 0x1111111111111111
    movabs rbp, 0x2222222222222222
    movabs rdi, 0x3333333333333333
    movabs rsi, 0x4444444444444444
    movabs r8,  0x5555555555555555
    movabs r9,  0x6666666666666666
    movabs r10, 0x7777777777777777
    movabs r11, 0x8888888888888888
    movabs r12, 0x9999999999999999
    movabs r13, 0xAAAAAAAAAAAAAAAA
    movabs r14, 0xBBBBBBBBBBBBBBBB
    movabs r15, 0xCCCCCCCCCCCCCCCC
    mov rax, LOG                // the registers at the call: log + 8
    add rax, 8
    call StoreRegisters
    call qword ptr [rcx]        // SaveContext(table, context)
FUNCTION(JumpProbeReturnSite)
    mov SAVED_AX, rax
    mov rax, RETURNS            // snapshot address: log + 136 + 128 * returns
    shl rax, 7
    add rax, LOG
    add rax, 136
    call StoreRegisters
    mov rcx, SAVED_AX           // RAX as SaveContext's call returned it
    mov [rax], rcx
    inc qword ptr RETURNS
    mov rax, LOG
    mov rcx, RETURNS
    mov [rax], rcx
    cmp rcx, 3
    jae 1f

    mov rbx, -1                 // clobber what ResumeContext must restore
    mov rbp, -1
    mov rdi, -1
    mov rsi, -1
    mov r10, -1
    mov r11, -1
    mov r12, -1
    mov r13, -1
    mov r14, -1
    mov r15, -1
    mov rcx, TABLE
    mov rdx, CONTEXT
    call ResumeFromDeeperFrame
    ud2                         // never reached: the resume comes back above

1:  xor eax, eax
    add rsp, 88
    pop r15
    pop r14
    pop r13
    pop r12
    pop rsi
    pop rdi
    pop rbp
    pop rbx
    ret

// Stores every register but RAX into the snapshot at RAX (RAX's own slot
// gets 0), RSP as the caller's; changes nothing else.
    .p2align 4
StoreRegisters:
    mov qword ptr [rax + 0], 0
    mov [rax + 8], rbx
    mov [rax + 16], rcx
    mov [rax + 24], rdx
    lea rbx, [rsp + 8]
    mov [rax + 32], rbx
    mov rbx, [rax + 8]
    mov [rax + 40], rbp
    mov [rax + 48], rdi
    mov [rax + 56], rsi
    mov [rax + 64], r8
    mov [rax + 72], r9
    mov [rax + 80], r10
    mov [rax + 88], r11
    mov [rax + 96], r12
    mov [rax + 104], r13
    mov [rax + 112], r14
    mov [rax + 120], r15
    ret

// Calls ResumeContext (the table's second slot) from 256 bytes further
// down, after filling that stack with garbage.
    .p2align 4
ResumeFromDeeperFrame:
    sub rsp, 264
    mov rax, rsp
    mov r8, 32
2:  mov qword ptr [rax], -2
    add rax, 8
    dec r8
    jnz 2b
    call qword ptr [rcx + 8]    // ResumeContext(table, context)
    ud2                         // ResumeContext never returns

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
