// Programming of a whole firmware package in memory: the check that every image is there
// and lies inside the package, the bad-block table, the bootstrap or the card's boot
// parameter block, images 2-14, and the report.
#include <string.h>

#include "bld/uart.h"
#include "clock/util.h"
#include "nand/bbt.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "programmer/result.h"
#include "sector_media/sm.h"

namespace {

// Byte offsets of the package header's two offset tables (one word per partition id).
constexpr uint32_t PKG_BEGIN = 0x000;
constexpr uint32_t PKG_END = 0x080;
constexpr uint32_t PKG_TABLES_END = 0x100;
constexpr uint32_t BOOT_PARAM_SECTOR = 1;

// Sector 1 as it goes to the card: the parameter block, then zeros. The card driver's
// DMA reads it, so it is not on the stack.
alignas(32) uint8_t boot_param_sector[SM_SECTOR_SIZE];

uint32_t result_word(uint32_t len, int32_t status) {
  const uint32_t mag = status < 0 ? 0u - static_cast<uint32_t>(status) : static_cast<uint32_t>(status);
  return (len & 0x00ffffff) | (mag & 0xff) << 24;
}

struct image_span {
  uint32_t begin;
  uint32_t len;
};

// The image of id, or false when it is missing, shorter than its header, or not wholly
// inside the package. A package too short for the offset tables holds no image.
bool image_in_package(const uint8_t *pkg, uint32_t size, uint32_t id, image_span *img) {
  if (size < PKG_TABLES_END) return false;
  const uint32_t begin = flprog_get_le32(pkg + PKG_BEGIN + 4 * id);
  const uint32_t end = flprog_get_le32(pkg + PKG_END + 4 * id);
  if (end < begin || end - begin < IMAGE_HEADER_SIZE || end > size) return false;
  img->begin = begin;
  img->len = end - begin;
  return true;
}

// The bootstrap: written where the boot device keeps it, or replaced on sector media by
// the parameter block that makes the card's boot code load the boot loader.
uint32_t program_bootstrap(uint32_t boot, uint8_t *header, uint32_t len) {
  if ((boot & BOOT_MEDIA_PKG_BST_MASK) != 0) {
    output_header(header, len);
    const int32_t r = flprog_prog(static_cast<int32_t>(PART_ID_BST), header, len);
    // A PROM target never reports success here; were it to, the card block would follow.
    if (r != 0 || (boot & BOOT_MEDIA_PROM) == 0) {
      output_failure(r);
      return result_word(len, r);
    }
  } else if ((boot & BOOT_MEDIA_SECTOR_MASK) == 0) {
    output_failure(-FLPROG_ERR_MAGIC);
    return result_word(len, FLPROG_ERR_MAGIC);
  }

  memset(boot_param_sector, 0, sizeof(boot_param_sector));
  int32_t r = create_parameter(static_cast<int32_t>(PART_ID_BLD), boot_param_sector);
  if (r >= 0) {
    uart_putstr("program sm boot parameters\r\n");
    r = sm_write_sector(BOOT_PARAM_SECTOR, boot_param_sector, static_cast<int32_t>(sizeof(boot_param_sector)));
    uart_putstr(r != 0 ? "failed\r\n" : "done\r\n");
  }
  output_failure(r);
  return result_word(len, r);
}

}  // namespace

void flprog_report_media(void) {
  for (uint32_t p = PART_ID_RAW; p <= PART_ID_CAL; p++) {
    if (fw_prog_log.entry[p].status >= 0) continue;
    uart_putstr("\r\n");
    uart_putstr(g_part_str[p]);
    uart_putstr(":\tfailed!!\n");
    return;
  }
}

int32_t prog_firmware(uint8_t *pkg, uint32_t size) {
  const uint32_t boot = rct_boot_from();
  uint32_t word[PART_IMAGE_COUNT] = {};
  uint32_t sizes[PART_IMAGE_COUNT];
  get_part_size(sizes);
  uart_putstr("\x1b[4l");

  image_span img[PART_IMAGE_COUNT] = {};
  int32_t bad = 0;
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) {
    if (i == PART_ID_PTB) continue;
    uart_putstr(g_part_str[i]);
    uart_putstr(" code found in firmware!\r\n");
    if (!image_in_package(pkg, size, i, &img[i])) {
      uart_putstr(g_part_str[i]);
      uart_putstr(" code is not correct!\r\n");
      bad++;
    }
  }
  if (bad != 0) return -bad;

  (void)nand_scan_bbt();

  word[PART_ID_BST] = program_bootstrap(boot, pkg + img[PART_ID_BST].begin, img[PART_ID_BST].len);

  for (uint32_t i = PART_ID_BLD; i < PART_IMAGE_COUNT; i++) {
    uint8_t *header = pkg + img[i].begin;
    const uint32_t len = img[i].len;
    if (len > sizes[i]) {
      word[i] = result_word(len, FLPROG_ERR_LENGTH);
      output_failure(-FLPROG_ERR_LENGTH);
      continue;
    }
    output_header(header, len);
    const int32_t r = flprog_prog(static_cast<int32_t>(i), header, len);
    word[i] = result_word(len, r);
    output_failure(r);
  }

  uart_putstr("\r\n------ Report ------\r\n");
  for (uint32_t j = 0; j < PART_IMAGE_COUNT; j++) output_report(g_part_str[j], word[j]);
  flprog_report_media();
  uart_putstr("\r\n\t- Program Terminated -\r\n");
  return 0;
}
