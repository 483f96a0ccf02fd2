// Partition table: the 4096-byte record at the start of partition 1, its reader, its
// writer (repair, write, then the meta record) and the command-line fields.
#include <string.h>

#include "bld/memcmp.h"
#include "bld/uart.h"
#include "clock/util.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "programmer/flprog_buffers.h"
#include "sector_media/sm.h"

const char FLPROG_CMDLINE[] = "dcf_itm=disable";

namespace {

// The program writes the first 1023 bytes of the command line; the last one belongs to
// whoever re-initialises the area.
constexpr uint32_t CMDLINE_WRITTEN = PTB_CMDLINE_SIZE - 1;

void put_cmdline(uint8_t *table) {
  table[PTB_CMDLINE_FLAG] = 1;
  uint32_t n = static_cast<uint32_t>(strlen(FLPROG_CMDLINE));
  if (n > CMDLINE_WRITTEN) n = CMDLINE_WRITTEN;
  memset(table + PTB_CMDLINE, 0, CMDLINE_WRITTEN);
  memcpy(table + PTB_CMDLINE, FLPROG_CMDLINE, n);
}

// A device area without its magic belongs to nobody: start it afresh. A valid one is
// the device's other firmware's and stays as it is.
void repair_dev_param(uint8_t *table) {
  if (flprog_get_le32(table + PTB_DEV_MAGIC) == PTB_MAGIC) return;
  memset(table + PTB_DEV_PARAM, 0, PTB_DEV_PARAM_SIZE);
  put_cmdline(table);
  flprog_put_le32(table + PTB_DEV_MAGIC, PTB_MAGIC);
}

// Image slots without the table's magic go to the flash empty.
void repair_entries(uint8_t *table) {
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) {
    uint8_t *e = table + PTB_ENTRY_SIZE * i;
    if (flprog_get_le32(e + PTB_ENTRY_MAGIC) == PTB_MAGIC) continue;
    memset(e, 0, PTB_ENTRY_SIZE);
    flprog_put_le32(e + PTB_ENTRY_MAGIC, PTB_MAGIC);
  }
}

bool holds_table_magic(const uint8_t *table) {
  if (flprog_get_le32(table + PTB_DEV_MAGIC) == PTB_MAGIC) return true;
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) {
    if (flprog_get_le32(table + PTB_ENTRY_SIZE * i + PTB_ENTRY_MAGIC) == PTB_MAGIC) return true;
  }
  return false;
}

int32_t set_failed(void) {
  uart_putstr("Set ptb failed\r\n");
  return -FLPROG_ERR_SET_PTB;
}

}  // namespace

bool flprog_ptb_pages(uint32_t offset, uint32_t len, uint32_t *first, uint32_t *pages) {
  uint32_t ps = flnand.main_size;
  if (ps == 0) return false;
  uint32_t n = len / ps + (len % ps != 0 ? 1 : 0);
  // n pages of ps bytes fit page_data exactly when n <= floor(size / ps).
  if (n > FLPROG_BUF_SIZE / ps) return false;
  *first = offset / ps;
  *pages = n;
  return true;
}

int32_t flprog_ptb_block(void) {
  for (uint32_t b = flnand.sblk[PART_ID_PTB]; b < flnand.sblk[PART_ID_PTB] + flnand.nblk[PART_ID_PTB]; b++) {
    if (flprog_block_unmarked(b)) return static_cast<int32_t>(b);
  }
  return -1;
}

bool flprog_prog_ptb_area(uint32_t offset, const uint8_t *src, uint32_t len) {
  // The operations' results need no test of their own: the comparison catches any failure.
  const int32_t block = flprog_ptb_block();
  uint32_t first, pages;
  if (block < 0 || !flprog_ptb_pages(offset, len, &first, &pages)) return false;
  nand_prog_pages(static_cast<uint32_t>(block), first, pages, page_data);
  memset(page_data, 0, sizeof(page_data));
  nand_read_pages(static_cast<uint32_t>(block), first, pages, page_data, 1);
  return memcmp(page_data, src, len) == 0;
}

int32_t flprog_read_ptb_area(uint32_t offset, uint8_t *buf, uint32_t len, bool *passed_over) {
  if (passed_over != nullptr) *passed_over = false;
  if (len > FLPROG_BUF_SIZE) return -1;
  uint32_t boot = rct_boot_from();
  if (boot & BOOT_MEDIA_SECTOR_MASK) {
    const sm_partition *part = sm_get_part(static_cast<int32_t>(PART_ID_PTB));
    uint32_t ss = sm_get_dev()->sector_size;
    if (ss == 0) return -1;
    int32_t r = sm_read_sector(part->start + offset / ss, page_data, static_cast<int32_t>(len));
    if (r < 0) return -1;
    memcpy(buf, page_data, len);
    return r;
  }
  if (boot & BOOT_MEDIA_NAND) {
    uint32_t first, n;
    if (!flprog_ptb_pages(offset, len, &first, &n)) {
      uart_putstr("out of buf\n\r");
      return -1;
    }
    const uint32_t ps = flnand.main_size;
    for (uint32_t b = flnand.sblk[PART_ID_PTB]; b < flnand.sblk[PART_ID_PTB] + flnand.nblk[PART_ID_PTB]; b++) {
      if (!flprog_block_unmarked(b)) continue;
      uint32_t p = 0;
      while (p < n && nand_read_pages(b, first + p, 1, page_data + p * ps, 1) >= 0) p++;
      if (p < n) {
        // Another program's table may lie in the next accepted block: try it.
        if (passed_over != nullptr) *passed_over = true;
        continue;
      }
      memcpy(buf, page_data, len);
      return 0;
    }
  }
  return -1;
}

int32_t flprog_get_part_table(uint8_t *buf) {
  bool passed_over = false;
  int32_t r = flprog_read_ptb_area(0, buf, PTB_SIZE, &passed_over);
  // Behind a table block whose page does not read, this writer leaves the next block
  // erased: what is read there is a table only if it carries the table's magic somewhere.
  // Anything else is a lost table, reported as such, not an empty one to start afresh.
  if (r >= 0 && (!passed_over || holds_table_magic(buf))) return r;
  uart_putstr("Get ptb failed\r\n");
  memset(buf, 0xff, PTB_SIZE);
  return -FLPROG_ERR_GET_PTB;
}

int32_t flprog_set_part_table(uint8_t *buf) {
  uint32_t boot = rct_boot_from();
  repair_dev_param(buf);
  repair_entries(buf);

  memset(page_data, 0, sizeof(page_data));
  memcpy(page_data, buf, PTB_SIZE);

  // The table carries no image spare bytes.
  uint32_t oob_flag = flnand.oob_flag;
  flnand.oob_flag = 0;
  int32_t r;
  if (boot & BOOT_MEDIA_SECTOR_MASK) {
    const sm_partition *part = sm_get_part(static_cast<int32_t>(PART_ID_PTB));
    r = sm_prog_sector_loop(page_data, PTB_SIZE, part->start, part->count, nullptr);
  } else if (boot & BOOT_MEDIA_NAND) {
    r = nand_prog_block_loop(page_data, PTB_SIZE, flnand.sblk[PART_ID_PTB], flnand.nblk[PART_ID_PTB], nullptr);
  } else {
    r = -1;
  }
  flnand.oob_flag = oob_flag;
  if (r < 0) return set_failed();
  return flprog_set_meta();
}

uint8_t *flprog_get_dev_param(uint8_t *table) {
  put_cmdline(table);
  return table + PTB_CMDLINE;
}
