// NAND device table: one row per supported chip, the list the identification searches,
// and the row choice by read-ID value.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct nand_db_entry {
  const char *name;  // description; never printed or compared
  uint32_t rsv0;     // 1 in every row; not read
  uint32_t banks;    // chips the row stands for
  uint32_t control;  // value for NAND_CONTROL
  uint32_t id_maker, id_device, id_3, id_4;
  uint32_t main_size, spare_size;
  uint32_t page_total;  // main + spare; not read
  uint32_t pages_per_block;
  uint32_t rsv1[2];  // not read
  uint32_t blocks_per_bank;
  uint32_t rsv2[13];  // not read
  uint32_t ecc;       // non-zero: pages go through the controller's ECC
  // Timings in nanoseconds.
  uint32_t tCLS, tALS, tCS, tDS, tCLH, tALH, tCH, tDH, tWP, tWH, tWB, tRR;
  uint32_t tRP, tREH, tRB, tCEH, tREA, tCLR, tWHR, tIR, tWW, tRHZ, tAR;
};
// The row is the program's own constant table, read by no hardware or flash: only the
// target's layout (a 32-bit name pointer, then 51 words) is fixed. Both builds check the
// words behind the pointer; the target also checks the pointer's size.
constexpr size_t NAND_DB_WORDS = offsetof(nand_db_entry, rsv0);  // 4 on the target
static_assert(offsetof(nand_db_entry, banks) - NAND_DB_WORDS == 0x08 - 4, "row layout");
static_assert(offsetof(nand_db_entry, id_maker) - NAND_DB_WORDS == 0x10 - 4, "row layout");
static_assert(offsetof(nand_db_entry, main_size) - NAND_DB_WORDS == 0x20 - 4, "row layout");
static_assert(offsetof(nand_db_entry, pages_per_block) - NAND_DB_WORDS == 0x2c - 4, "row layout");
static_assert(offsetof(nand_db_entry, blocks_per_bank) - NAND_DB_WORDS == 0x38 - 4, "row layout");
static_assert(offsetof(nand_db_entry, ecc) - NAND_DB_WORDS == 0x70 - 4, "row layout");
static_assert(offsetof(nand_db_entry, tCLS) - NAND_DB_WORDS == 0x74 - 4, "row layout");
static_assert(offsetof(nand_db_entry, tAR) - NAND_DB_WORDS == 0xcc - 4, "row layout");
static_assert(offsetof(nand_db_entry, tAR) + 4 - NAND_DB_WORDS == 51 * 4, "a pointer and 51 words");
#ifndef RAMFLASHER_HOST
static_assert(sizeof(void *) == 4 && NAND_DB_WORDS == 4, "the target's row is 52 32-bit words");
static_assert(sizeof(nand_db_entry) == 0xd0, "row is 52 words");
#endif

extern const nand_db_entry k9f4g08u0a;
extern const nand_db_entry s34ml02g1;
// The rows the identification searches, ended by a null pointer.
extern const nand_db_entry *const G_nand_db[];

// The IDs for which the row also depends on the number of chips that answer.
constexpr uint32_t NAND_ID_BANKED_A = 0xecd35195;
constexpr uint32_t NAND_ID_BANKED_B = 0xecdcc115;
// IDs that go straight to the built-in default row.
constexpr uint32_t NAND_ID_DEFAULT = 0x01da9095;
constexpr uint32_t NAND_ID_DEFAULT_MAKER_DEVICE = 0x01da;

// Index in list of the row for a read-ID value, or -1 for the built-in default row. For the
// two bank-dependent IDs it runs the bank probe on the controller.
int32_t nand_db_choose(const nand_db_entry *const *list, uint32_t id);
