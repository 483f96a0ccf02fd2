// SoC clock HAL: status codes, the entry-point form, the clock and reset controller's
// registers and the entry points that the mini HAL links in.
#pragma once
#include <stdint.h>

#include "bld/io.h"

// HAL status (signed 32-bit).
constexpr int32_t KIV_HAL_SUCCESS = 0;
constexpr int32_t KIV_HAL_FAILURE = -1;
constexpr int32_t KIV_HAL_PLL_NOT_LOCKED = -2;

// The reference clock: default input of the dividers and PLLs, and the delay's time base.
constexpr uint32_t KIV_REFERENCE_CLOCK_HZ = 24000000;

// Base of the clock and reset controller. Every HAL register access reads it anew.
extern uint32_t kiv_hal_rct_base_address;

// Registers of the clock and reset controller (byte offsets from its base) that are not
// PLL or divider registers (those are in the PLL and divider tables).
constexpr uint32_t KIV_RCT_SYS_CONFIG = 0x034;     // system-configuration word, read only
constexpr uint32_t KIV_RCT_CHIP_RESET = 0x068;     // written 2, then 3
constexpr uint32_t KIV_RCT_FIO_RESET = 0x074;      // flash I/O block resets
constexpr uint32_t KIV_RCT_DIV5_SOURCE = 0x1c4;    // bits 1:0 select divider 5's reference
constexpr uint32_t KIV_RCT_PLL0_FROM_PLL1 = 0x1d4; // non-zero: PLL 0 runs from PLL 1
constexpr uint32_t KIV_RCT_CLK_OBSERVE = 0x1e0;    // clock-observation output select
constexpr uint32_t KIV_RCT_COUNTER = 0x254;        // free-running 24 MHz up-counter
constexpr uint32_t KIV_RCT_PLL_LOCK = 0x25c;       // lock status, one bit per PLL
constexpr uint32_t KIV_RCT_HDMI_DIV = 0x348;       // HDMI divider code in bits 1:0

// Flash I/O reset lines (RCT+0x74).
constexpr uint32_t KIV_FIO_RESET_FLASH = 1u << 0;
constexpr uint32_t KIV_FIO_RESET_XD = 1u << 1;
constexpr uint32_t KIV_FIO_RESET_CF = 1u << 2;
constexpr uint32_t KIV_FIO_RESET_FIO = 1u << 3;

static inline uint32_t kiv_rct_read(uint32_t offset) { return reg_read32(kiv_hal_rct_base_address + offset); }
static inline void kiv_rct_write(uint32_t offset, uint32_t v) { reg_write32(kiv_hal_rct_base_address + offset, v); }

// Entry-point form: four unsigned 32-bit arguments (unused ones are 0), one 32-bit
// result (a frequency in Hz, a plain value, or a HAL status as its bit pattern).
using kiv_hal_func_t = uint32_t(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

// Peripheral clocks (integer dividers). Set: a0 = Hz. Configuration: a0 = address of a
// kiv_divider_configuration to fill.
kiv_hal_func_t kiv_set_uart_clock_frequency_func, kiv_get_uart_clock_frequency_func,
    kiv_get_uart_clock_configuration_func;
kiv_hal_func_t kiv_set_ssi_clock_frequency_func, kiv_get_ssi_clock_frequency_func,
    kiv_get_ssi_clock_configuration_func;
kiv_hal_func_t kiv_set_ssi2_clock_frequency_func, kiv_get_ssi2_clock_frequency_func,
    kiv_get_ssi2_clock_configuration_func;
kiv_hal_func_t kiv_set_sd_clock_frequency_func, kiv_get_sd_clock_frequency_func,
    kiv_get_sd_clock_configuration_func;

// Bus clocks (views of the core PLL: APB 7, AHB 10, core 6). Source: a0 = type, a1 =
// input in Hz. Frequency: a0 = Hz. Configuration: a0 = address of a
// kiv_pll_configuration to fill.
kiv_hal_func_t kiv_set_apb_clock_source_func, kiv_get_apb_clock_source_func, kiv_set_apb_clock_frequency_func,
    kiv_get_apb_pll_configuration_func, kiv_get_apb_clock_frequency_func, kiv_get_apb_pll_lock_status_func,
    kiv_enable_apb_clock_observation_func;
kiv_hal_func_t kiv_set_ahb_clock_source_func, kiv_get_ahb_clock_source_func, kiv_set_ahb_clock_frequency_func,
    kiv_get_ahb_pll_configuration_func, kiv_get_ahb_clock_frequency_func, kiv_get_ahb_pll_lock_status_func,
    kiv_enable_ahb_clock_observation_func;
kiv_hal_func_t kiv_set_core_clock_source_func, kiv_get_core_clock_source_func, kiv_set_core_clock_frequency_func,
    kiv_get_core_pll_configuration_func, kiv_get_core_clock_frequency_func, kiv_get_core_pll_lock_status_func,
    kiv_enable_core_clock_observation_func;
// Switches the clock-observation output off; returns 0.
kiv_hal_func_t kiv_disable_clock_observation_func;

// Flash I/O block resets. a0 = wait in microseconds after each register write.
kiv_hal_func_t kiv_reset_flash_func, kiv_reset_xd_func, kiv_reset_cf_func, kiv_reset_fio_func,
    kiv_reset_all_func;
// The same sequence with row index (0 to 4, not checked) of kiv_reset_fio_mask_table.
int32_t kiv_reset_fio_register(uint32_t index, uint32_t us);
extern const uint32_t kiv_reset_fio_mask_table[5];

// System configuration.
kiv_hal_func_t kiv_get_reference_clock_frequency_func, kiv_get_system_configuration_func,
    kiv_get_boot_type_func, kiv_get_hif_type_func;

// The controller itself.
kiv_hal_func_t kiv_reset_chip_func;
// Busy-waits at least us microseconds on the 24 MHz counter; returns 0.
uint32_t kiv_hal_delay(uint32_t us);
