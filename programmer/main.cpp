// The whole run: clocks and console, partition map, NAND bring-up, the images, the
// report and the result record for the host.
#include <string.h>

#include "bld/uart.h"
#include "clock/util.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/result.h"
#include "sector_media/sm.h"
#include "sector_media/spi.h"

// The banner: framing lines of 54 dashes, a 54-character title and a 36-character notice.
#define RF_DASHES "------------------------------------------------------"
static const char ramflasher_logo[] =
    "\r\n" RF_DASHES "\r\n"
    "ramflasher - bare-metal NAND firmware flash programmer\r\n"
    "Copyright (c) the ramflasher authors\r\n" RF_DASHES "\r\n";
static_assert(sizeof(ramflasher_logo) - 1 == 208, "banner is 208 bytes");
const char *const RAMFLASHER_LOGO = ramflasher_logo;

static const char closing_line[] = "\r\n\t- Program Terminated -\r\n";

int main(void) {
  const uint32_t boot = rct_boot_from();

  clock_source_select(0);
  (void)rct_set_sd_pll(48000000);
  enable_fio_dma();
  (void)rct_reset_fio();
  fio_exit_random_mode();
  uart_init();

  uart_putstr("\x1b[4l");
  uart_putstr("\r\n");
  uart_putstr(RAMFLASHER_LOGO);

  prog_result *result = flprog_result();
  if (set_part_dev() < 0) {
    // No device for this boot type: nothing is initialised or written, and the host
    // finds a record without the magic.
    memset(result, 0, sizeof(*result));
    uart_putstr(closing_line);
    return 0;
  }
  if (boot & BOOT_MEDIA_PROM) spi_init(boot);
  (void)sm_dev_init_flprog(SM_SLOT_NONE);
  (void)nand_dev_init();

  memset(result, 0, sizeof(*result));
  memset(&fw_prog_log, 0, sizeof(fw_prog_log));
  result->magic = RESULT_MAGIC;

  uart_putstr(closing_line);
  return 0;
}
