// The firmware-programming layer: image headers and validation, console reports, the
// write loops, the partition table, the meta record with the media-partition layout,
// partition erase and per-image programming.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- status codes
// Functions return the negated code; the result record stores the absolute value.
constexpr int32_t FLPROG_OK = 0;
constexpr int32_t FLPROG_ERR_MAGIC = 1;
constexpr int32_t FLPROG_ERR_LENGTH = 2;
constexpr int32_t FLPROG_ERR_CRC = 3;
constexpr int32_t FLPROG_ERR_VERSION = 4;
constexpr int32_t FLPROG_ERR_DATE = 5;
constexpr int32_t FLPROG_ERR_PROGRAM = 6;
constexpr int32_t FLPROG_ERR_GET_PTB = 7;
constexpr int32_t FLPROG_ERR_SET_PTB = 8;
constexpr uint32_t FLPROG_ERR_COUNT = 9;  // entries of FLPROG_ERR_STR
// Codes without a text of their own (already negative, as returned).
constexpr int32_t FLPROG_ERR_SET_META = -19;
constexpr int32_t FLPROG_ERR_GET_META = -20;
constexpr int32_t FLPROG_ERR_SET_LOG = -21;
constexpr int32_t FLPROG_ERR_GET_LOG = -22;
constexpr int32_t FLPROG_ERR_RAW_LAYOUT = -23;
constexpr int32_t FLPROG_ERR_PRF_LAYOUT = -25;
constexpr int32_t FLPROG_ERR_CAL_LAYOUT = -26;
// Stored only in a result word's status byte.
constexpr uint32_t RESULT_ERR_MEDIA_LAYOUT = 11;

extern const char *const FLPROG_ERR_STR[FLPROG_ERR_COUNT];

// ---------------------------------------------------------------- image header
// 256 bytes in front of every embedded image, little-endian, read byte by byte (no
// alignment is assumed). Byte offsets of the fields:
constexpr uint32_t IMAGE_HEADER_SIZE = 256;
constexpr uint32_t IMAGE_HEADER_MAGIC = 0xa324eb90;
constexpr uint32_t IH_CRC32 = 0x00;
constexpr uint32_t IH_VER_NUM = 0x04;
constexpr uint32_t IH_VER_DATE = 0x08;
constexpr uint32_t IH_IMG_LEN = 0x0c;
constexpr uint32_t IH_MEM_ADDR = 0x10;
constexpr uint32_t IH_FLAG = 0x14;
constexpr uint32_t IH_MAGIC = 0x18;
constexpr uint32_t IH_BST_COUNT = 0x1c;
constexpr uint32_t IH_BST0_CRC32 = 0x20;
constexpr uint32_t IH_BST0_IMG_LEN = 0x24;
constexpr uint32_t IH_FLAG_SPARE_DATA = 1u << 3;  // the body carries each page's spare bytes
constexpr uint32_t IH_FLAG_ERASE_ANDROID = 1u << 4;  // erase add and adc after the write
constexpr uint32_t BST_MAX_LEN = 2048;

// Little-endian field access at any alignment.
uint32_t flprog_get_le32(const uint8_t *p);
void flprog_put_le32(uint8_t *p, uint32_t v);

// ---------------------------------------------------------------- validation and reports
// 0, -1 (magic), -4 (version), -5 (date), -3 (CRC), or -2 when the body's img_len runs
// past the image's package (pkg_len bytes from the header, header included; a package
// length below the header's size holds no body).
int32_t flprog_validate_image(const uint8_t *header, uint32_t pkg_len);
void output_header(const uint8_t *header, uint32_t pkg_len);
void output_failure(int32_t code);
void output_report(const char *name, uint32_t word);
void output_bad_block(uint32_t block, int32_t kind);
int32_t output_progress(int32_t percent, int32_t unused);

// ---------------------------------------------------------------- write loops
using flprog_progress_fn = int32_t (*)(int32_t percent, int32_t unused);
int32_t nand_prog_block_loop(const uint8_t *data, uint32_t len, uint32_t first_block, uint32_t blocks,
                             flprog_progress_fn progress);
int32_t nand_prog_block_loop_ns(const uint8_t *data, uint32_t len, uint32_t first_block, uint32_t blocks,
                                flprog_progress_fn progress);
int32_t sm_prog_sector_loop(const uint8_t *data, uint32_t len, uint32_t first_sector, uint32_t sectors,
                            flprog_progress_fn progress);
void check_block_alloc(uint32_t first_block, uint32_t *count, uint32_t step);
// The readers' block test: true for a block with no bad-block mark of either kind (a
// failed spare read prints its message and rejects the block).
bool flprog_block_unmarked(uint32_t block);

// ---------------------------------------------------------------- partition table
constexpr uint32_t PTB_MAGIC = 0x8732dfe6;
constexpr uint32_t PTB_SIZE = 4096;
constexpr uint32_t PTB_ENTRY_SIZE = 28;
constexpr uint32_t PTB_SLOTS = 32;
constexpr uint32_t PTB_ENTRY_MAGIC = 24;       // offset of magic within an entry
constexpr uint32_t PTB_DEV_PARAM = 0x380;      // dev_param, 1300 bytes
constexpr uint32_t PTB_DEV_PARAM_SIZE = 1300;
constexpr uint32_t PTB_CMDLINE_FLAG = 0x3a1;
constexpr uint32_t PTB_CMDLINE = 0x3a2;        // 1024 bytes
constexpr uint32_t PTB_CMDLINE_SIZE = 1024;
constexpr uint32_t PTB_DEV_MAGIC = 0x88a;      // 2 mod 4: byte access
constexpr uint32_t META_OFFSET = 4096;         // meta record within the ptb block
constexpr uint32_t LOG_OFFSET = 6144;          // programming-log copy within the ptb block
extern const char FLPROG_CMDLINE[];            // "dcf_itm=disable"

struct part_table_entry {
  uint32_t crc32, ver_num, ver_date, img_len, mem_addr, flag, magic;
};
static_assert(sizeof(part_table_entry) == PTB_ENTRY_SIZE, "partition-table entry is 28 bytes");
static_assert(offsetof(part_table_entry, magic) == PTB_ENTRY_MAGIC, "entry magic at 24");

int32_t flprog_get_part_table(uint8_t *buf);
int32_t flprog_set_part_table(uint8_t *buf);
uint8_t *flprog_get_dev_param(uint8_t *table);
// The areas of the partition-table block (table, meta record, log copy), len bytes at a
// byte offset: the sector read's result or 0, -1 when no copy could be read (buf is then
// untouched; the caller prints and fills). On NAND a block with a page that does not read
// is passed over for the next accepted block; *passed_over (when given) tells whether the
// bytes come from such a later block.
int32_t flprog_read_ptb_area(uint32_t offset, uint8_t *buf, uint32_t len, bool *passed_over = nullptr);
// Programs the len bytes staged at the start of page_data into that area of the NAND
// table block, without an erase, and reads them back: true when the flash holds src.
bool flprog_prog_ptb_area(uint32_t offset, const uint8_t *src, uint32_t len);
// The partition-table block on NAND: the first block of partition 1 with no mark, or -1.
int32_t flprog_ptb_block(void);
// Pages of an area of that block: false when the page size is 0 or the pages would not
// fit page_data.
bool flprog_ptb_pages(uint32_t offset, uint32_t len, uint32_t *first, uint32_t *pages);

// ---------------------------------------------------------------- meta record
constexpr uint32_t META_MAGIC = 0x33219fbd;
constexpr uint32_t META_SIZE = 2048;
constexpr uint32_t META_PARTS = 20;
struct meta_part_info {
  uint32_t sblk;
  uint32_t nblk;
  char name[8];
};
struct meta_record {
  meta_part_info part_info[META_PARTS];
  uint32_t magic;
  uint32_t part_dev[META_PARTS];
  uint8_t reserved0[144];
  uint32_t crc32;  // of bytes 0x000-0x223
  uint8_t reserved1[1496];
};
static_assert(sizeof(meta_part_info) == 16, "meta entry is 16 bytes");
static_assert(offsetof(meta_record, magic) == 0x140, "meta layout");
static_assert(offsetof(meta_record, part_dev) == 0x144, "meta layout");
static_assert(offsetof(meta_record, crc32) == 0x224, "meta layout");
static_assert(sizeof(meta_record) == META_SIZE, "meta record is 2048 bytes");

int32_t flprog_set_meta(void);
int32_t flprog_get_meta(uint8_t *buf);
int32_t flprog_update_part_info_from_meta(void);
void calc_zone_reserve(int32_t n, int32_t min_rsv, int32_t *zones, int32_t *rsv);
// A block range read back from the flash lies on the device (an empty range always does).
bool flprog_blocks_on_device(uint32_t first, uint32_t count);

// ---------------------------------------------------------------- erase and programming
int32_t flprog_erase_partition(uint32_t id);
int32_t flprog_prog(int32_t id, uint8_t *header, uint32_t pkg_len);

// ---------------------------------------------------------------- log copy and whole package
// The programming log's copy behind the meta record in the partition-table block, NAND
// only. The writer fills every entry's name in fw_prog_log, then programs the log pages
// without an erase: 0 or FLPROG_ERR_SET_LOG. The reader fills PROG_LOG_SIZE bytes of buf:
// 0, or FLPROG_ERR_GET_LOG with buf zeroed.
int32_t flprog_set_fw_prog_log(void);
int32_t flprog_get_fw_prog_log(uint8_t *buf);
// Programs the package of size bytes at pkg (a package header, then its images): 0 once
// every image passed the check, else minus the number that did not (nothing is written).
// The partitions must be mapped and the NAND device initialised.
int32_t prog_firmware(uint8_t *pkg, uint32_t size);
// The closing check of a run: names the first media partition whose log entry failed.
void flprog_report_media(void);
