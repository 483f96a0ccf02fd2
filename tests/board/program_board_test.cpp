// Whole programming runs of the real ARM program on the emulated board, checked from the
// flash contents and the result record with a decoder of the test's own.
#include <cstring>
#include <functional>
#include <vector>

#include "tests/board/flash_decoder.h"

namespace {

using namespace flashdec;

const uint32_t DEFAULT_WORDS[20] = {0x00000900, 0, 0x0001ee94, 0x0000eadc, 0, 0x005fa104, 0, 0, 0, 0x00222900,
                                    0x003f9100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint32_t> PRESENT = {0, 2, 3, 5, 9, 10};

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
      // The cells do not take the data, while the stored ECC is that of the data sent: the
      // read-back's ECC check refuses the page.
      {"page of a pri block fails the ECC of its read-back",
       [](sim::NandFaults &f) {
         for (uint8_t bit = 0; bit < 8; bit++) f.stuck_bits.push_back({10, 5, 100, bit, 0});
       },
       {"program pri to NAND flash ...\r\n", "read failed. <block 10, page 5>\r\n",
        "late developed bad block. <block 10>\r\nTry next block...\r\n", "program ok"},
       [](ProgramRun &r) {
         EXPECT_EQ(r.chip().spare(10, 2)[0], 0x00) << "the program's own mark";
         EXPECT_EQ(r.meta_range(5), (Range{7, 64}));
       }},
      // The page stores other data under an ECC that agrees: the read passes, the compare
      // finds it.
      {"page of a pri block reads back other data with an ECC that agrees",
       [](sim::NandFaults &f) { f.corruptions.push_back({10, 5, 1500, 0x04}); },
       {"program pri to NAND flash ...\r\n", "check failed. <block 10, page 5>\r\n",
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
