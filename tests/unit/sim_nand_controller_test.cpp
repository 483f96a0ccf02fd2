// The flash controller model driven through its registers: what it does with a correct
// sequence, and that it refuses what the device would not take.
#include <algorithm>
#include <functional>

#include "sim_nand_ops.h"

using namespace nandsim;

namespace {

// Where each 512-byte sector's ECC lies in the spare area.
uint32_t ecc_at(uint32_t main_size, uint32_t sector) {
  static const uint32_t quarter[4] = {8, 24, 40, 56};
  return main_size == 512 ? 6 : quarter[sector];
}

std::vector<uint8_t> expected_spare_with_ecc(const uint8_t *main, uint32_t main_size, uint32_t spare_size) {
  std::vector<uint8_t> spare(spare_size, 0xff);
  for (uint32_t s = 0; s < main_size / 512; s++) {
    uint8_t code[3];
    sim::hamming512(main + 512 * s, code);
    for (int j = 0; j < 3; j++) spare[ecc_at(main_size, s) + j] = uint8_t(~code[j]);
  }
  return spare;
}

}  // namespace

TEST_F(NandSim, EraseProgramReadRoundTripWithEcc) {
  init();
  const uint32_t main = geo().main_size, spare = geo().spare_size;
  auto data = pattern(2 * main, 1);
  ASSERT_EQ(erase(2), 0);
  ASSERT_EQ(program(2, 5, 2, data.data()), 0);

  std::vector<uint8_t> back(2 * main, 0);
  ASSERT_EQ(read(2, 5, 2, back.data()), 0);
  EXPECT_EQ(last_status & ECC_FLAG, 0u);
  EXPECT_EQ(back, data);

  // Storage: main data, then a spare that holds only the complemented code.
  for (uint32_t i = 0; i < 2; i++) {
    const uint8_t *pg = chip().page(2, 5 + i);
    EXPECT_EQ(0, std::memcmp(pg, data.data() + i * main, main));
    auto want = expected_spare_with_ecc(data.data() + i * main, main, spare);
    EXPECT_EQ(std::vector<uint8_t>(pg + main, pg + main + spare), want) << "page " << 5 + i;
    EXPECT_TRUE(chip().main_programmed(2, 5 + i));
  }
  EXPECT_FALSE(chip().main_programmed(2, 7));
  EXPECT_EQ(chip().erase_count(2), 1u);
}

TEST_F(NandSim, ErasedPageReadsBackWithMatchingEcc) {
  init();
  std::vector<uint8_t> back(geo().main_size, 0);
  ASSERT_EQ(read(3, 0, 1, back.data()), 0);
  EXPECT_EQ(last_status & (ERROR | ECC_FLAG), 0u);
  EXPECT_EQ(back, std::vector<uint8_t>(geo().main_size, 0xff));
}

// The stored bytes are the complement of the 512-byte Hamming code: 00 00 00 for all-zero
// or all-0xFF sectors, 55 55 55 for byte 0 = 0x01, AA AA AA for byte 511 = 0x80.
TEST_F(NandSim, StoredEccOfKnownSectors) {
  struct Case {
    uint32_t main, spare;
  };
  for (Case c : {Case{2048, 64}, Case{512, 16}}) {
    SCOPED_TRACE(c.main);
    sim::SocConfig sc = cfg;
    sc.nand.geometry.main_size = c.main;
    sc.nand.geometry.spare_size = c.spare;
    rebuild(sc);
    init();
    std::vector<uint8_t> data(c.main, 0x00);
    std::vector<uint8_t> want(c.spare, 0xff);
    // sector 0: byte 0 = 0x01; sector 1: zeros; sector 2: byte 511 = 0x80; sector 3: 0xFF.
    data[0] = 0x01;
    const uint8_t single[3] = {0xaa, 0xaa, 0xaa}, zero[3] = {0xff, 0xff, 0xff}, last[3] = {0x55, 0x55, 0x55};
    std::memcpy(&want[ecc_at(c.main, 0)], single, 3);
    if (c.main == 2048) {
      data[2 * 512 + 511] = 0x80;
      std::fill(data.begin() + 3 * 512, data.end(), 0xff);
      std::memcpy(&want[ecc_at(c.main, 1)], zero, 3);
      std::memcpy(&want[ecc_at(c.main, 2)], last, 3);
      std::memcpy(&want[ecc_at(c.main, 3)], zero, 3);
    }
    ASSERT_EQ(program(0, 1, 1, data.data()), 0);
    const uint8_t *pg = chip().page(0, 1);
    EXPECT_EQ(std::vector<uint8_t>(pg + c.main, pg + c.main + c.spare), want);
    std::vector<uint8_t> back(c.main);
    ASSERT_EQ(read(0, 1, 1, back.data()), 0);
    EXPECT_EQ(last_status & ECC_FLAG, 0u);
    EXPECT_EQ(back, data);
  }
}

TEST_F(NandSim, ProgrammingAndsBitsIn) {
  init();
  const uint32_t main = geo().main_size, spare = geo().spare_size;
  // Main area (ECC off) over bits cleared behind the controller's back.
  std::memset(chip().page(4, 0), 0x0f, main);
  std::vector<uint8_t> data(main, 0xf3);
  ASSERT_EQ(program(4, 0, 1, data.data(), false), 0);
  std::vector<uint8_t> back(main);
  ASSERT_EQ(read(4, 0, 1, back.data(), false), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(main, 0x03));
  // Two partial programs of a spare area.
  std::vector<uint8_t> a(spare, 0xf0), b(spare, 0x3c), s(spare);
  ASSERT_EQ(program_spare(4, 1, 1, a.data()), 0);
  ASSERT_EQ(program_spare(4, 1, 1, b.data()), 0);
  ASSERT_EQ(read_spare(4, 1, 1, s.data()), 0);
  EXPECT_EQ(s, std::vector<uint8_t>(spare, 0x30));
  EXPECT_EQ(chip().program_count(4, 1), 2u);
}

// A page programmed again without an erase, with the controller's ECC: main area and ECC
// bytes both hold the AND of the two programs. The same data again changes nothing; other
// data leaves a code that no longer fits the data, which the controller flags on the read.
TEST_F(NandSim, ProgramOverAProgrammedPageAndsDataAndEcc) {
  const uint32_t main = geo().main_size, spare = geo().spare_size;
  const auto a = pattern(main, 3), b = pattern(main, 11);
  struct Case {
    const char *name;
    const std::vector<uint8_t> &second;
    bool ecc_flag;
  };
  for (const Case &c : {Case{"same data", a, false}, Case{"other data", b, true}}) {
    SCOPED_TRACE(c.name);
    rebuild(cfg);
    init();
    ASSERT_EQ(program(6, 9, 1, a.data()), 0);
    ASSERT_EQ(program(6, 9, 1, c.second.data()), 0);
    EXPECT_EQ(chip().program_count(6, 9), 2u);
    std::vector<uint8_t> want_main(main), want_spare(spare);
    const auto ecc_a = expected_spare_with_ecc(a.data(), main, spare);
    const auto ecc_b = expected_spare_with_ecc(c.second.data(), main, spare);
    for (uint32_t i = 0; i < main; i++) want_main[i] = a[i] & c.second[i];
    for (uint32_t i = 0; i < spare; i++) want_spare[i] = ecc_a[i] & ecc_b[i];
    const uint8_t *pg = chip().page(6, 9);
    EXPECT_EQ(std::vector<uint8_t>(pg, pg + main), want_main);
    EXPECT_EQ(std::vector<uint8_t>(pg + main, pg + main + spare), want_spare);
    std::vector<uint8_t> back(main);
    ASSERT_EQ(read(6, 9, 1, back.data()), 0);
    EXPECT_EQ(back, want_main);
    EXPECT_EQ((last_status & ECC_FLAG) != 0, c.ecc_flag);
  }
}

TEST_F(NandSim, SpareProgramAndReadByDescriptor) {
  init();
  const uint32_t spare = geo().spare_size;
  auto marks = pattern(3 * spare, 9);
  ASSERT_EQ(program_spare(6, 2, 3, marks.data()), 0);
  EXPECT_EQ(desc[8], 1u << 22);  // the report word
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(0, std::memcmp(chip().spare(6, 2 + i), marks.data() + i * spare, spare));
    EXPECT_FALSE(chip().main_programmed(6, 2 + i));
  }
  std::vector<uint8_t> back(4 * spare, 0);
  desc[8] = 0;
  ASSERT_EQ(read_spare(6, 1, 4, back.data()), 0);
  EXPECT_EQ(desc[8], 1u << 22);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + spare), std::vector<uint8_t>(spare, 0xff));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + spare, back.end()), marks);
}

// Completion bits appear when the virtual clock reaches the device's busy time.
TEST_F(NandSim, BusyTimesOnTheVirtualClock) {
  init();
  const uint64_t main = geo().main_size, page = geo().page_bytes();
  auto data = pattern(2 * main, 3);
  struct Case {
    const char *name;
    std::function<void()> run;
    uint64_t min_ps;
  };
  uint64_t t_byte = sim::NandChip::T_BYTE_PS;
  std::vector<Case> cases = {
      {"erase", [&] { erase(1); }, sim::NandChip::T_ERASE_PS},
      {"program 2 pages", [&] { program(1, 0, 2, data.data()); }, 2 * (sim::NandChip::T_PROG_PS + page * t_byte)},
      {"read 2 pages", [&] { read(1, 0, 2, data.data()); }, 2 * (sim::NandChip::T_READ_PS + page * t_byte)},
      {"spare read", [&] { read_spare(1, 0, 1, data.data()); }, sim::NandChip::T_READ_PS + 64 * t_byte},
  };
  for (auto &c : cases) {
    uint64_t t0 = soc->clock.now_ps();
    c.run();
    uint64_t took = soc->clock.now_ps() - t0;
    EXPECT_GE(took, c.min_ps) << c.name;
    EXPECT_LT(took, c.min_ps + 20'000'000) << c.name;  // plus the polling and the status command
  }
  // Nothing is done before its time.
  wp(true);
  reg_write32(FLASH_DMA_CTRL, 0x00800000);
  reg_write32(FLASH_CTRL, 0x1);
  reg_write32(NAND_CONTROL, CONTROL);
  reg_write32(NAND_COMMAND, page_addr(9, 0) | CMD_ERASE);
  EXPECT_EQ(reg_read32(NAND_DONE) & 1, 0u);
  soc->clock.advance_ps(sim::NandChip::T_ERASE_PS);
  EXPECT_EQ(reg_read32(NAND_DONE) & 1, 1u);
  EXPECT_EQ(chip().erase_count(9), 1u);
  wp(false);
}

// A transfer completes in parts, each at its own time: the chip operation, then the DMA's
// flash side and its channel in either order. Page reads always end with the channel.
TEST_F(NandSim, CompletionComesInParts) {
  enum Bit { DONE_BIT, FLASH_IDLE, STATUS_DONE, CHANNEL_IDLE, IRQ };
  const std::vector<Bit> channel_last = {DONE_BIT, FLASH_IDLE, STATUS_DONE, CHANNEL_IDLE, IRQ};
  const std::vector<Bit> flash_last = {DONE_BIT, CHANNEL_IDLE, IRQ, FLASH_IDLE, STATUS_DONE};
  auto data = pattern(geo().main_size, 4);
  uint32_t page = 0;
  struct Case {
    const char *name;
    std::function<void()> start;
    bool prog, desc;
    std::vector<Bit> first, second;  // two transfers in a row
  };
  const Case cases[] = {
      {"page program", [&] { start_program(3, page++, data.data()); }, true, false, channel_last, flash_last},
      {"spare program", [&] { start_spare(3, page++, 1, dma_src(data.data(), 64), true); }, true, true, channel_last,
       flash_last},
      {"spare read", [&] { start_spare(3, 0, 1, dma_dst(data.data(), 64), false); }, false, true, channel_last,
       flash_last},
      {"page read", [&] { start_read(3, 0, 1, data.data()); }, false, false, channel_last, channel_last},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rebuild(cfg);
    init();
    for (const auto *want : {&c.first, &c.second}) {
      c.start();
      std::vector<Bit> order;
      bool seen[5] = {};
      poll([&] {
        const bool now[5] = {(reg_read32(NAND_DONE) & 1) != 0, !(reg_read32(FLASH_DMA_CTRL) >> 31),
                             (reg_read32(FLASH_DMA_STATUS) & DONE) != 0, !(reg_read32(CH0_CTRL) >> 31),
                             (reg_read32(INT_STATUS) & 1) != 0};
        int fresh = 0;
        for (int i = 0; i < 5; i++) {
          if (now[i] && !seen[i]) {
            seen[i] = true;
            order.push_back(static_cast<Bit>(i));
            fresh++;
          }
        }
        EXPECT_LE(fresh, 1) << "two parts at the same time";
        // The descriptor's report comes with the channel.
        if (c.desc) {
          EXPECT_EQ((desc[8] >> 22) & 1, seen[CHANNEL_IDLE] ? 1u : 0u);
        }
        return order.size() == 5;
      });
      EXPECT_EQ(order, *want);
      clear_transfer();
      if (c.prog) wp(false);
      EXPECT_EQ(status_check(), 0);
    }
  }
}

TEST_F(NandSim, ReadIdAnswersFromTheChipsThatAreWired) {
  struct Case {
    uint32_t chips;
    bool ext_ce;
    bool no_id;
    uint32_t answering;  // chips that answer with the ID, probing 0..3
  };
  const Case cases[] = {{1, true, false, 1}, {2, true, false, 2}, {3, true, false, 3},
                        {4, true, false, 4}, {4, false, false, 1}, {1, true, true, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chips << " chips, ext " << c.ext_ce << ", no_id " << c.no_id);
    sim::SocConfig sc = cfg;
    sc.nand.chips = c.chips;
    sc.nand.faults.no_id = c.no_id;
    rebuild(sc);
    command(CMD_RESET);
    command(CMD_READ_ID);
    EXPECT_EQ(reg_read32(NAND_ID_VALUE), c.no_id ? 0u : geo().id);
    // The bank probe: four chip enables, chip i at i x the chip's main bytes.
    if (c.ext_ce) enable_chips(4);
    uint32_t chip_bytes = geo().main_size * geo().pages_per_block * geo().blocks;
    uint32_t n = 0;
    for (uint32_t i = 0; i < 4; i++) {
      reg_write32(NAND_CONTROL, (CONTROL & 0x0ffffff3) | 0x00800008);
      command(i * chip_bytes | CMD_READ_ID);
      if (reg_read32(NAND_ID_VALUE) != geo().id) break;
      n++;
    }
    EXPECT_EQ(n, c.answering);
  }
}

TEST_F(NandSim, TransfersReachTheChipTheAddressSelects) {
  sim::SocConfig sc = cfg;
  sc.nand.chips = 2;
  rebuild(sc);
  enable_chips(2);
  init(CONTROL | 0x4);  // bank field 01: two chip enables
  uint32_t blocks = geo().blocks;
  auto data = pattern(geo().main_size, 5);
  ASSERT_EQ(erase(blocks + 3), 0);  // block 3 of chip 1
  ASSERT_EQ(program(blocks + 3, 0, 1, data.data()), 0);
  EXPECT_EQ(chip(1).erase_count(3), 1u);
  EXPECT_EQ(0, std::memcmp(chip(1).page(3, 0), data.data(), data.size()));
  EXPECT_FALSE(chip(0).main_programmed(3, 0));
}

// Each case runs one operation with one thing wrong; the model must report it and leave
// the flash as it was.
TEST_F(NandSim, RefusesWhatTheDeviceWouldNotTake) {
  const uint32_t main = 2048;
  std::vector<uint8_t> d;
  std::vector<uint8_t> expect_page;  // page 5/0 after the case
  struct Case {
    const char *name;
    std::function<void()> run;
    const char *error;  // part of the protocol error's text
  };
  const Case cases[] = {
      {"program with write-protect low", [&] { program(5, 0, 1, d.data(), true, false); }, "write-protect"},
      {"erase with write-protect low", [&] { erase(5, false); }, "write-protect"},
      {"unknown operation value",
       [&] { program_with(5, 0, d.data(), 0x11, 0x04020000, main | 0xc2800000, main | 0x9e800000); },
       "unknown operation"},
      {"program with the read's FLASH_CTRL",
       [&] { program_with(5, 0, d.data(), 0x15, 0x04020000, main | 0xc6800000, main | 0x9e800000); },
       "unknown operation"},
      {"channel set for another byte count",
       [&] { program_with(5, 0, d.data(), 0x11, 0x04020000, main | 0xc6800000, main / 2 | 0x9e800000); },
       "without DMA channel 0 set up"},
      {"channel set for the other direction",
       [&] { program_with(5, 0, d.data(), 0x11, 0x04020000, main | 0xc6800000, main | 0xae800000); },
       "channel 0's flash side"},
      {"byte count not whole pages",
       [&] { program_with(5, 0, d.data(), 0x11, 0x04020000, 1000 | 0xc6800000, 1000 | 0x9e800000); },
       "whole number of pages"},
      {"transfer across a block",
       [&] {
         d.resize(2 * main);
         program(5, 63, 2, d.data());
       },
       "crosses a block"},
      {"misaligned buffer", [&] { program(5, 0, 1, dma_bounce + 2); }, "not word-aligned"},
      {"buffer outside DRAM", [&] { program(5, 0, 1, reinterpret_cast<void *>(0x70000000)); }, "outside DRAM"},
      {"page programmed more often than the part's NOP",
       [&] {
         std::vector<uint8_t> s(64, 0xff), m(main, 0xf0);
         program(5, 0, 1, m.data(), false);
         expect_page = m;  // the programs up to the limit land; the one past it does not
         for (uint32_t i = 1; i < geo().nop; i++) program_spare(5, 0, 1, s.data());
         program(5, 0, 1, d.data(), false);
       },
       "more than 4 programs of the page"},
      {"page operation before the timings are loaded",
       [&] {
         fio_reset();
         program(5, 0, 1, d.data());
       },
       "timing registers"},
      {"erase at a page that is not a block's first",
       [&] {
         wp(true);
         reg_write32(FLASH_DMA_CTRL, 0x00800000);
         reg_write32(FLASH_CTRL, 0x1);
         reg_write32(NAND_CONTROL, CONTROL);
         command(page_addr(5, 1) | CMD_ERASE);
       },
       "first page of a block"},
      {"address beyond the enabled chips", [&] { program(geo().blocks + 5, 0, 1, d.data()); }, "beyond the chips"},
      {"transfer started while one is in progress",
       [&] {
         start_read(6, 0, 1, d.data());
         reg_write32(FLASH_DMA_CTRL, main | 0x86800000);
       },
       "transfer started while an operation is in progress"},
      {"page transfer without the idle write first",
       [&] {
         std::vector<uint8_t> s(64);
         read_spare(6, 0, 1, s.data());  // FLASH_DMA_CTRL keeps the spare read's trigger
         program_with(5, 0, d.data(), 0x11, 0x04020000, main | 0xc6800000, main | 0x9e800000, true, false);
       },
       "page transfer without FLASH_DMA_CTRL = 0x00800000"},
      {"command with write-protect high",
       [&] {
         wp(true);
         status_check();
       },
       "command with the write-protect pin 39 high"},
      {"read with write-protect high",
       [&] {
         wp(true);
         read(6, 0, 1, d.data());
       },
       "read with the write-protect pin 39 high"},
      {"status cleared when only the chip part is done",
       [&] {
         start_read(6, 0, 1, d.data());
         poll([] { return reg_read32(NAND_DONE) & 1; });
         clear_transfer();
       },
       "before the operation in progress completed"},
      {"CPU access to the data port", [&] { (void)reg_read32(DATA_PORT); }, "data port"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rebuild(cfg);
    init();
    d = pattern(main, 2);
    expect_page.assign(main, 0xff);
    c.run();
    ASSERT_FALSE(soc->errors.empty());
    EXPECT_NE(soc->errors.format().find(c.error), std::string::npos) << soc->errors.format();
    EXPECT_EQ(0, std::memcmp(chip().page(5, 0), expect_page.data(), main));
    EXPECT_EQ(chip().erase_count(5), 0u);
    const uint8_t *sp = chip().spare(5, 0);
    EXPECT_TRUE(std::all_of(sp, sp + 64, [](uint8_t v) { return v == 0xff; }));
  }
  expect_clean = false;
}
