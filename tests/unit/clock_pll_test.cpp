// PLL frequency calculation: the snapshot with its post-scaler factors, the input
// choice, the double-precision formula, the lock-status countdown and the reports.
#include <gtest/gtest.h>

#include "bld/io.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "clock/kivhal.h"
#include "clock/pll.h"
#include "clock_fixture.h"

using ClockPll = ClockTest;

namespace {
// One register write made before a reading: an offset into the clock block and the word to put
// there.
struct Poke {
  uint32_t offset, value;
};
constexpr uint32_t BIT3 = KIV_PLL_CTRL_FRAC;
}  // namespace

// The core rows follow input / pre x (intprog + 1 + fraction) x (sdiv + 1) / (sout + 1) / (post x
// factor). With intprog 17 at 24 MHz that is 24 x 18 = 432 MHz, and the core's factor 2 leaves 216
// MHz. The fraction is signed: 0x80000000 counts as -0.5, so 24 x 17.5 / 2 = 210 MHz. A divisor
// that is 0, or that the factor wraps to 0 in 16 bits, reports 0xffffffff.
TEST_F(ClockPll, FrequencyFromTheRegisters) {
  struct Case {
    const char *what;
    uint32_t index;
    std::vector<Poke> pokes;
    uint32_t hz;
  };
  // The rows below OR single bits into this word, so that only the added bit can account for a
  // changed result.
  const uint32_t core17 = pll_ctrl(17);
  const Case cases[] = {
      {"start values", 0, {}, 108'000'000},
      {"start values", 1, {}, 108'000'000},
      {"start values", 2, {}, 72'000'000},
      {"start values", 3, {}, 96'000'000},
      {"post-scaler taken as 2", 4, {}, 144'000'000},
      {"start values", 5, {}, 288'000'000},
      {"core: post x 2", 6, {}, 216'000'000},
      {"APB: post x 4", 7, {}, 108'000'000},
      {"core without factor", 8, {}, 432'000'000},
      {"start values", 9, {}, 96'000'000},
      {"AHB: post x 2", 10, {}, 216'000'000},
      {"no register row: reference clock", 12, {}, 24'000'000},
      {"no register row, post x 3", 15, {}, 8'000'000},
      {"halted", 6, {{0x000, core17 | KIV_PLL_CTRL_HALT}}, 0},
      {"powered down", 6, {{0x000, core17 | KIV_PLL_CTRL_POWER_DOWN}}, 0},
      {"pre-scaler 0", 2, {{0x04c, 0}}, 0},
      {"pre-scaler high bits ignored", 2, {{0x04c, 0xffff0001}}, 72'000'000},
      {"pre-scaler 7: the input divided in integers first", 2, {{0x04c, 7}}, 10'285'713},  // not 10,285,714
      {"post-scaler 0", 8, {{0x118, 0}}, 0xffffffff},
      {"post 0x8000 doubled wraps to 0", 6, {{0x118, 0x8000}}, 0xffffffff},
      {"post 0x8000 without factor", 8, {{0x118, 0x8000}}, 13'183},
      {"post 0x4000 x 4 wraps to 0", 7, {{0x118, 0x4000}}, 0xffffffff},
      {"sdiv 1, sout 2", 6, {{0x000, pll_ctrl(17, 1, 2)}}, 144'000'000},
      {"fraction -0.5", 6, {{0x000, core17 | BIT3}, {0x004, 0x80000000}}, 210'000'000},
      {"fraction +0.25", 6, {{0x000, core17 | BIT3}, {0x004, 0x40000000}}, 219'000'000},
      {"fraction ignored without bit 3", 6, {{0x000, core17}, {0x004, 0x80000000}}, 216'000'000},
      {"PLL 0 from PLL 1 (108 MHz)", 0, {{0x1d4, 1}}, 486'000'000},
      {"HDMI code 0", 11, {{0x348, 0}}, 1'080'000'000},
      {"HDMI code 1", 11, {{0x348, 1}}, 1'080'000'000},
      {"HDMI code 2", 11, {{0x348, 2}}, 540'000'000},
      {"HDMI code 3", 11, {{0x348, 3}, {0x0a0, 0}}, 270'000'000},  // PLL 1's post register plays no part
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << ": " << c.what);
    // Each row starts from the start values again; without this the pokes of one row would shift
    // the figures of the next.
    fresh_soc();
    for (const Poke &p : c.pokes) poke(p.offset, p.value);
    EXPECT_EQ(kiv_get_pll_frequency(c.index), c.hz);
  }
}

// The board's virtual time runs at the model's core clock, so the model must give the
// firmware's figure to the hertz, at the edges too.
TEST_F(ClockPll, ModelAndFirmwareAgreeOnTheCoreClock) {
  // The fields stand in the order ctrl, frac, post, whereas set_core() takes ctrl, post, frac;
  // keep the two apart when adding rows.
  struct Case {
    uint32_t ctrl, frac, post, hz;
  };
  const Case cases[] = {
      {pll_ctrl(17), 0, 1, 216'000'000},
      {pll_ctrl(24), 0, 3, 100'000'000},
      {pll_ctrl(44), 0, 4, 135'000'000},
      {pll_ctrl(17, 1, 2), 0, 1, 144'000'000},
      {pll_ctrl(17, 0, 0, BIT3), 0x80000000, 1, 210'000'000},
      {pll_ctrl(99, 3, 1, BIT3), 0x12345678, 7, 343'100'952},
      {pll_ctrl(0), 0, 12012, 999},
      {pll_ctrl(17), 0, 0, 0xffffffff},       // post-scaler 0
      {pll_ctrl(17), 0, 0x8000, 0xffffffff},  // 2 x post wraps to 0 in 16 bits
      {pll_ctrl(17), 0, 0x4000, 13'183},      // 2 x post = 0x8000 still fits
      {pll_ctrl(17, 0, 0, BIT3), 0xffffffff, 1, 215'999'999},  // 216 MHz less 1/2^32 of 12 MHz
      {pll_ctrl(3, 8, 0, BIT3), 0x90d12d45, 1, 385'094'712},
      {pll_ctrl(127, 15), 0, 1, 0xffffffff},  // beyond 32 bits
      {pll_ctrl(17, 0, 0, KIV_PLL_CTRL_HALT), 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "ctrl 0x" << c.ctrl << " frac 0x" << c.frac << " post 0x" << c.post);
    set_core(c.ctrl, c.post, c.frac);
    EXPECT_EQ(kiv_get_pll_frequency(KIV_PLL_CORE), c.hz);
    // Both sides are held to the literal figure, so an error they share cannot pass as agreement.
    EXPECT_EQ(soc->rct.core_clock_hz(), c.hz);
  }
  // And over register values at large.
  const uint32_t seed = 8;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  // A fixed seed makes the same 20000 register triples come up on each run.
  std::mt19937 rng(seed);
  for (int i = 0; i < 20000; i++) {
    // Halt and power-down are masked out because either makes the frequency 0, which would hide
    // the arithmetic. The draws must stay in this order for the seed to reproduce them. Odd rounds
    // use the whole 16-bit post-scaler range and reach the wrap; even rounds stay at 0 to 15,
    // where the frequencies are high and can saturate.
    const uint32_t ctrl = rng() & ~(KIV_PLL_CTRL_HALT | KIV_PLL_CTRL_POWER_DOWN), frac = rng(),
                   post = rng() & (i % 2 ? 0xffff : 0xf);
    set_core(ctrl, post, frac);
    // The first mismatch ends the test, and its message gives the three words needed for a new row
    // in the table above.
    ASSERT_EQ(kiv_get_pll_frequency(KIV_PLL_CORE), soc->rct.core_clock_hz())
        << std::hex << "ctrl 0x" << ctrl << " frac 0x" << frac << " post 0x" << post;
  }
}

// Views 6 and 7 share the core PLL and differ only in their factors, 2 and 4, so both must give
// 432 MHz here, whatever the post register holds. PLL 2 gives 864 MHz, twelve times the 72 MHz it
// reports after its post-scaler.
TEST_F(ClockPll, WithoutPostScalerIgnoresFactorAndRegister) {
  poke(0x118, 0x1234);
  EXPECT_EQ(kiv_get_pll_frequency_without_postscaler(6), 432'000'000u);
  EXPECT_EQ(kiv_get_pll_frequency_without_postscaler(7), 432'000'000u);
  EXPECT_EQ(kiv_get_pll_frequency_without_postscaler(2), 864'000'000u);
}

// Source registers of PLL 9 (select +0xa4, alternate +0xa8, choice +0xb4) and PLL 0.
TEST_F(ClockPll, InputFrequencyAndSourceType) {
  // The rows fix the precedence. For PLL 0 a set link wins over the rest (type 5); otherwise a set
  // alternate wins over the select (type 4). With the select alone, choices 0 to 2 take the row's
  // input_hz and choice 3 goes back to 24 MHz. The link means nothing to PLL 6.
  struct Case {
    uint32_t index, sel, alt, choice, link;
    int32_t type;
    uint32_t input_hz;
  };
  // The multiplication comes first because 45 / 10 in integers would be 4. The result is 121.5
  // MHz, and the intermediate 1,215,000,000 still fits an int.
  const uint32_t pll1_hz = 27'000'000 * 45 / 10;  // PLL 1 running from its own 27 MHz input
  const Case cases[] = {
      {9, 0, 0, 0, 0, 0, 24'000'000}, {9, 1, 0, 0, 0, 1, 30'000'000}, {9, 1, 0, 1, 0, 2, 30'000'000},
      {9, 1, 0, 2, 0, 3, 30'000'000}, {9, 1, 0, 3, 0, 6, 24'000'000}, {9, 1, 1, 0, 0, 4, 24'000'000},
      {9, 0, 1, 2, 0, 4, 24'000'000}, {0, 0, 0, 0, 1, 5, pll1_hz},     {0, 1, 1, 1, 1, 5, pll1_hz},
      {0, 1, 0, 0, 0, 1, 30'000'000}, {6, 0, 0, 0, 1, 0, 24'000'000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " sel " << c.sel << " alt " << c.alt << " choice "
                                    << c.choice << " link " << c.link);
    fresh_soc();
    // 30 and 27 MHz differ from the 24 MHz reference, so a wrong choice of input shows in the
    // figure.
    kiv_pll_state_table[0].input_hz = kiv_pll_state_table[9].input_hz = 30'000'000;
    kiv_pll_state_table[1].input_hz = 27'000'000;
    poke(0x0ac, 1);  // PLL 1 from its source-choice input
    // PLL 0 has its own three source registers; the row for PLL 6 writes those of PLL 9, which
    // must not affect it.
    const uint32_t sel = c.index == 0 ? 0x0d8 : 0x0a4, alt = c.index == 0 ? 0x0d4 : 0x0a8,
                   choice = c.index == 0 ? 0x0d0 : 0x0b4;
    poke(sel, c.sel);
    poke(alt, c.alt);
    poke(choice, c.choice);
    poke(0x1d4, c.link);
    EXPECT_EQ(kiv_get_clock_source(c.index), c.type);
    EXPECT_EQ(kiv_get_reference_clock_frequency_for_pll(c.index), c.input_hz);
  }
}

// PLL 9 multiplies its input by 4 here: 48 MHz gives 192 MHz before the initialisation. Afterwards
// the row holds 24 MHz and the result is 96 MHz, although the source select is still set.
TEST_F(ClockPll, StateInitialisationUsesTheReferenceClock) {
  kiv_pll_state_table[9].input_hz = 48'000'000;
  poke(0x0a4, 1);  // source select set, alternate 0, choice 0: the row's input_hz counts
  EXPECT_EQ(kiv_get_pll_frequency(9), 192'000'000u);
  EXPECT_EQ(kiv_init_pll_state_table(9), 96'000'000u);
  EXPECT_EQ(kiv_pll_state_table[9].input_hz, 24'000'000u);
  EXPECT_EQ(kiv_pll_state_table[9].last_hz, 96'000'000u);
}

TEST_F(ClockPll, LockStatusCountsDown) {
  poke(0x25c, 0x7ff & ~0x40u);  // core PLL unlocked
  EXPECT_EQ(kiv_get_core_pll_lock_status_func(0, 0, 0, 0), uint32_t(KIV_HAL_PLL_NOT_LOCKED));
  EXPECT_EQ(kiv_pll_state_table[6].lock_countdown, 0xffffffffu);  // 0 (never programmed) wraps
  EXPECT_EQ(kiv_pll_state_table[7].lock_countdown, 0u);  // each view keeps its own row
  EXPECT_EQ(kiv_get_pll_lock_status(2), KIV_HAL_SUCCESS);

  // The first call takes the count from 2 to 1 and still says not locked. At 1 the wait is over:
  // further calls report failure and leave the count alone.
  kiv_pll_state_table[6].lock_countdown = 2;
  EXPECT_EQ(kiv_get_pll_lock_status(6), KIV_HAL_PLL_NOT_LOCKED);
  for (int i = 0; i < 3; i++) EXPECT_EQ(kiv_get_pll_lock_status(6), KIV_HAL_FAILURE);
  EXPECT_EQ(kiv_pll_state_table[6].lock_countdown, 1u);
  poke(0x25c, 0x40);
  // A lock that comes late still counts as success, even with the countdown used up.
  EXPECT_EQ(kiv_get_pll_lock_status(6), KIV_HAL_SUCCESS);
  EXPECT_EQ(kiv_get_pll_lock_status(2), KIV_HAL_PLL_NOT_LOCKED);  // PLL 2's lock bit is clear now
}

TEST_F(ClockPll, ConfigurationReport) {
  // The post-scaler word has a bit above its low half, to show that only 3 x 4 = 12 is reported.
  set_core(pll_ctrl(17, 1, 2, BIT3), 0x00010003, 0x80000000);
  // The countdown goes into row 7, the APB view's own, and not into the core's row 6.
  kiv_pll_state_table[7].lock_countdown = 65535;
  // The HAL takes the record's address as a 32-bit word: static storage, as on the target.
  static kiv_pll_configuration conf;
  // The static record keeps its contents when the test is repeated in one process, so it is
  // cleared first.
  conf = {};
  EXPECT_EQ(kiv_get_apb_pll_configuration_func(bus_addr(&conf), 0, 0, 0), 0u);
  EXPECT_EQ(conf.frac_enabled, 1u);
  EXPECT_EQ(conf.intprog, 17u);
  EXPECT_EQ(conf.sdiv, 1u);
  EXPECT_EQ(conf.sout, 2u);
  EXPECT_EQ(conf.frac, 0x80000000u);
  EXPECT_EQ(conf.pre, 1u);
  EXPECT_EQ(conf.post, 12u);  // low 16 bits after the factor 4
  EXPECT_EQ(conf.clock_source, 0u);
  EXPECT_EQ(conf.lock_countdown, 65535u);
}

// The conversion truncates toward zero and clamps at both ends, with NaN going to 0. A plain cast
// is undefined for values that do not fit, so it could not stand in for this function.
TEST(ClockConversion, DoubleToUnsigned32) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, uint32_t> cases[] = {
      {-1.0, 0},           {-0.5, 0},          {-inf, 0},          {std::nan(""), 0},
      {0.0, 0},            {1.9999, 1},        {4294967295.9, 0xffffffff},
      {4294967296.0, 0xffffffff}, {1e300, 0xffffffff}, {inf, 0xffffffff},
  };
  for (auto [v, u] : cases) EXPECT_EQ(kiv_double_to_u32(v), u) << v;
}
