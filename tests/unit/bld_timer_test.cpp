// Tick timers: set-up, start and stop, tick counters and the invalid-id contract; and the
// timer block model's counting.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "bld/timer.h"
#include "clock/util.h"
#include "host_soc.h"
#include "sim/vic.h"
#include "soc_fixture.h"

namespace {

constexpr uint32_t T = 0x7000b000;
constexpr uint64_t MS = 1'000'000'000;  // picoseconds

class TimerTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    timer1_count = timer2_count = timer3_count = 0;
  }
  void TearDown() override {
    SocTest::TearDown();
    timer1_count = timer2_count = timer3_count = 0;
  }
  void record() {
    writes.clear();
    soc->bus.observe_write = [this](uint32_t a, uint32_t v, unsigned) {
      if ((a & ~0xfffu) == T) writes.push_back({a, v});
    };
  }
  std::vector<std::pair<uint32_t, uint32_t>> writes;
};

}  // namespace

// With an APB clock that tenths and thousandths do not divide, the periods truncate; the
// control word is cleared twice around the interrupt set-up and ends with timer 1 running.
TEST_F(TimerTest, InitMakesTimerOneATickOfATenthOfASecond) {
  soc->rct.poke(0x118, 7);  // core PLL post-scaler 7: 24 MHz x 18 / 14, APB 15,428,571 Hz
  ASSERT_EQ(get_apb_bus_freq_hz(), 15428571u);
  timer1_count = 4;
  timer2_count = 5;
  timer3_count = 6;
  record();
  timer_init();
  const std::vector<std::pair<uint32_t, uint32_t>> expect = {
      {T + 0x30, 0},       {T + 0x30, 0},       {T + 0x00, 1542857}, {T + 0x04, 1542857}, {T + 0x08, 0},
      {T + 0x0c, 0},       {T + 0x10, 15428},   {T + 0x14, 15428},   {T + 0x18, 0},       {T + 0x1c, 0},
      {T + 0x30, 5},
  };
  EXPECT_EQ(writes, expect);
  EXPECT_EQ(timer_get_count(1) + timer_get_count(2) + timer_get_count(3), 0u);
  // Lines 12 and 13 rising-edge and enabled; line 14 left alone.
  EXPECT_EQ(soc->vic0.enabled(), (1u << 12) | (1u << 13));
  EXPECT_EQ(soc->vic0.reg(sim::Vic::EVENT), (1u << 12) | (1u << 13));
  EXPECT_EQ(soc->vic0.reg(sim::Vic::SENSE) | soc->vic0.reg(sim::Vic::BOTH_EDGES), 0u);

  // Timer 1 runs with a period of 100 ms; timer 2 waits for its enable.
  soc->clock.advance_ps(250 * MS);
  EXPECT_EQ(soc->timers.underflows(1), 2u);
  EXPECT_EQ(soc->vic0.latched(), 1u << 12);
  EXPECT_EQ(soc->timers.count(2), 15428u);
  EXPECT_EQ(timer_get_count(1), 0u) << "no dispatcher: nothing counts the ticks";
}

TEST_F(TimerTest, TimerTwoStartsAndStopsBesideTimerOne) {
  timer_init();
  timer_enable(2);
  EXPECT_EQ(soc->timers.reg(0x30), 0x55u);
  soc->clock.advance_ps(MS * 5 / 2);
  EXPECT_EQ(soc->timers.underflows(2), 2u) << "1 ms ticks";
  timer_disable(2);
  EXPECT_EQ(soc->timers.reg(0x30), 0x5u);
  timer_disable(1);
  EXPECT_EQ(soc->timers.reg(0x30), 0x0u);
  timer_enable(1);
  EXPECT_EQ(soc->timers.reg(0x30), 0x5u);
}

TEST_F(TimerTest, HandlersCountTicksAndAcknowledgeTheirLines) {
  for (uint32_t line : {12u, 13u, 14u}) soc->vic0.latch_edge(1u << line);
  timer1_handler();
  timer1_handler();
  timer2_handler();
  for (int i = 0; i < 3; i++) timer3_handler();
  EXPECT_EQ(timer_get_count(1), 2u);
  EXPECT_EQ(timer_get_count(2), 1u);
  EXPECT_EQ(timer_get_count(3), 3u);
  EXPECT_EQ(soc->vic0.latched(), 0u);
  timer_reset_count(1);
  timer_reset_count(3);
  EXPECT_EQ(timer_get_count(1), 0u);
  EXPECT_EQ(timer_get_count(2), 1u);
  EXPECT_EQ(timer_get_count(3), 0u);
  timer3_count = 0xffffffff;
  timer3_handler();
  EXPECT_EQ(timer_get_count(3), 0u) << "the counters wrap";
}

// An id outside a routine's valid set stops the program before any register is touched.
TEST_F(TimerTest, InvalidIdNeverReturns) {
  const std::vector<std::pair<const char *, std::function<void()>>> calls = {
      {"enable 3", [] { timer_enable(3); }},        {"enable 0", [] { timer_enable(0); }},
      {"disable 3", [] { timer_disable(3); }},      {"disable -1", [] { timer_disable(-1); }},
      {"reset_count 0", [] { timer_reset_count(0); }}, {"reset_count 4", [] { timer_reset_count(4); }},
      {"get_count 0", [] { timer_get_count(0); }},  {"get_count 4", [] { timer_get_count(4); }},
  };
  for (const auto &c : calls) {
    const uint64_t accesses = host_access_count();
    EXPECT_THROW(c.second(), sim::Hang) << c.first;
    EXPECT_EQ(host_access_count(), accesses) << c.first;
  }
}

// The model: a running count goes down at the APB clock and reloads after 0.
TEST_F(TimerTest, ModelCountsDownAtTheApbClockAndReloads) {
  // The virtual time at which n whole 108 MHz cycles have passed since power-on.
  auto at_cycle = [this](uint64_t n) { soc->clock.advance_ps(n * 1'000'000 / 108 + 1 - soc->clock.now_ps()); };
  soc->timers.poke(0x24, 999);
  soc->timers.write(0x20, 1000, 4);
  soc->timers.write(0x30, 0x500, 4);
  at_cycle(4);
  EXPECT_EQ(soc->timers.count(3), 996u);
  at_cycle(5);
  EXPECT_EQ(soc->timers.count(3), 995u);
  at_cycle(5 + 995 + 1 + 10);  // down to 0, the reload, 10 more
  EXPECT_EQ(soc->timers.count(3), 989u);
  EXPECT_EQ(soc->timers.underflows(3), 1u);
  EXPECT_EQ(soc->vic0.latched(), 1u << 14);
  at_cycle(5 + 995 + 1 + 10 + 3000);  // three whole periods of reload + 1 cycles later
  EXPECT_EQ(soc->timers.count(3), 989u);
  EXPECT_EQ(soc->timers.underflows(3), 4u);

  soc->timers.write(0x30, 0x3, 4);
  EXPECT_EQ(soc->timers.reg(0x30), 0x500u) << "a field other than 0 and 5 is not taken";
  ASSERT_EQ(soc->errors.list().size(), 1u);
  soc->errors.clear();
}
