/*
 * Exercises the simulated chip's register bus, virtual clock and error log, then the DMA cache
 * check by itself. The bus tests go through the fixture's soc, and those that provoke errors set
 * expect_clean to false before the first bad access. The cache test needs no soc: it replays short
 * lists of cache operations and transfers against its own CPU model and log.
 */
#include <gtest/gtest.h>

#include <vector>

#include "soc_fixture.h"

#include "bld/io.h"

using SimCore = SocTest;

TEST_F(SimCore, UnmappedAccessIsAProtocolError) {
  expect_clean = false;
  EXPECT_EQ(reg_read32(0x7fff0000), 0u);
  reg_write32(0x60ff0000, 5);
  // Stops here on a wrong count, since the indexing below needs both entries: the read's first,
  // then the write's.
  ASSERT_EQ(soc->errors.list().size(), 2u);
  EXPECT_EQ(soc->errors.list()[0].addr, 0x7fff0000u);
  EXPECT_EQ(soc->errors.list()[1].value, 5u);
}

TEST_F(SimCore, UndeclaredRegisterInAMappedBlockIsAProtocolError) {
  expect_clean = false;
  reg_write32(sim::Rct::BASE + 0xffc, 1);
  ASSERT_EQ(soc->errors.list().size(), 1u);
  EXPECT_NE(soc->errors.format().find("unmodelled"), std::string::npos);
}

TEST_F(SimCore, EveryAccessAdvancesTheVirtualClock) {
  uint64_t t0 = soc->clock.now_ps();
  (void)reg_read32(sim::Rct::BASE + 0x34);
  EXPECT_GT(soc->clock.now_ps(), t0);
}

// The host form of the coherence check, on the facade's records and the port's transfers.
TEST(DmaCacheCheck, MaintenanceAroundTransfers) {
  using Op = sim::CpuModel::Op;
  enum Act { REC, READ, WRITE };
  struct Step {
    Act act;
    Op op;  // REC
    // Not used by REC steps, which pass on just the address.
    uint32_t addr, len;
  };
  // The length decides which lines need cleaning: 32 bytes at 0x1000 pass after one line clean,
  // while 33 bytes reach 0x1020, which that clean did not cover.
  struct Case {
    const char *name;
    std::vector<Step> steps;
    const char *error;  // a piece of the one report, or nullptr
  } cases[] = {
      {"read after a line clean", {{REC, Op::DCacheCleanLine, 0x1000, 0}, {READ, {}, 0x1000, 32}}, nullptr},
      {"read after a whole clean", {{REC, Op::DCacheCleanAll, 0, 0}, {READ, {}, 0x1000, 64}}, nullptr},
      {"read without a clean", {{READ, {}, 0x1000, 32}}, "not cleaned"},
      {"second line not cleaned", {{REC, Op::DCacheCleanLine, 0x1000, 0}, {READ, {}, 0x1000, 33}}, "not cleaned"},
      {"the clean came before the last transfer",
       {{REC, Op::DCacheCleanAll, 0, 0}, {READ, {}, 0x1000, 32}, {READ, {}, 0x1000, 32}},
       "not cleaned"},
      {"write after an invalidate", {{REC, Op::DCacheCleanInvalidateLine, 0x1000, 0}, {WRITE, {}, 0x1000, 32}},
       nullptr},
      {"write, then a whole invalidate", {{WRITE, {}, 0x1000, 32}, {REC, Op::DCacheCleanInvalidateAll, 0, 0}},
       nullptr},
      {"write with a clean only", {{REC, Op::DCacheCleanAll, 0, 0}, {WRITE, {}, 0x1000, 32}}, "not invalidated"},
      {"write, then another transfer of the line", {{WRITE, {}, 0x1000, 4}, {READ, {}, 0x1000, 4}},
       "not invalidated"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no earlier maintenance or report carries over.
    sim::CpuModel cpu;
    sim::ErrorLog errors;
    DmaCacheCheck check(cpu, errors);
    for (const Step &s : c.steps) {
      if (s.act == REC) cpu.record(s.op, s.addr);
      if (s.act == READ) check.dma_read(s.addr, s.len);
      if (s.act == WRITE) check.dma_write(s.addr, s.len);
    }
    // An invalidate may still follow a write, so a case ending in an uninvalidated write can be
    // judged only here.
    check.finish();
    if (!c.error) {
      EXPECT_TRUE(errors.empty()) << errors.format();
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.list().front().what.find(c.error), std::string::npos) << errors.format();
    }
  }
}
