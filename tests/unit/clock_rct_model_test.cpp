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
      {0x348, 4},       {0x1d4, 2},       {0x1e0, 23},         {0x174, 0},  // last: not modelled
      {0x0ac, 2},       {0x0b0, 2},       {0x0b8, 4},          {0x0c8, 0},  // PLL 1 sources, PLL 0 pre 0
      {0x118, 0x10000},                                                     // post-scaler 0 in bits 15:0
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
  reg_write32(sim::Rct::BASE + 0x000, 0x11100000);  // the core PLL control: no divisor range check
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

// A PLL's lock bit drops at an update strobe (bit 0 set after it was clear) and at a
// power-up, comes back after the lock time, and stays clear while the PLL is powered
// down or when it is made never to lock.
TEST_F(ClockRctModel, LockBitFollowsStrobesAndPower) {
  const uint32_t core = soc->rct.reg(0x000), lock = sim::Rct::BASE + 0x25c;
  const uint64_t t = soc->rct.lock_time_ps;
  EXPECT_EQ(reg_read32(lock), 0x7ffu);
  reg_write32(sim::Rct::BASE + 0x000, core | 1);
  EXPECT_EQ(reg_read32(lock), 0x7ffu & ~0x40u);
  soc->clock.advance_ps(t / 2);
  reg_write32(sim::Rct::BASE + 0x000, core | 1);  // bit 0 already set: no new strobe
  soc->clock.advance_ps(t / 2);
  EXPECT_EQ(reg_read32(lock), 0x7ffu);

  reg_write32(sim::Rct::BASE + 0x014, soc->rct.reg(0x014) | 1);  // PLL 1: bits 1 and 8
  EXPECT_EQ(reg_read32(lock), 0x7ffu & ~0x102u);
  soc->clock.advance_ps(t);

  reg_write32(sim::Rct::BASE + 0x054, soc->rct.reg(0x054) | 0x20);  // PLL 9 powered down
  soc->clock.advance_ps(2 * t);
  EXPECT_EQ(reg_read32(lock), 0x7ffu & ~0x80u);
  reg_write32(sim::Rct::BASE + 0x054, soc->rct.reg(0x054) & ~0x20u);  // power-up: a new lock
  EXPECT_EQ(reg_read32(lock), 0x7ffu & ~0x80u);
  soc->clock.advance_ps(t);
  EXPECT_EQ(reg_read32(lock), 0x7ffu);

  soc->rct.never_lock = 0x8;
  soc->clock.advance_ps(10 * t);
  EXPECT_EQ(reg_read32(lock), 0x7ffu & ~0x8u);
  EXPECT_EQ(soc->rct.lock_reads(), 8u);
}
