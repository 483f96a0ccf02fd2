#include "clock/divider.h"

#include "clock/kivhal.h"
#include "clock/pll.h"

uint32_t kiv_hal_rct_base_address = 0x70170000;

const uint32_t kiv_divider_address_offset_table[KIV_DIVIDER_COUNT] = {
    0x038, 0x040, 0x044, 0x03c, 0x0ec, 0x084, 0x09c,
    0x000,  // divider 7: no register of its own; the offset is the core PLL's control word
    0x00c, 0x334, 0x1cc, 0x1c8, 0x230,
};

uint32_t kiv_clock_frequency_table[KIV_DIVIDER_COUNT];

namespace {

constexpr uint32_t DIV4_VALUE_MASK = 0x00ffffff;  // divider 4 reads bits 23:0 only
constexpr uint32_t DIV5_SOURCE_MASK = 0x3;
constexpr uint32_t DIV11_MAX_HZ = 3000;
constexpr uint32_t DIVISOR_LIMIT = 0x10000;  // the largest divisor a register holds is 65,535
// Its table offset is the core PLL's control word: a divisor written there would
// reprogram the core PLL and stop the core, APB and SD clocks. It is never set and
// reads as 0.
constexpr uint32_t DIVIDER_WITHOUT_REGISTER = 7;

bool has_register(uint32_t index) { return index != DIVIDER_WITHOUT_REGISTER; }

uint32_t read_divider(uint32_t index) {
  return has_register(index) ? kiv_rct_read(kiv_divider_address_offset_table[index]) : 0;
}

}  // namespace

uint32_t kiv_get_reference_clock_frequency_for_divider(uint32_t index) {
  switch (index) {
    case 3:
    case 4:
      return kiv_get_apb_clock_frequency_func(0, 0, 0, 0);
    case 5:
      switch (kiv_rct_read(KIV_RCT_DIV5_SOURCE) & DIV5_SOURCE_MASK) {
        case 0:
          return kiv_get_apb_clock_frequency_func(0, 0, 0, 0);
        case 3:
          return kiv_get_reference_clock_frequency_func(0, 0, 0, 0);
        default:
          return 0;
      }
    case 8:
    case 9:
    case 10:
      return kiv_get_pll_frequency_without_postscaler(KIV_PLL_CORE);
    case 12:
      return kiv_get_pll_frequency_without_postscaler(2);
    default:
      return kiv_get_reference_clock_frequency_func(0, 0, 0, 0);
  }
}

uint32_t kiv_get_clock_frequency(uint32_t index) {
  uint32_t reg = read_divider(index);
  if (index == 4) reg &= DIV4_VALUE_MASK;
  uint32_t ref = kiv_get_reference_clock_frequency_for_divider(index);
  uint32_t hz = reg ? ref / reg : 0;
  if (index == 6) hz >>= 1;
  return hz;
}

int32_t kiv_set_clock_frequency(uint32_t index, uint32_t hz) {
  if (!has_register(index)) return KIV_HAL_FAILURE;
  uint32_t ref = kiv_get_reference_clock_frequency_for_divider(index);
  if (hz > ref || hz == 0 || (index == 11 && hz > DIV11_MAX_HZ)) return KIV_HAL_FAILURE;
  uint32_t h = index == 6 ? hz << 1 : hz;
  uint32_t d = h ? ref / h : 0;
  if (d == 0 || d >= DIVISOR_LIMIT) return KIV_HAL_FAILURE;
  kiv_rct_write(kiv_divider_address_offset_table[index], d);
  kiv_clock_frequency_table[index] = hz;
  return KIV_HAL_SUCCESS;
}

int32_t kiv_reset_clock_frequency(uint32_t index) {
  return kiv_set_clock_frequency(index, kiv_clock_frequency_table[index]);
}

uint32_t kiv_init_clock_frequency_table(uint32_t index) {
  uint32_t hz = kiv_get_clock_frequency(index);
  kiv_clock_frequency_table[index] = hz;
  return hz;
}

int32_t kiv_get_divider_configuration(uint32_t index, kiv_divider_configuration *out) {
  out->ref_hz = kiv_get_reference_clock_frequency_for_divider(index);
  uint32_t reg = read_divider(index);
  out->divider_reg = index == 6 ? reg << 1 : reg;
  return KIV_HAL_SUCCESS;
}
