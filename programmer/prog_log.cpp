// Copy of the programming log on the flash: the 2048 bytes behind the meta record in the
// partition-table block, NAND only.
#include <string.h>

#include "bld/uart.h"
#include "clock/util.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "programmer/flprog_buffers.h"
#include "programmer/result.h"

namespace {

int32_t set_log_failed(void) {
  uart_putstr("Set log failed.\r\n");
  return FLPROG_ERR_SET_LOG;
}

}  // namespace

int32_t flprog_set_fw_prog_log(void) {
  const uint32_t boot = rct_boot_from();
  for (uint32_t i = 0; i < PART_DEV_COUNT; i++) {
    char *name = fw_prog_log.entry[i].name;
    const char *src = g_part_str[i];
    for (uint32_t j = 0; j < sizeof(fw_prog_log.entry[i].name) && src[j] != 0; j++) name[j] = src[j];
  }
  const uint8_t *log = reinterpret_cast<const uint8_t *>(&fw_prog_log);
  memset(page_data, 0, sizeof(page_data));
  memcpy(page_data, log, PROG_LOG_SIZE);

  if ((boot & BOOT_MEDIA_SECTOR_MASK) != 0 || (boot & BOOT_MEDIA_NAND) == 0) return set_log_failed();

  // The table write erased the block; the log pages are programmed without an erase, so
  // a second, different log before the next table write fails the comparison.
  if (!flprog_prog_ptb_area(LOG_OFFSET, log, PROG_LOG_SIZE)) return set_log_failed();
  return 0;
}

int32_t flprog_get_fw_prog_log(uint8_t *buf) {
  // Sector media keep no copy.
  if ((rct_boot_from() & BOOT_MEDIA_SECTOR_MASK) == 0 && flprog_read_ptb_area(LOG_OFFSET, buf, PROG_LOG_SIZE) >= 0)
    return 0;
  uart_putstr("Get log failed.\r\n");
  memset(buf, 0, PROG_LOG_SIZE);
  return FLPROG_ERR_GET_LOG;
}
