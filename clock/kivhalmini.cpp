/*
 * Gives typed calls over the four-argument HAL entry points: status and boot-type results are cast
 * back to signed, so a bit pattern of 0xffffffff reaches the caller as -1, while rates and the
 * configuration word stay unsigned.
 */
#include "clock/kivhalmini.h"

#include "clock/kivhal.h"

int32_t kiv_mini_set_sd_clock_frequency(uint32_t hz) {
  return static_cast<int32_t>(kiv_set_sd_clock_frequency_func(hz, 0, 0, 0));
}
uint32_t kiv_mini_get_sd_clock_frequency(void) { return kiv_get_sd_clock_frequency_func(0, 0, 0, 0); }

int32_t kiv_mini_set_uart_clock_frequency(uint32_t hz) {
  return static_cast<int32_t>(kiv_set_uart_clock_frequency_func(hz, 0, 0, 0));
}
uint32_t kiv_mini_get_uart_clock_frequency(void) { return kiv_get_uart_clock_frequency_func(0, 0, 0, 0); }

// Fails when hz is 0, above the APB clock, or so low that the divisor would exceed 65,535.
int32_t kiv_mini_set_ssi_clock_frequency(uint32_t hz) {
  return static_cast<int32_t>(kiv_set_ssi_clock_frequency_func(hz, 0, 0, 0));
}
uint32_t kiv_mini_get_ssi_clock_frequency(void) { return kiv_get_ssi_clock_frequency_func(0, 0, 0, 0); }

int32_t kiv_mini_set_ssi2_clock_frequency(uint32_t hz) {
  return static_cast<int32_t>(kiv_set_ssi2_clock_frequency_func(hz, 0, 0, 0));
}
uint32_t kiv_mini_get_ssi2_clock_frequency(void) { return kiv_get_ssi2_clock_frequency_func(0, 0, 0, 0); }

uint32_t kiv_mini_get_core_clock_frequency(void) { return kiv_get_core_clock_frequency_func(0, 0, 0, 0); }
// Reads 0 while the core PLL is halted or powered down.
uint32_t kiv_mini_get_ahb_clock_frequency(void) { return kiv_get_ahb_clock_frequency_func(0, 0, 0, 0); }
uint32_t kiv_mini_get_apb_clock_frequency(void) { return kiv_get_apb_clock_frequency_func(0, 0, 0, 0); }

// Blocks for at least twice us: one wait with the lines set and one after their release.
int32_t kiv_mini_reset_all(uint32_t us) { return static_cast<int32_t>(kiv_reset_all_func(us, 0, 0, 0)); }

int32_t kiv_mini_get_boot_type(void) { return static_cast<int32_t>(kiv_get_boot_type_func(0, 0, 0, 0)); }

uint32_t kiv_mini_get_system_configuration(void) { return kiv_get_system_configuration_func(0, 0, 0, 0); }
