// PLL programming: the multiplier-table search, the load sequence and its lock wait, the
// dividers set again after a core-PLL change, clock sources, the HDMI divider code, the
// observation output and the bus-clock entry points that lead here.
#include <gtest/gtest.h>

#include <vector>

#include "bld/io.h"
#include "clock/divider.h"
#include "clock/kivhal.h"
#include "clock/pll.h"
#include "clock_fixture.h"
#include "host_soc.h"
#include "reg_write.h"

namespace {

constexpr uint32_t setting(uint32_t intprog, uint32_t sdiv, uint32_t sout, uint32_t post) {
  return intprog | (sdiv << 7) | (sout << 11) | (post << 15);
}

using W = RegWrite;

constexpr uint32_t BIT20 = KIV_PLL_CTRL_PROGRAMMED;
constexpr uint32_t POWER_DOWN = KIV_PLL_CTRL_POWER_DOWN;
constexpr uint64_t STEP_PS = 50'000;  // virtual time of one register access on the host

// PLL 0 (fractional mode) runs from 24 MHz with pre-scaler 1: q = 24 MHz.
const kiv_pll_multiplier_entry PLL0_TABLE[] = {
    {4.5, setting(8, 0, 0, 2)},   // 108 MHz
    {5.0, setting(9, 0, 0, 2)},   // 120 MHz
    {6.0, setting(11, 0, 0, 2)},  // 144 MHz
};

}  // namespace

class ClockPllProgram : public ClockTest {
 protected:
  void use_table(const kiv_pll_multiplier_entry *t, uint32_t n) {
    kiv_pll_multiplier_table = t;
    kiv_pll_multiplier_table_size = n;
  }
  // The firmware's writes to the clock and reset controller from write number `from` on.
  std::vector<W> writes_since(size_t from) const {
    std::vector<W> out;
    const auto &all = soc->rct.writes();
    for (size_t i = from; i < all.size(); i++) out.push_back({all[i].offset, all[i].value});
    return out;
  }
};

// Every count from 0 to 5: an exact ratio selects its entry, a ratio halfway between two
// entries the lower one, anything past halfway the upper one, and ratios beyond either
// end the first or the last entry.
TEST_F(ClockPllProgram, SearchFindsTheNearestEntry) {
  const kiv_pll_multiplier_entry t[] = {{2, 0}, {4, 0}, {8, 0}, {16, 0}, {32, 0}};
  EXPECT_EQ(kiv_search_pll_multiplier_table(4.0, 0, t), 0u);
  for (uint32_t n = 1; n <= 5; n++) {
    SCOPED_TRACE(testing::Message() << n << " entries");
    EXPECT_EQ(kiv_search_pll_multiplier_table(0.5, n, t), 1u);
    EXPECT_EQ(kiv_search_pll_multiplier_table(1000.0, n, t), n);
    for (uint32_t k = 1; k <= n; k++) {
      EXPECT_EQ(kiv_search_pll_multiplier_table(t[k - 1].ratio, n, t), k) << "exact " << t[k - 1].ratio;
      if (k == n) continue;
      const double mid = (t[k - 1].ratio + t[k].ratio) / 2;
      EXPECT_EQ(kiv_search_pll_multiplier_table(mid, n, t), k) << "halfway " << mid;
      EXPECT_EQ(kiv_search_pll_multiplier_table(mid + 0.001, n, t), k + 1) << "past halfway " << mid;
      EXPECT_EQ(kiv_search_pll_multiplier_table(mid - 0.001, n, t), k) << "before halfway " << mid;
    }
  }
}

// With the build's empty tables a PLL can only be powered down or confirmed.
TEST_F(ClockPllProgram, EmptyTablesPowerDownConfirmOrRefuse) {
  struct Case {
    const char *what;
    uint32_t index, hz;
    uint32_t core_ctrl;  // core PLL control word before the call
    uint32_t ctrl1_sel;  // PLL 1's source select before the call
    int32_t status;
    std::vector<W> writes;
  };
  const uint32_t core = pll_ctrl(17) | BIT20;
  const Case cases[] = {
      {"1 Hz below", 6, 215'999'999, core, 0, KIV_HAL_SUCCESS, {}},
      {"exact", 6, 216'000'000, core, 0, KIV_HAL_SUCCESS, {}},
      {"1 Hz above", 6, 216'000'001, core, 0, KIV_HAL_SUCCESS, {}},
      {"2 Hz above", 6, 216'000'002, core, 0, KIV_HAL_FAILURE, {}},
      {"2 Hz below", 6, 215'999'998, core, 0, KIV_HAL_FAILURE, {}},
      {"another frequency", 7, 100'000'000, core, 0, KIV_HAL_FAILURE, {}},
      {"exact, but never programmed (bit 20 clear)", 6, 216'000'000, pll_ctrl(17), 0, KIV_HAL_FAILURE, {}},
      {"0 Hz powers down", 6, 0, core, 0, KIV_HAL_SUCCESS, {{0x000, core | POWER_DOWN}}},
      {"0 Hz on a powered-down PLL", 6, 0, core | POWER_DOWN, 0, KIV_HAL_SUCCESS, {{0x000, core | POWER_DOWN}}},
      {"the HDMI view is never programmed", 11, 1'080'000'000, core, 0, KIV_HAL_FAILURE, {}},
      {"no register row", 12, 24'000'000, core, 0, KIV_HAL_FAILURE, {}},
      // PLL 1 on no source chooses the reference clock first, then writes the HDMI code.
      {"PLL 1 confirmed", 1, 108'000'000, core, 0, KIV_HAL_SUCCESS, {{0x0b8, 0}, {0x0b0, 0}, {0x0ac, 0}, {0x348, 0}}},
      {"PLL 1 confirmed, source chosen", 1, 108'000'000, core, 1, KIV_HAL_SUCCESS, {{0x348, 0}}},
      {"PLL 1 refused after choosing its source", 1, 50'000'000, core, 0, KIV_HAL_FAILURE,
       {{0x0b8, 0}, {0x0b0, 0}, {0x0ac, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << ": " << c.what);
    fresh_soc();
    poke(0x000, c.core_ctrl);
    poke(0x0ac, c.ctrl1_sel);
    const size_t before = rct_writes();
    EXPECT_EQ(kiv_set_pll_frequency(c.index, c.hz), c.status);
    EXPECT_EQ(writes_since(before), c.writes);
    EXPECT_EQ(kiv_pll_state_table[c.index].last_hz, 0u);
  }
}

// The fixed load sequence, for a running and for a powered-down PLL 0 (fractional mode,
// pre- and post-scaler registers): settings, update strobes, the halt pulses, and the
// power-up steps only when the PLL was down.
TEST_F(ClockPllProgram, LoadsAFractionalPllInTheFixedSequence) {
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "powered down" : "running");
    fresh_soc();
    use_table(PLL0_TABLE, 3);
    if (down) poke(0x0c0, rct(0x0c0) | POWER_DOWN);
    const size_t before = rct_writes();
    // 110 MHz is nearest to the 108 MHz entry: integer part 9, fraction 2/12 of a step.
    ASSERT_EQ(kiv_set_pll_frequency(0, 110'000'000), KIV_HAL_SUCCESS);

    const uint32_t c = (8u << 24) | BIT20 | KIV_PLL_CTRL_FRAC, up = 1u << 0, halt = 1u << 4;
    std::vector<W> want = {{0x140, 0x16830a}, {0x13c, 0x3f770010}};
    if (down) want.insert(want.end(), {{0x0c0, c}, {0x0c0, c | halt}, {0x0c0, c}});
    want.insert(want.end(), {{0x0c4, 0x2aaaaaaa}, {0x0c8, 1}, {0x0cc, 2}, {0x0c0, c}, {0x0c0, c | up}, {0x0c0, c},
                             {0x140, 0x06830a}, {0x13c, 0x3f770000}, {0x0c0, c}, {0x0c0, c | halt}, {0x0c0, c},
                             {0x140, 0x068302}});
    for (int i = 0; i < 8; i++) want.insert(want.end(), {{0x0c0, c}, {0x0c0, c | up}, {0x0c0, c}});
    want.push_back({0x13c, 0x3ff10000});
    EXPECT_EQ(writes_since(before), want);

    EXPECT_NEAR(kiv_get_pll_frequency(0), 110'000'000.0, 1.0);
    EXPECT_EQ(kiv_pll_state_table[0].last_hz, 110'000'000u);
    EXPECT_GT(soc->rct.lock_reads(), 1u) << "the model's PLL took its time to lock";

    // The same request again is met already: nothing is written.
    const size_t after = rct_writes();
    EXPECT_EQ(kiv_set_pll_frequency(0, 110'000'000), KIV_HAL_SUCCESS);
    EXPECT_EQ(rct_writes(), after);
  }
}

// A PLL outside fractional mode (PLL 3) gets the computed fraction written all the same,
// with control bit 3 clear, so it runs at the entry's integer frequency. An entry whose
// integer part is the request writes a fraction of 0.
TEST_F(ClockPllProgram, IntegerPllsAndExactEntries) {
  const kiv_pll_multiplier_entry t[] = {{4.0, setting(15, 0, 0, 4)}};  // 96 MHz on PLL 3
  struct Case {
    uint32_t hz, frac;
  };
  for (const Case &c : {Case{97'000'000, 0x2aaaaaaa}, Case{96'000'000, 0}}) {
    SCOPED_TRACE(c.hz);
    fresh_soc();
    use_table(t, 1);
    poke(0x0e4, pll_ctrl(15));  // bit 20 clear: 96 MHz is not taken as met
    poke(0x0e8, 0x1234);
    ASSERT_EQ(kiv_set_pll_frequency(3, c.hz), KIV_HAL_SUCCESS);
    EXPECT_EQ(rct(0x0e8), c.frac);
    EXPECT_EQ(rct(0x0e4), pll_ctrl(15) | BIT20);
    EXPECT_EQ(rct(0x10c), 0x68300u);     // ctrl3 of a PLL outside fractional mode
    EXPECT_EQ(rct(0x108), 0x3f770000u);  // no fractional ctrl2 value
    EXPECT_EQ(kiv_get_pll_frequency(3), 96'000'000u);
  }
}

// The lock wait reads the lock word once, then polls at most 65,534 more times.
TEST_F(ClockPllProgram, LockWaitAndItsTimeOut) {
  // Core PLL view 8 (no post factor): 24 MHz x 20 = 480 MHz, an integer setting.
  const kiv_pll_multiplier_entry t[] = {{20.0, setting(19, 0, 0, 1)}};
  struct Case {
    const char *what;
    uint64_t lock_ps;
    bool never;
    int32_t status;
    uint32_t countdown;
    uint64_t reads;  // 0: not checked
  };
  // After the last strobe the sequence makes one write, then the reads follow one access
  // step apart: read k comes (k + 1) steps after the strobe.
  const Case cases[] = {
      {"locked at the first reading", 0, false, KIV_HAL_SUCCESS, 0xffff, 1},
      {"locks after 100 us", 100'000'000, false, KIV_HAL_SUCCESS, 0, 0},
      {"locks at the last poll", 65'536 * STEP_PS, false, KIV_HAL_SUCCESS, 1, 65'535},
      {"locks one poll too late", 65'537 * STEP_PS, false, KIV_HAL_FAILURE, 1, 65'535},
      {"never locks", 0, true, KIV_HAL_FAILURE, 1, 65'535},
  };
  host_set_step_ps(STEP_PS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_soc();
    use_table(t, 1);
    ASSERT_EQ(kiv_set_clock_frequency(KIV_DIVIDER_SD, 48'000'000), KIV_HAL_SUCCESS);
    const uint32_t sd_div = rct(0x00c);
    soc->rct.lock_time_ps = c.lock_ps;
    if (c.never) soc->rct.never_lock = 0x40;
    EXPECT_EQ(kiv_set_pll_frequency(8, 480'000'000), c.status);
    const uint32_t countdown = kiv_pll_state_table[8].lock_countdown;
    if (c.countdown) {
      EXPECT_EQ(countdown, c.countdown);
    } else {
      EXPECT_TRUE(countdown > 1 && countdown < 0xfffe) << countdown;
    }
    if (c.reads) {
      EXPECT_EQ(soc->rct.lock_reads(), c.reads);
    }
    EXPECT_EQ(rct(0x000), pll_ctrl(19) | BIT20);  // the new settings are in, locked or not
    if (c.status == KIV_HAL_SUCCESS) {
      EXPECT_EQ(kiv_pll_state_table[8].last_hz, 480'000'000u);
      EXPECT_EQ(rct(0x00c), 10u) << "SD divider set again for 48 MHz from 480 MHz";
    } else {
      EXPECT_EQ(kiv_pll_state_table[8].last_hz, 0u);
      EXPECT_EQ(rct(0x00c), sd_div) << "dividers are not set again after a time-out";
    }
    if (c.never) {
      EXPECT_EQ(kiv_get_pll_lock_status(8), KIV_HAL_FAILURE);
      EXPECT_EQ(kiv_get_pll_lock_status(8), KIV_HAL_FAILURE);
    }
  }
}

// A new core-PLL frequency sets dividers 3, 4, 5, 7, 8 and 10 again from their remembered
// requests; divider 9 keeps its register, and divider 7 (never set) writes nothing over
// the core PLL's control word. The model's core clock follows.
TEST_F(ClockPllProgram, CorePllChangeSetsTheDividersAgain) {
  // Keyed by the core view's ratio: 270 MHz = 24 MHz x 45 / (2 x post 2).
  const kiv_pll_multiplier_entry t[] = {{11.25, setting(44, 0, 0, 2)}};
  use_table(t, 1);
  struct Div {
    uint32_t index, hz, offset, before, after;
  };
  // APB 108 -> 135 MHz; core without post-scaler 432 -> 1080 MHz.
  const Div divs[] = {
      {3, 13'500'000, 0x03c, 8, 10}, {4, 13'500'000, 0x0ec, 8, 10}, {5, 27'000'000, 0x084, 4, 5},
      {8, 48'000'000, 0x00c, 9, 22}, {9, 48'000'000, 0x334, 9, 9},  {10, 48'000'000, 0x1cc, 9, 22},
  };
  for (const Div &d : divs) {
    ASSERT_EQ(kiv_set_clock_frequency(d.index, d.hz), KIV_HAL_SUCCESS) << d.index;
    EXPECT_EQ(rct(d.offset), d.before) << d.index;
  }
  EXPECT_EQ(kiv_set_core_clock_frequency_func(270'000'000, 0, 0, 0), 0u);
  for (const Div &d : divs) EXPECT_EQ(rct(d.offset), d.after) << "divider " << d.index;
  EXPECT_EQ(rct(0x000), pll_ctrl(44) | BIT20);
  EXPECT_EQ(kiv_get_core_clock_frequency_func(0, 0, 0, 0), 270'000'000u);
  EXPECT_EQ(soc->rct.core_clock_hz(), 270'000'000u);
  EXPECT_EQ(kiv_get_apb_clock_frequency_func(0, 0, 0, 0), 135'000'000u);
}

// The status of the re-setting is divider 10's.
TEST_F(ClockPllProgram, ResetAllDividersReportsDividerTen) {
  ASSERT_EQ(kiv_set_clock_frequency(3, 13'500'000), KIV_HAL_SUCCESS);
  EXPECT_EQ(kiv_reset_all_clock_dividers(), KIV_HAL_FAILURE);
  ASSERT_EQ(kiv_set_clock_frequency(10, 48'000'000), KIV_HAL_SUCCESS);
  EXPECT_EQ(kiv_reset_all_clock_dividers(), KIV_HAL_SUCCESS);
}

// PLL 9 (+0xa4 select, +0xa8 alternate, +0xb4 choice, +0x60 pre-scaler) and PLL 0
// (+0xd8, +0xd4, +0xd0, +0xc8 and the PLL 1 link at +0x1d4).
TEST_F(ClockPllProgram, ClockSourceAndPreScaler) {
  struct Case {
    const char *what;
    uint32_t index, type, hz;
    uint32_t sel, choice, alt;
    uint32_t input_hz, pre;
    int32_t reported;
  };
  const Case cases[] = {
      {"reference", 9, 0, 50'000'000, 0, 0, 0, 24'000'000, 1, 0},
      {"choice 0 at 24 MHz", 9, 1, 24'000'000, 1, 0, 0, 24'000'000, 1, 1},
      {"choice 1, just below 1.5 x 25 MHz", 9, 2, 37'499'999, 1, 1, 0, 37'499'999, 1, 2},
      {"choice 2 at 1.5 x 25 MHz", 9, 3, 37'500'000, 1, 2, 0, 37'500'000, 2, 3},
      {"0 Hz gives pre-scaler 1", 9, 1, 0, 1, 0, 0, 0, 1, 1},
      {"the rounding sum wraps", 9, 1, 0xffffffff, 1, 0, 0, 0xffffffff, 1, 1},
      {"alternate keeps the input", 9, 4, 10'000'000, 0, 0, 1, 50'000'000, 2, 4},
      {"PLL 1's output without the link", 9, 5, 0, 0, 0, 0, 108'000'000, 4, 0},
      {"PLL 0 from PLL 1", 0, 5, 0, 0, 0, 0, 108'000'000, 4, 5},
      {"PLL 0 choice 0", 0, 1, 24'000'000, 1, 0, 0, 24'000'000, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_soc();
    kiv_pll_state_table[c.index].input_hz = 50'000'000;
    poke(0x1d4, 1);  // shows that every PLL 0 choice writes the link
    const uint32_t sel = c.index ? 0x0a4 : 0x0d8, alt = c.index ? 0x0a8 : 0x0d4, choice = c.index ? 0x0b4 : 0x0d0,
                   pre = c.index ? 0x060 : 0x0c8;
    const size_t before = rct_writes();
    ASSERT_EQ(kiv_set_clock_source(c.index, c.type, c.hz), KIV_HAL_SUCCESS);
    std::vector<W> want;
    if (c.pre != 1) want.push_back({pre, c.pre});  // the register held 1: an equal value is not rewritten
    want.insert(want.end(), {{choice, c.choice}, {alt, c.alt}, {sel, c.sel}});
    if (c.index == 0) want.push_back({0x1d4, c.type == 5 ? 1u : 0u});
    EXPECT_EQ(writes_since(before), want);
    EXPECT_EQ(kiv_pll_state_table[c.index].input_hz, c.input_hz);
    EXPECT_EQ(kiv_get_clock_source(c.index), c.reported);
  }
}

TEST_F(ClockPllProgram, ClockSourceRefusalsAndPllTwo) {
  struct Case {
    uint32_t index, type;
  };
  for (const Case &c : {Case{11, 0}, Case{6, 0}, Case{3, 1}, Case{9, 6}, Case{0, 0xffffffff}}) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " type " << c.type);
    const size_t before = rct_writes();
    EXPECT_EQ(kiv_set_clock_source(c.index, c.type, 50'000'000), KIV_HAL_FAILURE);
    EXPECT_EQ(rct_writes(), before);
    EXPECT_EQ(kiv_pll_state_table[c.index].input_hz, 24'000'000u);
  }
  // PLL 2 has no source registers: only its state row and pre-scaler change.
  const size_t before = rct_writes();
  EXPECT_EQ(kiv_set_clock_source(2, 1, 50'000'000), KIV_HAL_SUCCESS);
  EXPECT_EQ(writes_since(before), (std::vector<W>{{0x04c, 2}}));
  EXPECT_EQ(kiv_pll_state_table[2].input_hz, 50'000'000u);
}

// PLL 1's post-scaler (+0xa0) times its output divider (control bits 19:16) picks the code.
TEST_F(ClockPllProgram, HdmiDividerCode) {
  struct Case {
    uint32_t post, sout, code;
  };
  const Case cases[] = {
      {5, 1, 0}, {10, 1, 2}, {20, 1, 3}, {10, 0, 0}, {0x1000a, 0, 0}, {3, 2, 1 /* product 9: unchanged */},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "post " << c.post << " sout " << c.sout);
    fresh_soc();
    poke(0x348, 1);
    poke(0x0a0, c.post);
    poke(0x014, pll_ctrl(44, 0, c.sout));
    kiv_set_hdmi_clk_div();
    EXPECT_EQ(rct(0x348), c.code);
  }
}

TEST_F(ClockPllProgram, ObservationCodes) {
  const uint32_t codes[] = {20, 17, 18, 21, 22, 0, 16, 16, 16, 19, 16, 17, 27, 27, 25, 25, 26, 0};
  for (uint32_t i = 0; i < 18; i++) {
    poke(0x1e0, 1);
    EXPECT_EQ(kiv_enable_pll_clock_observation(i), 0);
    EXPECT_EQ(rct(0x1e0), codes[i]) << "index " << i;
  }
  EXPECT_EQ(kiv_disable_clock_observation_func(0, 0, 0, 0), 0u);
  EXPECT_EQ(rct(0x1e0), 0u);
}

TEST_F(ClockPllProgram, PostScaler) {
  kiv_set_post_scaler(3, 4);  // equal: not rewritten
  kiv_set_post_scaler(4, 9);  // no post-scaler register
  EXPECT_EQ(rct_writes(), 0u);
  kiv_set_post_scaler(7, 3);  // the core PLL's register, through its APB view
  EXPECT_EQ(rct(0x118), 3u);
  EXPECT_EQ(soc->rct.core_clock_hz(), 72'000'000u);
}

TEST_F(ClockPllProgram, FractionalChangeLimit) {
  struct Case {
    uint32_t sdiv, sout, pre, post, hz;
  };
  const Case cases[] = {
      {0, 0, 1, 2, 6'000'000},  // one intprog step is 12 MHz
      {1, 1, 2, 3, 2'000'000},
      {0, 0, 0x8000, 0x8000, 0},  // the product 2^31 is negative as a signed word
  };
  for (const Case &c : cases) {
    const kiv_pll_registers r{pll_ctrl(8, c.sdiv, c.sout), 0, 0, 0, c.pre, c.post};
    EXPECT_EQ(kiv_calculate_pll_fractional_change_limit(0, &r), c.hz) << c.pre << " " << c.post;
  }
}

// Applying the remembered frequency: a PLL never programmed is powered down; one that
// was programmed returns to its frequency.
TEST_F(ClockPllProgram, ResetPllClockFrequency) {
  EXPECT_EQ(kiv_reset_pll_clock_frequency(9), KIV_HAL_SUCCESS);
  EXPECT_TRUE(rct(0x054) & POWER_DOWN);

  use_table(PLL0_TABLE, 3);
  ASSERT_EQ(kiv_set_pll_frequency(0, 120'000'000), KIV_HAL_SUCCESS);
  poke(0x0c0, pll_ctrl(35) | BIT20);
  ASSERT_EQ(kiv_get_pll_frequency(0), 432'000'000u);
  EXPECT_EQ(kiv_reset_pll_clock_frequency(0), KIV_HAL_SUCCESS);
  EXPECT_EQ(kiv_get_pll_frequency(0), 120'000'000u);
}

// The nine bus-clock entry points: sources (the core PLL has none), frequencies (views
// 7, 10 and 6) and the observation output.
TEST_F(ClockPllProgram, BusClockEntryPoints) {
  struct Case {
    const char *what;
    uint32_t (*call)();
    uint32_t result;
    std::vector<W> writes;
  };
  const uint32_t FAIL = static_cast<uint32_t>(KIV_HAL_FAILURE);
  const uint32_t core = rct(0x000);
  const Case cases[] = {
      {"APB source", [] { return kiv_set_apb_clock_source_func(1, 24'000'000, 0, 0); }, FAIL, {}},
      {"AHB source", [] { return kiv_set_ahb_clock_source_func(0, 0, 0, 0); }, FAIL, {}},
      {"core source", [] { return kiv_set_core_clock_source_func(0, 0, 0, 0); }, FAIL, {}},
      {"APB at its frequency", [] { return kiv_set_apb_clock_frequency_func(108'000'000, 0, 0, 0); }, 0, {}},
      {"AHB at its frequency", [] { return kiv_set_ahb_clock_frequency_func(216'000'000, 0, 0, 0); }, 0, {}},
      {"core at its frequency", [] { return kiv_set_core_clock_frequency_func(216'000'000, 0, 0, 0); }, 0, {}},
      {"APB at 216 MHz", [] { return kiv_set_apb_clock_frequency_func(216'000'000, 0, 0, 0); }, FAIL, {}},
      {"AHB at 108 MHz", [] { return kiv_set_ahb_clock_frequency_func(108'000'000, 0, 0, 0); }, FAIL, {}},
      {"core off", [] { return kiv_set_core_clock_frequency_func(0, 0, 0, 0); }, 0, {{0x000, core | POWER_DOWN}}},
      {"APB observed", [] { return kiv_enable_apb_clock_observation_func(0, 0, 0, 0); }, 0, {{0x1e0, 16}}},
      {"AHB observed", [] { return kiv_enable_ahb_clock_observation_func(0, 0, 0, 0); }, 0, {{0x1e0, 16}}},
      {"core observed", [] { return kiv_enable_core_clock_observation_func(0, 0, 0, 0); }, 0, {{0x1e0, 16}}},
      {"observation off", [] { return kiv_disable_clock_observation_func(0, 0, 0, 0); }, 0, {{0x1e0, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_soc();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(writes_since(0), c.writes);
  }
}
