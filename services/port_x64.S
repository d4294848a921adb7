// void PortWrite8(u16 port [CX], u8 value [DL]): one byte-wide port output.
// Only in the image: host tests link a recording double in its place, and
// the hand-off simulator emulates the `out` of the loaded image.
    .intel_syntax noprefix
    .text
    .globl PortWrite8
    .p2align 4
PortWrite8:
    mov eax, edx                // value into AL
    mov edx, ecx                // port into DX
    out dx, al
    ret
