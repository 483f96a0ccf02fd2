// The whole run: clocks and console, partition map, NAND bring-up, the images, the
// report and the result record for the host.
#include <string.h>

#include "bld/io.h"
#include "bld/memmap.h"
#include "bld/crc32.h"
#include "bld/uart.h"
#include "clock/util.h"
#include "images/package.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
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

// Hooks a build may link around the programming; called with the command area's address.
extern "C" void hook_pre_ramflasher(uint32_t command_area) __attribute__((weak));
extern "C" void hook_post_ramflasher(uint32_t command_area) __attribute__((weak));

namespace {

uint32_t magnitude(int32_t r) { return r < 0 ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r); }

uint32_t result_word(int32_t len, int32_t status) {
  return (static_cast<uint32_t>(len) & 0xffffffu) | ((magnitude(status) & 0xffu) << 24);
}

void record(prog_result *result, uint32_t id, int32_t len, int32_t r) {
  result->part_result[id] = result_word(len, r);
  if (r == -FLPROG_ERR_PROGRAM) result->fail_mask |= 1u << id;
  output_failure(r);
}

// The bootstrap: written only to a device that holds one; a container's image 0 stands
// in for the whole container.
void program_bst(prog_result *result, uint32_t boot, uint8_t *img, int32_t len) {
  uart_putstr(g_part_str[PART_ID_BST]);
  uart_putstr(" code found in firmware!\r\n");
  if (!(boot & BOOT_MEDIA_BST_MASK)) {
    int32_t r = (boot & BOOT_MEDIA_SECTOR_MASK) ? 0 : -FLPROG_ERR_MAGIC;
    result->part_result[PART_ID_BST] = result_word(len, r);
    output_failure(r);
    return;
  }
  output_header(img, static_cast<uint32_t>(len));
  uint32_t img_len = flprog_get_le32(img + IH_IMG_LEN);
  if (img_len > BST_MAX_LEN) {
    uint32_t bst_count = flprog_get_le32(img + IH_BST_COUNT);
    uint32_t bst0_crc = flprog_get_le32(img + IH_BST0_CRC32);
    uint32_t bst0_len = flprog_get_le32(img + IH_BST0_IMG_LEN);
    if (bst0_crc != 0 && bst0_len != 0) {
      flprog_put_le32(img + IH_CRC32, bst0_crc);
      flprog_put_le32(img + IH_IMG_LEN, bst0_len);
      img_len = bst0_len;
    }
    // The CRC printed is over what the header now says; it must not read past the
    // package, which validation will then refuse.
    uint32_t ulen = static_cast<uint32_t>(len);
    uint32_t avail = ulen > IMAGE_HEADER_SIZE ? ulen - IMAGE_HEADER_SIZE : 0;
    uint32_t crc = crc32(img + IMAGE_HEADER_SIZE, img_len <= avail ? img_len : avail);
    uart_putstr("choose target bst image ");
    uart_putdec(0);
    uart_putstr(" in ");
    uart_putdec(bst_count);
    uart_putstr("\r\n");
    uart_putstr("\tcrc32:\t\t0x");
    uart_puthex(crc);
    uart_putstr("\r\n");
    uart_putstr("\timg_len:\t");
    uart_putdec(img_len);
    uart_putstr("\r\n");
  }
  record(result, PART_ID_BST, len, flprog_prog(PART_ID_BST, img, static_cast<uint32_t>(len)));
}

}  // namespace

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

  const uint32_t command_area = bus_addr(__ramflasher_command);
  if (hook_pre_ramflasher) {
    uart_putstr("\r\nhook_pre_ramflasher\r\n");
    hook_pre_ramflasher(command_area);
  }

  memset(result, 0, sizeof(*result));
  memset(&fw_prog_log, 0, sizeof(fw_prog_log));

  const package_header *pkg = flprog_package();
  int32_t len[PART_IMAGE_COUNT] = {};
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) {
    if (i == PART_ID_PTB) continue;
    len[i] = static_cast<int32_t>(pkg->end[i] - pkg->begin[i]);
  }
  result->magic = RESULT_MAGIC;

  const uint32_t base = firmware_start;
  if (len[PART_ID_BST] > 0) program_bst(result, boot, bus_ptr<uint8_t>(base + pkg->begin[PART_ID_BST]), len[PART_ID_BST]);

  for (uint32_t i = PART_ID_BLD; i < PART_IMAGE_COUNT; i++) {
    if (len[i] <= 0) continue;
    uart_putstr("\r\n");
    uart_putstr(g_part_str[i]);
    uart_putstr(" code found in firmware!\r\n");
    uint8_t *img = bus_ptr<uint8_t>(base + pkg->begin[i]);
    output_header(img, static_cast<uint32_t>(len[i]));
    record(result, i, len[i], flprog_prog(static_cast<int32_t>(i), img, static_cast<uint32_t>(len[i])));
  }

  uart_putstr("\r\n------ Report ------\r\n");
  for (uint32_t j = 0; j < PROG_RESULT_PARTS; j++) {
    if (j == PART_ID_PTB) continue;
    output_report(g_part_str[j], result->part_result[j]);
  }

  if (hook_post_ramflasher) {
    uart_putstr("\r\nhook_post_ramflasher\r\n");
    hook_post_ramflasher(command_area);
  }

  flprog_report_media();

  uart_putstr(closing_line);
  return 0;
}
