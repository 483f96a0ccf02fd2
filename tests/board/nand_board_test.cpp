// The programmer's NAND start on the emulated board: the bad-block table it leaves on the
// flash before the images, and a boot device without a partition device leaving the
// flash alone.
#include <cstring>

#include "board/options.h"
#include "sim/nand_ecc.h"
#include "tests/board/board_support.h"

namespace {

using boardtest::make_board;

const std::string CLOSING = "\r\n\t- Program Terminated -\r\n";
const std::string SCAN = "Scanning device for bad blocks\r\n";
const std::string BANNER_END = std::string(54, '-') + "\r\n";
const std::string BST = "bst code found in firmware!\r\n";  // the first image follows the table

struct NandRun {
  std::unique_ptr<board::Board> b;
  board::StopInfo stop;
  const std::string &console() const { return b->soc().uart.tx(); }
  sim::NandChip &chip() { return b->soc().fio.chip(0); }
};

// A run ends with the flash write-protected: pin 39 is high only during an erase or program.
// The NAND paths run under the coherence check.
NandRun run_with(const sim::SocConfig &cfg) {
  NandRun r;
  r.b = make_board(RF_TARGET_ELF, cfg);
  r.b->set_coherence_check(true);
  r.stop = r.b->run();
  EXPECT_FALSE(r.b->soc().gpio.output_high(39)) << "write-protect pin 39 left high at the end of the run";
  return r;
}

// Page 0 of a table copy: the stored complement of the table, the pattern at spare 1-4,
// the version at spare 13, and spare ECC bytes that match the main area.
void expect_table_copy(sim::NandChip &chip, uint32_t block, const char *pattern, uint8_t version) {
  SCOPED_TRACE("table copy in block " + std::to_string(block));
  const uint8_t *main = chip.page(block, 0);
  const uint8_t *spare = chip.spare(block, 0);
  EXPECT_EQ(std::memcmp(spare + 1, pattern, 4), 0);
  EXPECT_EQ(spare[13], version);
  for (uint32_t s = 0; s < 4; s++) {
    uint8_t code[3];
    sim::hamming512(main + 512 * s, code);
    const uint32_t off = sim::ecc_spare_offset(2048, s);
    for (int k = 0; k < 3; k++) EXPECT_EQ(spare[off + k], static_cast<uint8_t>(~code[k])) << "sector " << s;
  }
  for (uint32_t i = 512; i < 2048; i++) ASSERT_EQ(main[i], 0xff) << "byte " << i << " behind the table";
  for (uint32_t p = 1; p < 64; p++) ASSERT_FALSE(chip.main_programmed(block, p)) << "page " << p;
}

TEST(ProductNand, TableOfAGoodChipIsWrittenToTheTwoTopBlocks) {
  NandRun r = run_with({});
  ASSERT_EQ(r.stop.reason, board::Stop::Breakpoint) << r.stop.what << "\n" << r.console();
  EXPECT_TRUE(r.b->soc().errors.empty()) << r.b->soc().errors.format();

  const std::string &con = r.console();
  const size_t scan = con.find(SCAN);
  ASSERT_NE(scan, std::string::npos) << con;
  EXPECT_EQ(con.substr(scan, SCAN.size() + BST.size()), SCAN + BST) << "nothing else is reported for a good chip";

  expect_table_copy(r.chip(), 2047, "Bbt0", 1);
  expect_table_copy(r.chip(), 2046, "1tbB", 1);
  for (uint32_t i = 0; i < 512; i++) ASSERT_EQ(r.chip().page(2047, 0)[i], 0xff) << "every block good";
  EXPECT_FALSE(r.chip().main_programmed(2045, 0));

  const board::ResultRecord rec = r.b->result();
  EXPECT_EQ(rec.magic, 0xb0329ac3u);
  EXPECT_EQ(board::exit_status(r.stop, rec), 0);
}

TEST(ProductNand, FactoryBadTopBlockMovesBothCopiesDown) {
  sim::SocConfig cfg;
  cfg.nand.faults.factory_bad.push_back({2047, 0});
  NandRun r = run_with(cfg);
  ASSERT_EQ(r.stop.reason, board::Stop::Breakpoint) << r.stop.what << "\n" << r.console();
  EXPECT_TRUE(r.b->soc().errors.empty()) << r.b->soc().errors.format();

  EXPECT_NE(r.console().find(SCAN + "Initial bad block found at 2047\r\n" + BST), std::string::npos)
      << r.console();
  expect_table_copy(r.chip(), 2046, "Bbt0", 1);
  expect_table_copy(r.chip(), 2045, "1tbB", 1);
  // Block 2047 is entry 11, stored complemented: 00 in the top two bits of byte 511.
  EXPECT_EQ(r.chip().page(2046, 0)[511], 0x3f);
  EXPECT_EQ(r.chip().page(2045, 0)[511], 0x3f);
  EXPECT_EQ(r.chip().spare(2047, 0)[0], 0x00) << "the factory mark stays";
  EXPECT_EQ(r.chip().erase_count(2047), 0u);
}

// The controller's error bits on the erase of the main copy's block: the block gets the
// late mark and the copy goes to the next block, the mirror below it.
TEST(ProductNand, ControllerErrorOnTheTableEraseMovesTheCopyDown) {
  sim::SocConfig cfg;
  cfg.nand.faults.controller_errors.push_back({sim::NandFaults::ControllerError::Op::Erase, 2047, 0, 26});
  NandRun r = run_with(cfg);
  ASSERT_EQ(r.stop.reason, board::Stop::Breakpoint) << r.stop.what << "\n" << r.console();
  EXPECT_TRUE(r.b->soc().errors.empty()) << r.b->soc().errors.format();
  const std::string &con = r.console();
  const size_t scan = con.find(SCAN);
  ASSERT_NE(scan, std::string::npos) << con;
  const std::string want = SCAN + "erase failed. <block 2047>\r\nTry next block...\r\n" + BST;
  EXPECT_EQ(con.substr(scan, want.size()), want);
  EXPECT_EQ(r.chip().erase_count(2047), 0u);
  EXPECT_EQ(r.chip().spare(2047, 2)[0], 0x00);
  EXPECT_EQ(r.chip().spare(2047, 3)[0], 0x00);
  expect_table_copy(r.chip(), 2046, "Bbt0", 1);
  expect_table_copy(r.chip(), 2045, "1tbB", 1);
  // Block 2047 is entry 01, stored complemented: 10 in the top two bits of byte 511.
  EXPECT_EQ(r.chip().page(2046, 0)[511], 0xbf);
  EXPECT_EQ(r.chip().page(2045, 0)[511], 0xbf);
}

// A boot type with no partition device ends the run after the banner: no NAND access, an
// all-zero result record, and the flash file as it was.
TEST(ProductNand, BootWithoutPartitionDeviceLeavesTheFlashAlone) {
  boardtest::TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  const auto first = boardtest::run_board_exe("-q --flash '" + flash + "' '" + RF_TARGET_ELF + "'");
  ASSERT_EQ(first.status, 0) << first.err;
  const boardtest::FileDigest before = boardtest::file_digest(flash);
  ASSERT_EQ(before.size, 2048ull * 64 * 2112);

  for (const char *boot : {"prom", "unknown"}) {
    SCOPED_TRACE(boot);
    const std::string rec = tmp.file(std::string("record-") + boot);
    const auto r = boardtest::run_board_exe("-q --boot " + std::string(boot) + " --flash '" + flash + "' --dump 0xc0d80000:88:'" +
                                            rec + "' '" + RF_TARGET_ELF + "'");
    EXPECT_EQ(r.status, 1) << "no result magic" << r.err;
    const size_t banner = r.out.find(BANNER_END + "ramflasher");
    ASSERT_NE(banner, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind(BANNER_END) + BANNER_END.size()), CLOSING);
    EXPECT_EQ(boardtest::slurp(rec), std::string(88, '\0'));
    EXPECT_TRUE(boardtest::file_digest(flash) == before) << "the flash file changed";
  }
}

// The board's knob for a page that stores a byte changed behind a consistent ECC: it
// reaches the model, and values the model cannot take are refused before the run.
TEST(CorruptKnob, ReachesTheModelAndRefusesWhatItCannotModel) {
  auto parse = [](std::vector<std::string> args, board::Options &o, std::string &error) {
    std::vector<const char *> argv{"ramflasher-board"};
    for (const auto &a : args) argv.push_back(a.c_str());
    argv.push_back("p.elf");
    return board::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
  };
  board::Options o;
  std::string error;
  ASSERT_TRUE(parse({"--corrupt", "7:3:2111", "--corrupt=0x10:63:0:0x81"}, o, error)) << error;
  const auto &c = o.soc.nand.faults.corruptions;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].block, 7u);
  EXPECT_EQ(c[0].page, 3u);
  EXPECT_EQ(c[0].byte, 2111u);
  EXPECT_EQ(c[0].mask, 0xffu);
  EXPECT_EQ(c[1].block, 16u);
  EXPECT_EQ(c[1].page, 63u);
  EXPECT_EQ(c[1].byte, 0u);
  EXPECT_EQ(c[1].mask, 0x81u);

  for (const char *bad : {"7:3", "7:3:1:2:3", "2048:0:0", "1:64:0", "1:0:2112", "1:0:2056", "1:0:2106", "1:0:5:0",
                          "1:0:5:0x100", "1:0:x"}) {
    SCOPED_TRACE(bad);
    board::Options r;
    EXPECT_FALSE(parse({"--corrupt", bad}, r, error));
    EXPECT_NE(error.find("--corrupt"), std::string::npos) << error;
  }
  const auto r = boardtest::run_board_exe("--corrupt 1:0:2056 x.elf");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ECC byte"), std::string::npos) << r.err;
}

}  // namespace
