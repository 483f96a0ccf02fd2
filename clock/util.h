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
