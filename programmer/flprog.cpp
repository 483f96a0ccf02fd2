// Programming of one embedded image: target choice, validation, the write loop, and the
// partition-table update that records the image.
#include <string.h>

#include "bld/uart.h"
#include "clock/util.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "programmer/result.h"
#include "sector_media/sm.h"

namespace {

enum class target { prom, sector_media, nand };

// The table entry that records an image: its header words and the table's magic.
part_table_entry entry_from_header(const uint8_t *header) {
  part_table_entry e;
  e.crc32 = flprog_get_le32(header + IH_CRC32);
  e.ver_num = flprog_get_le32(header + IH_VER_NUM);
  e.ver_date = flprog_get_le32(header + IH_VER_DATE);
  e.img_len = flprog_get_le32(header + IH_IMG_LEN);
  e.mem_addr = flprog_get_le32(header + IH_MEM_ADDR);
  e.flag = flprog_get_le32(header + IH_FLAG);
  e.magic = PTB_MAGIC;
  return e;
}

uint32_t slot_magic(const uint8_t *table, uint32_t slot) {
  return flprog_get_le32(table + slot * PTB_ENTRY_SIZE + PTB_ENTRY_MAGIC);
}

// A table whose image slots do not all carry the magic comes from an older layout: start
// it afresh with empty slots, keeping the device parameters when they are valid.
void sanitise_table(uint8_t *table) {
  bool outdated = false;
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) outdated |= slot_magic(table, i) != PTB_MAGIC;
  if (!outdated) return;
  uart_putstr("PTB on flash is outdated, sanitizing ...\r\n");
  if (flprog_get_le32(table + PTB_DEV_MAGIC) == PTB_MAGIC) {
    uart_putstr("keep net device info ...\r\n");
    memset(table, 0, PTB_DEV_PARAM);
  } else {
    memset(table, 0, PTB_SIZE);
  }
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++)
    flprog_put_le32(table + i * PTB_ENTRY_SIZE + PTB_ENTRY_MAGIC, PTB_MAGIC);
}

}  // namespace

int32_t flprog_prog(int32_t id, uint8_t *header, uint32_t pkg_len) {
  const uint32_t boot = rct_boot_from();
  if (id < 0 || id == static_cast<int32_t>(PART_ID_PTB) || id >= static_cast<int32_t>(PART_IMAGE_COUNT))
    return -FLPROG_ERR_MAGIC;

  prog_log_entry &log = fw_prog_log.entry[id];
  log.started = 1;
  // Set on every path; the table writer saves and clears it around its own write.
  flnand.oob_flag = (header[IH_FLAG] & IH_FLAG_SPARE_DATA) != 0 ? 1 : 0;

  uart_putstr("program ");
  uart_putstr(g_part_str[id]);
  const bool bst = id == static_cast<int32_t>(PART_ID_BST);
  target t;
  sm_partition part = {0, 0};
  if (bst && (boot & BOOT_MEDIA_PROM) != 0) {
    uart_putstr(" to PROM ...\r\n");
    t = target::prom;
  } else if ((boot & BOOT_MEDIA_SECTOR_MASK) != 0 || g_part_dev[id] == PART_DEV_SECTOR_MEDIA) {
    uart_putstr(" to SDMMC ...\r\n");
    part = *sm_get_part(id);
    t = target::sector_media;
  } else if ((boot & BOOT_MEDIA_NAND) != 0) {
    uart_putstr(" to NAND flash ...\r\n");
    t = target::nand;
  } else {
    return -FLPROG_ERR_MAGIC;
  }

  const int32_t v = flprog_validate_image(header, pkg_len);
  if (v < 0) return v;

  const uint32_t len = flprog_get_le32(header + IH_IMG_LEN);
  if (bst) {
    if (t == target::prom) return -FLPROG_ERR_MAGIC;  // this program writes no PROM
    if (len > BST_MAX_LEN) {
      uart_putstr("bst length is bigger than 2048\r\n");
      uart_putstr("It may be caused by nand and nor drivers compiled into bst at the same time\r\n");
      return -FLPROG_ERR_LENGTH;
    }
  } else {
    uint32_t sizes[PART_IMAGE_COUNT];
    get_part_size(sizes);
    if (len > sizes[id]) {
      uart_putstr(g_part_str[id]);
      uart_putstr(" length is bigger than partition\r\n");
      return -FLPROG_ERR_LENGTH;
    }
  }

  const uint8_t *body = header + IMAGE_HEADER_SIZE;
  int32_t w;
  if (t == target::sector_media) {
    if (bst) (void)sdmmc_prog_bootp();
    w = sm_prog_sector_loop(body, len, part.start, part.count, output_progress);
    if (bst) (void)sdmmc_prog_accp();
  } else if (bst) {
    w = nand_prog_block_loop_ns(body, len, flnand.sblk[id], flnand.nblk[id], output_progress);
  } else {
    w = nand_prog_block_loop(body, len, flnand.sblk[id], flnand.nblk[id], output_progress);
  }

  uint8_t table[PTB_SIZE];
  if (w != 0) {
    // The entry keeps describing the image that was there before; the table is written
    // back as read.
    const int32_t g = flprog_get_part_table(table);
    if (g < 0) return g;
    log.status = g;
    log.failures++;
    const int32_t s = flprog_set_part_table(table);
    return s < 0 ? s : w;
  }

  const part_table_entry e = entry_from_header(header);
  const int32_t g = flprog_get_part_table(table);
  if (g < 0) uart_putstr("Can't get ptb, erase it\r\n");  // the reader left it all 0xff
  sanitise_table(table);
  memcpy(table + id * PTB_ENTRY_SIZE, &e, sizeof e);
  (void)flprog_get_dev_param(table);
  log.failures = 0;
  log.status = g;
  const int32_t s = flprog_set_part_table(table);
  if (s != 0) return s;

  if ((header[IH_FLAG] & IH_FLAG_ERASE_ANDROID) != 0) {
    // Both run whatever the first one did.
    const int32_t a = flprog_erase_partition(PART_ID_ADD);
    const int32_t b = flprog_erase_partition(PART_ID_ADC);
    if ((a | b) != 0) {
      uart_putstr("Erase Android partitions failed\r\n");
      return a | b;
    }
  }
  return FLPROG_OK;
}
