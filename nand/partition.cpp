#include "nand/partition.h"

#include "clock/util.h"
#include "nand/part_table.h"

const char *const g_part_str[PART_NAME_COUNT] = {
    "bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak", "rmd", "rom", "dsp",
    "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal", "all",
};

uint32_t g_part_dev[PART_DEV_COUNT];

static_assert(PART_TABLE_COUNT == PART_IMAGE_COUNT, "the size table covers the image partitions");

void get_part_size(uint32_t *sizes) {
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) sizes[i] = PART_TABLE_SIZE[i];
}

uint32_t get_part_dev(uint32_t id) {
  // No caller asks beyond id 19; answering "no device" keeps the lookup inside the map.
  if (id >= PART_DEV_COUNT) return PART_DEV_NONE;
  return g_part_dev[id];
}

uint32_t part_dev_for_boot(uint32_t boot) {
  // The NAND bit wins over everything, the alias bit loses to everything.
  if (boot & BOOT_MEDIA_NAND) return PART_DEV_NAND;
  if (boot & BOOT_MEDIA_SECTOR_MASK) return PART_DEV_SECTOR_MEDIA;
  if (boot & BOOT_MEDIA_ALT_NAND) return PART_DEV_ALT_NAND;
  if (boot & BOOT_MEDIA_ALT_FLASH) return PART_DEV_ALT_FLASH;
  if (boot & BOOT_MEDIA_NAND_ALIAS) return PART_DEV_NAND;
  return PART_DEV_NONE;
}

int32_t set_part_dev(void) {
  uint32_t dev = part_dev_for_boot(rct_boot_from());
  if (dev == PART_DEV_NONE) return -1;
  for (uint32_t i = 0; i < PART_DEV_COUNT; i++) {
    if (g_part_dev[i] == PART_DEV_NONE) g_part_dev[i] = dev;
  }
  return 0;
}
