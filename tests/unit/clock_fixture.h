// Fixture for the clock and reset tests: a fresh SoC, the clock HAL's tables back at their
// load values (so the cases also hold when the test binary runs them in one process),
// and short forms for the clock and reset controller's registers.
#pragma once
#include <cstring>

#include "clock/divider.h"
#include "clock/pll.h"
#include "clock/util.h"
#include "soc_fixture.h"

namespace clock_test {

// The firmware's clock tables as the program loads them.
struct Tables {
  uint32_t dividers[KIV_DIVIDER_COUNT];
  kiv_pll_state plls[KIV_PLL_COUNT];
  uint32_t haladdr;
  const kiv_pll_multiplier_entry *mult[3];
  uint32_t mult_size[3];
  static Tables now() {
    Tables t;
    std::memcpy(t.dividers, kiv_clock_frequency_table, sizeof t.dividers);
    std::memcpy(t.plls, kiv_pll_state_table, sizeof t.plls);
    t.haladdr = g_haladdr;
    t.mult[0] = kiv_pll_multiplier_table;
    t.mult[1] = kiv_vout_multiplier_table;
    t.mult[2] = kiv_sensor_multiplier_table;
    t.mult_size[0] = kiv_pll_multiplier_table_size;
    t.mult_size[1] = kiv_vout_multiplier_table_size;
    t.mult_size[2] = kiv_sensor_multiplier_table_size;
    return t;
  }
  void restore() const {
    std::memcpy(kiv_clock_frequency_table, dividers, sizeof dividers);
    std::memcpy(kiv_pll_state_table, plls, sizeof plls);
    g_haladdr = haladdr;
    kiv_pll_multiplier_table = mult[0];
    kiv_vout_multiplier_table = mult[1];
    kiv_sensor_multiplier_table = mult[2];
    kiv_pll_multiplier_table_size = mult_size[0];
    kiv_vout_multiplier_table_size = mult_size[1];
    kiv_sensor_multiplier_table_size = mult_size[2];
  }
};
// Taken during static initialisation, before any test runs.
inline const Tables load_values = Tables::now();

}  // namespace clock_test

class ClockTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    clock_test::load_values.restore();
  }

  // A new SoC built from cfg and the clock tables at their load values; the old SoC must
  // have been used cleanly (for table-driven cases that need a fresh start each).
  void fresh_soc() {
    if (expect_clean) {
      EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();
    }
    rebuild(cfg);
    clock_test::load_values.restore();
  }

  uint32_t rct(uint32_t offset) const { return soc->rct.reg(offset); }
  void poke(uint32_t offset, uint32_t value) { soc->rct.poke(offset, value); }
  size_t rct_writes() const { return soc->rct.writes().size(); }

  // Core PLL (RCT+0x000 control, +0x004 fraction, +0x118 post-scaler).
  static constexpr uint32_t pll_ctrl(uint32_t intprog, uint32_t sdiv = 0, uint32_t sout = 0, uint32_t extra = 0) {
    return (intprog << 24) | (sout << 16) | (sdiv << 12) | extra;
  }
  void set_core(uint32_t ctrl, uint32_t post, uint32_t frac = 0) {
    poke(0x000, ctrl);
    poke(0x004, frac);
    poke(0x118, post);
  }
};
