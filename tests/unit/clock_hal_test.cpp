// Clock HAL entry points: the microsecond delay and the flash I/O reset pulses.
#include <gtest/gtest.h>

#include "clock/kivhal.h"
#include "clock_fixture.h"

using ClockHal = ClockTest;

// The wait lasts at least the requested time, also when it crosses the counter's wrap.
TEST_F(ClockHal, DelayWaitsAtLeastTheRequestedTime) {
  struct Case {
    uint32_t us, counter_start;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {3000, 0},
      {3000, 0xffffffff - 10},         // wraps almost at once
      {3000, 0xffffffff - 72000 + 1},  // start + 72,000 ticks is exactly 2^32
      {3000, 0xffffffff - 71999 + 1},  // ... one tick past it
      {1, 0xffffffff},
  };
  const uint64_t slack_ps = 200'000;  // a few register accesses of polling
  for (const Case &c : cases) {
    fresh_soc();
    soc->rct.set_counter(c.counter_start);
    uint64_t t0 = soc->clock.now_ps();
    EXPECT_EQ(kiv_hal_delay(c.us), 0u);
    uint64_t took = soc->clock.now_ps() - t0;
    SCOPED_TRACE(testing::Message() << c.us << " us from counter 0x" << std::hex << c.counter_start);
    EXPECT_GE(took, c.us * 1'000'000ull);
    EXPECT_LE(took, c.us * 1'000'000ull + slack_ps);
  }
}

// Each flash I/O reset entry point holds its mask on RCT+0x74 for the wait, clears it
// and waits again; the chip reset writes 2, then 3 to RCT+0x68. Nothing else is written.
TEST_F(ClockHal, ResetEntryPointsPulseTheirLines) {
  struct Case {
    const char *name;
    uint32_t offset, first, second;
    uint64_t wait_ps;  // after each write
    uint32_t (*reset)(uint32_t us);
  };
  constexpr uint64_t ms3 = 3000'000'000;
  const Case cases[] = {
      {"flash", 0x074, 0x1, 0, ms3, [](uint32_t us) { return kiv_reset_flash_func(us, 0, 0, 0); }},
      {"xd", 0x074, 0x2, 0, ms3, [](uint32_t us) { return kiv_reset_xd_func(us, 0, 0, 0); }},
      {"cf", 0x074, 0x4, 0, ms3, [](uint32_t us) { return kiv_reset_cf_func(us, 0, 0, 0); }},
      {"fio", 0x074, 0x8, 0, ms3, [](uint32_t us) { return kiv_reset_fio_func(us, 0, 0, 0); }},
      {"all", 0x074, 0xf, 0, ms3, [](uint32_t us) { return kiv_reset_all_func(us, 0, 0, 0); }},
      {"register row 2", 0x074, 0x4, 0, ms3, [](uint32_t us) { return uint32_t(kiv_reset_fio_register(2, us)); }},
      {"rct_reset_fio", 0x074, 0xf, 0, ms3, [](uint32_t) { return uint32_t(rct_reset_fio()); }},
      {"rct_reset_all", 0x074, 0xf, 0, ms3, [](uint32_t) { return uint32_t(rct_reset_all()); }},
      {"chip", 0x068, 2, 3, 0, [](uint32_t us) { return kiv_reset_chip_func(us, 0, 0, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_soc();
    std::vector<uint32_t> seen;
    soc->rct.on_fio_reset = [&](uint32_t m) { seen.push_back(m); };
    EXPECT_EQ(c.reset(3000), 0u);
    uint64_t end = soc->clock.now_ps();
    const auto &w = soc->rct.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].offset, c.offset);
    EXPECT_EQ(w[0].value, c.first);
    EXPECT_EQ(w[1].offset, c.offset);
    EXPECT_EQ(w[1].value, c.second);
    EXPECT_GE(w[1].at_ps - w[0].at_ps, c.wait_ps);
    EXPECT_GE(end - w[1].at_ps, c.wait_ps);
    const bool fio = c.offset == 0x074;
    EXPECT_EQ(soc->rct.fio_reset_writes().size(), fio ? 2u : 0u);
    const std::vector<uint32_t> lines = fio ? std::vector<uint32_t>{c.first, 0} : std::vector<uint32_t>{};
    EXPECT_EQ(seen, lines);
    EXPECT_EQ(rct(c.offset), c.second);
  }
}
