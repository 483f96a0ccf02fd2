// AHB clock: PLL view 10 of the core PLL.
#include "bld/io.h"
#include "clock/kivhal.h"
#include "clock/pll.h"

// Answers KIV_HAL_FAILURE whatever a0 holds: row 10 has no source-select register, and
// kiv_set_clock_source() turns such a row away before it writes anything.
uint32_t kiv_set_ahb_clock_source_func(uint32_t a0, uint32_t a1, uint32_t, uint32_t) {
  return static_cast<uint32_t>(kiv_set_clock_source(KIV_PLL_AHB, a0, a1));
}

uint32_t kiv_get_ahb_clock_source_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(kiv_get_clock_source(KIV_PLL_AHB));
}

// The new rate goes into the registers that rows 6, 7 and 8 also use, so the core and APB clocks
// move with it.
uint32_t kiv_set_ahb_clock_frequency_func(uint32_t a0, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(kiv_set_pll_frequency(KIV_PLL_AHB, a0));
}

uint32_t kiv_get_ahb_pll_configuration_func(uint32_t a0, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(kiv_get_pll_configuration(KIV_PLL_AHB, bus_ptr<kiv_pll_configuration>(a0)));
}

uint32_t kiv_get_ahb_clock_frequency_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return kiv_get_pll_frequency(KIV_PLL_AHB);
}

// Unlocked polls count down row 10's own state, though rows 6, 7 and 8 test the same lock bit.
uint32_t kiv_get_ahb_pll_lock_status_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(kiv_get_pll_lock_status(KIV_PLL_AHB));
}

uint32_t kiv_enable_ahb_clock_observation_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(kiv_enable_pll_clock_observation(KIV_PLL_AHB));
}
