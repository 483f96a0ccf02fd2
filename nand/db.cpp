/*
 * Turns a read-ID value into a row index, trying all four ID bytes first and then maker and device
 * alone; two IDs also need a bank probe to pick among rows with equal ID bytes.
 */
#include "nand/db.h"

#include "nand/nand.h"

const nand_db_entry *const G_nand_db[] = {&s34ml02g1, nullptr};

namespace {

// The maker is the top byte: 0xecd35195 splits into 0xec, 0xd3, 0x51, 0x95.
bool id_matches(const nand_db_entry *row, uint32_t id) {
  return row->id_maker == (id >> 24) && row->id_device == ((id >> 16) & 0xff) && row->id_3 == ((id >> 8) & 0xff) &&
         row->id_4 == (id & 0xff);
}

bool maker_device_match(const nand_db_entry *row, uint32_t id) {
  return row->id_maker == (id >> 24) && row->id_device == ((id >> 16) & 0xff);
}

}  // namespace

int32_t nand_db_choose(const nand_db_entry *const *list, uint32_t id) {
  if (id == NAND_ID_DEFAULT || (id >> 16) == NAND_ID_DEFAULT_MAKER_DEVICE) return -1;
  if (list == nullptr || list[0] == nullptr) return -1;

  int32_t exact = -1;
  for (int32_t i = 0; list[i]; i++) {
    if (id_matches(list[i], id)) {
      exact = i;
      break;
    }
  }
  if (exact >= 0) {
    if (id != NAND_ID_BANKED_A && id != NAND_ID_BANKED_B) return exact;
    // These IDs stand for parts that differ only in the number of chips fitted.
    uint32_t n = nand_probe_banks(id, list[exact]);
    // Stored before a row is picked, so the probed count stays set even when the one-chip row or
    // -1 is returned.
    flnand.banks = n;
    for (int32_t i = 0; list[i]; i++) {
      if (id_matches(list[i], id) && list[i]->banks == n) return i;
    }
    for (int32_t i = 0; list[i]; i++) {
      if (id_matches(list[i], id) && list[i]->banks == 1) return i;
    }
    return -1;
  }
  // Reached only without an exact match; the earliest row in list order wins.
  for (int32_t i = 0; list[i]; i++) {
    if (maker_device_match(list[i], id)) return i;
  }
  return -1;
}
