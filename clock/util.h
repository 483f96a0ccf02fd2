// Board clock layer: boot device, peripheral clocks, flash-controller bring-up and the
// nanosecond-to-cycle conversion for flash timing. The only door to clocks and resets.
#pragma once
#include <stdint.h>

// Boot-device bits returned by rct_boot_from, and the masks callers test.
constexpr uint32_t BOOT_MEDIA_NAND = 0x1;
constexpr uint32_t BOOT_MEDIA_NAND_ALIAS = 0x2;
constexpr uint32_t BOOT_MEDIA_PROM = 0x4;
constexpr uint32_t BOOT_MEDIA_SDMMC = 0x40;
constexpr uint32_t BOOT_MEDIA_ALT_NAND = 0x100;
constexpr uint32_t BOOT_MEDIA_ALT_FLASH = 0x200;
constexpr uint32_t BOOT_MEDIA_SECTOR_BST = 0x10000;
constexpr uint32_t BOOT_MEDIA_SECTOR_MASK = 0x100f0;
constexpr uint32_t BOOT_MEDIA_BST_MASK = 0x10307;
constexpr uint32_t BOOT_MEDIA_NAND_MASK = 0x101;
constexpr uint32_t BOOT_MEDIA_PKG_BST_MASK = 0x307;

constexpr int32_t FLASH_TIMING_CEIL = 0;
constexpr int32_t FLASH_TIMING_FLOOR_HALF = 1;

// The full HAL image, outside the program: a table of these records at image offset
// 0x200. g_haladdr selects it when it holds KIV_HAL_IMAGE_BASE; nothing sets it, so the
// mini HAL linked into the program serves every call.
constexpr uint32_t KIV_HAL_IMAGE_BASE = 0xfee00000;
struct kiv_hal_func_entry {
  uint32_t func_offset;  // from the image start
  uint32_t name_offset;  // from the image start
};
static_assert(sizeof(kiv_hal_func_entry) == 8, "kiv_hal_func_entry layout");
static_assert(__builtin_offsetof(kiv_hal_func_entry, name_offset) == 4, "kiv_hal_func_entry layout");
extern uint32_t g_haladdr;

uint32_t rct_boot_from(void);
void clock_source_select(uint32_t v);
int32_t rct_set_sd_pll(uint32_t hz);
void enable_fio_dma(void);
int32_t rct_reset_fio(void);
void fio_exit_random_mode(void);
int32_t rct_set_uart_pll(void);
uint32_t get_uart_freq_hz(void);
uint32_t get_core_bus_freq_hz(void);
uint32_t get_ahb_bus_freq_hz(void);
uint32_t get_apb_bus_freq_hz(void);
uint32_t get_ssi_freq_hz(void);
uint32_t get_ssi2_freq_hz(void);
uint32_t flash_timing(int32_t mode, uint32_t ns);
// Served only by the full HAL image (used by the NAND timing report).
uint32_t get_idsp_freq_hz(void);
uint32_t get_ddr_freq_hz(void);
uint32_t get_arm_bus_freq_hz(void);

// Served by the mini HAL or the full HAL image, by g_haladdr (no caller in the program).
uint32_t get_sd_freq_hz(void);
int32_t rct_set_ssi_pll(void);
int32_t rct_set_ssi2_pll(void);

// Always the mini HAL (no caller in the program).
uint32_t rct_get_system_configuration(void);
int32_t rct_get_boot_type(void);
int32_t rct_reset_all(void);
uint32_t rct_get_core_clock_frequency(void);
uint32_t rct_get_ssi2_clock_frequency(void);
int32_t rct_set_ssi2_clock_frequency(uint32_t hz);
uint32_t rct_get_ssi_clock_frequency(void);
int32_t rct_set_ssi_clock_frequency(uint32_t hz);
uint32_t rct_get_uart_clock_frequency(void);
int32_t rct_set_uart_clock_frequency(uint32_t hz);
uint32_t rct_get_sd_clock_frequency(void);
int32_t rct_set_sd_clock_frequency(uint32_t hz);

// Always the full HAL image, whatever g_haladdr holds.
int32_t rct_set_operating_mode(uint32_t mode);
uint32_t rct_is_eth_enabled(void);
uint32_t get_so_freq_hz(void);
uint32_t get_audio_freq_hz(void);
int32_t rct_usb_reset(void);
int32_t rct_enable_usb(void);
int32_t rct_suspend_usb(void);
int32_t rct_set_motor_freq_hz(uint32_t hz);
uint32_t get_motor_freq_hz(void);
int32_t rct_set_ir_pll(void);
uint32_t get_ir_freq_hz(void);
int32_t rct_set_pwm_freq_hz(uint32_t hz);
uint32_t get_adc_freq_hz(void);
int32_t rct_reset_chip(void);

// Register sequences without a HAL.
void rct_pll_init(void);
// 0 when both addresses lie in DRAM (0xc0000000 to 0xcfffffff), else -1.
int32_t check_mem_access(uint32_t a, uint32_t b);

// Empty and constant operations.
void rct_set_adc_clk_src(void);
void rct_switch_core_freq(void);
void rct_set_sdxc_pll(void);
void rct_usb_change(void);
void rct_set_usb_ext_clk(void);
void rct_set_usb_int_clk(void);
void rct_set_usb_debounce(void);
void rct_x_usb_clksrc(void);
uint32_t get_host_freq_hz(void);
void get_stepping_info(uint32_t *a, uint32_t *b, uint32_t *c);
uint32_t rct_is_cf_trueide(void);
