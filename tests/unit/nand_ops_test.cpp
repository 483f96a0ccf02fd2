// Page, spare and erase operations on the flash controller, the ECC re-check, and the
// readers that step over bad blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nand/ecc.h"
#include "nand_fixture.h"

namespace {
alignas(32) uint8_t buf[130 * 2048];
alignas(32) uint8_t want[130 * 2048];
}  // namespace

class NandOps : public NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    bring_up();
    BBT_EXIST = 0;  // block queries read the spare marks
  }
  void with_faults(const sim::NandFaults &f) {
    sim::SocConfig c;
    c.nand.faults = f;
    rebuild_with(c);
    bring_up();
  }
};

TEST_F(NandOps, ParameterChecks) {
  using ReadFn = int32_t (*)(uint32_t, uint32_t, uint32_t, uint8_t *);
  const struct {
    const char *name;
    ReadFn fn;
  } ops[] = {
      {"nand_prog_pages", [](uint32_t b, uint32_t p, uint32_t n, uint8_t *d) { return nand_prog_pages(b, p, n, d); }},
      {"nand_read_pages",
       [](uint32_t b, uint32_t p, uint32_t n, uint8_t *d) { return nand_read_pages(b, p, n, d, 1); }},
      {"nand_read_pages", nand_read_pages_ecc},
      {"nand_prog_spare", [](uint32_t b, uint32_t p, uint32_t n, uint8_t *d) { return nand_prog_spare(b, p, n, d); }},
      {"nand_read_spare", nand_read_spare},
  };
  const struct {
    uint32_t page, count;
    bool null_buf;
  } refused[] = {{63, 2, false}, {64, 1, false}, {0, 0, false}, {0, 65, false}, {0, 1, true}};
  std::memset(buf, 0xff, 2048);
  for (const auto &op : ops) {
    for (const auto &c : refused) {
      record_writes();
      EXPECT_EQ(op.fn(9, c.page, c.count, c.null_buf ? nullptr : buf), -1)
          << op.name << " " << c.page << "+" << c.count;
      EXPECT_EQ(take_console(), std::string("ERR: parameter error in ") + op.name + "()");
      EXPECT_TRUE(writes.empty()) << op.name;
    }
    EXPECT_EQ(op.fn(9, 63, 1, buf), 0) << op.name;
    EXPECT_EQ(take_console(), "");
  }
}

TEST_F(NandOps, RegisterValues) {
  // A transfer's own status check clears NAND_STATUS just before the status command.
  auto status_cleared_first = [&] {
    for (size_t i = 0; i < writes.size(); i++) {
      if (writes[i] == std::make_pair(NAND_COMMAND, NAND_CMD_READ_STATUS)) {
        return i > 0 && writes[i - 1] == std::make_pair(NAND_STATUS, 0u);
      }
    }
    return false;
  };
  record_writes();
  ASSERT_EQ(nand_read_pages(3, 5, 2, buf, 1), 0);
  EXPECT_TRUE(status_cleared_first());
  EXPECT_EQ(writes_to(FLASH_DMA_ADDR), (std::vector<uint32_t>{0x00062800}));
  EXPECT_EQ(writes_to(FLASH_DMA_CTRL), (std::vector<uint32_t>{0x00800000, 0x86801000}));
  EXPECT_EQ(writes_to(FLASH_CTRL), (std::vector<uint32_t>{0x15}));
  EXPECT_EQ(writes_to(NAND_CONTROL), (std::vector<uint32_t>{0x03e00150 | 0x04080400}));
  EXPECT_EQ(writes_to(DMA_CH0_CTRL), (std::vector<uint32_t>{0xae801000}));

  record_writes();
  ASSERT_EQ(nand_erase_block(5), 0);
  // Then the status read, and the block query (a spare read) of a good erase.
  EXPECT_EQ(writes_to(NAND_COMMAND)[0], 0x000a0009u);
  EXPECT_EQ(writes_to(NAND_COMMAND)[1], NAND_CMD_READ_STATUS);
  EXPECT_EQ(writes_to(FLASH_CTRL)[0], 0x1u);

  record_writes();
  ASSERT_EQ(nand_prog_pages(5, 0, 2, buf), 0);
  EXPECT_EQ(writes_to(FLASH_DMA_CTRL), (std::vector<uint32_t>{0x00800000, 0xc6801000}));
  EXPECT_EQ(writes_to(FLASH_CTRL), (std::vector<uint32_t>{0x11}));
  EXPECT_EQ(writes_to(NAND_CONTROL), (std::vector<uint32_t>{0x03e00150 | 0x04020000}));
  EXPECT_EQ(writes_to(DMA_CH0_CTRL), (std::vector<uint32_t>{0x9e801000}));
  EXPECT_FALSE(soc->gpio.output_high(GPIO_NAND_WP));  // low again once the program is done
  EXPECT_TRUE(status_cleared_first());

  record_writes();
  ASSERT_EQ(nand_prog_spare(5, 2, 2, buf), 0);
  EXPECT_EQ(writes_to(FLASH_DMA_CTRL), (std::vector<uint32_t>{0xc1800080}));
  EXPECT_EQ(writes_to(FLASH_CTRL), (std::vector<uint32_t>{0x10}));
  EXPECT_EQ(writes_to(DMA_CH0_CTRL), (std::vector<uint32_t>{0xc0000000}));
  EXPECT_EQ(G_fio_dmadesc.attr, 0x01710003u);
  EXPECT_EQ(G_fio_dmadesc.count, 128u);
  EXPECT_EQ(G_fio_dmadesc.report & DMA_DESC_REPORT_DONE, DMA_DESC_REPORT_DONE);
  EXPECT_TRUE(status_cleared_first());

  record_writes();
  ASSERT_EQ(nand_read_spare(5, 0, 4, buf), 0);
  EXPECT_EQ(writes_to(FLASH_DMA_CTRL), (std::vector<uint32_t>{0x81800100}));
  EXPECT_EQ(writes_to(FLASH_CTRL), (std::vector<uint32_t>{0x11}));
  EXPECT_EQ(G_fio_dmadesc.attr, 0x01b10003u);
  EXPECT_TRUE(status_cleared_first());
}

TEST_F(NandOps, ProgramAndReadBack) {
  for (uint32_t p = 0; p < 4; p++) pattern_page(want + p * 2048, 20, 10 + p);
  ASSERT_EQ(nand_erase_block(20), 0);
  ASSERT_EQ(nand_prog_pages(20, 10, 4, want), 0);
  std::memset(buf, 0, 4 * 2048);
  ASSERT_EQ(nand_read_pages(20, 10, 4, buf, 1), 0);
  EXPECT_EQ(0, std::memcmp(buf, want, 4 * 2048));
  // The controller stored the complement of the 512-byte code of each quarter.
  for (uint32_t s = 0; s < 4; s++) {
    uint8_t code[3];
    hamming_calculate_ecc_512(want + 512 * s, code);
    for (int j = 0; j < 3; j++) EXPECT_EQ(spare(20, 10)[16 * s + 8 + j], uint8_t(~code[j]));
  }
}

// The 64-bit host's stack lies above 4 GiB, where the 32-bit DMA engine cannot reach: the
// address must be refused loudly, never truncated into some other buffer.
TEST_F(NandOps, StackBufferForDmaIsRefused) {
  alignas(32) uint8_t local[2048];
  ASSERT_GT(reinterpret_cast<uintptr_t>(local), uintptr_t{UINT32_MAX}) << "stack below 4 GiB on this host";
  try {
    nand_read_pages(20, 0, 1, local, 1);
    FAIL() << "a stack buffer reached the modelled DMA engine";
  } catch (const sim::BusFault &e) {
    EXPECT_NE(std::string(e.what()).find("above 4 GiB"), std::string::npos) << e.what();
  }
}

TEST_F(NandOps, EccSwitchFromTheDeviceRow) {
  // A chip whose row says no controller ECC.
  nand_db_entry plain = s34ml02g1;
  plain.id_maker = 0x98;
  plain.ecc = 0;
  const nand_db_entry *const list[] = {&plain, nullptr};
  sim::SocConfig c;
  c.nand.geometry.id = 0x98da9095;
  rebuild_with(c);
  nand_init_db(list);
  nand_reset();
  ASSERT_EQ(nand_db_id, 0);

  record_writes();
  ASSERT_EQ(nand_prog_pages(4, 0, 1, buf), 0);
  ASSERT_EQ(nand_read_pages(4, 0, 1, buf, 1), 0);
  EXPECT_EQ(writes_to(FLASH_CTRL), (std::vector<uint32_t>{0x1, 0x1}));
  EXPECT_EQ(writes_to(NAND_CONTROL), (std::vector<uint32_t>{0x03e00150, 0x03e00550}));

  // With the default row the request decides.
  default_geometry();
  record_writes();
  ASSERT_EQ(nand_read_pages(4, 0, 1, buf, 0), 0);
  EXPECT_EQ(writes_to(FLASH_CTRL), (std::vector<uint32_t>{0x1}));
}

TEST_F(NandOps, EccRecheckAcceptsExactlyOneDifferingBit) {
  // 2 pages at block 30, pages 4 and 5, as the controller stored them.
  for (uint32_t p = 4; p < 6; p++) put_pattern_page(30, p);
  for (uint32_t p = 0; p < 2; p++) pattern_page(want + p * 2048, 30, 4 + p);
  const struct {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> ecc_bits;  // (page, spare byte) whose bit 0 flips
    int32_t total;
  } cases[] = {
      {"consistent", {}, 0},
      {"one stored ECC bit", {{5, 8 + 16 * 3}}, 1},
      {"one bit in each of two sectors", {{4, 8}, {4, 25}}, 0},
      {"one bit in each of two pages", {{4, 10}, {5, 9}}, 0},
  };
  for (const auto &c : cases) {
    for (auto &b : c.ecc_bits) spare(30, b.first)[b.second] ^= 1;
    std::memcpy(buf, want, 2 * 2048);
    EXPECT_EQ(ecc_parity_err_chk(30, 4, 2, buf), c.total) << c.what;
    // The same through a read, which the controller flags whenever a code differs.
    int32_t expect_read = c.ecc_bits.empty() ? 0 : c.total == 1 ? 0 : -1;
    EXPECT_EQ(nand_read_pages(30, 4, 2, buf, 1), expect_read) << c.what;
    if (expect_read == 0) {
      EXPECT_EQ(0, std::memcmp(buf, want, 2 * 2048)) << c.what;
    }
    for (auto &b : c.ecc_bits) spare(30, b.first)[b.second] ^= 1;
  }
  // An erased page matches its stored code.
  std::memset(buf, 0xff, 2048);
  EXPECT_EQ(ecc_parity_err_chk(31, 0, 1, buf), 0);
  // A flipped data bit changes twelve bits of the code: refused.
  main_area(30, 4)[100] ^= 0x10;
  EXPECT_EQ(nand_read_pages(30, 4, 1, buf, 1), -1);
}

TEST_F(NandOps, ChipFailures) {
  sim::NandFaults f;
  f.erase_fail.push_back({40, 0});
  f.program_fail.push_back({41, 3});
  f.spare_read_fail.push_back({42, 1});
  with_faults(f);

  record_writes();
  EXPECT_EQ(nand_erase_block(40), -1);
  // A failed erase resets the chip after the status read.
  EXPECT_EQ(writes_to(NAND_COMMAND), (std::vector<uint32_t>{addr_from_block_page(40, 0) | 0x9, 0xc, 0x2}));
  EXPECT_EQ(nand_prog_pages(41, 3, 1, buf), -1);
  EXPECT_EQ(nand_prog_pages(41, 4, 1, buf), 0);
  EXPECT_EQ(nand_read_spare(42, 0, 4, buf), -1);
  EXPECT_EQ(_nand_is_bad_block(42), NAND_BLOCK_INITIAL_BAD);
  EXPECT_EQ(take_console(), "check bad block failed >> read spare data error.\r\n");
}

// Error bits of the controller fail the operation at once: no status command, no chip
// reset, and the write-protect pin low again.
TEST_F(NandOps, ControllerErrorBitsFailWithoutAStatusCommand) {
  using Op = sim::NandFaults::ControllerError::Op;
  const struct {
    const char *name;
    Op op;
    int32_t (*run)();
    std::vector<uint8_t> bits;
  } cases[] = {
      {"erase", Op::Erase, [] { return nand_erase_block(12); }, {25, 26}},
      {"page program", Op::Program, [] { return nand_prog_pages(12, 2, 2, buf); }, {25, 26}},
      {"page read", Op::Read, [] { return nand_read_pages(12, 3, 1, buf, 1); }, {25}},  // 26: the ECC check
      {"spare program", Op::SpareProgram, [] { return nand_prog_spare(12, 3, 1, buf); }, {25, 26}},
      {"spare read", Op::SpareRead, [] { return nand_read_spare(12, 0, 4, buf); }, {25, 26}},
  };
  std::memset(buf, 0xff, 2 * 2048);
  for (const auto &c : cases) {
    for (uint8_t bit : c.bits) {
      SCOPED_TRACE(::testing::Message() << c.name << ", bit " << int(bit));
      chip().faults().controller_errors = {{c.op, 12, 3, bit}};
      record_writes();
      EXPECT_EQ(c.run(), -1);
      const std::vector<uint32_t> commands = writes_to(NAND_COMMAND);
      EXPECT_EQ(commands, c.op == Op::Erase ? std::vector<uint32_t>{addr_from_block_page(12, 0) | NAND_CMD_ERASE}
                                            : std::vector<uint32_t>{});
      EXPECT_TRUE(writes_to(NAND_STATUS).empty());
      EXPECT_FALSE(soc->gpio.output_high(GPIO_NAND_WP));
      EXPECT_EQ(take_console(), "");
    }
  }
  chip().faults().controller_errors.clear();
  EXPECT_EQ(nand_erase_block(12), 0);
}

TEST_F(NandOps, EraseOfAMarkedBlockClearsItsTableEntry) {
  sim::NandFaults f;
  f.erase_fail.push_back({6, 0});
  with_faults(f);
  ASSERT_EQ(nand_scan_bbt(), 0);
  bbt[1] = 0x15;  // blocks 4, 5 and 6 late bad
  uint8_t version = bbt_main_descr.version;

  EXPECT_EQ(nand_erase_block(5), 0);
  EXPECT_EQ(nand_isbad_bbt(5), NAND_BLOCK_GOOD);
  EXPECT_EQ(nand_isbad_bbt(4), NAND_BLOCK_LATE_BAD);
  EXPECT_EQ(bbt_main_descr.version, uint8_t(version + 1));  // both copies rewritten

  EXPECT_EQ(nand_erase_block(6), -1);
  EXPECT_EQ(nand_isbad_bbt(6), NAND_BLOCK_LATE_BAD);
  EXPECT_EQ(bbt_main_descr.version, uint8_t(version + 1));

  EXPECT_EQ(nand_erase_block(7), 0);  // a good block: no table write
  EXPECT_EQ(bbt_main_descr.version, uint8_t(version + 1));
}

TEST_F(NandOps, ReadStepsOverBadBlocks) {
  struct Chunk {
    uint32_t block, first, end;  // pages first .. end - 1 of the block
  };
  const struct {
    std::vector<uint32_t> factory_bad, late_bad;
    std::vector<Chunk> chunks;  // what 130 pages from block 10, page 60 deliver
    int32_t stepped;
  } cases[] = {
      {{11}, {}, {{10, 60, 64}, {12, 0, 64}, {13, 0, 62}}, 1},
      {{11, 12}, {}, {{10, 60, 64}, {13, 0, 64}, {14, 0, 62}}, 2},
      {{11}, {12}, {{10, 60, 64}, {13, 0, 64}, {14, 0, 62}}, 2},  // a late mark is stepped over too
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.factory_bad) + " late " + testing::PrintToString(c.late_bad));
    sim::NandFaults f;
    for (uint32_t b : c.factory_bad) f.factory_bad.push_back({b, 0});
    with_faults(f);
    BBT_EXIST = 0;
    for (uint32_t b : c.late_bad) spare(b, 2)[0] = 0x00;
    uint8_t *w = want;
    for (const Chunk &k : c.chunks) {
      for (uint32_t p = k.first; p < k.end; p++, w += 2048) {
        put_pattern_page(k.block, p);
        pattern_page(w, k.block, p);
      }
    }
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(nand_read(10, 60, 130, buf), c.stepped);
    EXPECT_EQ(0, std::memcmp(buf, want, 130 * 2048));
  }
}

TEST_F(NandOps, ReadDataByByteOffset) {
  sim::NandFaults f;
  f.factory_bad.push_back({2, 0});
  with_faults(f);
  BBT_EXIST = 0;
  put_pattern_page(1, 0);
  put_pattern_page(1, 63);
  put_pattern_page(3, 0);
  put_pattern_page(3, 1);

  uint8_t page[2048];
  pattern_page(page, 1, 0);
  std::memset(buf, 0, 4096);
  EXPECT_EQ(nand_read_data(buf, 0x20100, 100), 100u);
  EXPECT_EQ(0, std::memcmp(buf, page + 256, 100));

  // Head from block 1 page 63, one whole page and a tail, past factory-bad block 2.
  uint32_t off = 1 * 131072 + 63 * 2048 + 100;
  std::memset(buf, 0, 8192);
  EXPECT_EQ(nand_read_data(buf, off, 2 * 2048), 4096u);
  pattern_page(page, 1, 63);
  EXPECT_EQ(0, std::memcmp(buf, page + 100, 1948));
  pattern_page(page, 3, 0);
  EXPECT_EQ(0, std::memcmp(buf + 1948, page, 2048));
  pattern_page(page, 3, 1);
  EXPECT_EQ(0, std::memcmp(buf + 1948 + 2048, page, 100));
}
