// NAND driver over the flash I/O controller: the device record, identification and
// set-up, page/spare/erase operations, spare-area bad-block marks and free regions.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "nand/db.h"
#include "nand/partition.h"

struct nand_device {
  uint32_t control;  // NAND_CONTROL value; bits 3:2 from the bank count
  uint32_t timing0, timing1, timing2, timing3, timing4, timing5;
  uint32_t reserved[4];
  uint32_t banks;
  uint32_t blocks_per_bank;
  uint32_t main_size;
  uint32_t spare_size;
  uint32_t pages_per_block;
  uint32_t block_size;  // main-area bytes of a block
  uint32_t sblk[PART_DEV_COUNT];
  uint32_t nblk[PART_DEV_COUNT];
  uint32_t oob_flag;  // bit 0: the image being written carries spare bytes
};
static_assert(offsetof(nand_device, timing0) == 0x04, "device record layout");
static_assert(offsetof(nand_device, banks) == 0x2c, "device record layout");
static_assert(offsetof(nand_device, block_size) == 0x40, "device record layout");
static_assert(offsetof(nand_device, sblk) == 0x44, "device record layout");
static_assert(offsetof(nand_device, nblk) == 0x94, "device record layout");
static_assert(offsetof(nand_device, oob_flag) == 0xe4, "device record layout");
static_assert(sizeof(nand_device) == 0xe8, "device record is 58 words");

extern nand_device flnand;
extern int32_t nand_db_id;  // index in G_nand_db of the row in use, -1 the built-in default
extern uint32_t flag_flnand_init;

constexpr uint32_t NAND_IRQ = 33;
constexpr uint32_t GPIO_NAND_WP = 39;
constexpr uint32_t GPIO_NAND_CE1 = 47;
constexpr uint32_t GPIO_NAND_CE2 = 52;
constexpr uint32_t GPIO_NAND_CE3 = 53;
constexpr uint32_t NAND_MAX_BANKS = 4;
constexpr uint32_t NAND_READ_ID_TRIES = 5;

// Block kinds, the result of every block query.
constexpr int32_t NAND_BLOCK_GOOD = 0;
constexpr int32_t NAND_BLOCK_INITIAL_BAD = 1;
constexpr int32_t NAND_BLOCK_LATE_BAD = 2;
constexpr int32_t NAND_BLOCK_SKIP_MASK = 5;  // kinds the write loops step over

// Spare-area layout.
constexpr uint32_t BAD_MARK_OFFSET_2048 = 0;
constexpr uint32_t BAD_MARK_OFFSET_512 = 5;
constexpr uint32_t ECC_OFFSET_2048 = 8;  // within each 16-byte quarter
constexpr uint32_t ECC_OFFSET_512 = 6;
constexpr uint32_t LATE_MARK_PAGE = 2;   // late marks go into pages 2 and 3

struct oobfree_region {
  uint32_t offset;
  uint32_t length;  // 0 ends a table
};
extern const oobfree_region oobfree_2048[9];
extern const oobfree_region oobfree_512[3];

// Descriptor for the DMA engine's descriptor mode (spare transfers).
struct fio_dma_desc {
  uint32_t src;
  uint32_t dst;
  uint32_t next;
  uint32_t report_addr;
  uint32_t count;
  uint32_t attr;
  uint32_t reserved0[2];
  uint32_t report;  // the engine sets DMA_DESC_REPORT_DONE when finished
  uint32_t reserved1[3];
};
static_assert(offsetof(fio_dma_desc, count) == 0x10, "descriptor layout");
static_assert(offsetof(fio_dma_desc, attr) == 0x14, "descriptor layout");
static_assert(offsetof(fio_dma_desc, report) == 0x20, "descriptor layout");
static_assert(sizeof(fio_dma_desc) == 48, "descriptor is 48 bytes");

extern fio_dma_desc G_fio_dmadesc;
extern uint8_t sbuf[64];       // spare buffer of the ECC re-check
extern uint8_t buffer[2048];   // page buffer of nand_read_data

// Identification and set-up.
int32_t nand_dev_init(void);
int32_t nand_init(void);
// nand_init against another device list than G_nand_db (a test seam), and the way back
// to G_nand_db and the built-in default row.
int32_t nand_init_db(const nand_db_entry *const *list);
void nand_init_db_reset(void);
int32_t nand_reset(void);
uint32_t nand_probe_banks(uint32_t id, const nand_db_entry *row);
int32_t nand_set_timing(void);
void trace_nand_timings(const char *title, int32_t show_clocks, uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3,
                        uint32_t t4, uint32_t t5);
int32_t nand_is_init(void);
uint32_t addr_from_block_page(uint32_t block, uint32_t page);
int32_t nand_update_bb_info(void);

// Page, spare and erase operations: 0 or -1.
int32_t nand_erase_block(uint32_t block);
int32_t nand_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t *buf);
int32_t nand_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf, int32_t ecc);
int32_t nand_read_pages_ecc(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf);
int32_t nand_prog_spare(uint32_t block, uint32_t page, uint32_t pages, const uint8_t *buf);
int32_t nand_read_spare(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf);
int32_t ecc_parity_err_chk(uint32_t block, uint32_t page, uint32_t pages, const uint8_t *buf);
// Reads a run of pages that may span blocks, stepping over bad blocks: the number of
// blocks stepped over, or -1.
int32_t nand_read(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf);
// Reads len bytes from a byte offset of the device's main data: bytes delivered.
uint32_t nand_read_data(uint8_t *dst, uint32_t offset, uint32_t len);

// Spare-area marks and free regions.
int32_t _nand_is_bad_block(uint32_t block);
int32_t nand_is_bad_block(uint32_t block);
int32_t nand_mark_bad_block(uint32_t block);
// The late mark of nand_mark_bad_block on the flash alone, the table left as it is (for
// the table's own writer).
int32_t nand_write_late_mark(uint32_t block);
int32_t nand_fill_oob(const uint8_t *src, uint8_t *spare, int32_t page_size, int32_t spare_length);
int32_t memcmp_oob(const uint8_t *a, const uint8_t *b, int32_t page_size);
