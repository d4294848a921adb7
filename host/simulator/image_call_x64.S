// CallImage(function [RDI], arguments [RSI], preserved [RDX], stack [RCX]),
// System V convention on the host side, UEFI x64 convention towards the
// image; see image_call.h.

#ifdef __ELF__
#define FUNCTION(name) .globl name; .type name, @function; name:
#else
#define FUNCTION(name) .globl name; name:
#endif

    .intel_syntax noprefix

    .bss
    .p2align 3
host_rsp:  .quad 0          // the host's RSP, whatever the image leaves in RSP or on its stack
image_rsp: .quad 0          // RSP at the call, on the image's stack
preserved: .quad 0          // the caller's `preserved` array
result:    .quad 0          // RAX as the function left it

    .text
    .p2align 4
FUNCTION(CallImage)
    push rbx                // the host's callee-saved registers
    push rbp
    push r12
    push r13
    push r14
    push r15
    mov [rip + host_rsp], rsp
    mov [rip + image_rsp], rcx
    mov [rip + preserved], rdx
    mov r11, rdx            // R10 and R11 are free to use in both conventions
    mov r10, rsi
    mov rax, rdi
    mov rsp, rcx            // the shadow space and four stack arguments, at the image stack's top
    mov rcx, [r10 + 32]     // arguments 5 to 8, above the shadow space
    mov [rsp + 32], rcx
    mov rcx, [r10 + 40]
    mov [rsp + 40], rcx
    mov rcx, [r10 + 48]
    mov [rsp + 48], rcx
    mov rcx, [r10 + 56]
    mov [rsp + 56], rcx
    mov rcx, [r10]          // arguments 1 to 4
    mov rdx, [r10 + 8]
    mov r8, [r10 + 16]
    mov r9, [r10 + 24]
    mov rbx, [r11]          // the registers the image must keep, as the caller chose them
    mov rbp, [r11 + 8]
    mov rdi, [r11 + 16]
    mov rsi, [r11 + 24]
    mov r12, [r11 + 32]
    mov r13, [r11 + 40]
    mov r14, [r11 + 48]
    mov r15, [r11 + 56]
    call rax

    mov [rip + result], rax // what came back, for the caller to compare
    mov rax, [rip + preserved]
    mov [rax], rbx
    mov [rax + 8], rbp
    mov [rax + 16], rdi
    mov [rax + 24], rsi
    mov [rax + 32], r12
    mov [rax + 40], r13
    mov [rax + 48], r14
    mov [rax + 56], r15
    mov rcx, rsp
    sub rcx, [rip + image_rsp]
    mov [rax + 64], rcx
    mov rsp, [rip + host_rsp]
    mov rax, [rip + result]
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
