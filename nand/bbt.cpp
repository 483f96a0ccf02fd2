#include "nand/bbt.h"

#include <string.h>

#include "bld/memcmp.h"
#include "bld/uart.h"
#include "nand/nand.h"

uint8_t bbt[BBT_SIZE];
int32_t BBT_EXIST = -1;

const uint8_t bbt_pattern[4] = {'B', 'b', 't', '0'};
const uint8_t mirror_pattern[4] = {'1', 't', 'b', 'B'};

bbt_descr bbt_main_descr = {0x110, -1, BBT_PATTERN_OFFSET, BBT_VERSION_OFFSET, 0, 4, 128, bbt_pattern};
bbt_descr bbt_mirror_descr = {0x110, -1, BBT_PATTERN_OFFSET, BBT_VERSION_OFFSET, 0, 4, 128, mirror_pattern};

namespace {

// The table's own page and read-back buffers, apart from the programming layer's.
alignas(32) uint8_t page_data[2048];
alignas(32) uint8_t check_buf[2048];

// Set by write_bbt when it changed the RAM table: it cleared its own block's entry, or it
// marked a block that could not take the copy. A copy written before is then stale.
bool s_table_changed;

// Candidates that could not take a copy since the scan, by their distance from the last
// block (every candidate lies within search_blocks of it): they are not tried again,
// since a second erase would wipe the mark of the first failure.
uint8_t s_refused[32];
constexpr uint32_t REFUSED_SPAN = sizeof(s_refused) * 8;

uint32_t table_blocks(void) { return flnand.blocks_per_bank; }
uint32_t table_bytes(void) { return (table_blocks() + 3) / 4; }

// The whole table must fit the RAM table and one page's main area, and a page and its
// spare area must fit the table's buffers.
bool bbt_fits(void) {
  uint32_t main = flnand.main_size;
  return table_blocks() <= BBT_MAX_BLOCKS && table_bytes() <= main && main <= sizeof(page_data) &&
         flnand.spare_size <= sizeof(page_data);
}

uint32_t entry(uint32_t b) { return b < BBT_MAX_BLOCKS ? (bbt[b / 4] >> (2 * (b % 4))) & 3 : BBT_ENTRY_GOOD; }

void set_entry(uint32_t b, uint32_t e) {
  if (b >= BBT_MAX_BLOCKS) return;
  uint32_t sh = 2 * (b % 4);
  bbt[b / 4] = static_cast<uint8_t>((bbt[b / 4] & ~(3u << sh)) | (e & 3) << sh);
}

void or_entry(uint32_t b, uint32_t bits) { set_entry(b, entry(b) | bits); }

bool refused(int32_t b) {
  const uint32_t d = table_blocks() - 1 - static_cast<uint32_t>(b);
  return d < REFUSED_SPAN && ((s_refused[d / 8] >> (d % 8)) & 1) != 0;
}

void refuse(int32_t b) {
  const uint32_t d = table_blocks() - 1 - static_cast<uint32_t>(b);
  if (d < REFUSED_SPAN) s_refused[d / 8] = static_cast<uint8_t>(s_refused[d / 8] | 1u << (d % 8));
}

void print_block_page0(const char *what, int32_t b) {
  uart_putstr(what);
  uart_putdec(static_cast<uint32_t>(b));
  uart_putstr(", page 0 ");
  uart_putstr(">\r\n");
}

// The copy of d into block b: erase, page 0 with the table, its spare with the pattern
// and version, each read back. 0, or the failing step's result with its message printed.
int32_t write_copy(const bbt_descr *d, uint32_t blk) {
  const int32_t b = static_cast<int32_t>(blk);
  const uint32_t main = flnand.main_size;

  // A good erase clears the block's entry through nand_update_bbt, which would write both
  // copies from inside this write and refill page_data under it. Clear the entry here, so
  // that the erase finds nothing to clear and the image below already holds the result.
  if (BBT_EXIST == 1 && entry(blk) != BBT_ENTRY_GOOD) {
    set_entry(blk, BBT_ENTRY_GOOD);
    s_table_changed = true;
  }

  memset(page_data, 0xff, main);
  for (uint32_t i = 0; i < table_bytes(); i++) page_data[i] = static_cast<uint8_t>(~bbt[i]);

  int32_t r = nand_erase_block(blk);
  if (r < 0) {
    uart_putstr("erase failed. <block ");
    uart_putdec(blk);
    uart_putstr(">\r\n");
    return r;
  }
  r = nand_prog_pages(blk, 0, 1, page_data);
  if (r < 0) {
    print_block_page0("program failed. <block ", b);
    return r;
  }
  r = nand_read_pages(blk, 0, 1, check_buf, 1);
  if (r < 0) {
    print_block_page0("read failed. <block ", b);
    return r;
  }
  if (memcmp(page_data, check_buf, main) != 0) {
    print_block_page0("check failed. <block ", b);
    return -1;
  }

  memset(page_data, 0xff, flnand.spare_size);
  memcpy(page_data + d->pattern_offset, d->pattern, d->pattern_length);
  page_data[d->version_offset] = d->version;
  r = nand_prog_spare(blk, 0, 1, page_data);
  if (r < 0) {
    print_block_page0("program spare failed. <block ", b);
    return r;
  }
  r = nand_read_spare(blk, 0, 1, check_buf);
  if (r < 0) {
    print_block_page0("read spare failed. <block ", b);
    return r;
  }
  if (memcmp_oob(page_data, check_buf, static_cast<int32_t>(main)) != 0) {
    print_block_page0("oob check failed. <block ", b);
    return -1;
  }
  return 0;
}

// Writes the first copy, then the other one. When a write changed the table on the way,
// the copy written before it is stale and is written again.
int32_t write_both(bbt_descr *first, bbt_descr *second) {
  int32_t r = write_bbt(first, second);
  if (r < 0) return r;
  bbt_descr *stale = second, *fresh = first;
  do {
    s_table_changed = false;
    r = write_bbt(stale, fresh);
    if (r < 0) return r;
    bbt_descr *t = stale;
    stale = fresh;
    fresh = t;
  } while (s_table_changed);
  return 0;
}

void refuse_device(void) { uart_putstr("nand_bbt: device too large for the bad block table\r\n"); }

// Rebuilds the RAM table from the spare marks and writes both copies.
int32_t scan_and_write(void) {
  uart_putstr("Scanning device for bad blocks\r\n");
  memset(bbt, 0, sizeof(bbt));
  for (uint32_t b = 0; b < table_blocks(); b++) {
    int32_t k = _nand_is_bad_block(b);
    if (k == NAND_BLOCK_INITIAL_BAD) {
      uart_putstr("Initial bad block found at ");
      uart_putdec(b);
      uart_putstr("\r\n");
      or_entry(b, BBT_ENTRY_INITIAL_BAD);
    } else if (k == NAND_BLOCK_LATE_BAD) {
      uart_putstr("Late developed bad block found at ");
      uart_putdec(b);
      uart_putstr("\r\n");
      or_entry(b, BBT_ENTRY_LATE_BAD);
    }
  }
  bbt_main_descr.version = 1;
  bbt_mirror_descr.version = 1;
  int32_t r = write_both(&bbt_main_descr, &bbt_mirror_descr);
  return r < 0 ? r : 0;
}

}  // namespace

int32_t nand_isbad_bbt(uint32_t block) {
  switch (entry(block)) {
    case BBT_ENTRY_INITIAL_BAD:
      return NAND_BLOCK_INITIAL_BAD;
    case BBT_ENTRY_GOOD:
      return NAND_BLOCK_GOOD;
    default:
      return NAND_BLOCK_LATE_BAD;
  }
}

int32_t search_bbt(bbt_descr *d) {
  if (!bbt_fits()) {
    d->table_block = -1;
    d->version = 0;
    return 0;
  }
  int32_t s = 0;
  for (int32_t b = static_cast<int32_t>(table_blocks()) - 1; b >= 1; b--) {
    if (_nand_is_bad_block(static_cast<uint32_t>(b)) == NAND_BLOCK_GOOD) {
      s = b;
      break;
    }
  }
  d->table_block = -1;
  d->version = 0;
  for (int32_t i = 0; i < d->search_blocks && i <= s; i++) {
    int32_t b = s - i;
    if (nand_read_spare(static_cast<uint32_t>(b), 0, 1, page_data) < 0) {
      print_block_page0("read spare failed. <block ", b);
      return 0;
    }
    if (memcmp(page_data + d->pattern_offset, d->pattern, d->pattern_length) == 0) {
      d->table_block = b;
      d->version = page_data[d->version_offset];
      return 1;
    }
  }
  return 0;
}

int32_t read_bbt(bbt_descr *d) {
  if (d->table_block < 0 || !bbt_fits()) return -1;
  if (nand_read_pages(static_cast<uint32_t>(d->table_block), 0, 1, page_data, 1) < 0) {
    print_block_page0("read failed. <block ", d->table_block);
    return -1;
  }
  // Only the table's own bytes: never more than the RAM table holds.
  for (uint32_t i = 0; i < table_bytes(); i++) bbt[i] = static_cast<uint8_t>(~page_data[i]);
  return 0;
}

// A block that could not take a copy may still carry a pattern: its own, programmed
// before the read-back found it wrong, or an older copy's when its erase failed. A search
// looks at no marks and would take it for a copy; zeros programmed over the pattern bytes
// (both copies keep theirs at the same place) leave nothing to find. Best effort: a block
// that takes no program has no pattern of this attempt either.
//
// The refusal is not remembered from one start to the next, so a block whose erase keeps
// failing comes here at every start, and its page takes only a few programs between erases.
// It is programmed only while a search would still find a pattern there, either copy's
// (a refused block may hold the other copy's older table): a half-wiped, garbage or
// erased place, or one whose zeros do not take (a bit stuck at 1), matches neither and
// is left alone. When the spare cannot be read it is left alone too: its programs cannot
// be counted then, and a search, which reads the same spare, finds no pattern there.
void wipe_pattern(uint32_t blk) {
  if (nand_read_spare(blk, 0, 1, check_buf) < 0) return;
  const bbt_descr *const copies[] = {&bbt_main_descr, &bbt_mirror_descr};
  for (const bbt_descr *c : copies) {
    if (memcmp(check_buf + c->pattern_offset, c->pattern, c->pattern_length) != 0) continue;
    memset(page_data, 0xff, flnand.spare_size);
    memset(page_data + c->pattern_offset, 0x00, c->pattern_length);
    (void)nand_prog_spare(blk, 0, 1, page_data);
    return;
  }
}

int32_t write_bbt(bbt_descr *d, const bbt_descr *other) {
  if (!bbt_fits()) return -1;
  for (;;) {
    int32_t b = d->table_block;
    if (b == -1) {
      int32_t cand = static_cast<int32_t>(table_blocks()) - 1;
      for (uint32_t i = 0; i < d->search_blocks && cand >= 0; i++, cand--) {
        if (refused(cand)) continue;
        if (_nand_is_bad_block(static_cast<uint32_t>(cand)) == NAND_BLOCK_INITIAL_BAD) continue;
        if (other != nullptr && other->table_block == cand) continue;
        b = cand;
        break;
      }
      if (b == -1) {
        uart_putstr("No space left to write bad block table\n");
        return -1;
      }
    }
    const uint32_t blk = static_cast<uint32_t>(b);
    const int32_t r = write_copy(d, blk);
    if (r == 0) {
      d->table_block = b;
      return 0;
    }
    // A block that cannot take the copy gets the late mark, so that no reader takes what
    // it holds (an older copy, when its erase failed) for the table, and the copy goes to
    // the next candidate. A device that takes no mark either is not written any further.
    or_entry(blk, BBT_ENTRY_LATE_BAD);
    refuse(b);
    wipe_pattern(blk);
    if (nand_write_late_mark(blk) < 0) {
      uart_putstr("nand_bbt: Error while writing bad block table.\n");
      return r;
    }
    s_table_changed = true;
    uart_putstr("Try next block...\r\n");
    d->table_block = -1;
  }
}

int32_t nand_update_bbt(uint32_t block, uint32_t clear_block, uint8_t kind) {
  bbt_main_descr.version++;
  bbt_mirror_descr.version++;
  if (block != 0) {
    or_entry(block, (kind & 2) ? BBT_ENTRY_LATE_BAD : BBT_ENTRY_INITIAL_BAD);
  } else if (clear_block == 0 && (kind & 2)) {
    // Block 0 cannot be named as the block to mark; a late mark of it comes as (0, 0, 2).
    or_entry(0, BBT_ENTRY_LATE_BAD);
  } else {
    set_entry(clear_block, BBT_ENTRY_GOOD);
  }
  return write_both(&bbt_main_descr, &bbt_mirror_descr);
}

int32_t sync_bbt(void) {
  if (!bbt_fits()) return -1;
  bbt_descr &m = bbt_main_descr, &mr = bbt_mirror_descr;
  bool main_known = m.table_block != -1, mirror_known = mr.table_block != -1;
  if (main_known || mirror_known) {
    int32_t r;
    if (!main_known) {
      m.version = mr.version;
      if (read_bbt(&mr) == 0) {
        r = write_bbt(&m, &mr);
        return r < 0 ? r : 0;
      }
    } else if (!mirror_known || m.version != mr.version) {
      // The main copy wins whichever version is higher.
      mr.version = m.version;
      if (read_bbt(&m) == 0) {
        r = write_bbt(&mr, &m);
        return r < 0 ? r : 0;
      }
    } else if (read_bbt(&m) == 0) {
      return 0;
    }
    // A copy that cannot be read leaves the RAM table unknown: rebuild it from the spare
    // marks instead of storing whatever RAM held over the other copy.
  }
  return scan_and_write();
}

int32_t nand_scan_bbt(void) {
  memset(s_refused, 0, sizeof(s_refused));
  bbt_main_descr.table_block = -1;
  bbt_mirror_descr.table_block = -1;
  BBT_EXIST = 0;
  if (!bbt_fits()) {
    // No table then: every query keeps reading the spare marks.
    refuse_device();
    return -1;
  }
  int32_t r = sync_bbt();
  BBT_EXIST = 1;
  return r;
}

int32_t nand_has_bbt(void) {
  if (BBT_EXIST != -1) return BBT_EXIST;
  BBT_EXIST = 0;
  if (!bbt_fits()) {
    refuse_device();
    return 0;
  }
  search_bbt(&bbt_main_descr);
  search_bbt(&bbt_mirror_descr);
  if (bbt_main_descr.table_block == -1 && bbt_mirror_descr.table_block == -1) return 0;
  if (sync_bbt() < 0) {
    BBT_EXIST = 0;
    return 0;
  }
  BBT_EXIST = 1;
  return 1;
}

int32_t nand_erase_bbt(void) {
  search_bbt(&bbt_main_descr);
  search_bbt(&bbt_mirror_descr);
  if (bbt_main_descr.table_block != -1) {
    int32_t r = nand_erase_block(static_cast<uint32_t>(bbt_main_descr.table_block));
    if (r < 0) return r;
  }
  if (bbt_mirror_descr.table_block != -1) {
    int32_t r = nand_erase_block(static_cast<uint32_t>(bbt_mirror_descr.table_block));
    if (r < 0) return r;
  }
  uart_putstr("Erase BBT done!\n\r");
  return 0;
}

int32_t nand_show_bbt(void) {
  uint32_t n = table_blocks() < BBT_MAX_BLOCKS ? table_blocks() : BBT_MAX_BLOCKS;
  for (uint32_t b = 0; b < n; b++) {
    if (entry(b) != BBT_ENTRY_GOOD) {
      uart_putstr("Bad block found at ");
      uart_putdec(b);
      uart_putstr("\r\n");
    }
  }
  return 0;
}
