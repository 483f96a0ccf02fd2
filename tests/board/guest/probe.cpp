// A stand-in for the programmer's main, linked with the real start-up code and drivers:
// it does one thing the board test asks for in the command area and records what it saw
// on entry, so that the test can check the state the reset code leaves.
#include <stdint.h>

#include "bld/cache.h"
#include "bld/crc32.h"
#include "bld/memcmp.h"
#include "bld/memmap.h"
#include "bld/uart.h"
#include "clock/util.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "sector_media/sm.h"
#include "tests/board/probe_abi.h"

using probe::Observations;

namespace {
// Zero-initialised data of the probe's own, so that the clearing has something to clear.
uint32_t probe_bss[1024];

Observations *obs() { return reinterpret_cast<Observations *>(probe::OBS_ADDR); }
volatile uint32_t *command() { return reinterpret_cast<volatile uint32_t *>(probe::COMMAND_ADDR); }

// A card laid out for a programming run, and one image written to it as the per-image
// programming writes one.
void sm_prog(int32_t type, int32_t id, const uint8_t *data, uint32_t len) {
  uart_init();
  (void)set_part_dev();
  Observations *o = obs();
  o->sm_init = sm_dev_init_flprog(type);
  o->sm_total = sm_get_dev()->total_sectors;
  const sm_partition *p = sm_get_part(id);
  if (p == nullptr) return;
  o->sm_start = p->start;
  o->sm_count = p->count;
  o->sm_prog = sm_prog_sector_loop(data, len, p->start, p->count, output_progress);
}

int32_t prog_package(uint8_t *pkg, uint32_t size) {
  clock_source_select(0);
  (void)rct_set_sd_pll(48000000);
  enable_fio_dma();
  (void)rct_reset_fio();
  fio_exit_random_mode();
  uart_init();
  if (set_part_dev() < 0) return -100;
  (void)sm_dev_init_flprog(SM_SLOT_NONE);
  (void)nand_dev_init();
  return prog_firmware(pkg, size);
}

uint32_t store_cache_op_load(uint32_t op, uint32_t line, uint32_t value) {
  auto *p = reinterpret_cast<volatile uint32_t *>(line);
  *p = value;
  if (op == probe::cache_op::INVALIDATE) {
    flush_d_cache_region(line, CACHE_LINE_SIZE);
  } else {
    clean_flush_d_cache_region(line, CACHE_LINE_SIZE);
  }
  return *p;
}

uint32_t run_routines(probe::RoutineCase *c, uint32_t n) {
  for (uint32_t i = 0; i < n; i++, c++) {
    const auto *a = reinterpret_cast<const uint8_t *>(c->a), *b = reinterpret_cast<const uint8_t *>(c->b);
    c->result = c->routine == probe::CRC32 ? crc32(a, c->len) : static_cast<uint32_t>(memcmp(a, b, c->len));
  }
  return n;
}

// One access at addr of the kind the test names, written out so that the compiler chooses
// neither the instruction nor its addressing mode. The exclusive doubleword forms are
// emitted as words: the assembler takes this core for one without them.
uint32_t access(uint32_t kind, uint32_t addr) {
  namespace k = probe::access;
  uint32_t v = 0x5a5a5a5a;
  register uint32_t r1 __asm__("r1") = addr;
  switch (kind) {
    case k::LDRH: __asm__ volatile("ldrh %0, [%1]" : "=r"(v) : "r"(addr) : "memory"); break;
    case k::STRH: __asm__ volatile("strh %0, [%1]" : : "r"(v), "r"(addr) : "memory"); break;
    case k::LDR: __asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(addr) : "memory"); break;
    case k::STR: __asm__ volatile("str %0, [%1]" : : "r"(v), "r"(addr) : "memory"); break;
    case k::LDM: __asm__ volatile("ldm %1, {r2, r3}\n mov %0, r2" : "=r"(v) : "r"(addr) : "r2", "r3", "memory"); break;
    case k::STM: __asm__ volatile("mov r2, %0\n mov r3, %0\n stm %1, {r2, r3}" : : "r"(v), "r"(addr) : "r2", "r3", "memory"); break;
    case k::SWP: __asm__ volatile(".inst 0xe1012092" : "+r"(r1) : : "r2", "memory"); break;  // swp r2, r2, [r1]
    case k::LDRD: __asm__ volatile("ldrd r2, r3, [%1, #4]\n mov %0, r2" : "=r"(v) : "r"(addr - 4) : "r2", "r3", "memory"); break;
    case k::STRD_REG: __asm__ volatile("strd r2, r3, [%0, %1]" : : "r"(addr - 12), "r"(12) : "r2", "r3", "memory"); break;
    case k::LDRD_POST: {
      uint32_t base = addr;
      __asm__ volatile("ldrd r2, r3, [%1], #8\n mov %0, r2" : "=r"(v), "+r"(base) : : "r2", "r3", "memory");
      break;
    }
    case k::LDRD_DOWN_WB: {
      uint32_t base = addr + 8;
      __asm__ volatile("ldrd r2, r3, [%1, #-8]!\n mov %0, r2" : "=r"(v), "+r"(base) : : "r2", "r3", "memory");
      break;
    }
    case k::STRD_REG_DOWN: __asm__ volatile("strd r2, r3, [%0, -%1]" : : "r"(addr + 16), "r"(16) : "r2", "r3", "memory"); break;
    case k::STRD_EQ: __asm__ volatile("cmp %0, %0\n streqd r2, r3, [%0]" : : "r"(addr) : "r2", "r3", "cc", "memory"); break;
    case k::STRD_NE: __asm__ volatile("cmp %0, %0\n strned r2, r3, [%0]" : : "r"(addr) : "r2", "r3", "cc", "memory"); break;
    case k::LDREXD: __asm__ volatile(".inst 0xe1b12f9f\n mov %0, r2" : "=r"(v) : "r"(r1) : "r2", "r3", "memory"); break;  // ldrexd r2, r3, [r1]
    case k::STREXD: __asm__ volatile(".inst 0xe1a10f92" : : "r"(r1) : "r0", "memory"); break;  // strexd r0, r2, r3, [r1]
    case k::STREX: __asm__ volatile(".inst 0xe1810f92" : : "r"(r1) : "r0", "memory"); break;   // strex r0, r2, [r1]
    default: break;
  }
  return v;
}
}  // namespace

// main records r8-r12, sp, lr and the status word at probe::OBS_ADDR before any compiled
// code can change them, then continues in probe_main.
extern "C" int probe_main(void);
__asm__(
    "    .section .text.main, \"ax\", %progbits\n"
    "    .global main\n"
    "    .type main, %function\n"
    "main:\n"
    "    ldr   r0, =0xc0d80100\n"
    "    stmia r0, {r8-r12}\n"
    "    str   sp, [r0, #20]\n"
    "    str   lr, [r0, #24]\n"
    "    mrs   r1, cpsr\n"
    "    str   r1, [r0, #28]\n"
    "    b     probe_main\n"
    "    .ltorg\n"
    "    .size main, . - main\n");

extern "C" int probe_main(void) {
  uint32_t nonzero = 0;
  for (const uint32_t *p = reinterpret_cast<const uint32_t *>(__bss_start);
       p < reinterpret_cast<const uint32_t *>(__bss_end); p++) {
    if (*p) nonzero++;
  }
  obs()->bss_nonzero = nonzero;
  __asm__ volatile("" : : "r"(probe_bss));  // keeps the array in the link
  uint32_t control;
  __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
  obs()->control = control;

  const uint32_t cmd = command()[0], arg0 = command()[1], arg1 = command()[2], arg2 = command()[3],
                 arg3 = command()[4];
  int result = 0;
  switch (cmd) {
    case probe::READ:
      obs()->value = *reinterpret_cast<volatile uint32_t *>(arg0);
      break;
    case probe::WRITE:
      *reinterpret_cast<volatile uint32_t *>(arg0) = arg1;
      break;
    case probe::RETURN:
      result = static_cast<int>(arg0);
      break;
    case probe::SM_PROG:
      sm_prog(static_cast<int32_t>(arg0), static_cast<int32_t>(arg1), reinterpret_cast<const uint8_t *>(arg2), arg3);
      break;
    case probe::PROG_FIRMWARE:
      obs()->value = static_cast<uint32_t>(prog_package(reinterpret_cast<uint8_t *>(arg0), arg1));
      break;
    case probe::ROUTINES:
      obs()->value = run_routines(reinterpret_cast<probe::RoutineCase *>(arg0), arg1);
      break;
    case probe::ACCESS:
      obs()->value = access(arg0, arg1);
      break;
    case probe::CACHE:
      obs()->value = store_cache_op_load(arg0, arg1, arg2);
      break;
    case probe::WRITE_SPIN:
      *reinterpret_cast<volatile uint32_t *>(arg0) = arg1;
      for (;;) __asm__ volatile("" ::: "memory");
    case probe::SPIN:
      for (;;) __asm__ volatile("" ::: "memory");
    case probe::GETCMD:
      uart_init();
      obs()->value = static_cast<uint32_t>(uart_getcmd(reinterpret_cast<char *>(probe::LINE_ADDR),
                                                       static_cast<int32_t>(arg0), 0));
      break;
    default:
      break;
  }
  obs()->magic = probe::OBS_MAGIC;
  return result;
}
