// Clock dividers: references, limits of a request, read-back and remembered requests.
#include <gtest/gtest.h>

#include "clock/divider.h"
#include "clock/kivhal.h"
#include "clock_fixture.h"

using ClockDivider = ClockTest;

namespace {
uint32_t div_reg(uint32_t index) { return kiv_divider_address_offset_table[index]; }
}  // namespace

TEST_F(ClockDivider, ReferencesFollowTheirSources) {
  // Start values: core 216 MHz, APB (PLL 7) 108 MHz, core without post-scaler 432 MHz,
  // PLL 2 without post-scaler 864 MHz.
  const uint32_t refs[KIV_DIVIDER_COUNT] = {24'000'000, 24'000'000, 24'000'000, 108'000'000, 108'000'000,
                                            108'000'000, 24'000'000, 24'000'000, 432'000'000, 432'000'000,
                                            432'000'000, 24'000'000, 864'000'000};
  for (uint32_t i = 0; i < KIV_DIVIDER_COUNT; i++)
    EXPECT_EQ(kiv_get_reference_clock_frequency_for_divider(i), refs[i]) << "divider " << i;
  // Divider 5 by RCT+0x1c4 bits 1:0.
  const std::pair<uint32_t, uint32_t> sel[] = {{0, 108'000'000}, {1, 0}, {2, 0}, {3, 24'000'000}, {0xfffffffc, 108'000'000}};
  for (auto [v, hz] : sel) {
    poke(0x1c4, v);
    EXPECT_EQ(kiv_get_reference_clock_frequency_for_divider(5), hz) << v;
  }
  // A reference of 0 refuses every request.
  poke(0x1c4, 1);
  EXPECT_EQ(kiv_set_clock_frequency(5, 1), KIV_HAL_FAILURE);
}

TEST_F(ClockDivider, SetWritesTheTruncatedDivisorOrRefusesWithoutAWrite) {
  struct Case {
    uint32_t index, hz;
    int32_t status;
    uint32_t reg, readback;  // after a success
    uint32_t core_ctrl = pll_ctrl(17);  // core PLL control, post-scaler 1
  };
  const Case cases[] = {
      {0, 24'000'000, KIV_HAL_SUCCESS, 1, 24'000'000},  // the reference itself
      {0, 24'000'001, KIV_HAL_FAILURE, 0, 0},
      {0, 0, KIV_HAL_FAILURE, 0, 0},
      {0, 367, KIV_HAL_SUCCESS, 65395, 367},
      {0, 366, KIV_HAL_FAILURE, 0, 0},  // divisor 65,573 does not fit
      {0, 115'200 * 16, KIV_HAL_SUCCESS, 13, 1'846'153},  // rounds towards the faster clock
      {8, 48'000'000, KIV_HAL_SUCCESS, 9, 48'000'000},
      {8, 400'000, KIV_HAL_SUCCESS, 1080, 400'000},
      {8, 432'000'001, KIV_HAL_FAILURE, 0, 0},
      // A reference of 3,072 MHz (24 MHz x 128) divides to exactly 65,536 and to 65,534.
      {8, 46'875, KIV_HAL_FAILURE, 0, 0, pll_ctrl(127)},
      {8, 46'876, KIV_HAL_SUCCESS, 65534, 46'876, pll_ctrl(127)},
      {11, 3000, KIV_HAL_SUCCESS, 8000, 3000},
      {11, 3001, KIV_HAL_FAILURE, 0, 0},
      {6, 1'000'000, KIV_HAL_SUCCESS, 12, 1'000'000},  // 24 MHz / (2 x 12)
      {6, 12'000'000, KIV_HAL_SUCCESS, 1, 12'000'000},
      {6, 12'000'001, KIV_HAL_FAILURE, 0, 0},  // above half the reference: divisor 0
      {6, 7'000'000, KIV_HAL_SUCCESS, 1, 12'000'000},
      {3, 13'500'000, KIV_HAL_SUCCESS, 8, 13'500'000},
      {12, 864'000'000, KIV_HAL_SUCCESS, 1, 864'000'000},
      {7, 1'000'000, KIV_HAL_FAILURE, 0, 0},  // no register of its own (the core PLL's control)
      {7, 24'000'000, KIV_HAL_FAILURE, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "divider " << c.index << ", " << c.hz << " Hz");
    fresh_soc();
    poke(0x000, c.core_ctrl);
    uint32_t before = rct(div_reg(c.index));
    EXPECT_EQ(kiv_set_clock_frequency(c.index, c.hz), c.status);
    if (c.status == KIV_HAL_SUCCESS) {
      EXPECT_EQ(rct(div_reg(c.index)), c.reg);
      EXPECT_EQ(kiv_get_clock_frequency(c.index), c.readback);
      EXPECT_EQ(kiv_clock_frequency_table[c.index], c.hz);
    } else {
      EXPECT_EQ(rct_writes(), 0u);
      EXPECT_EQ(rct(div_reg(c.index)), before);
      EXPECT_EQ(kiv_clock_frequency_table[c.index], 0u);
    }
  }
}

TEST_F(ClockDivider, ReadBackOfOddRegisterValues) {
  poke(0x038, 0);  // a register of 0 reads as 0 Hz
  EXPECT_EQ(kiv_get_clock_frequency(0), 0u);
  poke(0x0ec, 0xff000008);  // divider 4 reads bits 23:0 only ...
  EXPECT_EQ(kiv_get_clock_frequency(4), 13'500'000u);
  kiv_divider_configuration conf{};
  EXPECT_EQ(kiv_get_divider_configuration(4, &conf), KIV_HAL_SUCCESS);
  EXPECT_EQ(conf.ref_hz, 108'000'000u);
  EXPECT_EQ(conf.divider_reg, 0xff000008u);  // ... the configuration reports the whole word
  poke(0x09c, 5);  // divider 6: reference / register / 2, configuration doubled
  EXPECT_EQ(kiv_get_clock_frequency(6), 2'400'000u);
  EXPECT_EQ(kiv_get_divider_configuration(6, &conf), KIV_HAL_SUCCESS);
  EXPECT_EQ(conf.divider_reg, 10u);
  // The SD divider's output follows the core PLL: 24 MHz x 10 / 18.
  set_core(pll_ctrl(9), 1);
  EXPECT_EQ(kiv_get_clock_frequency(8), 13'333'333u);
  // Divider 7's table offset is the core PLL's control word, which is no divisor: it reads
  // as 0 even when that word would divide the reference (24 MHz / 0x1000).
  set_core(pll_ctrl(0, 1), 1);
  EXPECT_EQ(kiv_get_clock_frequency(7), 0u);
  EXPECT_EQ(kiv_init_clock_frequency_table(7), 0u);
  EXPECT_EQ(kiv_clock_frequency_table[7], 0u);
  EXPECT_EQ(kiv_get_divider_configuration(7, &conf), KIV_HAL_SUCCESS);
  EXPECT_EQ(conf.ref_hz, 24'000'000u);
  EXPECT_EQ(conf.divider_reg, 0u);
  EXPECT_EQ(rct_writes(), 0u);  // reading never writes
}

TEST_F(ClockDivider, RemembersRequestsAcrossReferenceChanges) {
  // Never set: the remembered 0 is refused without a write.
  EXPECT_EQ(kiv_reset_clock_frequency(8), KIV_HAL_FAILURE);
  EXPECT_EQ(kiv_reset_clock_frequency(7), KIV_HAL_FAILURE);  // divider 7 has no register and is never set
  EXPECT_EQ(rct_writes(), 0u);

  ASSERT_EQ(kiv_set_clock_frequency(8, 48'000'000), KIV_HAL_SUCCESS);
  poke(0x03c, 7);  // SSI read back as its request: 108 MHz / 7
  EXPECT_EQ(kiv_init_clock_frequency_table(3), 15'428'571u);
  EXPECT_EQ(kiv_clock_frequency_table[3], 15'428'571u);

  set_core(pll_ctrl(35), 1);  // core PLL doubled: both clocks double until set again
  EXPECT_EQ(kiv_get_clock_frequency(8), 96'000'000u);
  EXPECT_EQ(kiv_get_clock_frequency(3), 30'857'142u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(kiv_reset_clock_frequency(8), KIV_HAL_SUCCESS);
    EXPECT_EQ(rct(0x00c), 18u);
    EXPECT_EQ(kiv_get_clock_frequency(8), 48'000'000u);
    EXPECT_EQ(kiv_clock_frequency_table[8], 48'000'000u);
  }
  EXPECT_EQ(kiv_reset_clock_frequency(3), KIV_HAL_SUCCESS);
  EXPECT_EQ(rct(0x03c), 14u);
  EXPECT_EQ(kiv_get_clock_frequency(3), 15'428'571u);
}
