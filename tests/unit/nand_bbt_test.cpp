// The bad-block table: scan, the two stored copies, updates, and the sync of copies found
// on the flash.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "nand/ecc.h"
#include "nand_fixture.h"

class NandBbt : public NandTest {
 protected:
  void with_chip(const sim::SocConfig &c) {
    rebuild_with(c);
    reset_globals();
    for (auto &d : g_part_dev) d = PART_DEV_NAND;
  }
  static sim::SocConfig factory_bad(std::vector<uint32_t> blocks) {
    sim::SocConfig c;
    for (uint32_t b : blocks) c.nand.faults.factory_bad.push_back({b, 0});
    return c;
  }
  static uint32_t entry(uint32_t b) { return (bbt[b / 4] >> (2 * (b % 4))) & 3; }

  // Page 0 of a copy: the complemented table, 0xff after it, the pattern and version in
  // the spare area, and the controller's ECC of the main area.
  void expect_copy(uint32_t block, const char *pattern, uint8_t version, uint32_t table_bytes = 512) {
    SCOPED_TRACE("copy in block " + std::to_string(block));
    const uint8_t *m = main_area(block, 0);
    for (uint32_t i = 0; i < table_bytes; i++) ASSERT_EQ(m[i], static_cast<uint8_t>(~bbt[i])) << i;
    for (uint32_t i = table_bytes; i < 2048; i++) ASSERT_EQ(m[i], 0xff) << i;
    const uint8_t *s = spare(block, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s + 1), 4), pattern);
    EXPECT_EQ(s[13], version);
    for (uint32_t q = 0; q < 4; q++) {
      uint8_t code[3];
      hamming_calculate_ecc_512(m + 512 * q, code);
      for (uint32_t j = 0; j < 3; j++) EXPECT_EQ(s[16 * q + 8 + j], static_cast<uint8_t>(~code[j]));
    }
    for (uint32_t p = 1; p < 64; p++) EXPECT_EQ(chip().program_count(block, p), 0u) << p;
  }
  // A new chip with the fault, brought up and scanned: the scan's result.
  int32_t scan_with(void (*fault)(sim::NandFaults &)) {
    sim::SocConfig sc;
    fault(sc.nand.faults);
    with_chip(sc);
    bring_up();
    return nand_scan_bbt();
  }
  // Forget everything in RAM, as at load time.
  static void forget() {
    std::memset(bbt, 0, sizeof bbt);
    BBT_EXIST = -1;
    for (bbt_descr *d : {&bbt_main_descr, &bbt_mirror_descr}) {
      d->table_block = -1;
      d->version = 0;
    }
  }
};

TEST_F(NandBbt, ScanAtStart) {
  const struct {
    const char *what;
    sim::SocConfig chip;
    std::vector<uint32_t> late;  // blocks with a late mark in page 2
    std::string console;
    uint32_t main_block, mirror_block;
    uint8_t stored_511;
  } cases[] = {
      {"no bad block", {}, {}, "Scanning device for bad blocks\r\n", 2047, 2046, 0xff},
      {"2047 factory bad", factory_bad({2047}), {},
       "Scanning device for bad blocks\r\nInitial bad block found at 2047\r\n", 2046, 2045, 0x3f},
      // The late-marked block still takes the main copy; its erase wipes the mark on the
      // flash, the RAM entry stays.
      {"2047 late bad", {}, {2047},
       "Scanning device for bad blocks\r\nLate developed bad block found at 2047\r\n", 2047, 2046, 0xbf},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_chip(c.chip);
    for (uint32_t b : c.late) spare(b, 2)[0] = 0x00;
    EXPECT_EQ(nand_dev_init(), 0);
    EXPECT_EQ(take_console(), c.console);
    EXPECT_EQ(BBT_EXIST, 1);
    EXPECT_EQ(bbt_main_descr.table_block, static_cast<int32_t>(c.main_block));
    EXPECT_EQ(bbt_mirror_descr.table_block, static_cast<int32_t>(c.mirror_block));
    expect_copy(c.main_block, "Bbt0", 1);
    expect_copy(c.mirror_block, "1tbB", 1);
    EXPECT_EQ(main_area(c.main_block, 0)[511], c.stored_511);
    for (uint32_t b : c.late) {
      EXPECT_EQ(entry(b), BBT_ENTRY_LATE_BAD);
      EXPECT_EQ(spare(b, 2)[0], 0xff);
    }
  }
}

TEST_F(NandBbt, UpdatesRewriteBothCopies) {
  const struct {
    const char *what;
    uint32_t block, clear_block;
    uint8_t kind;
    uint32_t target, before, after;
  } cases[] = {
      {"mark late", 300, 0, 2, 300, BBT_ENTRY_GOOD, BBT_ENTRY_LATE_BAD},
      {"mark initial", 301, 0, 0, 301, BBT_ENTRY_GOOD, BBT_ENTRY_INITIAL_BAD},
      {"late mark keeps an initial entry", 302, 0, 2, 302, BBT_ENTRY_INITIAL_BAD, BBT_ENTRY_INITIAL_BAD},
      {"clear", 0, 303, 0, 303, BBT_ENTRY_LATE_BAD, BBT_ENTRY_GOOD},
      {"clear block 0", 0, 0, 0, 0, BBT_ENTRY_LATE_BAD, BBT_ENTRY_GOOD},
      {"late mark of block 0", 0, 0, 2, 0, BBT_ENTRY_GOOD, BBT_ENTRY_LATE_BAD},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_chip({});
    ASSERT_EQ(nand_dev_init(), 0);
    bbt[c.target / 4] |= static_cast<uint8_t>(c.before << (2 * (c.target % 4)));
    const uint32_t erases = chip().erase_count(2047);
    EXPECT_EQ(nand_update_bbt(c.block, c.clear_block, c.kind), 0);
    EXPECT_EQ(entry(c.target), c.after);
    EXPECT_EQ(chip().erase_count(2047), erases + 1);
    expect_copy(2047, "Bbt0", 2);
    expect_copy(2046, "1tbB", 2);
  }
}

TEST_F(NandBbt, MarkOfBlockZeroIsRecorded) {
  bring_up();
  ASSERT_EQ(nand_scan_bbt(), 0);
  EXPECT_EQ(nand_mark_bad_block(0), 0);
  EXPECT_EQ(nand_isbad_bbt(0), NAND_BLOCK_LATE_BAD);
  EXPECT_EQ(main_area(2047, 0)[0], 0xfe);
  EXPECT_EQ(main_area(2046, 0)[0], 0xfe);
  // And the erase of block 0 clears it again.
  EXPECT_EQ(nand_erase_block(0), 0);
  EXPECT_EQ(nand_isbad_bbt(0), NAND_BLOCK_GOOD);
  EXPECT_EQ(main_area(2047, 0)[0], 0xff);
}

TEST_F(NandBbt, VersionWrapsFrom255ToZero) {
  bring_up();
  ASSERT_EQ(nand_scan_bbt(), 0);
  bbt_main_descr.version = bbt_mirror_descr.version = 255;
  EXPECT_EQ(nand_mark_bad_block(500), 0);
  EXPECT_EQ(bbt_main_descr.version, 0);
  EXPECT_EQ(bbt_mirror_descr.version, 0);
  expect_copy(2047, "Bbt0", 0);
  expect_copy(2046, "1tbB", 0);
}

// A table block that still carries a late mark from before the start: its first rewrite
// clears its entry. The stored copies must hold the RAM table all the same.
TEST_F(NandBbt, RewriteOfALateMarkedTableBlock) {
  for (const std::vector<uint32_t> &late : {std::vector<uint32_t>{2047}, std::vector<uint32_t>{2047, 2046}}) {
    SCOPED_TRACE(testing::PrintToString(late));
    with_chip({});
    for (uint32_t b : late) spare(b, 3)[0] = 0x00;
    ASSERT_EQ(nand_dev_init(), 0);
    for (uint32_t b : late) ASSERT_EQ(entry(b), BBT_ENTRY_LATE_BAD);

    EXPECT_EQ(nand_mark_bad_block(100), 0);
    EXPECT_EQ(entry(100), BBT_ENTRY_LATE_BAD);
    for (uint32_t b : late) EXPECT_EQ(entry(b), BBT_ENTRY_GOOD);
    EXPECT_EQ(bbt_main_descr.version, 2);
    EXPECT_EQ(bbt_mirror_descr.version, 2);
    expect_copy(2047, "Bbt0", 2);
    expect_copy(2046, "1tbB", 2);
  }
}

// A block that cannot take its copy gets the late mark, on the flash and in the table,
// and the copy goes to the next block down; the copy written before it is written again,
// so that both hold the mark.
TEST_F(NandBbt, WriteFailuresMoveTheCopyOn) {
  using CtrlOp = sim::NandFaults::ControllerError::Op;
  const struct {
    const char *what;
    void (*fault)(sim::NandFaults &);
    std::string message;  // for the failing block
    uint32_t failing, main_block, mirror_block;
  } cases[] = {
      {"read-back of page 0 fails",  // two data bits: beyond what the ECC check accepts
       [](sim::NandFaults &f) { f.bit_flips.push_back({2047, 0, 2}); }, "read failed. <block 2047, page 0 >\r\n", 2047,
       2046, 2045},
      {"read-back of page 0 differs",
       [](sim::NandFaults &f) {
         // Byte 0 stuck at 0xfe, and the stored ECC bytes stuck at the code of what is then
         // stored: the read passes, the compare does not.
         uint8_t sector[512], code[3];
         std::memset(sector, 0xff, sizeof sector);
         sector[0] = 0xfe;
         sim::hamming512(sector, code);
         f.stuck_bits.push_back({2047, 0, 0, 0, 0});
         for (uint32_t j = 0; j < 3; j++)
           for (uint8_t bit = 0; bit < 8; bit++)
             if (!((~code[j] >> bit) & 1)) f.stuck_bits.push_back({2047, 0, 2048 + 8 + j, bit, 0});
       },
       "check failed. <block 2047, page 0 >\r\n", 2047, 2046, 2045},
      {"spare program fails", [](sim::NandFaults &f) { f.controller_errors.push_back({CtrlOp::SpareProgram, 2047, 0}); },
       "program spare failed. <block 2047, page 0 >\r\n", 2047, 2046, 2045},
      {"spare read-back differs",  // bit 0 of the pattern's first byte 'B' stuck at 1
       [](sim::NandFaults &f) { f.stuck_bits.push_back({2047, 0, 2048 + 1, 0, 1}); },
       "oob check failed. <block 2047, page 0 >\r\n", 2047, 2046, 2045},
      {"erase of the table block fails", [](sim::NandFaults &f) { f.erase_fail.push_back({2047, 0}); },
       "erase failed. <block 2047>\r\n", 2047, 2046, 2045},
      {"page program fails", [](sim::NandFaults &f) { f.program_fail.push_back({2047, 0}); },
       "program failed. <block 2047, page 0 >\r\n", 2047, 2046, 2045},
      {"erase of the mirror's block fails", [](sim::NandFaults &f) { f.erase_fail.push_back({2046, 0}); },
       "erase failed. <block 2046>\r\n", 2046, 2047, 2045},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan_with(c.fault), 0);
    EXPECT_EQ(take_console(), "Scanning device for bad blocks\r\n" + c.message + "Try next block...\r\n");
    EXPECT_EQ(entry(c.failing), BBT_ENTRY_LATE_BAD);
    EXPECT_EQ(spare(c.failing, 2)[0], 0x00);
    EXPECT_EQ(spare(c.failing, 3)[0], 0x00);
    EXPECT_EQ(bbt_main_descr.table_block, static_cast<int32_t>(c.main_block));
    EXPECT_EQ(bbt_mirror_descr.table_block, static_cast<int32_t>(c.mirror_block));
    expect_copy(c.main_block, "Bbt0", 1);
    expect_copy(c.mirror_block, "1tbB", 1);
    EXPECT_EQ(BBT_EXIST, 1);
  }
}

// A table block whose erase fails keeps the copy of an earlier run. Its late mark hides
// that copy from a reader, who finds the new one below it.
TEST_F(NandBbt, OldCopyInABlockThatNoLongerErasesIsNotFound) {
  sim::SocConfig sc;
  with_chip(sc);
  ASSERT_EQ(nand_dev_init(), 0);
  const uint32_t erases = chip().erase_count(2047);
  chip().faults().erase_fail.push_back({2047, erases});
  ASSERT_EQ(nand_mark_bad_block(300), 0);
  // The old copy's table is still there, but not its pattern: no search can find it.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(spare(2047, 0) + 1), 4), std::string(4, '\0'));
  EXPECT_EQ(spare(2047, 0)[13], 1) << "the old copy's version";
  forget();
  EXPECT_EQ(search_bbt(&bbt_main_descr), 1);
  EXPECT_EQ(bbt_main_descr.table_block, 2045);
  EXPECT_EQ(bbt_main_descr.version, 2);
  EXPECT_EQ(search_bbt(&bbt_mirror_descr), 1);
  EXPECT_EQ(bbt_mirror_descr.table_block, 2046);
  EXPECT_EQ(bbt_mirror_descr.version, 2);
  ASSERT_EQ(read_bbt(&bbt_main_descr), 0);
  EXPECT_EQ(entry(300), BBT_ENTRY_LATE_BAD);
  EXPECT_EQ(entry(2047), BBT_ENTRY_LATE_BAD);
}

// Every start rescans and picks the same block again, and again its erase fails: its
// page 0 is wiped once and then left alone, within the chip's programs between erases.
TEST_F(NandBbt, BlockThatNeverErasesAgainIsWipedOnce) {
  const struct {
    uint32_t failing, main_block, mirror_block;
    bool stuck;  // a bit of the pattern's first byte stuck at 1: the zeros never take
  } cases[] = {{2047, 2046, 2045, false}, {2046, 2047, 2045, false}, {2047, 2046, 2045, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.failing) + (c.stuck ? ", stuck bit" : ""));
    sim::SocConfig sc;
    // 'B' and '1' both have bit 6 set.
    if (c.stuck) sc.nand.faults.stuck_bits.push_back({c.failing, 0, 2049, 6, 1});
    with_chip(sc);
    ASSERT_EQ(nand_dev_init(), 0);
    chip().faults().erase_fail.push_back({c.failing, chip().erase_count(c.failing)});
    for (int run = 1; run <= 6; run++) {
      SCOPED_TRACE("start " + std::to_string(run));
      reset_globals();
      start();
      ASSERT_EQ(nand_dev_init(), 0);
      ASSERT_TRUE(soc->errors.empty()) << soc->errors.format();
      // The copy's page and its spare, then the zeros.
      EXPECT_EQ(chip().program_count(c.failing, 0), 3u);
      EXPECT_EQ(bbt_main_descr.table_block, static_cast<int32_t>(c.main_block));
      EXPECT_EQ(bbt_mirror_descr.table_block, static_cast<int32_t>(c.mirror_block));
    }
    forget();
    EXPECT_EQ(search_bbt(&bbt_main_descr), 1);
    EXPECT_EQ(bbt_main_descr.table_block, static_cast<int32_t>(c.main_block));
    EXPECT_EQ(search_bbt(&bbt_mirror_descr), 1);
    EXPECT_EQ(bbt_mirror_descr.table_block, static_cast<int32_t>(c.mirror_block));
  }
}

// What the refused block's page 0 holds at the pattern's place decides the wipe: zeros
// are programmed only over a pattern that a search of either copy would find there.
TEST_F(NandBbt, WipeOfARefusedBlockByWhatItHolds) {
  const struct {
    const char *what;
    std::array<uint8_t, 4> held;
    bool spare_unreadable;
    bool programmed;
  } cases[] = {
      {"an earlier copy's pattern", {'1', 't', 'b', 'B'}, false, true},
      {"the other copy's pattern", {'B', 'b', 't', '0'}, false, true},
      {"its first byte left", {'1', 0, 0, 0}, false, false},
      {"its last byte left", {0, 0, 0, 'B'}, false, false},
      {"a pattern but one bit", {'1', 't', 'b', 'B' & ~2}, false, false},
      {"erased", {0xff, 0xff, 0xff, 0xff}, false, false},
      {"wiped", {0, 0, 0, 0}, false, false},
      {"a spare that cannot be read", {'1', 't', 'b', 'B'}, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::SocConfig sc;
    sc.nand.faults.erase_fail.push_back({2046, 0});
    with_chip(sc);
    std::memcpy(spare(2046, 0) + 1, c.held.data(), 4);
    const uint32_t programs = chip().program_count(2046, 0);
    if (c.spare_unreadable) {
      chip().on_op = [this](const sim::NandChip::Op &op) {
        if (op.kind == sim::NandChip::Op::Kind::Erase && op.block == 2046)
          chip().faults().spare_read_fail.push_back({2046, 0});
      };
    }
    ASSERT_EQ(nand_dev_init(), 0);
    chip().on_op = nullptr;
    EXPECT_EQ(bbt_mirror_descr.table_block, 2045);
    EXPECT_EQ(chip().program_count(2046, 0), programs + (c.programmed ? 1 : 0));
    const std::array<uint8_t, 4> zeros{};
    std::array<uint8_t, 4> now;
    std::memcpy(now.data(), spare(2046, 0) + 1, 4);
    EXPECT_EQ(now, c.programmed ? zeros : c.held);
  }
}

TEST_F(NandBbt, WriteFailuresThatLeaveNoBlock) {
  const struct {
    const char *what;
    void (*fault)(sim::NandFaults &);
    std::string tail;  // console after the scan line
    uint32_t entry_2047;
  } cases[] = {
      // A device that takes neither the copy nor the mark is written no further.
      {"erase and mark fail",
       [](sim::NandFaults &f) {
         f.erase_fail.push_back({2047, 0});
         f.program_fail.push_back({2047, 2});
       },
       "erase failed. <block 2047>\r\nmark bad block failed >> write spare data error.\r\n"
       "nand_bbt: Error while writing bad block table.\n",
       BBT_ENTRY_LATE_BAD},
      {"no block left",
       [](sim::NandFaults &f) {
         for (uint32_t b = 2047; b >= 1920; b--) f.factory_bad.push_back({b, 1});
       },
       "No space left to write bad block table\n", BBT_ENTRY_INITIAL_BAD},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(scan_with(c.fault), 0);
    std::string out = take_console();
    ASSERT_GE(out.size(), c.tail.size());
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail);
    EXPECT_EQ(entry(2047), c.entry_2047);
    EXPECT_EQ(BBT_EXIST, 1);  // the scanned table is in effect anyway
    EXPECT_EQ(bbt_mirror_descr.table_block, -1);  // the mirror is not written
  }
}

TEST_F(NandBbt, BlockCountNotAMultipleOfFour) {
  sim::SocConfig c = factory_bad({2046});
  c.nand.geometry.blocks = 2047;
  with_chip(c);
  bring_up();
  flnand.blocks_per_bank = 2047;
  ASSERT_EQ(nand_scan_bbt(), 0);
  EXPECT_EQ(bbt_main_descr.table_block, 2045);
  EXPECT_EQ(bbt_mirror_descr.table_block, 2044);
  // Three entries in the last byte, the unused top bits stored as ones.
  EXPECT_EQ(main_area(2045, 0)[511], 0xcf);
  expect_copy(2045, "Bbt0", 1);

  std::memset(bbt, 0, sizeof bbt);
  bbt[512] = 0xaa;
  ASSERT_EQ(read_bbt(&bbt_main_descr), 0);
  EXPECT_EQ(bbt[511], 0x30);
  EXPECT_EQ(bbt[512], 0xaa);  // nothing beyond the table's own bytes
}

TEST_F(NandBbt, DevicesTooLargeForTheTableAreRefused) {
  bring_up();
  const struct {
    uint32_t blocks, main_size;
  } cases[] = {{8193, 2048}, {2049, 512}};
  for (const auto &c : cases) {
    BBT_EXIST = -1;
    flnand.blocks_per_bank = c.blocks;
    flnand.main_size = c.main_size;
    EXPECT_EQ(nand_scan_bbt(), -1);
    EXPECT_EQ(take_console(), "nand_bbt: device too large for the bad block table\r\n");
    EXPECT_EQ(BBT_EXIST, 0);  // queries keep reading the spare marks
    EXPECT_EQ(nand_has_bbt(), 0);
  }
  EXPECT_EQ(nand_isbad_bbt(20000), NAND_BLOCK_GOOD);
}

// Copies found on the flash (the path of a query made before any scan).
TEST_F(NandBbt, SyncOfStoredCopies) {
  enum Setup { EqualVersions, Versions5And7, MainGone, MirrorGoneMainUnreadable, MainGoneMirrorUnreadable,
               DifferentVersionsMainUnreadable, EqualVersionsMainUnreadable, SearchReadFails, NoCopy };
  const struct {
    const char *what;
    Setup setup;
    int32_t has;
    std::string console;
    bool rescan;
    uint8_t version;
  } cases[] = {
      {"equal versions", EqualVersions, 1, "", false, 1},
      {"main 5, mirror 7: the main copy wins", Versions5And7, 1, "", false, 5},
      {"only the mirror", MainGone, 1, "", false, 1},
      {"only the main, unreadable", MirrorGoneMainUnreadable, 1, "read failed. <block 2047, page 0 >\r\n", true, 1},
      {"only the mirror, unreadable", MainGoneMirrorUnreadable, 1, "read failed. <block 2046, page 0 >\r\n", true,
       1},
      {"versions differ, main unreadable", DifferentVersionsMainUnreadable, 1,
       "read failed. <block 2047, page 0 >\r\n", true, 1},
      {"equal versions, main unreadable", EqualVersionsMainUnreadable, 1, "read failed. <block 2047, page 0 >\r\n",
       true, 1},
      // Block 2046's spare cannot be read: the scan made it factory-bad and put the mirror
      // into 2045. With the main copy gone, each search ends at 2046 and finds nothing.
      {"spare read fails during the search", SearchReadFails, 0,
       "read spare failed. <block 2046, page 0 >\r\nread spare failed. <block 2046, page 0 >\r\n", false, 0},
      {"no copy", NoCopy, 0, "", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::SocConfig sc = factory_bad({100});
    if (c.setup == SearchReadFails) sc.nand.faults.spare_read_fail.push_back({2046, 0});
    with_chip(sc);
    ASSERT_EQ(nand_dev_init(), 0);
    take_console();
    // The mirror copy claims block 200 is bad too.
    bbt[200 / 4] |= 0x3;
    uint8_t page[2048];
    for (int i = 0; i < 2048; i++) page[i] = i < 512 ? static_cast<uint8_t>(~bbt[i]) : 0xff;
    put_page(2046, 0, page);
    bbt[200 / 4] &= ~0x3;

    auto gone = [&](uint32_t b) { std::memset(main_area(b, 0), 0xff, 2112); };
    auto unreadable = [&](uint32_t b) {  // two data bits: beyond what the re-check accepts
      main_area(b, 0)[10] ^= 0x01;
      main_area(b, 0)[1000] ^= 0x01;
    };
    switch (c.setup) {
      case EqualVersions:
        break;
      case Versions5And7:
        spare(2047, 0)[13] = 5;
        spare(2046, 0)[13] = 7;
        break;
      case MainGone:
        gone(2047);
        break;
      case MirrorGoneMainUnreadable:
        gone(2046);
        unreadable(2047);
        break;
      case MainGoneMirrorUnreadable:
        gone(2047);
        unreadable(2046);
        break;
      case DifferentVersionsMainUnreadable:
        spare(2046, 0)[13] = 7;
        unreadable(2047);
        break;
      case EqualVersionsMainUnreadable:
        unreadable(2047);
        break;
      case SearchReadFails:
        ASSERT_EQ(bbt_mirror_descr.table_block, 2045);
        gone(2047);
        break;
      case NoCopy:
        gone(2047);
        gone(2046);
        break;
    }
    const uint32_t main_erases = chip().erase_count(2047), mirror_erases = chip().erase_count(2046);

    forget();
    EXPECT_EQ(nand_has_bbt(), c.has);
    EXPECT_EQ(BBT_EXIST, c.has);
    if (c.rescan) {
      EXPECT_EQ(take_console(), c.console + "Scanning device for bad blocks\r\nInitial bad block found at 100\r\n");
    } else {
      EXPECT_EQ(take_console(), c.console);
    }
    if (c.has == 0) continue;
    EXPECT_EQ(entry(100), BBT_ENTRY_INITIAL_BAD);
    // The unreadable copy never hands on a stale table: after a rescan both copies hold
    // the marks of the flash.
    const bool from_mirror = c.setup == MainGone;
    EXPECT_EQ(entry(200), from_mirror ? BBT_ENTRY_INITIAL_BAD : BBT_ENTRY_GOOD);
    switch (c.setup) {
      case EqualVersions:
        EXPECT_EQ(chip().erase_count(2047), main_erases);
        EXPECT_EQ(chip().erase_count(2046), mirror_erases);
        break;
      case Versions5And7:
        EXPECT_EQ(chip().erase_count(2047), main_erases);
        expect_copy(2046, "1tbB", 5);
        break;
      case MainGone:
        expect_copy(2047, "Bbt0", 1);
        EXPECT_EQ(chip().erase_count(2046), mirror_erases);
        break;
      default:
        expect_copy(2047, "Bbt0", c.version);
        expect_copy(2046, "1tbB", c.version);
        break;
    }
  }
}

TEST_F(NandBbt, ShowAndErase) {
  with_chip(factory_bad({5, 9}));
  ASSERT_EQ(nand_dev_init(), 0);
  bbt[12 / 4] |= 0x2;  // block 12: entry 10
  take_console();
  EXPECT_EQ(nand_show_bbt(), 0);
  EXPECT_EQ(take_console(), "Bad block found at 5\r\nBad block found at 9\r\nBad block found at 12\r\n");

  EXPECT_EQ(nand_erase_bbt(), 0);
  EXPECT_EQ(take_console(), "Erase BBT done!\n\r");
  EXPECT_EQ(spare(2047, 0)[1], 0xff);
  EXPECT_EQ(spare(2046, 0)[1], 0xff);
  EXPECT_EQ(BBT_EXIST, 1);
}
