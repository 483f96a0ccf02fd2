// Bad-block table: two bits a block in RAM, stored on the flash in a main and a mirror
// copy (page 0 of a block near the end of the device each).
#pragma once
#include <stdint.h>

constexpr uint32_t BBT_SIZE = 2048;        // bytes of the RAM table
constexpr uint32_t BBT_MAX_BLOCKS = 8192;  // four entries a byte

// Entry values (stored complemented on the flash).
constexpr uint32_t BBT_ENTRY_GOOD = 0x0;
constexpr uint32_t BBT_ENTRY_LATE_BAD = 0x1;
constexpr uint32_t BBT_ENTRY_RESERVED = 0x2;
constexpr uint32_t BBT_ENTRY_INITIAL_BAD = 0x3;

constexpr uint8_t BBT_PATTERN_OFFSET = 1;   // spare offset of the pattern in page 0
constexpr uint8_t BBT_VERSION_OFFSET = 13;  // spare offset of the version byte
constexpr uint32_t BBT_OPT_VERSION = 0x100;

struct bbt_descr {
  uint32_t options;     // BBT_OPT_VERSION: the copy carries a version byte
  int32_t table_block;  // block holding this copy, -1 when none is known
  uint8_t pattern_offset;
  uint8_t version_offset;
  uint8_t version;  // wraps from 255 to 0
  uint8_t pattern_length;
  uint8_t search_blocks;  // most blocks a search or a block choice looks at
  const uint8_t *pattern;
};

extern uint8_t bbt[BBT_SIZE];
// -1 not yet known, 0 no table in effect (queries read the spare marks), 1 in effect.
extern int32_t BBT_EXIST;
extern bbt_descr bbt_main_descr;
extern bbt_descr bbt_mirror_descr;
extern const uint8_t bbt_pattern[4];     // "Bbt0"
extern const uint8_t mirror_pattern[4];  // "1tbB"

// Block kind from the RAM table: entry 11 -> 1, 00 -> 0, 01 and 10 -> 2.
int32_t nand_isbad_bbt(uint32_t block);
int32_t nand_has_bbt(void);
// Rebuilds the table from the spare marks, writes both copies and puts it in effect.
int32_t nand_scan_bbt(void);
// block != 0: record it as bad (kind bit 1: late, else initial). block 0: clear the entry
// of clear_block, except that (0, 0, kind with bit 1) records block 0 as late bad.
// Writes both copies.
int32_t nand_update_bbt(uint32_t block, uint32_t clear_block, uint8_t kind);
int32_t sync_bbt(void);
int32_t search_bbt(bbt_descr *d);
int32_t read_bbt(bbt_descr *d);
int32_t write_bbt(bbt_descr *d, const bbt_descr *other);
int32_t nand_erase_bbt(void);
int32_t nand_show_bbt(void);
