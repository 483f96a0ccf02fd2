// The NAND and sector write loops, the block-count walk and the readers' block test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flprog_card.h"
#include "flprog_fixture.h"
#include "sector_media/sm.h"

namespace {
constexpr uint32_t PAGE = 2048;
constexpr uint32_t BLOCK = 64 * PAGE;
// Data for the loops, with room after it for the page that the end of the data shares.
alignas(32) uint8_t data[4 * BLOCK + 2 * PAGE];

std::vector<std::string> seen_progress;
int32_t record_progress(int32_t pct, int32_t second) {
  seen_progress.push_back(std::to_string(pct) + "," + std::to_string(second));
  return 0;
}
}  // namespace

class FlprogLoop : public FlprogNand {
 protected:
  void SetUp() override {
    FlprogNand::SetUp();
    fill_body(data, sizeof data);
    seen_progress.clear();
  }
  // Block b holds pages [first, first + n) of data, from page `page` on.
  void expect_pages(uint32_t block, uint32_t page, uint32_t data_page, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
      ASSERT_TRUE(page_holds(block, page + i, data + (data_page + i) * PAGE))
          << "block " << block << " page " << page + i;
  }
  void expect_erased_from(uint32_t block, uint32_t page) {
    for (uint32_t p = page; p < 64; p++) ASSERT_TRUE(page_erased(block, p)) << "block " << block << " page " << p;
  }
};

TEST_F(FlprogLoop, FactoryBadBlockIsSteppedOverAndTheRestOfTheRangeErased) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "bad-block table" : "spare marks");
    sim::NandFaults f;
    f.factory_bad.push_back({11, 0});
    with_faults(f);
    if (table) use_table();
    put_pattern_page(13, 10);
    put_pattern_page(14, 5);
    seen_progress.clear();

    // Two blocks and a bit: ends in page 1 of the third good block, block 13.
    const uint32_t len = 2 * BLOCK + PAGE + 100;
    EXPECT_EQ(nand_prog_block_loop(data, len, 10, 5, record_progress), 0);
    EXPECT_EQ(take_console(), "initial bad block. <block 11>\r\nTry next block...\r\n");
    // One call per block that received data; none for the block only erased.
    EXPECT_EQ(seen_progress, (std::vector<std::string>{"49,0", "99,0", "100,0"}));
    expect_pages(10, 0, 0, 64);
    EXPECT_EQ(chip().erase_count(11), 0u);
    expect_pages(12, 0, 64, 64);
    expect_pages(13, 0, 128, 2);  // the last page carries what follows the data
    expect_erased_from(13, 2);
    expect_erased_from(14, 0);
    EXPECT_EQ(chip().erase_count(14), 1u);
  }
}

TEST_F(FlprogLoop, FailedPageMarksTheBlockAndItsDataMovesOn) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "bad-block table" : "spare marks");
    sim::NandFaults f;
    f.stuck_bits.push_back({10, 3, 100, 0, 0});
    with_faults(f);
    if (table) use_table();
    data[3 * PAGE + 100] |= 1;
    seen_progress.clear();

    EXPECT_EQ(nand_prog_block_loop(data, BLOCK + 3 * PAGE, 10, 3, record_progress), 0);
    EXPECT_EQ(take_console(),
              "read failed. <block 10, page 3>\r\n"
              "late developed bad block. <block 10>\r\nTry next block...\r\n");
    EXPECT_EQ(seen_progress, (std::vector<std::string>{"95,0", "100,0"}));
    EXPECT_TRUE(late_marked(10));
    if (table) {
      EXPECT_EQ(nand_isbad_bbt(10), NAND_BLOCK_LATE_BAD);
    }
    expect_pages(11, 0, 0, 64);
    expect_pages(12, 0, 64, 3);
    expect_erased_from(12, 3);
  }

  // A mark that fails too ends the loop at once: the page's program fails, and so does the
  // spare program of the late mark in the same page.
  sim::NandFaults f;
  f.program_fail.push_back({10, 2});
  with_faults(f);
  EXPECT_EQ(nand_prog_block_loop(data, BLOCK + 3 * PAGE, 10, 3, nullptr), -6);
  EXPECT_EQ(take_console(),
            "program failed. <block 10, page 2>\r\n"
            "mark bad block failed >> write spare data error.\r\n");
  EXPECT_EQ(chip().erase_count(11), 0u);
}

TEST_F(FlprogLoop, BlockMarkedInAnEarlierRunIsUsedAgain) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "bad-block table" : "spare marks");
    with_faults({});
    if (table) use_table();
    ASSERT_EQ(nand_mark_bad_block(10), 0);
    if (table) {
      ASSERT_EQ(nand_isbad_bbt(10), NAND_BLOCK_LATE_BAD);
    }
    EXPECT_EQ(nand_prog_block_loop(data, PAGE, 10, 1, nullptr), 0);
    EXPECT_EQ(take_console(), "");
    expect_pages(10, 0, 0, 1);
    EXPECT_FALSE(late_marked(10));
    if (table) {
      EXPECT_EQ(nand_isbad_bbt(10), NAND_BLOCK_GOOD) << "the erase clears the table entry";
    }
  }
}

TEST_F(FlprogLoop, EraseFailureMarksTheBlock) {
  sim::NandFaults f;
  f.erase_fail.push_back({10, 0});
  with_faults(f);
  EXPECT_EQ(nand_prog_block_loop(data, PAGE, 10, 2, record_progress), 0);
  EXPECT_EQ(take_console(), "erase failed. <block 10>\r\nTry next block...\r\n");
  EXPECT_TRUE(late_marked(10));
  expect_pages(11, 0, 0, 1);
  EXPECT_EQ(seen_progress, (std::vector<std::string>{"100,0"}));

  // A mark that fails too ends the loop at once.
  f.program_fail.push_back({10, 2});
  with_faults(f);
  EXPECT_EQ(nand_prog_block_loop(data, PAGE, 10, 2, record_progress), -6);
  EXPECT_EQ(take_console(),
            "erase failed. <block 10>\r\nTry next block...\r\n"
            "mark bad block failed >> write spare data error.\r\n");
  EXPECT_EQ(chip().erase_count(11), 0u);
}

TEST_F(FlprogLoop, RangeTooSmall) {
  const std::string no_space = "Not enough space for programming this partition!\r\n";
  const struct {
    bool ns;
    uint32_t blocks, len;
    std::string console;
  } cases[] = {
      {false, 0, PAGE, no_space},
      {true, 0, PAGE, ""},
      {false, 1, BLOCK + 1, no_space},
      {true, 1, BLOCK + 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ns ? "bootstrap loop, " : "loop, ") + std::to_string(c.blocks) + " blocks");
    const auto loop = c.ns ? nand_prog_block_loop_ns : nand_prog_block_loop;
    EXPECT_EQ(loop(data, c.len, 20, c.blocks, nullptr), -6);
    EXPECT_EQ(take_console(), c.console);
    if (c.blocks == 0) {
      EXPECT_EQ(chip().erase_count(20), 0u);
    }
  }
}

TEST_F(FlprogLoop, SpareDataModePlacesEachPagesSpareImageInTheFreeBytes) {
  constexpr uint32_t STEP = PAGE + 64;
  flnand.oob_flag = 1;
  EXPECT_EQ(nand_prog_block_loop(data, 2 * STEP, 10, 1, record_progress), 0);
  EXPECT_EQ(take_console(), "");
  EXPECT_EQ(seen_progress, (std::vector<std::string>{"100,0"}));
  const uint32_t free_bytes[][2] = {{1, 7}, {13, 3}, {17, 7}, {29, 3}, {33, 7}, {45, 3}, {49, 7}, {61, 3}};
  for (uint32_t p = 0; p < 2; p++) {
    SCOPED_TRACE("page " + std::to_string(p));
    ASSERT_TRUE(page_holds(10, p, data + p * STEP));
    std::vector<uint8_t> want(64, 0xff);
    const uint8_t *img = data + p * STEP + PAGE;
    for (auto &r : free_bytes)
      for (uint32_t i = 0; i < r[1]; i++) want[r[0] + i] = *img++;
    std::vector<uint8_t> got(spare(10, p), spare(10, p) + 64);
    for (uint32_t q = 0; q < 4; q++)  // the controller's ECC bytes are its own
      for (uint32_t j = 8; j < 11; j++) got[16 * q + j] = 0xff;
    EXPECT_EQ(got, want);
  }
  expect_erased_from(10, 2);

  // A spare transfer that fails, or a spare byte that does not take its value, fails the
  // page like a main-area failure: the block is marked and its data goes to the next one.
  using Op = sim::NandFaults::ControllerError::Op;
  const struct {
    const char *what;
    void (*fault)(sim::NandFaults &);
    const char *message;
  } faults[] = {
      {"spare byte stuck", [](sim::NandFaults &f) { f.stuck_bits.push_back({10, 5, PAGE + 1, 0, 1}); },
       "oob check failed. <block 10, page 5>\r\n"},
      {"spare program fails", [](sim::NandFaults &f) { f.controller_errors.push_back({Op::SpareProgram, 10, 5}); },
       "program spare failed. <block 10, page 5>\r\n"},
      {"spare read fails", [](sim::NandFaults &f) { f.controller_errors.push_back({Op::SpareRead, 10, 5}); },
       "read spare failed. <block 10, page 5>\r\n"},
  };
  data[5 * STEP + PAGE] &= 0xfe;  // page 5's first spare-image byte, bound for spare byte 1
  for (const auto &c : faults) {
    SCOPED_TRACE(c.what);
    sim::NandFaults f;
    c.fault(f);
    with_faults(f);
    flnand.oob_flag = 1;
    EXPECT_EQ(nand_prog_block_loop(data, 6 * STEP, 10, 2, nullptr), 0);
    EXPECT_EQ(take_console(), std::string(c.message) + "late developed bad block. <block 10>\r\nTry next block...\r\n");
    EXPECT_TRUE(late_marked(10));
    for (uint32_t p = 0; p < 6; p++) ASSERT_TRUE(page_holds(11, p, data + p * STEP)) << p;
    EXPECT_EQ(spare(11, 5)[1], data[5 * STEP + PAGE]);
  }
}

// Data that ends where memory ends: the rest of its last page is not read from behind
// the end but padded as erased cells read.
TEST_F(FlprogLoop, DataEndingAtTheEndOfMemory) {
  constexpr uint32_t STEP = PAGE + 64;
  enum Loop { blocks, bootstrap, spare_data };
  const struct {
    const char *what;
    Loop loop;
    uint32_t len;
    uint32_t main_bytes;   // of the last page from the data; the rest of it 0xff
    uint32_t spare_bytes;  // of its spare image from the data (spare-data mode)
  } cases[] = {
      {"block loop, inside the last page", blocks, 3 * PAGE + 1000, 1000, 0},
      {"block loop, at a page's end", blocks, 2 * PAGE, PAGE, 0},
      {"bootstrap loop", bootstrap, PAGE + 100, 100, 0},
      {"spare-data mode, inside the spare image", spare_data, STEP + PAGE + 20, PAGE, 20},
      {"spare-data mode, inside the page", spare_data, STEP + 500, 500, 0},
  };
  const uint32_t free_bytes[][2] = {{1, 7}, {13, 3}, {17, 7}, {29, 3}, {33, 7}, {45, 3}, {49, 7}, {61, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_faults({});
    flnand.oob_flag = c.loop == spare_data ? 1 : 0;
    host_set_dram_end(reinterpret_cast<uintptr_t>(data + c.len));
    const uint32_t first = c.loop == bootstrap ? 0 : 10;
    const auto loop = c.loop == bootstrap ? nand_prog_block_loop_ns : nand_prog_block_loop;
    EXPECT_EQ(loop(data, c.len, first, 1, nullptr), 0);
    EXPECT_EQ(take_console(), "");

    const uint32_t step = c.loop == spare_data ? STEP : PAGE;
    const uint32_t last = (c.len - 1) / step;
    for (uint32_t p = 0; p < last; p++) ASSERT_TRUE(page_holds(first, p, data + p * step)) << p;
    std::vector<uint8_t> want(data + last * step, data + last * step + c.main_bytes);
    want.resize(PAGE, 0xff);
    EXPECT_TRUE(page_holds(first, last, want.data()));
    if (c.loop == spare_data) {
      const uint8_t *img = data + last * step + PAGE;
      uint32_t k = 0;
      for (auto &r : free_bytes)
        for (uint32_t i = 0; i < r[1]; i++, k++)
          EXPECT_EQ(spare(first, last)[r[0] + i], k < c.spare_bytes ? img[k] : 0xff) << "spare byte " << r[0] + i;
    }
    expect_erased_from(first, last + 1);
  }

  // The sector loop rounds its last chunk up to 8 bytes: the 7 behind the data are 0xff.
  sim::SdCard &sd = flprog_card_up(*soc);
  host_set_dram_end(reinterpret_cast<uintptr_t>(data + 1001));
  EXPECT_EQ(sm_prog_sector_loop(data, 1001, 7, 2, nullptr), 0);
  EXPECT_EQ(take_console(), "");
  std::vector<uint8_t> want(data, data + 1001);
  want.resize(1008, 0xff);
  want.resize(1024, 0);
  EXPECT_EQ(card_bytes(sd, 7, 1024), want);
}

TEST_F(FlprogLoop, BootstrapLoopRules) {
  const struct {
    const char *what;
    void (*fault)(sim::NandFaults &);
    uint32_t len;
    std::string console;
    int32_t result;
  } cases[] = {
      {"last block fails to erase after the data", [](sim::NandFaults &f) { f.erase_fail = {{1, 0}}; }, PAGE,
       "erase failed. <block 1>\r\nTry to program...\r\n", -6},
      {"last block factory-bad", [](sim::NandFaults &f) { f.factory_bad = {{1, 0}}; }, PAGE,
       "initial bad block. <block 1>\r\nTry next block...\r\n", 0},
      {"first block fails to erase and is programmed anyway", [](sim::NandFaults &f) { f.erase_fail = {{0, 0}}; }, PAGE,
       "erase failed. <block 0>\r\nTry to program...\r\n", 0},
      {"page failure ends the write unmarked", [](sim::NandFaults &f) { f.program_fail = {{0, 1}}; }, 3 * PAGE,
       "program failed. <block 0, page 1>\r\n", -6},
      {"read failure ends the write", [](sim::NandFaults &f) { f.stuck_bits = {{0, 0, 5, 0, 0}}; }, PAGE, "read failed. <block 0, page 0>\r\n",
       -6},
  };
  data[5] |= 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::NandFaults f;
    c.fault(f);
    with_faults(f);
    seen_progress.clear();
    EXPECT_EQ(nand_prog_block_loop_ns(data, c.len, 0, 2, record_progress), c.result);
    EXPECT_EQ(take_console(), c.console);
    EXPECT_FALSE(late_marked(0));
    if (c.result == 0) {
      expect_pages(0, 0, 0, 1);
      EXPECT_EQ(seen_progress, (std::vector<std::string>{"100,0"}));
    }
  }
  // The data spans blocks; a block stepped over keeps its place.
  sim::NandFaults f;
  f.factory_bad.push_back({1, 1});
  with_faults(f);
  EXPECT_EQ(nand_prog_block_loop_ns(data, BLOCK + 50, 0, 3, nullptr), 0);
  EXPECT_EQ(take_console(), "initial bad block. <block 1>\r\nTry next block...\r\n");
  expect_pages(0, 0, 0, 64);
  expect_pages(2, 0, 64, 1);
}

std::string chunk_lines(uint32_t sector, uint32_t len, bool program, bool read_back, bool verify) {
  const std::string pre = "writing sector " + std::to_string(sector) + " len " + std::to_string(len);
  return (program ? pre + " ... failed in program\r\n" : "") + (read_back ? pre + " ... failed in read back\r\n" : "") +
         (verify ? pre + " ... failed in verify\r\n" : "");
}

TEST_F(FlprogLoop, SectorLoopWithoutACard) {
  // No card is set up: every transfer fails, and a read-back that failed fails its chunk
  // whatever check_buf holds, even bytes equal to the data.
  ASSERT_EQ(sm_is_init(), 0u);
  const std::string no_space = "Not enough space for programming this partition!\r\n";
  std::memset(data, 0, 20008);
  std::memset(check_buf, 0, sizeof check_buf);

  EXPECT_EQ(sm_prog_sector_loop(data, 20000, 100, 0, record_progress), -6);
  EXPECT_EQ(sm_prog_sector_loop(data, 20000, 100, 39, record_progress), -6);
  EXPECT_EQ(take_console(), no_space + no_space);
  EXPECT_TRUE(seen_progress.empty());

  EXPECT_EQ(sm_prog_sector_loop(data, 20000, 100, 40, record_progress), -6);
  EXPECT_EQ(take_console(), chunk_lines(100, 16384, true, true, true) + chunk_lines(132, 3616, true, true, true));
  EXPECT_EQ(seen_progress, (std::vector<std::string>{"81,0", "100,0"}));

  EXPECT_EQ(sm_prog_sector_loop(data, 1001, 7, 2, nullptr), -6);
  EXPECT_EQ(take_console(), chunk_lines(7, 1008, true, true, true));
}

// The sector loop's own lines of a console transcript (the card driver adds its own).
std::string loop_lines(const std::string &console) {
  std::string out;
  for (size_t at = 0; at < console.size();) {
    const size_t end = console.find('\n', at);
    const std::string line = console.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if (line.rfind("writing sector ", 0) == 0) out += line;
    at = end == std::string::npos ? console.size() : end + 1;
  }
  return out;
}

// The card the progress callbacks below change between two chunks.
sim::SdCard *card_under_test;

// On a card: the rounding of the last chunk, a chunk that does not verify, and a card that
// goes silent in a run of equal data.
TEST_F(FlprogLoop, SectorLoopOnACard) {
  sim::SdCard &sd = flprog_card_up(*soc);
  card_under_test = &sd;
  auto on_card = [&](uint32_t first, uint32_t len) { return card_bytes(sd, first, len); };

  // The last chunk is rounded up to 8 bytes: the 7 bytes behind the data go along.
  EXPECT_EQ(sm_prog_sector_loop(data, 1001, 7, 2, record_progress), 0);
  EXPECT_EQ(take_console(), "");
  std::vector<uint8_t> want(data, data + 1008);
  want.resize(1024, 0);
  EXPECT_EQ(on_card(7, 1024), want);
  EXPECT_EQ(seen_progress, (std::vector<std::string>{"100,0"}));

  // The first chunk does not reach the card (write-protected): the card keeps its zeros,
  // the read-back returns them, and the chunk fails; the loop goes on with the next one.
  sd.faults().write_protect = true;
  auto unprotect = [](int32_t, int32_t) {
    card_under_test->faults().write_protect = false;
    return 0;
  };
  EXPECT_EQ(sm_prog_sector_loop(data, 20000, 100, 40, unprotect), -6);
  EXPECT_EQ(loop_lines(take_console()), chunk_lines(100, 16384, true, false, true));
  EXPECT_EQ(on_card(100, 16384), std::vector<uint8_t>(16384, 0));
  EXPECT_EQ(on_card(132, 3616), std::vector<uint8_t>(data + 16384, data + 20000));

  // Zeros, and the card stops answering once the first chunk is written and read back:
  // the second chunk's read-back finds nothing, and check_buf still holds the first one's
  // zeros.
  std::memset(data, 0, 0x8000);
  auto go_silent = [](int32_t, int32_t) {
    card_goes_silent(*card_under_test);
    return 0;
  };
  EXPECT_EQ(sm_prog_sector_loop(data, 0x8000, 300, 64, go_silent), -6);
  EXPECT_EQ(loop_lines(take_console()), chunk_lines(332, 16384, true, true, true));
}

// A chunk that reads back with one byte changed fails, wherever the byte lies in it, up
// to the last of the 8-byte rounding; the other chunks are written and pass, and the card
// holds what it stored.
TEST_F(FlprogLoop, SectorLoopComparesEveryByteOfAChunk) {
  sim::SdCard &sd = flprog_card_up(*soc);
  // Chunks at sectors 100 and 132 of 16 KiB each, and at 164 of 7233 bytes rounded to 7240
  // (sectors 164-177 and 72 bytes of 178).
  const uint32_t first = 100, len = 40001;
  using Corruption = sim::SdCardFaults::Corruption;
  const struct {
    const char *what;
    std::vector<Corruption> corrupt;
    std::vector<uint32_t> failed;  // first sectors of the chunks that fail
  } cases[] = {
      {"first sector of a later chunk", {{132, 0}}, {132}},
      {"a middle sector", {{147, 200}}, {132}},
      {"last byte of the chunk's last sector", {{163, 511}}, {132}},
      {"one bit of the last byte of the rounded last chunk", {{178, 71, 0x80}}, {164}},
      {"two chunks, each one byte", {{147, 200}, {178, 71}}, {132, 164}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sd.faults().corruptions = c.corrupt;
    seen_progress.clear();
    EXPECT_EQ(sm_prog_sector_loop(data, len, first, 80, record_progress), -6);
    std::string lines;
    for (uint32_t s : c.failed) lines += chunk_lines(s, s == 164 ? 7240 : 16384, false, false, true);
    EXPECT_EQ(take_console(), lines);
    EXPECT_EQ(seen_progress, (std::vector<std::string>{"40,0", "81,0", "100,0"}));
    std::vector<uint8_t> want(data, data + 40008);
    for (const auto &x : c.corrupt) want[(x.sector - first) * 512 + x.byte] ^= x.mask;
    EXPECT_EQ(card_bytes(sd, first, 40008), want);
  }
}

TEST_F(FlprogLoop, BlockAllocCountsFactoryBadBlocksOnTheWay) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "bad-block table" : "spare marks");
    sim::NandFaults f;
    f.factory_bad = {{23, 0}, {27, 1}, {31, 0}, {40, 0}};
    with_faults(f);
    if (table) use_table();
    nand_mark_bad_block(25);  // the program's own mark does not count
    take_console();
    const struct {
      uint32_t first, count, step, want;
    } cases[] = {
        {20, 0, 1, 0},    // nothing to walk
        {20, 7, 1, 9},    // 23, then 27 reached through it
        {20, 10, 1, 13},  // and 31, reached only through the first two
        {21, 3, 2, 5},    // 21, 23, 25, 27, 29
    };
    for (const auto &c : cases) {
      uint32_t n = c.count;
      check_block_alloc(c.first, &n, c.step);
      EXPECT_EQ(n, c.want) << c.first << "+" << c.count << " step " << c.step;
    }
    EXPECT_EQ(take_console(), "");
  }
}

TEST_F(FlprogLoop, ReadersBlockTestRejectsEveryMark) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "bad-block table" : "spare marks");
    sim::NandFaults f;
    f.factory_bad = {{5, 1}};
    if (!table) f.spare_read_fail = {{7, 2}};
    with_faults(f);
    ASSERT_EQ(nand_mark_bad_block(6), 0);
    if (table) use_table();
    EXPECT_FALSE(flprog_block_unmarked(5));
    EXPECT_FALSE(flprog_block_unmarked(6));
    EXPECT_TRUE(flprog_block_unmarked(8));
    EXPECT_EQ(take_console(), "");
    if (!table) {
      EXPECT_FALSE(flprog_block_unmarked(7));
      EXPECT_EQ(take_console(), "check bad block failed >> read spare data error.\r\n");
    }
  }
}
