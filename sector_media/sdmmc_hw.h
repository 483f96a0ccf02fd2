// The SD host controller as the SD/MMC driver uses it (offsets from sd_base), the
// driver's stopwatch on timer 3, and the transfer stages shared by its two sources.
#pragma once
#include <stdint.h>

#include "sector_media/sdmmc.h"

constexpr uint32_t SD0_BASE = 0x60002000;
constexpr uint32_t SD1_BASE = 0x6000c000;

constexpr uint32_t SD_DMA_ADDR = 0x00;   // 32
constexpr uint32_t SD_BLK_SIZE = 0x04;   // 16
constexpr uint32_t SD_BLK_CNT = 0x06;    // 16
constexpr uint32_t SD_ARG = 0x08;        // 32
constexpr uint32_t SD_XFR_MODE = 0x0c;   // 16
constexpr uint32_t SD_CMD = 0x0e;        // 16
constexpr uint32_t SD_RSP0 = 0x10;       // 4 x 32
constexpr uint32_t SD_STA = 0x24;        // 32
constexpr uint32_t SD_HOST = 0x28;       // 8
constexpr uint32_t SD_PWR = 0x29;        // 8
constexpr uint32_t SD_CLK = 0x2c;        // 16
constexpr uint32_t SD_TMO = 0x2e;        // 8
constexpr uint32_t SD_RESET = 0x2f;      // 8
constexpr uint32_t SD_NIS = 0x30;        // 16
constexpr uint32_t SD_EIS = 0x32;        // 16
constexpr uint32_t SD_NISEN = 0x34;      // 16
constexpr uint32_t SD_EISEN = 0x36;      // 16
constexpr uint32_t SD_NIXEN = 0x38;      // 16
constexpr uint32_t SD_EIXEN = 0x3a;      // 16

constexpr uint32_t SD_STA_CMD_INHIBIT = 1u << 0;
constexpr uint32_t SD_STA_DAT_INHIBIT = 1u << 1;
constexpr uint16_t SD_NIS_CMD_DONE = 1u << 0;
constexpr uint16_t SD_NIS_XFR_DONE = 1u << 1;
constexpr uint16_t SD_NIS_DMA = 1u << 3;
constexpr uint16_t SD_NIS_ERROR = 1u << 15;
constexpr uint8_t SD_RESET_ALL = 0x1;
constexpr uint8_t SD_RESET_CMD = 0x2;
constexpr uint8_t SD_RESET_DAT = 0x4;
constexpr uint16_t SD_CLK_INT_STABLE = 1u << 1;
constexpr uint16_t SD_CLK_ON = 0x0005;        // internal and SD clock, base clock undivided
constexpr uint16_t SD_CLK_IDENT = 0x8005;     // the same at base clock / 256
constexpr uint16_t SD_BLK_SIZE_512_B512K = 0x7200;
// Command word: index << 8 | response and check flags.
constexpr uint32_t SD_CMD_RESP_MASK = 0x3;
constexpr uint32_t SD_CMD_RESP_BUSY = 0x3;

// DMA windows: one SDMA transfer stays within one 512 KiB-aligned region.
constexpr uint32_t SD_WINDOW_SHIFT = 19;
constexpr uint32_t SD_WINDOW_SIZE = 1u << SD_WINDOW_SHIFT;
constexpr uint32_t SD_MAX_SECTORS = 1024;  // one request, 512 KiB
constexpr uint32_t SD_SECTOR_SIZE = 512;

inline uint32_t sd_reg(uint32_t offset) { return sd_base + offset; }

// Stopwatch on timer 3: start returns the start value; limit_passed tells whether
// limit_ms milliseconds have gone by since then (always, when the APB clock is too slow
// to count milliseconds).
uint32_t sdmmc_stopwatch_start(void);
bool sdmmc_limit_passed(uint32_t start, uint32_t limit_ms);
void sdmmc_wait_clear(uint32_t present_bits);
// Software reset of the CMD or DAT line, then its inhibit bit clear.
void sdmmc_reset_line(uint8_t line);
// The argument of a data or erase command for a sector.
uint32_t sdmmc_card_address(uint32_t sector);
// True once sdmmc_init has set up a controller.
bool sdmmc_controller_ready(void);
// FLASH_CTRL slot bit and the DMA routing for a slot type.
void sdmmc_route(int32_t type);

int32_t sdmmc_read_sector_DMA(uint32_t sector, uint32_t count, uint8_t *buf);
int32_t sdmmc_write_sector_DMA(uint32_t sector, uint32_t count, const uint8_t *buf);
int32_t _sdmmc_read_sector_DMA(uint32_t sector, uint32_t count, uint8_t *buf);
int32_t _sdmmc_write_sector_DMA(uint32_t sector, uint32_t count, const uint8_t *buf);
