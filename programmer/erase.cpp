// Partition erase: one partition or the whole device, then the partition's table slot
// is invalidated.
#include <string.h>

#include "bld/uart.h"
#include "clock/util.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "sector_media/sm.h"

namespace {

enum class medium { none, nand, sector, sector_all };

constexpr uint32_t SM_ERASE_CHUNK = 256;  // sectors per erase request

medium choose_medium(uint32_t id, uint32_t boot) {
  if (id < PART_DEV_COUNT) {
    switch (get_part_dev(id)) {
      case PART_DEV_NAND:
      case PART_DEV_ALT_NAND:
        return medium::nand;
      case PART_DEV_SECTOR_MEDIA:
        return medium::sector;
      case PART_DEV_OTHER:
      case PART_DEV_ALT_FLASH:
        return medium::none;
      default:
        break;
    }
  }
  if (boot & BOOT_MEDIA_SECTOR_MASK) return id == PART_ID_ALL ? medium::sector_all : medium::sector;
  if (boot & BOOT_MEDIA_NAND) return medium::nand;
  return medium::none;
}

int32_t erase_blocks(uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t b = first + i;
    // Factory-bad blocks keep their marks; program-marked ones are erased and reused.
    int32_t kind = nand_is_bad_block(b);
    if (kind & NAND_BLOCK_SKIP_MASK) {
      output_bad_block(b, kind);
      continue;
    }
    if (nand_erase_block(b) < 0) {
      uart_putstr(" failed! <block ");
      uart_putdec(b);
      uart_putstr(">\r\n");
      if (nand_mark_bad_block(b) < 0) return -FLPROG_ERR_PROGRAM;
    }
  }
  return 0;
}

int32_t erase_nand(uint32_t id) {
  uint8_t meta[META_SIZE];
  int32_t r = flprog_get_meta(meta);
  if (r < 0) return r;

  uint32_t first, count;
  if (id < PART_IMAGE_COUNT) {
    first = flnand.sblk[id];
    count = flnand.nblk[id];
  } else if (id < PART_ID_ALL) {
    const uint8_t *e = meta + sizeof(meta_part_info) * id;
    first = flprog_get_le32(e + offsetof(meta_part_info, sblk));
    count = flprog_get_le32(e + offsetof(meta_part_info, nblk));
    // The record came from the flash: a range off the device makes it as unusable as an
    // unreadable one.
    if (!flprog_blocks_on_device(first, count)) return FLPROG_ERR_GET_META;
  } else {
    first = 0;
    count = flnand.banks * flnand.blocks_per_bank;
  }
  return erase_blocks(first, count);
}

// Erases count sectors from start in chunks; done and total count the progress over every
// range of this call. The first failing chunk's result, else 0.
int32_t erase_sectors(uint32_t start, uint32_t count, uint32_t &done, uint32_t total) {
  int32_t status = 0;
  for (uint32_t off = 0; off < count; off += SM_ERASE_CHUNK) {
    const uint32_t m = count - off < SM_ERASE_CHUNK ? count - off : SM_ERASE_CHUNK;
    int32_t r = sm_erase_sector(start + off, m);
    if (r < 0) {
      uart_putstr("failed!\r\n");
      if (status == 0) status = r;
    }
    done += m;
    uart_putstr("progress: ");
    uart_putdec(done == total ? 100 : static_cast<uint32_t>(100ull * done / total));
    uart_putstr("%\r");
  }
  return status;
}

int32_t erase_sector_part(uint32_t id) {
  const sm_partition *part = sm_get_part(static_cast<int32_t>(id));
  if (id == PART_ID_BST) uart_putstr("stage 2: ");
  uart_putstr("sector-media...\r\n");
  uint32_t done = 0;
  int32_t status = erase_sectors(part->start, part->count, done, part->count);
  uart_putstr("\r\n");
  return status;
}

// Everything from sector 0 up to the end of stg2, then prf and cal; stg is kept.
int32_t erase_sector_all(void) {
  uart_putstr("stage 2: ");
  uart_putstr("sector-media...\r\n");
  uart_putstr("erase all partitions in sector-media except STG partition\r\n");
  uint32_t n = 0;
  for (int32_t i = 0; i <= static_cast<int32_t>(PART_ID_STG2); i++) n += sm_get_part(i)->count;
  const sm_partition *prf = sm_get_part(static_cast<int32_t>(PART_ID_PRF));
  const sm_partition *cal = sm_get_part(static_cast<int32_t>(PART_ID_CAL));
  uint32_t start2, count2;
  if (prf->count != 0) {
    start2 = prf->start;
    count2 = prf->count + cal->count;
  } else {
    start2 = cal->start;
    count2 = cal->count;
  }
  const uint32_t total = n + count2;
  uint32_t done = 0;
  int32_t status = erase_sectors(0, n, done, total);
  int32_t r = erase_sectors(start2, count2, done, total);
  if (status == 0) status = r;
  uart_putstr("\r\n");
  return status;
}

}  // namespace

int32_t flprog_erase_partition(uint32_t id) {
  // The name table and the meta record end at "all".
  if (id > PART_ID_ALL) return -1;
  uint32_t boot = rct_boot_from();
  uart_putstr("erase ");
  uart_putstr(g_part_str[id]);
  uart_putstr(" ... \r\n");

  int32_t status;
  switch (choose_medium(id, boot)) {
    case medium::nand:
      status = erase_nand(id);
      if (status < 0) return status;
      break;
    case medium::sector:
      status = erase_sector_part(id);
      break;
    case medium::sector_all:
      status = erase_sector_all();
      break;
    default:
      return -1;
  }

  if (status == 0 && id != PART_ID_ALL && id != PART_ID_PTB) {
    uint8_t table[PTB_SIZE];
    if (flprog_get_part_table(table) < 0) uart_putstr("Can't get ptb, erase it\r\n");
    memset(table + PTB_ENTRY_SIZE * id, 0xff, PTB_ENTRY_SIZE);
    status = flprog_set_part_table(table);
    if (status < 0) {
      uart_putstr("unable to update PTB!\r\n");
      return status;
    }
  }

  if (status == 0) {
    if (flnand.nblk[PART_ID_BST] != 0) uart_putstr("done\r\n");
    if (sm_get_part(static_cast<int32_t>(PART_ID_BST))->count != 0) uart_putstr("done\r\n");
  }
  return status;
}
