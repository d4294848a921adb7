// The harness's first instructions.  QEMU's multiboot loader enters
// `MetalStart32` in 32-bit protected mode with paging off, EAX holding the
// loader's magic and EBX the address of its information record.  The code
// here builds identity-mapped page tables, turns on long mode and SSE as a
// DXE environment has them, and calls `MetalMain(magic, info)` on a stack of
// its own.
//
// Page tables: the first 64 MiB in 4 KiB pages (so that single pages can be
// taken away as guards), the rest of the first 1 GiB in 2 MiB pages.

#define MULTIBOOT_MAGIC 0x1BADB002
// Modules page-aligned, memory fields given, and the load addresses taken
// from the header (the kernel file is ELF64, which the loader does not
// read as such).
#define MULTIBOOT_FLAGS 0x00010003

#define SMALL_PAGE_TABLES 32  // 32 tables of 512 4 KiB pages: 64 MiB

    .section .multiboot, "a"
    .p2align 2
multiboot_header:
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
    .long multiboot_header      // header_addr
    .long metal_load_start      // load_addr: the file from here is loaded
    .long metal_load_end        // load_end_addr
    .long metal_bss_end         // bss_end_addr: cleared by the loader
    .long MetalStart32          // entry_addr

    .text
    .code32
    .globl MetalStart32
MetalStart32:
    cli
    cld
    mov %eax, %edi              // magic and information record, kept for MetalMain
    mov %ebx, %esi

    // 4 KiB page table entries: page k maps k * 4096, present and writable.
    mov $metal_page_tables, %edx
    xor %ecx, %ecx
1:  mov %ecx, %eax
    shl $12, %eax
    or $0x3, %eax
    mov %eax, (%edx,%ecx,8)
    movl $0, 4(%edx,%ecx,8)
    inc %ecx
    cmp $(SMALL_PAGE_TABLES * 512), %ecx
    jb 1b

    // Page directory: the first entries name the 4 KiB tables, the others
    // map 2 MiB pages (bit 7).
    mov $page_directory, %edx
    xor %ecx, %ecx
2:  mov %ecx, %eax
    cmp $SMALL_PAGE_TABLES, %ecx
    jae 3f
    shl $12, %eax
    add $metal_page_tables, %eax
    or $0x3, %eax
    jmp 4f
3:  shl $21, %eax
    or $0x83, %eax
4:  mov %eax, (%edx,%ecx,8)
    movl $0, 4(%edx,%ecx,8)
    inc %ecx
    cmp $512, %ecx
    jb 2b

    mov $page_directory, %eax
    or $0x3, %eax
    mov %eax, page_directory_pointers
    mov $page_directory_pointers, %eax
    or $0x3, %eax
    mov %eax, page_map
    mov $page_map, %eax
    mov %eax, %cr3

    // CR4: physical address extension (5), FXSAVE and SSE (9), SSE
    // exceptions (10).
    mov %cr4, %eax
    or $((1 << 5) | (1 << 9) | (1 << 10)), %eax
    mov %eax, %cr4
    // EFER: long mode enable (8).
    mov $0xC0000080, %ecx
    rdmsr
    or $(1 << 8), %eax
    wrmsr
    // CR0: no x87 emulation (2) and no task switched (3), so SSE runs;
    // protection (0), monitor coprocessor (1), native x87 errors (5),
    // write protect (16), paging (31).
    mov %cr0, %eax
    and $~((1 << 2) | (1 << 3)), %eax
    or $((1 << 0) | (1 << 1) | (1 << 5) | (1 << 16) | (1 << 31)), %eax
    mov %eax, %cr0

    lgdt gdt_pointer
    ljmp $0x08, $start64

    .code64
start64:
    mov $0x10, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    mov $metal_stack_top, %esp  // below 4 GiB: the 32-bit move clears the top half
    mov %edi, %edi              // the top halves are undefined after the switch
    mov %esi, %esi
    call MetalMain
    ud2                         // MetalMain leaves the machine itself

    .data
    .p2align 3
    .globl metal_gdt
metal_gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF    // 0x08: 64-bit code, ring 0
    .quad 0x00CF92000000FFFF    // 0x10: data
    .quad 0, 0                  // 0x18: the task state segment, filled in by MetalMain
gdt_end:
gdt_pointer:
    .word gdt_end - metal_gdt - 1
    .long metal_gdt

    .bss
    .p2align 12
page_map:
    .skip 4096
page_directory_pointers:
    .skip 4096
page_directory:
    .skip 4096
    .globl metal_page_tables
metal_page_tables:
    .skip SMALL_PAGE_TABLES * 4096
    // Unmapped by MetalMain: a stack that runs over faults here, even in
    // frames of 16 KiB touched at their lowest bytes only, instead of
    // writing into the page tables below.
    .p2align 12
    .globl metal_stack_guard
metal_stack_guard:
    .skip 64 * 1024
    .globl metal_stack_bottom
metal_stack_bottom:
    .skip 64 * 1024
metal_stack_top:

    .section .note.GNU-stack, "", @progbits
