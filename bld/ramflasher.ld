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

__rf_images_offset = 0x15800;             /* the first embedded image, from the load address */

/* The build's configuration, as the package header records it. Partition sizes in bytes
 * (ids 0-19, named as the partitions; the firmware's own table is nand/part_table.h). */
size_bst = 0x800;     size_ptb = 0x40000;   size_bld = 0x40000;   size_hal = 0x40000;
size_pba = 0;         size_pri = 0x800000;  size_sec = 0;         size_bak = 0;
size_rmd = 0;         size_rom = 0xa00000;  size_dsp = 0x400000;  size_lnx = 0;
size_swp = 0;         size_add = 0;         size_adc = 0;         size_raw = 0x600000;
size_stg2 = 0;        size_stg = 0;         size_prf = 0x40000;   size_cal = 0x80000;
/* Media-partition parameters; the meta writer's layout uses the same values as constants. */
mp_prf_zonet = 1000;  mp_cal_zonet = 1000;  mp_raw_zonet = 1000;  mp_stg_zonet = 1000;  mp_stg2_zonet = 1000;
mp_raw_rb_pzt = 24;   mp_stg2_rb_pzt = 24;  mp_stg_rb_pzt = 24;   mp_prf_rb_pzt = 24;   mp_cal_rb_pzt = 24;
mp_raw_mrb_pz = 24;   mp_stg2_mrb_pz = 24;  mp_stg_mrb_pz = 24;   mp_prf_mrb_pz = 5;    mp_cal_mrb_pz = 5;
mp_raw_trlb = 16;     mp_stg2_trlb = 16;    mp_stg_trlb = 16;     mp_prf_trlb = 0;      mp_cal_trlb = 0;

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

  /* The embedded partition images (images/images.S), in partition-id order from a fixed
   * offset behind the code and constants, each on a 0x800 boundary from the load address,
   * zero filler between them. */
  __rf_code_end = .;
  ASSERT(__rf_code_end <= __rf_load_addr + __rf_images_offset, "ramflasher: code and constants run into the embedded images, which begin at the fixed offset __rf_images_offset (0x15800) from the load address")
  . = MAX(., __rf_load_addr + __rf_images_offset);
  .images : {
    __images_start = .;
    KEEP(*(SORT_BY_NAME(.images.*)))
    . = ALIGN(0x800);
    __images_end = .;
  }

  /* The package header behind the last image, on a 0x800 boundary: for every partition
   * id the offsets of its image's start and end from the load address (0 and 0 for an
   * absent image), the partition sizes, the media-partition parameters and the command
   * line (images/package.S). */
  . = ALIGN(0x800);
  .package_header : {
    FILL(0)
    __END_FIRMWARE_IMAGE__ = .;
    LONG(DEFINED(begin_bst_image) ? begin_bst_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_ptb_image) ? begin_ptb_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_bld_image) ? begin_bld_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_hal_image) ? begin_hal_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_pba_image) ? begin_pba_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_kernel_image) ? begin_kernel_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_secondary_image) ? begin_secondary_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_backup_image) ? begin_backup_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_ramdisk_image) ? begin_ramdisk_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_romfs_image) ? begin_romfs_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_dsp_image) ? begin_dsp_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_lnx_image) ? begin_lnx_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_swp_image) ? begin_swp_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_add_image) ? begin_add_image - __rf_load_addr : 0)
    LONG(DEFINED(begin_adc_image) ? begin_adc_image - __rf_load_addr : 0)
    . += 17 * 4;
    LONG(DEFINED(end_bst_image) ? end_bst_image - __rf_load_addr : 0)
    LONG(DEFINED(end_ptb_image) ? end_ptb_image - __rf_load_addr : 0)
    LONG(DEFINED(end_bld_image) ? end_bld_image - __rf_load_addr : 0)
    LONG(DEFINED(end_hal_image) ? end_hal_image - __rf_load_addr : 0)
    LONG(DEFINED(end_pba_image) ? end_pba_image - __rf_load_addr : 0)
    LONG(DEFINED(end_kernel_image) ? end_kernel_image - __rf_load_addr : 0)
    LONG(DEFINED(end_secondary_image) ? end_secondary_image - __rf_load_addr : 0)
    LONG(DEFINED(end_backup_image) ? end_backup_image - __rf_load_addr : 0)
    LONG(DEFINED(end_ramdisk_image) ? end_ramdisk_image - __rf_load_addr : 0)
    LONG(DEFINED(end_romfs_image) ? end_romfs_image - __rf_load_addr : 0)
    LONG(DEFINED(end_dsp_image) ? end_dsp_image - __rf_load_addr : 0)
    LONG(DEFINED(end_lnx_image) ? end_lnx_image - __rf_load_addr : 0)
    LONG(DEFINED(end_swp_image) ? end_swp_image - __rf_load_addr : 0)
    LONG(DEFINED(end_add_image) ? end_add_image - __rf_load_addr : 0)
    LONG(DEFINED(end_adc_image) ? end_adc_image - __rf_load_addr : 0)
    . += 17 * 4;
    LONG(0x33219fbd)                          /* magic */
    LONG(size_bst) LONG(size_ptb) LONG(size_bld) LONG(size_hal) LONG(size_pba)
    LONG(size_pri) LONG(size_sec) LONG(size_bak) LONG(size_rmd) LONG(size_rom)
    LONG(size_dsp) LONG(size_lnx) LONG(size_swp) LONG(size_add) LONG(size_adc)
    LONG(size_raw) LONG(size_stg2) LONG(size_stg) LONG(size_prf) LONG(size_cal)
    . += 12 * 4;
    LONG(mp_prf_zonet) LONG(mp_cal_zonet) LONG(mp_raw_zonet) LONG(mp_stg_zonet) LONG(mp_stg2_zonet)
    . += 5 * 4;
    LONG(mp_raw_rb_pzt) LONG(mp_stg2_rb_pzt) LONG(mp_stg_rb_pzt) LONG(mp_prf_rb_pzt) LONG(mp_cal_rb_pzt)
    . += 5 * 4;
    LONG(mp_raw_mrb_pz) LONG(mp_stg2_mrb_pz) LONG(mp_stg_mrb_pz) LONG(mp_prf_mrb_pz) LONG(mp_cal_mrb_pz)
    . += 5 * 4;
    LONG(mp_raw_trlb) LONG(mp_stg2_trlb) LONG(mp_stg_trlb) LONG(mp_prf_trlb) LONG(mp_cal_trlb)
    . += 5 * 4;
    __package_cmdline = .;
    KEEP(*(.package_header.cmdline))
    __package_header_end = .;
  }
  ASSERT(__package_cmdline - __END_FIRMWARE_IMAGE__ == 0x224, "ramflasher: the package header's command line must sit at its offset 0x224")
  ASSERT(__package_header_end - __END_FIRMWARE_IMAGE__ == 0x624, "ramflasher: the package header must be 0x624 bytes (is images/package.S linked?)")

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
