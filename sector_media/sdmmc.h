// SD/MMC/eMMC card driver on one of the SoC's SD host controllers: card initialisation,
// single commands, sector reads and writes by SDMA, and the card's erase.
#pragma once
#include <stdint.h>

// The card in use. Cleared by sdmmc_init.
struct sdmmc_card {
  uint32_t hcs;              // 1: the card answered CMD8; ACMD41 offers high capacity
  uint32_t rca;              // relative card address
  uint32_t ocr;              // operating conditions sent with ACMD41 or CMD1
  uint32_t block_addressed;  // 1: an SD card reported card capacity status
  uint32_t reg[4];           // the last long response as register bits 127:0, top word first
  uint64_t capacity;         // bytes
  uint32_t clock_hz;         // SD clock for data transfers
  uint8_t attempt;           // initialisation attempt, 0 to 3
  uint8_t is_mmc;
  int32_t slot_type;         // 3, 4 or 11 once a controller is set up
  uint8_t spec_vers;         // CSD bits 125:122
  uint8_t read_bl_len;       // CSD bits 83:80
  uint32_t c_size;
  uint8_t c_size_mult;       // CSD bits 49:47
  // MMC extended CSD. 512-byte alignment keeps it inside one 512 KiB DMA window.
  alignas(512) uint8_t ext_csd[512];
};

extern sdmmc_card card;
extern uint32_t sd_base;        // the controller in use
extern uint32_t sector_mode;    // 1: data and erase commands take sector numbers, 0: byte addresses
extern uint32_t G_bld_mmc_rca;  // the next relative address handed to an MMC card
// Bounce buffer for a sector that straddles a DMA window, and for the test reads.
extern uint8_t safe_buf[1024];

// One command: 0 when it completed, -1 when limit_ms passed, -2 on controller error bits.
int32_t sdmmc_command(uint32_t cmd, uint32_t arg, uint32_t limit_ms);
// Brings up the card on slot type 3, 4 or 11 (kind 0 detects the card kind; 1 to 4 force
// SD without CMD8, SD high capacity, MMC, MMC sector mode): 0 when it is ready for
// transfers; -1 for another slot type; else the last attempt's negative result.
int32_t sdmmc_init(int32_t type, int32_t kind);
// Bits start to start + size - 1 of the register held in card.reg, right-aligned.
uint32_t sdmmc_csd_field(int32_t start, int32_t size);
uint32_t sdmmc_get_total_sectors(void);

// count 512-byte sectors from sector on, to or from buf (DMA-reachable memory): 0 or
// negative; -1 at once before sdmmc_init has set up a controller.
int32_t sdmmc_read_sector(uint32_t sector, uint32_t count, uint8_t *buf);
int32_t sdmmc_write_sector(uint32_t sector, uint32_t count, const uint8_t *buf);
// Erases count sectors from sector on with the card's erase commands.
int32_t __sdmmc_erase_sector(uint32_t sector, uint32_t count);
int32_t sdmmc_erase_sector(uint32_t sector, uint32_t count);
