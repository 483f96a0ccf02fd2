// The board tests' own view of what a programming run leaves: the result record, and the
// flash decoded from the chip model's raw pages (bad-block marks, the two bad-block-table
// copies, the partition table, the meta record, the images). Written from the stored
// formats, apart from the program's code, so that each checks the other.
#pragma once
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/nand_ecc.h"
#include "tests/board/board_support.h"

namespace flashdec {

using boardtest::elf_of;
using boardtest::make_board;
using boardtest::sym;

constexpr uint32_t LOAD = 0xc0100000;
constexpr uint32_t RESULT = 0xc0d80000;
constexpr uint32_t MAIN = 2048, SPARE = 64, PAGES = 64, BLOCKS = 2048;  // one chip of the default type
constexpr uint32_t BLOCK_BYTES = MAIN * PAGES;
constexpr uint32_t PTB_MAGIC = 0x8732dfe6, META_MAGIC = 0x33219fbd, RESULT_MAGIC = 0xb0329ac3;
constexpr uint32_t IMAGE_MAGIC = 0xa324eb90;
constexpr uint32_t PTB_BLOCK_FIRST = 1, PTB_BLOCKS = 2;  // partition 1 never moves
const char *const NAMES[20] = {"bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak", "rmd", "rom",
                               "dsp", "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal"};
// Partition sizes of the image partitions, by id.
constexpr uint32_t PART_SIZE[15] = {0x800, 0x40000, 0x40000, 0x40000, 0, 0x800000, 0, 0, 0, 0xa00000, 0x400000,
                                    0, 0, 0, 0};
const std::string CLOSING = "\r\n\t- Program Terminated -\r\n";
const char BBT_MAIN[] = "Bbt0", BBT_MIRROR[] = "1tbB";

inline uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bitwise CRC-32, independent of the program's table-driven one.
inline uint32_t ref_crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xffffffff;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
  }
  return ~c;
}

struct Range {
  uint32_t sblk = 0, nblk = 0;
  bool operator==(const Range &o) const { return sblk == o.sblk && nblk == o.nblk; }
  bool contains(uint32_t b) const { return b >= sblk && b - sblk < nblk; }
};
inline std::ostream &operator<<(std::ostream &os, const Range &r) {
  return os << "(" << r.sblk << ", " << r.nblk << ")";
}

// ---------------------------------------------------------------- raw flash

inline bool marker(const sim::NandChip &chip, uint32_t blk, uint32_t pg) { return chip.spare_view(blk, pg)[0] != 0xff; }
inline bool factory_marked(const sim::NandChip &chip, uint32_t blk) { return marker(chip, blk, 0) || marker(chip, blk, 1); }
inline bool late_marked(const sim::NandChip &chip, uint32_t blk) { return marker(chip, blk, 2) || marker(chip, blk, 3); }
inline bool any_mark(const sim::NandChip &chip, uint32_t blk) { return factory_marked(chip, blk) || late_marked(chip, blk); }

inline bool page_erased(const sim::NandChip &chip, uint32_t blk, uint32_t pg) {
  const uint8_t *p = chip.page_view(blk, pg);
  return std::all_of(p, p + MAIN + SPARE, [](uint8_t v) { return v == 0xff; });
}
inline bool block_erased(const sim::NandChip &chip, uint32_t blk) {
  for (uint32_t p = 0; p < PAGES; p++)
    if (!page_erased(chip, blk, p)) return false;
  return true;
}

// A read with the controller's ECC accepts the page: every sector's stored code is the
// complement of the code of its data.
inline bool ecc_holds(const sim::NandChip &chip, uint32_t blk, uint32_t pg) {
  const uint8_t *main = chip.page_view(blk, pg);
  const uint8_t *spare = chip.spare_view(blk, pg);
  for (uint32_t s = 0; s < MAIN / 512; s++) {
    uint8_t code[3];
    sim::hamming512(main + 512 * s, code);
    const uint32_t off = sim::ecc_spare_offset(MAIN, s);
    for (int k = 0; k < 3; k++)
      if (spare[off + k] != static_cast<uint8_t>(~code[k])) return false;
  }
  return true;
}

// The free bytes of a 2048-byte page's spare area, in the order an image fills them.
struct FreeRegion {
  uint32_t offset, length;
};
constexpr FreeRegion FREE_REGIONS[] = {{1, 7}, {13, 3}, {17, 7}, {29, 3}, {33, 7}, {45, 3}, {49, 7}, {61, 3}};
constexpr uint32_t FREE_BYTES = 40;

inline bool ecc_spare_byte(uint32_t i) { return i % 16 >= 8 && i % 16 < 11; }

// ---------------------------------------------------------------- bad-block table

struct BbtCopy {
  int32_t block = -1;  // -1: not found
  uint8_t version = 0;
  std::vector<uint8_t> entry;  // per block of the table: 0 good, 1 and 2 late-bad, 3 factory-bad
};

// As a reader finds a copy: from the highest block without any mark, down at most 128
// blocks, the first whose page-0 spare bytes 1-4 hold the pattern. The table has an entry
// for every block of the chip.
inline BbtCopy find_bbt(const sim::NandChip &chip, const char *pattern) {
  const uint32_t blocks = chip.geometry().blocks;
  uint32_t s = 0;
  for (uint32_t b = blocks - 1; b >= 1; b--) {
    if (!any_mark(chip, b)) {
      s = b;
      break;
    }
  }
  BbtCopy c;
  for (uint32_t i = 0; i < 128 && i <= s; i++) {
    const uint32_t b = s - i;
    if (std::memcmp(chip.spare_view(b, 0) + 1, pattern, 4) != 0) continue;
    c.block = static_cast<int32_t>(b);
    c.version = chip.spare_view(b, 0)[13];
    const uint8_t *m = chip.page_view(b, 0);
    c.entry.resize(blocks);
    for (uint32_t k = 0; k < blocks; k++) c.entry[k] = static_cast<uint8_t>(~m[k / 4] >> (2 * (k % 4))) & 3;
    break;
  }
  return c;
}

// ---------------------------------------------------------------- the programmed package

struct Package {
  uint32_t begin[15] = {}, end[15] = {};
  std::vector<uint8_t> header[15];  // the first 256 bytes of each image, as loaded
  uint32_t len(uint32_t id) const { return end[id] - begin[id]; }
  bool present(uint32_t id) const { return id != 1 && end[id] > begin[id]; }
};

// ---------------------------------------------------------------- a run

struct ProgramRun {
  std::unique_ptr<board::Board> b;
  board::StopInfo stop;
  std::string elf = RF_TARGET_ELF;
  Package pkg;
  uint32_t begin[15] = {}, end[15] = {};

  const std::string &console() const { return b->soc().uart.tx(); }
  sim::NandChip &chip() { return b->soc().fio.chip(0); }
  const uint8_t *page(uint32_t blk, uint32_t pg) { return chip().page_view(blk, pg); }
  // A block the program must never have written: a mark in the spare of page 0 or 1.
  bool factory_bad(uint32_t blk) { return factory_marked(chip(), blk); }
  bool marked(uint32_t blk) { return any_mark(chip(), blk); }
  bool erased(uint32_t blk) { return block_erased(chip(), blk); }
  std::vector<uint8_t> mem(uint32_t addr, uint32_t len) {
    std::vector<uint8_t> v(len);
    EXPECT_TRUE(b->read_mem(addr, v.data(), len));
    return v;
  }
  int32_t len(uint32_t id) const { return static_cast<int32_t>(end[id] - begin[id]); }
  // The table block: the first block of partition 1 without a mark.
  uint32_t ptb_block() {
    for (uint32_t blk = PTB_BLOCK_FIRST; blk < PTB_BLOCK_FIRST + PTB_BLOCKS; blk++)
      if (!marked(blk)) return blk;
    return 0;
  }
  Range meta_range(uint32_t id) {
    const uint8_t *m = page(ptb_block(), 2);
    return {le32(m + 16 * id), le32(m + 16 * id + 4)};
  }
  uint32_t log_status(uint32_t id) { return b->peek32(sym(elf_of(elf), "fw_prog_log") + 260 + 20 * id + 4); }
};

// A board with the program loaded and the package read from its memory, not run yet; the
// record area and the word behind it are filled with junk.
inline ProgramRun prepare(const sim::SocConfig &cfg, const std::string &elf = RF_TARGET_ELF) {
  ProgramRun r;
  r.elf = elf;
  r.b = make_board(elf, cfg);
  // The write loops run under the coherence check: a missing clean or invalidate around a
  // DMA stops the run.
  r.b->set_coherence_check(true);
  const uint32_t pkg = sym(elf_of(elf), "__END_FIRMWARE_IMAGE__");
  for (uint32_t i = 0; i < 15; i++) {
    r.begin[i] = r.pkg.begin[i] = r.b->peek32(pkg + 4 * i);
    r.end[i] = r.pkg.end[i] = r.b->peek32(pkg + 0x80 + 4 * i);
    if (r.pkg.present(i)) r.pkg.header[i] = r.mem(LOAD + r.pkg.begin[i], 256);
  }
  for (uint32_t off = 0; off <= 88; off += 4) r.b->poke32(RESULT + off, 0xdead0000 + off);
  return r;
}

// Runs what prepare() made; the run must end at the breakpoint with no protocol error.
inline void finish(ProgramRun &r) {
  r.stop = r.b->run();
  EXPECT_EQ(r.stop.reason, board::Stop::Breakpoint) << r.stop.what << "\n" << r.console();
  EXPECT_TRUE(r.b->soc().errors.empty()) << r.b->soc().errors.format();
  EXPECT_EQ(r.b->peek32(RESULT + 88), 0xdead0000u + 88) << "the word behind the record was touched";
}

// A run of the product.
inline ProgramRun run_with(const sim::SocConfig &cfg = {}, const std::function<void(board::Board &)> &before = nullptr) {
  ProgramRun r = prepare(cfg);
  if (before) before(*r.b);
  finish(r);
  return r;
}

// Sets flag bit 3 in image id's header in memory, where the program reads it: the body then
// carries each page's spare bytes (spare-data mode).
inline void set_spare_data(ProgramRun &r, uint32_t id) {
  const uint32_t flag = LOAD + r.begin[id] + 0x14;
  r.b->poke32(flag, r.b->peek32(flag) | 8u);
  r.pkg.header[id] = r.mem(LOAD + r.begin[id], 256);
}

// Image id's body reads back from the blocks of its range that `skip` does not name,
// page after page, each page as it lies in memory from the body on; the blocks behind
// the data are erased. In spare-data mode (header flag bit 3) each page of the body is
// followed by its spare image, whose first 40 bytes fill the free spare bytes; every other
// spare byte but the ECC is 0xff.
inline void expect_image_in(ProgramRun &r, uint32_t id, Range range, const std::function<bool(uint32_t)> &skip) {
  SCOPED_TRACE(std::string("image ") + NAMES[id] + " in blocks " + ::testing::PrintToString(range));
  const uint32_t hdr = LOAD + r.begin[id];
  const uint32_t img_len = le32(r.mem(hdr + 0x0c, 4).data());
  const bool spare_data = (le32(r.mem(hdr + 0x14, 4).data()) & 8) != 0;
  const uint32_t step = MAIN + (spare_data ? SPARE : 0);
  const uint32_t pages = (img_len + step - 1) / step;
  const std::vector<uint8_t> body = r.mem(hdr + 256, pages * step);
  uint32_t done = 0;
  for (uint32_t blk = range.sblk; blk < range.sblk + range.nblk; blk++) {
    if (skip(blk)) continue;
    if (done == pages) {
      EXPECT_TRUE(r.erased(blk)) << "block " << blk << " behind the data";
      continue;
    }
    for (uint32_t p = 0; p < PAGES && done < pages; p++, done++) {
      SCOPED_TRACE("block " + std::to_string(blk) + " page " + std::to_string(p));
      const uint8_t *data = body.data() + done * step;
      ASSERT_EQ(0, std::memcmp(r.page(blk, p), data, MAIN));
      ASSERT_TRUE(ecc_holds(r.chip(), blk, p));
      std::vector<uint8_t> spare(SPARE, 0xff);
      if (spare_data) {
        const uint8_t *from = data + MAIN;
        for (const FreeRegion &f : FREE_REGIONS) {
          std::memcpy(&spare[f.offset], from, f.length);
          from += f.length;
        }
      }
      for (uint32_t i = 0; i < SPARE; i++) {
        if (!ecc_spare_byte(i)) { ASSERT_EQ(r.chip().spare(blk, p)[i], spare[i]) << "spare byte " << i; }
      }
    }
  }
  EXPECT_EQ(done, pages) << "the image does not fit its range";
}

// The same, stepping over the blocks that carry a mark.
inline void expect_image_on_flash(ProgramRun &r, uint32_t id, Range range) {
  expect_image_in(r, id, range, [&](uint32_t blk) { return r.marked(blk); });
}

inline void expect_tables(ProgramRun &r, const std::vector<uint32_t> &written) {
  const uint32_t blk = r.ptb_block();
  ASSERT_NE(blk, 0u);
  std::vector<uint8_t> ptb(r.page(blk, 0), r.page(blk, 0) + MAIN);
  ptb.insert(ptb.end(), r.page(blk, 1), r.page(blk, 1) + MAIN);
  for (uint32_t i = 0; i < 15; i++) {
    SCOPED_TRACE(std::string("slot ") + NAMES[i]);
    const uint8_t *slot = ptb.data() + 28 * i;
    EXPECT_EQ(le32(slot + 24), PTB_MAGIC);
    bool is_written = std::find(written.begin(), written.end(), i) != written.end();
    std::vector<uint8_t> want(24, 0);
    if (is_written) want = r.mem(LOAD + r.begin[i], 24);
    EXPECT_EQ(0, std::memcmp(slot, want.data(), 24));
  }
  EXPECT_EQ(ptb[0x3a1], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ptb[0x3a2])), "dcf_itm=disable");
  EXPECT_EQ(le32(&ptb[0x88a]), PTB_MAGIC);

  const uint8_t *m = r.page(blk, 2);
  EXPECT_EQ(le32(m + 0x140), META_MAGIC);
  EXPECT_EQ(le32(m + 0x224), ref_crc32(m, 0x224));
  for (uint32_t i = 0; i < 20; i++) {
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m + 16 * i + 8), strnlen(reinterpret_cast<const char *>(m + 16 * i + 8), 8)),
              NAMES[i]);
    EXPECT_EQ(le32(m + 0x144 + 4 * i), 1u) << "device code of " << NAMES[i];
  }
  for (uint32_t p = 3; p < PAGES; p++) EXPECT_FALSE(r.chip().main_programmed(blk, p)) << "page " << p;
}

inline std::string report_of(const std::string &con) {
  const size_t at = con.find("\r\n------ Report ------\r\n");
  return at == std::string::npos ? std::string() : con.substr(at);
}

// Where the image partitions lie: in id order by their sizes, then partitions 3-14 moved
// and grown past the blocks `factory` names, none reaching `total`, the first block of
// the table copies at the top or the device's end.
inline std::array<Range, 15> image_placement(const std::function<bool(uint32_t)> &factory, uint32_t total) {
  std::array<Range, 15> r{};
  uint32_t next = 0;
  for (uint32_t id = 0; id < 15; id++) {
    const uint32_t n = (PART_SIZE[id] + BLOCK_BYTES - 1) / BLOCK_BYTES;
    r[id] = {n ? next : 0, n};
    next += n;
  }
  uint32_t shift = 0;
  for (uint32_t k = 3; k < 15; k++) {
    if (r[k].nblk == 0) continue;
    r[k].sblk += shift;
    if (r[k].sblk >= total) {
      r[k] = {total, 0};
      continue;
    }
    for (uint32_t b = r[k].sblk; b < r[k].sblk + r[k].nblk && b < total; b++) {
      if (factory(b)) {
        r[k].nblk++;
        shift++;
      }
    }
    r[k].nblk = std::min(r[k].nblk, total - r[k].sblk);
  }
  return r;
}

}  // namespace flashdec
