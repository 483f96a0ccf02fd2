// Spare-area free regions, bad-block marks and block kinds.
#include <gtest/gtest.h>

#include <vector>

#include "nand_fixture.h"
#include "programmer/flprog_buffers.h"

using NandOob = NandTest;

// nand_fill_oob copies source bytes in order into the free regions and sets the rest of the spare
// to 0xff. On a 2048-byte page each 16-byte slice of spare takes ten bytes, seven at offset 1 and
// three at offset 13, so four slices use up the 40 bytes of src.
TEST_F(NandOob, FillPlacesSourceBytesIntoTheFreeRegions) {
  uint8_t src[40];
  for (int i = 0; i < 40; i++) src[i] = static_cast<uint8_t>(0x80 + i);

  uint8_t sp[64];
  // The 0x11 background differs from 0xff and from every source byte (0x80 to 0xa7), so a byte the
  // call skipped shows up in the comparison.
  std::memset(sp, 0x11, sizeof sp);
  ASSERT_EQ(nand_fill_oob(src, sp, 2048, 64), 0);
  // (spare offset, first source byte, length) of each region
  const uint32_t r2048[8][3] = {{1, 0, 7},   {13, 7, 3},  {17, 10, 7}, {29, 17, 3},
                                {33, 20, 7}, {45, 27, 3}, {49, 30, 7}, {61, 37, 3}};
  std::vector<uint8_t> expect(64, 0xff);
  for (auto &r : r2048)
    for (uint32_t i = 0; i < r[2]; i++) expect[r[0] + i] = src[r[1] + i];
  EXPECT_EQ(std::vector<uint8_t>(sp, sp + 64), expect);

  std::memset(sp, 0x11, sizeof sp);
  ASSERT_EQ(nand_fill_oob(src, sp, 512, 16), 0);
  expect.assign(16, 0xff);
  // The small page has two regions, 0 to 4 and 11 to 15, and takes only the first ten source
  // bytes; offsets 5 to 10 must come out as 0xff.
  for (uint32_t i = 0; i < 5; i++) {
    expect[i] = src[i];
    expect[11 + i] = src[5 + i];
  }
  EXPECT_EQ(std::vector<uint8_t>(sp, sp + 16), expect);
  EXPECT_EQ(sp[16], 0x11);  // only the preset length is touched

  std::memset(sp, 0x11, sizeof sp);
  EXPECT_EQ(nand_fill_oob(src, sp, 4096, 64), -1);
  EXPECT_EQ(std::vector<uint8_t>(sp, sp + 64), std::vector<uint8_t>(64, 0x11));
}

// The result counts regions, not bytes: with {1, 7, 63} changed, bytes 1 and 7 share the region 1
// to 7 and byte 63 lies in 61 to 63, which gives 2. An unsupported page size gives -1.
TEST_F(NandOob, CompareCountsDifferingFreeRegionsOnly) {
  uint8_t a[64], b[64];
  std::memset(a, 0xff, sizeof a);
  const struct {
    int32_t page_size;
    std::vector<uint32_t> changed;
    int32_t regions;
  } cases[] = {
      {2048, {}, 0},
      {2048, {0, 8, 9, 10, 11, 12, 16}, 0},  // marker, ECC and bytes that are not free
      {2048, {2, 14}, 2},
      {2048, {1, 7, 63}, 2},
      {512, {5, 6, 7, 8, 9, 10}, 0},
      {512, {0, 15}, 2},
      {4096, {}, -1},
  };
  for (const auto &c : cases) {
    std::memcpy(b, a, sizeof b);
    for (uint32_t i : c.changed) b[i] = 0x00;
    EXPECT_EQ(memcmp_oob(a, b, c.page_size), c.regions) << c.page_size << " " << c.changed.size();
  }
}

// Starts with the table switched off, so nand_is_bad_block reads the marks in the spare area; a
// test that wants the table calls nand_scan_bbt itself. with_chip puts a new simulated chip in
// place, so marks and geometry must be set after it.
class NandMarks : public NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    bring_up();
    BBT_EXIST = 0;
  }
  void with_chip(const sim::SocConfig &c) {
    rebuild_with(c);
    bring_up();
    BBT_EXIST = 0;
  }
};

// The page of a mark decides the kind: 0 or 1 means initial bad, 2 or 3 late bad, and initial wins
// when both are present. The marker is spare byte 0 on 2048-byte pages and byte 5 on 512-byte
// pages.
TEST_F(NandMarks, KindsFromTheMarkerBytes) {
  const struct {
    uint32_t main_size;
    std::vector<std::pair<uint32_t, uint32_t>> bytes;  // (page, spare byte) set to 0x00 or 0xfe
    int32_t kind;
  } cases[] = {
      {2048, {}, NAND_BLOCK_GOOD},
      {2048, {{1, 0}}, NAND_BLOCK_INITIAL_BAD},
      {2048, {{3, 0}}, NAND_BLOCK_LATE_BAD},
      {2048, {{0, 0}, {2, 0}}, NAND_BLOCK_INITIAL_BAD},
      {2048, {{0, 5}, {2, 1}}, NAND_BLOCK_GOOD},  // free bytes mark nothing
      {512, {{0, 0}, {1, 4}, {3, 6}}, NAND_BLOCK_GOOD},
      {512, {{1, 5}}, NAND_BLOCK_INITIAL_BAD},
      {512, {{2, 5}}, NAND_BLOCK_LATE_BAD},
  };
  for (const auto &c : cases) {
    sim::SocConfig sc;
    if (c.main_size == 512) {
      sc.nand.geometry.main_size = 512;
      sc.nand.geometry.spare_size = 16;
      sc.nand.geometry.pages_per_block = 32;
      sc.nand.geometry.blocks = 4096;
    }
    with_chip(sc);
    flnand.main_size = c.main_size;
    flnand.spare_size = sc.nand.geometry.spare_size;
    flnand.pages_per_block = sc.nand.geometry.pages_per_block;
    flnand.blocks_per_bank = sc.nand.geometry.blocks;
    // Page 3 gets 0xfe: a single cleared bit already counts as a mark.
    for (auto &b : c.bytes) spare(50, b.first)[b.second] = b.first == 3 ? 0xfe : 0x00;
    EXPECT_EQ(_nand_is_bad_block(50), c.kind) << c.main_size << " case " << (&c - cases);
    EXPECT_EQ(nand_is_bad_block(50), c.kind);
  }
}

TEST_F(NandMarks, TableInEffectAnswersQueries) {
  ASSERT_EQ(nand_scan_bbt(), 0);
  spare(60, 0)[0] = 0x00;    // a factory mark the table does not know
  // Each block has two bits, block n at bit 2 * (n % 4) of byte n / 4: 61 gives byte 15, bit 2. OR
  // is enough because a good entry is 00 in memory.
  bbt[61 / 4] |= 0x3 << 2;   // block 61: entry 11
  bbt[62 / 4] |= 0x2 << 4;   // block 62: entry 10
  EXPECT_EQ(nand_is_bad_block(60), NAND_BLOCK_GOOD);
  EXPECT_EQ(_nand_is_bad_block(60), NAND_BLOCK_INITIAL_BAD);
  EXPECT_EQ(nand_is_bad_block(61), NAND_BLOCK_INITIAL_BAD);
  EXPECT_EQ(nand_is_bad_block(62), NAND_BLOCK_LATE_BAD);
  EXPECT_EQ(_nand_is_bad_block(61), NAND_BLOCK_GOOD);
}

TEST_F(NandMarks, MarkWritesOnlyTheMarkerIntoPagesTwoAndThree) {
  const struct {
    uint32_t main_size, spare_size, pages_per_block, marker;
  } cases[] = {{2048, 64, 64, 0}, {512, 16, 32, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.main_size);
    sim::SocConfig sc;
    sc.nand.geometry.main_size = c.main_size;
    sc.nand.geometry.spare_size = c.spare_size;
    sc.nand.geometry.pages_per_block = c.pages_per_block;
    with_chip(sc);
    flnand.main_size = c.main_size;
    flnand.spare_size = c.spare_size;
    flnand.pages_per_block = c.pages_per_block;
    flnand.block_size = c.main_size * c.pages_per_block;
    // Each spare byte holds its own offset, so a stray change to a neighbour of the marker shows.
    for (uint32_t p = 2; p < 4; p++)
      for (uint32_t i = 0; i < c.spare_size; i++) spare(70, p)[i] = i == c.marker ? 0xff : static_cast<uint8_t>(i);
    EXPECT_EQ(nand_mark_bad_block(70), 0);
    for (uint32_t p = 2; p < 4; p++) {
      EXPECT_EQ(spare(70, p)[c.marker], 0x00);
      for (uint32_t i = 0; i < c.spare_size; i++) {
        if (i == c.marker) continue;
        ASSERT_EQ(spare(70, p)[i], i) << p << " " << i;
      }
    }
    EXPECT_EQ(nand_is_bad_block(70), NAND_BLOCK_LATE_BAD);
    EXPECT_EQ(take_console(), "");

    // With the table in effect the mark is recorded too, and both copies rewritten.
    ASSERT_EQ(nand_scan_bbt(), 0);
    take_console();
    EXPECT_EQ(nand_mark_bad_block(90), 0);
    EXPECT_EQ(nand_isbad_bbt(90), NAND_BLOCK_LATE_BAD);
    EXPECT_EQ(bbt_main_descr.version, 2);
    EXPECT_EQ(spare(2047, 0)[13], 2);
    EXPECT_EQ(spare(2046, 0)[13], 2);
    // The flash copy is the complement of the table: block 90 is entry 2 of byte 22 and late bad
    // is 01, so 0x10 is stored as 0xef.
    EXPECT_EQ(main_area(2047, 0)[90 / 4], static_cast<uint8_t>(~(0x1 << 4)));
  }
}

// A block whose erase keeps failing is marked after every failure. The mark already on
// the flash is not programmed again: the page would take more programs than the part
// allows between two erases. A mark cut short after page 2 is completed in page 3.
TEST_F(NandMarks, MarkAlreadyThereIsNotProgrammedAgain) {
  ASSERT_EQ(nand_scan_bbt(), 0);
  for (int i = 0; i < 6; i++) ASSERT_EQ(nand_mark_bad_block(80), 0) << i;
  EXPECT_EQ(chip().program_count(80, 2), 1u);
  EXPECT_EQ(chip().program_count(80, 3), 1u);
  EXPECT_EQ(nand_isbad_bbt(80), NAND_BLOCK_LATE_BAD);

  // Written straight into the simulated array, so it does not add to the program count checked
  // below.
  spare(81, 2)[0] = 0x00;
  EXPECT_EQ(nand_mark_bad_block(81), 0);
  EXPECT_EQ(chip().program_count(81, 2), 0u) << "as the test left it";
  EXPECT_EQ(chip().program_count(81, 3), 1u);
  EXPECT_EQ(spare(81, 3)[0], 0x00);
  EXPECT_EQ(nand_isbad_bbt(81), NAND_BLOCK_LATE_BAD);
  EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();
}

TEST_F(NandMarks, MarkFailures) {
  // The captureless lambdas can use b, and still convert to plain function pointers, only because
  // it is a constant.
  const uint32_t b = 77;
  const struct {
    const char *what;
    void (*fault)(sim::NandFaults &);
    std::string message;
    // Whether the flash holds the mark afterwards; a program reported as failed can still have
    // changed the cells, as in the second case.
    bool page2_marked, page3_marked;
  } cases[] = {
      {"marker stays 0xff",
       [](sim::NandFaults &f) {
         // Column 2048 is spare byte 0; with all eight bits stuck at 1 the mark reads back as
         // 0xff.
         for (uint8_t bit = 0; bit < 8; bit++) f.stuck_bits.push_back({b, 2, 2048, bit, 1});
       },
       "mark bad block failed >> verify failed at block 77\r\n", false, false},
      {"program of page 2 fails", [](sim::NandFaults &f) { f.program_fail.push_back({b, 2}); },
       "mark bad block failed >> write spare data error.\r\n", true, false},
      {"read-back of page 3 fails", [](sim::NandFaults &f) { f.spare_read_fail.push_back({b, 3}); },
       "mark bad block failed >> read spare data error.\r\n", true, true},
  };
  for (const auto &c : cases) {
    sim::SocConfig sc;
    c.fault(sc.nand.faults);
    with_chip(sc);
    ASSERT_EQ(nand_scan_bbt(), 0);
    take_console();
    // Taken from the scan, not assumed good: the faults are already active then, and an unreadable
    // page may count as bad.
    const int32_t kind = nand_isbad_bbt(b);
    EXPECT_EQ(nand_mark_bad_block(b), -1) << c.what;
    EXPECT_EQ(take_console(), c.message) << c.what;
    EXPECT_EQ(spare(b, 2)[0] != 0xff, c.page2_marked) << c.what;
    EXPECT_EQ(spare(b, 3)[0] != 0xff, c.page3_marked) << c.what;
    if (!c.page3_marked) {
      EXPECT_EQ(chip().program_count(b, 3), 0u) << c.what;
    }
    // A failed mark leaves the table as it was.
    EXPECT_EQ(nand_isbad_bbt(b), kind) << c.what;
    EXPECT_EQ(bbt_main_descr.version, 1) << c.what;
  }
}
