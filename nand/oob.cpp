// Spare-area bad-block marks, the block query and the free regions of the spare area.
#include <string.h>

#include "bld/memcmp.h"
#include "bld/uart.h"
#include "nand/bbt.h"
#include "nand/nand.h"
#include "programmer/flprog_buffers.h"

const oobfree_region oobfree_2048[9] = {
    {1, 7}, {13, 3}, {17, 7}, {29, 3}, {33, 7}, {45, 3}, {49, 7}, {61, 3}, {0, 0},
};
const oobfree_region oobfree_512[3] = {{0, 5}, {11, 5}, {0, 0}};

namespace {

// Every page size but 512 keeps the marker at spare byte 0.
uint32_t mark_offset(void) { return flnand.main_size == 512 ? BAD_MARK_OFFSET_512 : BAD_MARK_OFFSET_2048; }

const oobfree_region *free_regions(int32_t page_size) {
  if (page_size == 512) return oobfree_512;
  if (page_size == 2048) return oobfree_2048;
  return nullptr;
}

// Late mark into one page: program, read back, verify the marker. A mark that is there
// already (a block whose erase fails again keeps the mark of its first failure) is not
// programmed again: a page takes only a few programs between two erases.
int32_t mark_page(uint32_t block, uint32_t page) {
  uint32_t m = mark_offset();
  if (nand_read_spare(block, page, 1, check_buf) == 0 && check_buf[m] != 0xff) return 0;
  memset(check_buf, 0xff, flnand.spare_size);
  check_buf[m] = 0x00;
  int32_t r = nand_prog_spare(block, page, 1, check_buf);
  if (r < 0) {
    uart_putstr("mark bad block failed >> write spare data error.\r\n");
    return r;
  }
  r = nand_read_spare(block, page, 1, check_buf);
  if (r < 0) {
    uart_putstr("mark bad block failed >> read spare data error.\r\n");
    return r;
  }
  if (check_buf[m] == 0xff) {
    uart_putstr("mark bad block failed >> verify failed at block ");
    uart_putdec(block);
    uart_putstr("\r\n");
    return -1;
  }
  return 0;
}

}  // namespace

int32_t _nand_is_bad_block(uint32_t block) {
  if (nand_read_spare(block, 0, 4, check_buf) < 0) {
    uart_putstr("check bad block failed >> read spare data error.\r\n");
    return NAND_BLOCK_INITIAL_BAD;
  }
  uint32_t first, stride;
  if (flnand.main_size == 512) {
    first = BAD_MARK_OFFSET_512;
    stride = 16;
  } else {
    first = BAD_MARK_OFFSET_2048;
    stride = 64;
  }
  if (check_buf[first] != 0xff || check_buf[first + stride] != 0xff) return NAND_BLOCK_INITIAL_BAD;
  if (check_buf[first + 2 * stride] != 0xff || check_buf[first + 3 * stride] != 0xff) return NAND_BLOCK_LATE_BAD;
  return NAND_BLOCK_GOOD;
}

int32_t nand_is_bad_block(uint32_t block) {
  if (nand_has_bbt() != 0) return nand_isbad_bbt(block);
  return _nand_is_bad_block(block);
}

int32_t nand_write_late_mark(uint32_t block) {
  int32_t r = mark_page(block, LATE_MARK_PAGE);
  if (r < 0) return r;
  return mark_page(block, LATE_MARK_PAGE + 1);
}

int32_t nand_mark_bad_block(uint32_t block) {
  int32_t r = nand_write_late_mark(block);
  if (r < 0) return r;
  if (nand_has_bbt() != 0) nand_update_bbt(block, 0, NAND_BLOCK_LATE_BAD);
  return 0;
}

int32_t nand_fill_oob(const uint8_t *src, uint8_t *spare, int32_t page_size, int32_t spare_length) {
  const oobfree_region *r = free_regions(page_size);
  if (r == nullptr) return -1;
  if (spare_length > 0) memset(spare, 0xff, static_cast<uint32_t>(spare_length));
  for (; r->length != 0; r++) {
    memcpy(spare + r->offset, src, r->length);
    src += r->length;
  }
  return 0;
}

int32_t memcmp_oob(const uint8_t *a, const uint8_t *b, int32_t page_size) {
  const oobfree_region *r = free_regions(page_size);
  if (r == nullptr) return -1;
  int32_t differ = 0;
  for (; r->length != 0; r++) {
    if (memcmp(a + r->offset, b + r->offset, r->length) != 0) differ++;
  }
  return differ;
}
