// Integer dividers of the clock and reset controller: output = reference / register
// (divider 6: reference / (2 x register)). Indices 0 to 12, unchecked. Divider 7 has no
// register of its own: a request for it is refused and it reads as 0 Hz.
#pragma once
#include <stdint.h>

constexpr uint32_t KIV_DIVIDER_COUNT = 13;
constexpr uint32_t KIV_DIVIDER_UART = 0;
constexpr uint32_t KIV_DIVIDER_SSI = 3;
constexpr uint32_t KIV_DIVIDER_SSI2 = 4;
constexpr uint32_t KIV_DIVIDER_SD = 8;

struct kiv_divider_configuration {
  uint32_t ref_hz;
  uint32_t divider_reg;  // the register's whole word, doubled for divider 6
};
static_assert(sizeof(kiv_divider_configuration) == 8, "kiv_divider_configuration layout");
static_assert(__builtin_offsetof(kiv_divider_configuration, divider_reg) == 4, "kiv_divider_configuration layout");

extern const uint32_t kiv_divider_address_offset_table[KIV_DIVIDER_COUNT];
// The request last set (or read back by kiv_init_clock_frequency_table), per divider.
extern uint32_t kiv_clock_frequency_table[KIV_DIVIDER_COUNT];

uint32_t kiv_get_reference_clock_frequency_for_divider(uint32_t index);
uint32_t kiv_get_clock_frequency(uint32_t index);
int32_t kiv_set_clock_frequency(uint32_t index, uint32_t hz);
int32_t kiv_reset_clock_frequency(uint32_t index);
uint32_t kiv_init_clock_frequency_table(uint32_t index);
int32_t kiv_get_divider_configuration(uint32_t index, kiv_divider_configuration *out);
