/* One loadable segment from 1 MiB: the multiboot header's load fields
   describe it as one run of file bytes followed by zeroed memory. */
ENTRY(MetalStart32)
PHDRS { image PT_LOAD FLAGS(7); }
SECTIONS {
  . = 0x100000;
  metal_load_start = .;
  .text : { KEEP(*(.multiboot)) *(.text .text.*) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .data : { *(.data .data.*) } :image
  metal_load_end = .;
  .bss : { *(.bss .bss.*) *(COMMON) } :image
  . = ALIGN(4096);
  metal_bss_end = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
