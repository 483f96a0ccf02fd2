// mmu_init: the page-table contents and the order of the CPU operations.
#include <gtest/gtest.h>

#include <vector>

#include "bld/io.h"
#include "bld/memmap.h"
#include "bld/mmu.h"
#include "soc_fixture.h"

namespace {

using Op = sim::CpuModel::Op;
using Rec = sim::CpuModel::Record;

uint32_t addr_of(const void *p) { return bus_addr(p); }

class MmuInit : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    // Stale contents everywhere, so that an entry mmu_init skips shows.
    for (uint32_t i = 0; i < PAGETABLE_MAIN_ENTRIES; i++) __pagetable_main[i] = 0xa5a5a5a5;
    for (uint32_t j = 0; j < PAGETABLE_HV_ENTRIES; j++) __pagetable_hv[j] = 0xa5a5a5a5;
  }
};

TEST_F(MmuInit, WritesEveryFirstLevelEntry) {
  mmu_init();
  const uint32_t hv = addr_of(__pagetable_hv);
  struct Range {
    uint32_t first, end;
    bool mapped;
    uint32_t attr;
  } ranges[] = {
      {0x000, 0x600, false, 0},     {0x600, 0x800, true, 0xc02}, {0x800, 0xc00, false, 0},
      {0xc00, 0xd00, true, 0xc0e},  {0xd00, 0xfff, false, 0},
  };
  for (const auto &r : ranges) {
    for (uint32_t i = r.first; i < r.end; i++) {
      const uint32_t want = r.mapped ? (i << 20) + r.attr : 0;
      ASSERT_EQ(__pagetable_main[i], want) << "entry " << std::hex << i;
    }
  }
  EXPECT_EQ(__pagetable_main[0xfff], hv + 1) << "coarse table for the top megabyte, domain 0";
}

TEST_F(MmuInit, MapsOnlyTheTwoTopPages) {
  mmu_init();
  for (uint32_t j = 0; j < PAGETABLE_HV_ENTRIES; j++) {
    uint32_t want = 0;
    if (j == 0xe0) want = 0xfffe0ff2;  // flat, read/write
    if (j == 0xf0) want = 0xc000000e;  // vectors: first DRAM page, read-only
    ASSERT_EQ(__pagetable_hv[j], want) << "entry " << std::hex << j;
  }
}

class MmuInitControl : public MmuInit, public ::testing::WithParamInterface<uint32_t> {};

// High vectors first, the MMU off while the base and domains change, then ROM protection
// and the MMU on; bits mmu_init does not own (extended page tables, bit 23) stay.
TEST_P(MmuInitControl, CpuOperationsInOrder) {
  const uint32_t c0 = GetParam();
  soc->cpu.control = c0;
  mmu_init();
  const uint32_t c1 = c0 | 0x2000, c2 = c1 & ~1u, c3 = (c2 & ~0x100u) | 0x200, c4 = c3 | 1;
  const std::vector<Rec> want = {
      {Op::WriteControl, c1}, {Op::WriteControl, c2},        {Op::WriteTtb, addr_of(__pagetable_main)},
      {Op::DCacheInvalidateAll, 0}, {Op::DTlbInvalidateAll, 0}, {Op::WriteDacr, 1},
      {Op::WriteControl, c3}, {Op::WriteControl, c4},
  };
  ASSERT_EQ(soc->cpu.log.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(soc->cpu.log[i], want[i]) << "operation " << i << ": "
                                                                              << sim::to_string(soc->cpu.log[i]);
  EXPECT_EQ(soc->cpu.control & (1u << 23), c0 & (1u << 23));
}

// The reset value, and one with the MMU, system protection and extended page tables on.
INSTANTIATE_TEST_SUITE_P(EntryControl, MmuInitControl, ::testing::Values(0x00050078u, 0x00850179u));

}  // namespace
