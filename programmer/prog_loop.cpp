// The write loops: put a byte range onto NAND blocks or card sectors and prove every page
// or chunk by reading it back.
#include <string.h>

#include "bld/memcmp.h"
#include "bld/memmap.h"
#include "bld/uart.h"
#include "nand/nand.h"
#include "programmer/flprog.h"
#include "programmer/flprog_buffers.h"
#include "sector_media/sm.h"

namespace {

const char no_space[] = "Not enough space for programming this partition!\r\n";
constexpr uint32_t SM_CHUNK = 0x4000;  // bytes per sector-loop transfer, the size of check_buf

// The last page of the data (in spare-data mode with its spare image) when it runs past
// the end of DRAM: the largest page the NAND layer handles.
constexpr uint32_t TAIL_PAGE_SIZE = 2048 + 64;
alignas(32) uint8_t tail_page[TAIL_PAGE_SIZE];

// The n bytes from src that a loop programs and compares. A last page or chunk takes the
// bytes that follow the data (the zero filler or the next image of a linked package), but
// only as far as DRAM reaches: a package may end at its top. Past that end the bytes are
// taken from a copy in buf (cap bytes), padded as an erased cell reads.
const uint8_t *within_dram(const uint8_t *src, uint32_t n, uint8_t *buf, uint32_t cap) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(src), end = dram_end();
  if (at < end && n <= end - at) return src;
  if (n > cap) n = cap;  // a page larger than the NAND layer handles: the driver refuses it
  const uint32_t have = at >= end ? 0 : end - at < n ? static_cast<uint32_t>(end - at) : n;
  if (src != buf) memcpy(buf, src, have);  // the table writer's data is page_data itself
  memset(buf + have, 0xff, n - have);
  return buf;
}

void put_block(const char *text, uint32_t block) {
  uart_putstr(text);
  uart_putdec(block);
  uart_putstr(">\r\n");
}

void put_block_page(const char *text, uint32_t block, uint32_t page) {
  uart_putstr(text);
  uart_putdec(block);
  uart_putstr(", page ");
  uart_putdec(page);
  uart_putstr(">\r\n");
}

void put_chunk(uint32_t sector, uint32_t chunk, const char *what) {
  uart_putstr("writing sector ");
  uart_putdec(sector);
  uart_putstr(" len ");
  uart_putdec(chunk);
  uart_putstr(what);
}

void report_progress(flprog_progress_fn progress, uint32_t done, uint32_t len) {
  if (progress == nullptr) return;
  uint32_t pct = 100;
  if (done < len) {
    // Below 100 bytes a single block or chunk completes the data; only a loop that made
    // no progress at all gets here, with done 0.
    const uint32_t unit = len / 100;
    pct = unit != 0 ? done / unit : 0;
  }
  progress(static_cast<int32_t>(pct), 0);
}

// A block the loops step over: only factory-bad ones (kind 1). A block that carries only
// the program's own mark (kind 2) is erased and used again.
int32_t skipped_kind(uint32_t block) { return nand_is_bad_block(block) & NAND_BLOCK_SKIP_MASK; }

// Program one page, read it back with the controller's ECC and compare the main area.
// nullptr when the page holds src, else the text that names the failing step.
const char *write_page(uint32_t block, uint32_t page, const uint8_t *src) {
  if (nand_prog_pages(block, page, 1, src) < 0) return "program failed. <block ";
  if (nand_read_pages(block, page, 1, check_buf, 1) < 0) return "read failed. <block ";
  if (memcmp(src, check_buf, flnand.main_size) != 0) return "check failed. <block ";
  return nullptr;
}

// The free bytes of the page's spare area, taken in table order from src (the spare image
// that follows the page's data); every other spare byte is written as 0xff.
const char *write_spare(uint32_t block, uint32_t page, const uint8_t *src) {
  const int32_t main = static_cast<int32_t>(flnand.main_size);
  if (nand_fill_oob(src, page_data, main, static_cast<int32_t>(flnand.spare_size)) < 0)
    return "fill oob failed. <block ";
  if (nand_prog_spare(block, page, 1, page_data) < 0) return "program spare failed. <block ";
  if (nand_read_spare(block, page, 1, check_buf) < 0) return "read spare failed. <block ";
  if (memcmp_oob(page_data, check_buf, main) != 0) return "oob check failed. <block ";
  return nullptr;
}

}  // namespace

bool flprog_block_unmarked(uint32_t block) { return nand_is_bad_block(block) == NAND_BLOCK_GOOD; }

int32_t nand_prog_block_loop(const uint8_t *data, uint32_t len, uint32_t first_block, uint32_t blocks,
                             flprog_progress_fn progress) {
  if (blocks == 0) {
    uart_putstr(no_space);
    return -FLPROG_ERR_PROGRAM;
  }
  const bool spare_mode = (flnand.oob_flag & 1) != 0;
  // Image bytes per page: in spare-data mode each page's data is followed by its spare image.
  const uint32_t step = flnand.main_size + (spare_mode ? flnand.spare_size : 0);
  uint32_t committed = 0;  // bytes on the flash in blocks that verified whole
  bool done = false;

  for (uint32_t i = 0; i < blocks; i++) {
    const uint32_t b = first_block + i;
    const int32_t kind = skipped_kind(b);
    if (kind != 0) {
      output_bad_block(b, kind);
      continue;
    }
    if (nand_erase_block(b) < 0) {
      put_block("erase failed. <block ", b);
      uart_putstr("Try next block...\r\n");
      if (nand_mark_bad_block(b) < 0) return -FLPROG_ERR_PROGRAM;
      continue;
    }
    if (done) continue;  // the rest of the range is only erased

    // pos <= len throughout, so len - pos never wraps; pos advances only while more than
    // one page of the data is left.
    uint32_t pos = committed;
    const char *failed = nullptr;
    uint32_t p = 0;
    for (; p < flnand.pages_per_block; p++) {
      const uint8_t *src = within_dram(data + pos, step, tail_page, TAIL_PAGE_SIZE);
      failed = write_page(b, p, src);
      if (failed == nullptr && spare_mode) failed = write_spare(b, p, src + flnand.main_size);
      if (failed != nullptr) break;
      if (len - pos <= step) {
        done = true;
        break;
      }
      pos += step;
    }
    if (failed != nullptr) {
      // The block's data goes again, from its first page, into the next good block.
      put_block_page(failed, b, p);
      if (nand_mark_bad_block(b) < 0) return -FLPROG_ERR_PROGRAM;
      output_bad_block(b, nand_is_bad_block(b));
      continue;
    }
    committed = done ? len : pos;
    report_progress(progress, committed, len);
  }
  if (!done) {
    uart_putstr(no_space);
    return -FLPROG_ERR_PROGRAM;
  }
  return FLPROG_OK;
}

int32_t nand_prog_block_loop_ns(const uint8_t *data, uint32_t len, uint32_t first_block, uint32_t blocks,
                                flprog_progress_fn progress) {
  if (blocks == 0) return -FLPROG_ERR_PROGRAM;
  const uint32_t step = flnand.main_size;
  uint32_t pos = 0;
  bool done = false;
  int32_t last = 0;  // outcome of the last block handled: only an erase failure sticks

  for (uint32_t i = 0; i < blocks; i++) {
    const uint32_t b = first_block + i;
    const int32_t kind = skipped_kind(b);
    if (kind != 0) {
      output_bad_block(b, kind);
      last = 0;
      continue;
    }
    // The bootstrap's range is small and fixed: a block that fails to erase is still
    // tried, and the page checks decide.
    last = nand_erase_block(b);
    if (last < 0) {
      put_block("erase failed. <block ", b);
      uart_putstr("Try to program...\r\n");
    }
    if (done) continue;

    for (uint32_t p = 0; p < flnand.pages_per_block; p++) {
      const char *failed = write_page(b, p, within_dram(data + pos, step, tail_page, TAIL_PAGE_SIZE));
      if (failed != nullptr) {
        put_block_page(failed, b, p);
        return -FLPROG_ERR_PROGRAM;
      }
      last = 0;
      if (len - pos <= step) {
        done = true;
        break;
      }
      pos += step;
    }
    report_progress(progress, done ? len : pos, len);
  }
  if (!done || last < 0) return -FLPROG_ERR_PROGRAM;
  return FLPROG_OK;
}

int32_t sm_prog_sector_loop(const uint8_t *data, uint32_t len, uint32_t first_sector, uint32_t sectors,
                            flprog_progress_fn progress) {
  if (sectors == 0 || static_cast<uint64_t>(sectors) * SM_SECTOR_SIZE < len) {
    uart_putstr(no_space);
    return -FLPROG_ERR_PROGRAM;
  }
  uint32_t done = 0;
  uint32_t sector = first_sector;
  bool failed = false;
  for (;;) {
    const uint32_t rest = len - done;
    // The last chunk is rounded up to 8 bytes: up to 7 bytes after the data go along.
    const uint32_t chunk = rest > SM_CHUNK ? SM_CHUNK : (rest + 7) & ~7u;
    // A failed write only reports: the read-back decides. A failed read-back leaves
    // check_buf as it was, perhaps holding the previous chunk's equal bytes (a card that
    // went silent in a run of zeros), so it fails the chunk instead of the compare.
    const uint8_t *src = within_dram(data + done, chunk, page_data, FLPROG_BUF_SIZE);
    const int32_t n = static_cast<int32_t>(chunk);
    if (sm_write_sector(sector, src, n) < 0) put_chunk(sector, chunk, " ... failed in program\r\n");
    const bool read_back = sm_read_sector(sector, check_buf, n) >= 0;
    if (!read_back) put_chunk(sector, chunk, " ... failed in read back\r\n");
    if (!read_back || memcmp(src, check_buf, chunk) != 0) {
      put_chunk(sector, chunk, " ... failed in verify\r\n");
      failed = true;
    }
    const bool last = chunk >= rest;
    report_progress(progress, last ? len : done + chunk, len);
    if (last) break;
    done += chunk;
    sector += SM_CHUNK / SM_SECTOR_SIZE;
  }
  return failed ? -FLPROG_ERR_PROGRAM : FLPROG_OK;
}

void check_block_alloc(uint32_t first_block, uint32_t *count, uint32_t step) {
  // Each factory-bad block met lengthens the walk by one; the bound is re-read every time.
  for (uint32_t i = 0; i < *count; i++) {
    if (nand_is_bad_block(first_block + i * step) == NAND_BLOCK_INITIAL_BAD) (*count)++;
  }
}
