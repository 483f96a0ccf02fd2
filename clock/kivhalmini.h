// Short forms of the mini HAL's entry points for the board clock layer: the one
// argument (if any) goes in a0, the rest are 0; results come back unchanged.
#pragma once
#include <stdint.h>

int32_t kiv_mini_set_sd_clock_frequency(uint32_t hz);
uint32_t kiv_mini_get_sd_clock_frequency(void);
int32_t kiv_mini_set_uart_clock_frequency(uint32_t hz);
uint32_t kiv_mini_get_uart_clock_frequency(void);
int32_t kiv_mini_set_ssi_clock_frequency(uint32_t hz);
uint32_t kiv_mini_get_ssi_clock_frequency(void);
int32_t kiv_mini_set_ssi2_clock_frequency(uint32_t hz);
uint32_t kiv_mini_get_ssi2_clock_frequency(void);
uint32_t kiv_mini_get_core_clock_frequency(void);
uint32_t kiv_mini_get_ahb_clock_frequency(void);
uint32_t kiv_mini_get_apb_clock_frequency(void);
int32_t kiv_mini_reset_all(uint32_t us);
int32_t kiv_mini_get_boot_type(void);
uint32_t kiv_mini_get_system_configuration(void);
