/* Memory map of ramflasher. The host loads the bytes from 0xc0100000 to the end of .data
 * and starts the program at its first word. Everything behind .data (zero-initialised
 * data, stacks, page tables, the result and command areas, the huge buffer) carries no
 * bytes in the image and is set up at run time. Addresses up to the page tables follow
 * the build; the result record, the command area and the huge buffer are fixed. */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(run_once)

__rf_load_addr        = 0xc0100000;
__rf_result_addr      = 0xc0d80000;
__rf_command_offset   = 0x10000;          /* command area 0xc0d90000 */
__rf_ramflasher_size  = 0x20000;          /* result and command areas, up to 0xc0da0000 */
__rf_hugebuf_reserved = 0x60000;          /* 0xc0da0000 up to the huge buffer */

__rf_und_stack_size = 0x100;
__rf_abt_stack_size = 0x100;
__rf_irq_stack_size = 0x2000;
__rf_fiq_stack_size = 0x100;
__rf_svc_stack_size = 0x100;
__rf_sys_stack_size = 0x8000;             /* the program's only working stack */

/* Alignments are set outside the section statements so that they hold for the symbols
 * even where a section is empty (the linker drops empty sections). */
SECTIONS
{
  . = __rf_load_addr;

  /* Program head and reset code first (0x1e0 bytes), mmu_init right behind them, then
   * the rest of the code, then the constants. */
  .text : {
    __BEGIN_FIRMWARE_IMAGE__ = .;
    KEEP(*(.text.run_once))
    KEEP(*(.text.mmu_init))
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    . = ALIGN(4);
    __text_code_end = .;
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  }
  ASSERT(mmu_init == run_once + 0x1e0, "ramflasher: mmu_init must sit at image offset 0x1e0, right behind the program head")

  /* Unwind tables, which library code may bring along, stay with the code. */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) }
  .ARM.exidx : {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  }

  /* The embedded partition images, each on a 0x800 boundary from the load address. */
  . = ALIGN(0x800);
  .images : {
    __images_start = .;
    KEEP(*(.images .images.*))
    __images_end = .;
  }

  /* The package header behind the last image. */
  . = ALIGN(0x800);
  .package_header : {
    __END_FIRMWARE_IMAGE__ = .;
    KEEP(*(.package_header .package_header.*))
  }

  /* The reset code runs no constructors: globals must have constant initialisers. */
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array .ctors .ctors.*))
    __init_array_end = .;
  }
  ASSERT(__init_array_end == __init_array_start, "ramflasher: a global needs a constructor at run time, which the start-up code never runs; give it a constant initialiser")

  . = ALIGN(4);
  .data : {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  }
  __image_end = .;

  /* Zero-initialised data on a 1 KiB boundary, cleared word by word by the reset code. */
  . = ALIGN(0x400);
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }

  /* Mode stacks, each growing down from its end. The undefined-instruction stack is
   * reserved but its stack pointer is never set. */
  . = ALIGN(32);
  .stacks (NOLOAD) : {
    __und_stack_start = .;
    . += __rf_und_stack_size;
    __und_stack_end = .;
    __abt_stack_start = .;
    . += __rf_abt_stack_size;
    __abt_stack_end = .;
    __irq_stack_start = .;
    . += __rf_irq_stack_size;
    __irq_stack_end = .;
    __fiq_stack_start = .;
    . += __rf_fiq_stack_size;
    __fiq_stack_end = .;
    __svc_stack_start = .;
    . += __rf_svc_stack_size;
    __svc_stack_end = .;
    __sys_stack_start = .;
    . += __rf_sys_stack_size;
    __sys_stack_end = .;
  }

  /* First-level table on its required 16 KiB boundary, then the second-level table of
   * the top megabyte. */
  . = ALIGN(0x4000);
  .pagetable (NOLOAD) : {
    __pagetable_main = .;
    . += 0x4000;
    __pagetable_hv = .;
    . += 0x400;
  }
  __program_end = .;
  ASSERT(__program_end <= __rf_result_addr, "ramflasher: code, images, data, stacks and page tables do not fit below the result record at 0xc0d80000")

  /* Fixed for the host: the result record and the command area. */
  .ramflasher __rf_result_addr (NOLOAD) : {
    __ramflasher_result = .;
    . = __rf_command_offset;
    __ramflasher_command = .;
    . = __rf_ramflasher_size;
  }

  .hugebuf (NOLOAD) : {
    . = __rf_hugebuf_reserved;
  }
  __bld_hugebuf = 0xc0e00000;
  ASSERT(ADDR(.hugebuf) + SIZEOF(.hugebuf) == __bld_hugebuf, "ramflasher: the reserved area must end at the huge buffer")

  /* Debug sections stay as they are. */
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .comment 0 : { *(.comment) }
}
