/*
 * Builds the two page tables, then turns the MMU on over them. l1_entry picks the descriptor for
 * each megabyte, and the top megabyte goes through the second-level table. Translation stays off
 * while the table base, TLB and domain access are set up.
 */
#include "bld/mmu.h"

#include "bld/cpu.h"
#include "bld/io.h"
#include "bld/memmap.h"

namespace {

uint32_t l1_entry(uint32_t mb, uint32_t coarse_table) {
  if (mb >= MMU_IO_FIRST_MB && mb < MMU_IO_END_MB) return (mb << 20) + MMU_L1_IO;
  // Megabyte 0xc01 gives 0xc0100000 + 0xc0e = 0xc0100c0e.
  if (mb >= MMU_RAM_FIRST_MB && mb < MMU_RAM_END_MB) return (mb << 20) + MMU_L1_RAM;
  if (mb == MMU_HV_MB) return coarse_table + MMU_L1_COARSE;
  return MMU_L1_FAULT;
}

}  // namespace

// Its own section: the linker script places it right behind the program head.
__attribute__((section(".text.mmu_init"))) void mmu_init(void) {
  uint32_t *const l1 = __pagetable_main;
  uint32_t *const l2 = __pagetable_hv;
  const uint32_t l1_addr = bus_addr(l1);
  const uint32_t l2_addr = bus_addr(l2);

  cpu_write_control(cpu_read_control() | CP15_CTRL_HIGH_VECTORS);

  for (uint32_t i = 0; i < PAGETABLE_MAIN_ENTRIES; i++) l1[i] = l1_entry(i, l2_addr);

  for (uint32_t j = 0; j < PAGETABLE_HV_ENTRIES; j++) {
    l2[j] = (j == MMU_HV_VECTOR_PAGE) ? MMU_HV_VECTOR_PHYS | MMU_L2_AP_0_ALL | MMU_L2_C | MMU_L2_B | MMU_L2_SMALL
                                      : 0;
  }
  l2[MMU_HV_FLAT_PAGE] = MMU_HV_FLAT_PHYS | MMU_L2_AP_RW_ALL | MMU_L2_SMALL;

  cpu_write_control(cpu_read_control() & ~CP15_CTRL_MMU);
  cpu_write_ttb(l1_addr);
  cpu_dcache_invalidate_all();
  cpu_dtlb_invalidate_all();
  cpu_write_dacr(DACR_DOMAIN0_CLIENT);
  // Read-only for every mode where AP is 0: system protection off, ROM protection on.
  cpu_write_control((cpu_read_control() & ~CP15_CTRL_SYS_PROT) | CP15_CTRL_ROM_PROT);
  // Comes last, when everything a table walk needs is ready. DRAM is mapped flat, so code running
  // there continues at the same address.
  cpu_write_control(cpu_read_control() | CP15_CTRL_MMU);
}
