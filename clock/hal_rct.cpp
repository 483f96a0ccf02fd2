// The clock and reset controller itself: chip reset and the microsecond delay.
#include "clock/kivhal.h"

namespace {

constexpr uint32_t CHIP_RESET_ASSERT = 2;
constexpr uint32_t CHIP_RESET_RELEASE = 3;
constexpr uint32_t TICKS_PER_US = KIV_REFERENCE_CLOCK_HZ / 1000000;
// Longest stretch timed against one start value: the unsigned difference now - start
// stays exact across the counter's wrap as long as each stretch is below 2^32 ticks.
constexpr uint32_t MAX_STRETCH_TICKS = 0x80000000u;

}  // namespace

uint32_t kiv_reset_chip_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  kiv_rct_write(KIV_RCT_CHIP_RESET, CHIP_RESET_ASSERT);
  kiv_rct_write(KIV_RCT_CHIP_RESET, CHIP_RESET_RELEASE);
  return static_cast<uint32_t>(KIV_HAL_SUCCESS);
}

// Counts elapsed ticks rather than comparing against start + ticks, so that a wait that
// crosses the counter's wrap (every ~179 s) still lasts its full time.
uint32_t kiv_hal_delay(uint32_t us) {
  uint32_t start = kiv_rct_read(KIV_RCT_COUNTER);
  uint64_t remaining = static_cast<uint64_t>(us) * TICKS_PER_US;
  for (;;) {
    uint32_t stretch = remaining > MAX_STRETCH_TICKS ? MAX_STRETCH_TICKS : static_cast<uint32_t>(remaining);
    while (static_cast<uint32_t>(kiv_rct_read(KIV_RCT_COUNTER) - start) < stretch) {
    }
    if (remaining == stretch) return 0;
    start += stretch;
    remaining -= stretch;
  }
}
