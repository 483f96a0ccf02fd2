// The clock and reset controller model refuses what the device would not take.
#include <gtest/gtest.h>

#include "bld/io.h"
#include "clock_fixture.h"

using ClockRctModel = ClockTest;

TEST_F(ClockRctModel, RefusedWritesAreProtocolErrors) {
  expect_clean = false;
  struct Case {
    uint32_t offset, value;
  };
  const Case cases[] = {
      {0x038, 0},       {0x038, 0x10000}, {0x1c8, 0xffffffff}, {0x074, 0x10},
      {0x068, 1},       {0x034, 0},       {0x254, 0},          {0x25c, 0x7ff},
      {0x348, 4},       {0x1d4, 2},       {0x1e0, 16},         {0x174, 0},  // last two: not modelled
  };
  for (const Case &c : cases) {
    soc->errors.clear();
    reg_write32(sim::Rct::BASE + c.offset, c.value);
    ASSERT_EQ(soc->errors.list().size(), 1u) << std::hex << c.offset;
    EXPECT_EQ(soc->errors.list()[0].addr, sim::Rct::BASE + c.offset);
    EXPECT_EQ(soc->errors.list()[0].value, c.value);
  }
  EXPECT_EQ(soc->rct.reg(0x038), 2u);  // refused values are not stored
  EXPECT_EQ(soc->rct.fio_reset_writes().size(), 0u);
}

TEST_F(ClockRctModel, AcceptedEdgeValues) {
  reg_write32(sim::Rct::BASE + 0x038, 1);
  reg_write32(sim::Rct::BASE + 0x038, 0xffff);
  reg_write32(sim::Rct::BASE + 0x000, 0x11100000);  // divider 7's offset is the core PLL control
  reg_write32(sim::Rct::BASE + 0x068, 2);
  reg_write32(sim::Rct::BASE + 0x068, 3);
  EXPECT_EQ(soc->rct.reg(0x038), 0xffffu);
  EXPECT_EQ(soc->rct.uart_clock_hz(), 366u);
}

TEST_F(ClockRctModel, CounterRunsAt24MHzFromItsStartValue) {
  soc->rct.set_counter(0xfffffff0);
  uint32_t c0 = reg_read32(sim::Rct::BASE + 0x254);
  soc->clock.advance_ns(1'000'000);
  uint32_t c1 = reg_read32(sim::Rct::BASE + 0x254);
  uint32_t ticks = c1 - c0;  // 1 ms plus one 50 ns access step
  EXPECT_GE(ticks, 24'001u);
  EXPECT_LE(ticks, 24'002u);
  EXPECT_LT(c1, c0);  // wrapped
}
