// System configuration: reference clock, the raw configuration word, boot type and
// host-interface type.
#include "clock/kivhal.h"

namespace {

constexpr uint32_t CFG_BIT0 = 1u << 0;
constexpr uint32_t CFG_BIT10 = 1u << 10;
constexpr uint32_t CFG_BIT16 = 1u << 16;
constexpr uint32_t CFG_BIT18 = 1u << 18;
constexpr uint32_t CFG_BIT19 = 1u << 19;
constexpr uint32_t CFG_BIT23 = 1u << 23;
constexpr uint32_t CFG_BIT29 = 1u << 29;
constexpr uint32_t CFG_BIT30 = 1u << 30;
constexpr uint32_t CFG_HIF_MASK = (1u << 17) | (1u << 19) | (1u << 20);

// The order of the tests is part of the decoding. Bit 18 decides before bit 16 is looked at alone,
// so bits 16 and 18 together give 4, not 3.
int32_t decode_boot_type(uint32_t s) {
  uint32_t k = s & (CFG_BIT10 | CFG_BIT16);
  if (k == CFG_BIT10) return (s & CFG_BIT0) ? 2 : 1;  // bit 18 is not looked at here
  if (s & CFG_BIT18) return 4;
  if (k == CFG_BIT16) return 3;
  if (k == 0) return 0;
  // Here bits 10 and 16 are both set and bit 18 is clear; the first set bit of 19, 23, 29 and 30
  // wins, and with none of them the result is -1.
  if (s & CFG_BIT19) return 5;
  if (s & CFG_BIT23) return 6;
  if (s & CFG_BIT29) return 7;
  if (s & CFG_BIT30) return 8;
  return -1;
}

// A non-zero type needs bit 17: 0x120000, for example, is bits 17 and 20 and gives 1, while bit 20
// alone gives 0.
uint32_t decode_hif_type(uint32_t s) {
  switch (s & CFG_HIF_MASK) {
    case 0x020000:
      return 2;
    case 0x120000:
      return 1;
    case 0x0a0000:
      return 4;
    case 0x1a0000:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

uint32_t kiv_get_reference_clock_frequency_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return KIV_REFERENCE_CLOCK_HZ;
}

uint32_t kiv_get_system_configuration_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return kiv_rct_read(KIV_RCT_SYS_CONFIG);
}

uint32_t kiv_get_boot_type_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(decode_boot_type(kiv_rct_read(KIV_RCT_SYS_CONFIG)));
}

uint32_t kiv_get_hif_type_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return decode_hif_type(kiv_rct_read(KIV_RCT_SYS_CONFIG));
}
