// Whole programming runs of the real ARM program on the emulated board, checked from the
// flash contents and the result record with a decoder of the test's own.
#include <cstring>
#include <functional>
#include <vector>

#include "tests/board/board_support.h"

namespace {

using boardtest::make_board;
using boardtest::sym;
using boardtest::target_elf;

constexpr uint32_t LOAD = 0xc0100000;
constexpr uint32_t RESULT = 0xc0d80000;
constexpr uint32_t MAIN = 2048, SPARE = 64, PAGES = 64, BLOCKS = 2048;
constexpr uint32_t PTB_MAGIC = 0x8732dfe6, META_MAGIC = 0x33219fbd, RESULT_MAGIC = 0xb0329ac3;
const char *const NAMES[20] = {"bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak", "rmd", "rom",
                               "dsp", "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal"};
const std::string CLOSING = "\r\n\t- Program Terminated -\r\n";

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Bitwise CRC-32, independent of the program's table-driven one.
uint32_t ref_crc32(const uint8_t *p, size_t n) {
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
};
std::ostream &operator<<(std::ostream &os, const Range &r) { return os << "(" << r.sblk << ", " << r.nblk << ")"; }

struct ProgramRun {
  std::unique_ptr<board::Board> b;
  board::StopInfo stop;
  uint32_t begin[15] = {}, end[15] = {};

  const std::string &console() const { return b->soc().uart.tx(); }
  sim::NandChip &chip() { return b->soc().fio.chip(0); }
  const uint8_t *page(uint32_t blk, uint32_t pg) { return chip().page(blk, pg); }
  // A block the program must never have written: a mark in the spare of page 0 or 1.
  bool factory_bad(uint32_t blk) { return chip().spare(blk, 0)[0] != 0xff || chip().spare(blk, 1)[0] != 0xff; }
  bool marked(uint32_t blk) {
    for (uint32_t p = 0; p < 4; p++)
      if (chip().spare(blk, p)[0] != 0xff) return true;
    return false;
  }
  bool erased(uint32_t blk) {
    for (uint32_t p = 0; p < PAGES; p++) {
      const uint8_t *pg = page(blk, p);
      for (uint32_t i = 0; i < MAIN + SPARE; i++)
        if (pg[i] != 0xff) return false;
    }
    return true;
  }
  std::vector<uint8_t> mem(uint32_t addr, uint32_t len) {
    std::vector<uint8_t> v(len);
    EXPECT_TRUE(b->read_mem(addr, v.data(), len));
    return v;
  }
  int32_t len(uint32_t id) const { return static_cast<int32_t>(end[id] - begin[id]); }
  // The table block: the first block of partition 1 without a mark.
  uint32_t ptb_block() {
    for (uint32_t blk = 1; blk < 3; blk++)
      if (!marked(blk)) return blk;
    return 0;
  }
  Range meta_range(uint32_t id) {
    const uint8_t *m = page(ptb_block(), 2);
    return {le32(m + 16 * id), le32(m + 16 * id + 4)};
  }
  uint32_t log_status(uint32_t id) {
    return b->peek32(sym(target_elf(), "fw_prog_log") + 260 + 20 * id + 4);
  }
};

// A run of the product, the record area and the word behind it first filled with junk.
// The write loops run under the coherence check: a missing clean or invalidate around a
// DMA stops the run.
ProgramRun run_with(const sim::SocConfig &cfg = {}, const std::function<void(board::Board &)> &before = nullptr) {
  ProgramRun r;
  r.b = make_board(RF_TARGET_ELF, cfg);
  r.b->set_coherence_check(true);
  const uint32_t pkg = sym(target_elf(), "__END_FIRMWARE_IMAGE__");
  for (uint32_t i = 0; i < 15; i++) {
    r.begin[i] = r.b->peek32(pkg + 4 * i);
    r.end[i] = r.b->peek32(pkg + 0x80 + 4 * i);
  }
  for (uint32_t off = 0; off <= 88; off += 4) r.b->poke32(RESULT + off, 0xdead0000 + off);
  if (before) before(*r.b);
  r.stop = r.b->run();
  EXPECT_EQ(r.stop.reason, board::Stop::Breakpoint) << r.stop.what << "\n" << r.console();
  EXPECT_TRUE(r.b->soc().errors.empty()) << r.b->soc().errors.format();
  EXPECT_EQ(r.b->peek32(RESULT + 88), 0xdead0000u + 88) << "the word behind the record was touched";
  return r;
}

// Image id's body reads back from the good blocks of its range, page after page, each page
// as it lies in memory from the body on; the blocks behind the data are erased.
void expect_image_on_flash(ProgramRun &r, uint32_t id, Range range) {
  SCOPED_TRACE(std::string("image ") + NAMES[id]);
  const uint32_t hdr = LOAD + r.begin[id];
  const uint32_t img_len = le32(r.mem(hdr + 0x0c, 4).data());
  const uint32_t pages = (img_len + MAIN - 1) / MAIN;
  const std::vector<uint8_t> body = r.mem(hdr + 256, pages * MAIN);
  uint32_t done = 0;
  for (uint32_t blk = range.sblk; blk < range.sblk + range.nblk; blk++) {
    if (r.marked(blk)) continue;
    if (done == pages) {
      EXPECT_TRUE(r.erased(blk)) << "block " << blk << " behind the data";
      continue;
    }
    for (uint32_t p = 0; p < PAGES && done < pages; p++, done++) {
      ASSERT_EQ(0, std::memcmp(r.page(blk, p), body.data() + done * MAIN, MAIN)) << "block " << blk << " page " << p;
    }
  }
  EXPECT_EQ(done, pages) << "the image does not fit its range";
}

void expect_tables(ProgramRun &r, const std::vector<uint32_t> &written) {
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

const uint32_t DEFAULT_WORDS[20] = {0x00000900, 0, 0x0001ee94, 0x0000eadc, 0, 0x005fa104, 0, 0, 0, 0x00222900,
                                    0x003f9100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint32_t> PRESENT = {0, 2, 3, 5, 9, 10};

std::string report_of(const std::string &con) {
  const size_t at = con.find("\r\n------ Report ------\r\n");
  return at == std::string::npos ? std::string() : con.substr(at);
}

TEST(Programming, DefaultPackageOnANewChip) {
  ProgramRun r = run_with();
  const board::ResultRecord rec = r.b->result();
  EXPECT_EQ(rec.magic, RESULT_MAGIC);
  EXPECT_EQ(rec.fail_mask, 0u);
  for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(rec.part[i], DEFAULT_WORDS[i]) << NAMES[i];
  EXPECT_EQ(board::exit_status(r.stop, rec), 0);

  const std::string &con = r.console();
  EXPECT_NE(con.find("bst code found in firmware!\r\n"), std::string::npos);
  EXPECT_NE(con.find("\r\npri code found in firmware!\r\n"
                     "\tcrc32:\t\t0xab722dd9\r\n\tver_num:\t0.1\r\n\tver_date:\t2016/3/4\r\n"
                     "\timg_len:\t6266884\r\n\tmem_addr:\t0xc0100000\r\n\tflag:\t\t0x00000000\r\n"
                     "\tmagic:\t\t0xa324eb90\r\n"
                     "program pri to NAND flash ...\r\nverifying image crc ... done\r\n"),
            std::string::npos)
      << con;
  EXPECT_NE(con.find("progress: 100%\r\r\nprogram ok\r\n"), std::string::npos);
  EXPECT_EQ(report_of(con), "\r\n------ Report ------\r\nbst:\tsuccess\r\nbld:\tsuccess\r\nhal:\tsuccess\r\n"
                            "pri:\tsuccess\r\nrom:\tsuccess\r\ndsp:\tsuccess\r\n" + CLOSING);

  const Range want[15] = {{0, 1}, {1, 2}, {3, 2}, {5, 2}, {0, 0}, {7, 64}, {0, 0}, {0, 0},
                          {0, 0}, {71, 80}, {151, 32}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(r.ptb_block(), 1u);
  for (uint32_t i = 0; i < 15; i++) {
    if (i == 4 || i == 6 || i == 7 || i == 8 || i >= 11) continue;  // no blocks: size 0
    EXPECT_EQ(r.meta_range(i), want[i]) << NAMES[i];
  }
  EXPECT_EQ(r.meta_range(15), (Range{183, 72}));
  EXPECT_EQ(r.meta_range(16), (Range{0, 0}));
  EXPECT_EQ(r.meta_range(17), (Range{255, 1775}));
  EXPECT_EQ(r.meta_range(18), (Range{2030, 7}));
  EXPECT_EQ(r.meta_range(19), (Range{2037, 9}));
  for (uint32_t id : PRESENT) expect_image_on_flash(r, id, r.meta_range(id));
  expect_tables(r, PRESENT);
  EXPECT_TRUE(r.erased(2)) << "block 2 stays erased behind the table";

  // The check saw the program's maintenance: page transfers by line, spare transfers and
  // large ranges by whole cache, each range followed by a drain.
  const board::CoherenceStats cs = r.b->coherence_stats();
  EXPECT_GT(cs.line_ops, 0u);
  EXPECT_GT(cs.whole_ops, 0u);
  EXPECT_GT(cs.drains, 0u);
}

// One fault each; every image still reads back from the blocks its meta entry names.
struct FaultCase {
  const char *name;
  std::function<void(sim::NandFaults &)> fault;
  std::vector<std::string> console;  // texts that must appear, in this order
  std::function<void(ProgramRun &)> check;
};

TEST(Programming, FaultsOnTheWay) {
  const FaultCase cases[] = {
      {"factory-bad block inside pri", [](sim::NandFaults &f) { f.factory_bad.push_back({20, 0}); },
       {"program pri to NAND flash ...\r\n", "initial bad block. <block 20>\r\nTry next block...\r\n", "program ok"},
       [](ProgramRun &r) {
         EXPECT_EQ(r.meta_range(5), (Range{7, 65}));
         EXPECT_EQ(r.meta_range(9), (Range{72, 80}));
         EXPECT_EQ(r.meta_range(10), (Range{152, 32}));
         EXPECT_EQ(r.meta_range(15), (Range{184, 72}));
         EXPECT_EQ(r.chip().erase_count(20), 0u);
       }},
      {"page of a pri block fails to verify",
       [](sim::NandFaults &f) {
         for (uint8_t bit = 0; bit < 8; bit++) f.stuck_bits.push_back({10, 5, 100, bit, 0});
       },
       {"program pri to NAND flash ...\r\n", "failed. <block 10, page 5>\r\n",
        "late developed bad block. <block 10>\r\nTry next block...\r\n", "program ok"},
       [](ProgramRun &r) {
         EXPECT_EQ(r.chip().spare(10, 2)[0], 0x00) << "the program's own mark";
         EXPECT_EQ(r.meta_range(5), (Range{7, 64}));
       }},
      {"erase failure inside rom", [](sim::NandFaults &f) { f.erase_fail.push_back({75, 0}); },
       {"program rom to NAND flash ...\r\n", "erase failed. <block 75>\r\nTry next block...\r\n", "program ok"},
       [](ProgramRun &r) { EXPECT_TRUE(r.marked(75)); }},
      {"factory-bad block 1", [](sim::NandFaults &f) { f.factory_bad.push_back({1, 0}); },
       {"initial bad block. <block 1>\r\n"}, [](ProgramRun &r) { EXPECT_EQ(r.ptb_block(), 2u); }},
  };
  for (const FaultCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SocConfig cfg;
    c.fault(cfg.nand.faults);
    ProgramRun r = run_with(cfg);
    const board::ResultRecord rec = r.b->result();
    EXPECT_EQ(rec.fail_mask, 0u);
    for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(rec.part[i], DEFAULT_WORDS[i]) << NAMES[i];
    size_t at = 0;
    for (const std::string &text : c.console) {
      size_t found = r.console().find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing, in order: " << text << "\n" << r.console();
      at = found + text.size();
    }
    for (uint32_t id : PRESENT) expect_image_on_flash(r, id, r.meta_range(id));
    expect_tables(r, PRESENT);
    c.check(r);
  }
}

TEST(Programming, NoUsablePartitionTableBlock) {
  sim::SocConfig cfg;
  cfg.nand.faults.factory_bad = {{1, 0}, {2, 0}};
  ProgramRun r = run_with(cfg);
  const board::ResultRecord rec = r.b->result();
  for (uint32_t id : PRESENT) EXPECT_EQ(rec.part[id], DEFAULT_WORDS[id] | 0x08000000u) << NAMES[id];
  EXPECT_EQ(rec.fail_mask, 0u);
  EXPECT_NE(r.console().find("Set ptb failed\r\n"), std::string::npos);
  EXPECT_NE(r.console().find("\r\nfailed: (set ptb failed)!\r\n"), std::string::npos);
  EXPECT_EQ(board::exit_status(r.stop, rec), 1);
  // The images themselves are on the flash all the same.
  const Range at[15] = {{0, 1}, {}, {3, 2}, {5, 2}, {}, {7, 64}, {}, {}, {}, {71, 80}, {151, 32}};
  for (uint32_t id : PRESENT) expect_image_on_flash(r, id, at[id]);
}

// Factory-bad blocks over most of the device push dsp's range up to the bad-block-table
// blocks: no room is left for the media partitions.
TEST(Programming, NoRoomForTheMediaPartitions) {
  sim::SocConfig cfg;
  for (uint32_t blk = 170; blk < 2040; blk++) cfg.nand.faults.factory_bad.push_back({blk, 0});
  ProgramRun r = run_with(cfg);
  const board::ResultRecord rec = r.b->result();
  EXPECT_EQ(rec.part[19], 0x0b080000u);
  EXPECT_EQ(static_cast<int32_t>(r.log_status(19)), -26);
  EXPECT_NE(r.console().find(" blocks. No space for media partition!\r\n"), std::string::npos) << r.console();
  EXPECT_NE(r.console().find("Exceed "), std::string::npos);
  EXPECT_NE(r.console().find("\r\ncal:\tfailed!!\n" + CLOSING), std::string::npos);
  for (uint32_t id = 15; id < 20; id++) EXPECT_EQ(r.meta_range(id), (Range{0, 0})) << NAMES[id];
}

TEST(Programming, SdBootWritesNoImage) {
  sim::SocConfig cfg;
  cfg.sysconfig = sim::SYSCONFIG_SDMMC;
  ProgramRun r = run_with(cfg);
  const board::ResultRecord rec = r.b->result();
  EXPECT_EQ(rec.magic, RESULT_MAGIC);
  EXPECT_EQ(rec.fail_mask, 0u);
  for (uint32_t i = 0; i < 20; i++) {
    uint32_t want = DEFAULT_WORDS[i];
    if (want && i != 0) want |= 0x07000000;
    EXPECT_EQ(rec.part[i], want) << NAMES[i];
  }
  EXPECT_NE(r.console().find("bst code found in firmware!\r\n\r\nprogram ok\r\n"), std::string::npos) << r.console();
  EXPECT_NE(r.console().find("program pri to SDMMC ...\r\n"), std::string::npos);
  for (uint32_t blk = 0; blk < 2046; blk++) ASSERT_TRUE(r.erased(blk)) << "block " << blk;
}

TEST(Programming, NoPartitionDeviceLeavesAZeroRecord) {
  for (uint32_t sc : {sim::SYSCONFIG_PROM, sim::SYSCONFIG_UNKNOWN}) {
    SCOPED_TRACE(sc);
    sim::SocConfig cfg;
    cfg.sysconfig = sc;
    ProgramRun r = run_with(cfg);
    std::vector<uint8_t> rec = r.mem(RESULT, 88);
    EXPECT_EQ(rec, std::vector<uint8_t>(88, 0));
    for (uint32_t blk = 0; blk < BLOCKS; blk++) ASSERT_EQ(r.chip().erase_count(blk), 0u) << "block " << blk;
  }
}

// A second run on what the first left: the same record, the same flash contents of the
// images, and the table and meta record rewritten in the same place.
TEST(Programming, SecondRunOnTheSameFlash) {
  boardtest::TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  sim::SocConfig cfg;
  cfg.nand.faults.factory_bad.push_back({20, 0});
  ProgramRun first = run_with(cfg);
  std::string error;
  ASSERT_TRUE(first.chip().save_file(flash, error)) << error;

  ProgramRun second = run_with(cfg, [&](board::Board &b) {
    std::string e;
    ASSERT_TRUE(b.soc().fio.chip(0).load_file(flash, e)) << e;
  });
  const board::ResultRecord a = first.b->result(), b = second.b->result();
  EXPECT_EQ(b.magic, RESULT_MAGIC);
  EXPECT_EQ(b.fail_mask, a.fail_mask);
  for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(b.part[i], a.part[i]) << NAMES[i];
  EXPECT_EQ(report_of(second.console()), report_of(first.console()));
  for (uint32_t id : PRESENT) expect_image_on_flash(second, id, second.meta_range(id));
  expect_tables(second, PRESENT);
  EXPECT_EQ(second.meta_range(5), (Range{7, 65}));
  for (uint32_t blk = 0; blk < BLOCKS; blk++) {
    ASSERT_EQ(0, std::memcmp(first.page(blk, 0), second.page(blk, 0), MAIN + SPARE)) << "block " << blk;
  }
}

}  // namespace
