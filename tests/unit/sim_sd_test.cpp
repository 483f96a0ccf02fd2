// The SD card and SD host controller models on their own: the card state machine and its
// registers, illegal commands, the SDMA buffer boundary, the strict checks, the reset and
// the backing file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bld/io.h"
#include "nand/fio_regs.h"
#include "sd_fixture.h"

using sim::SdCard;
using sim::SdCardKind;
using sim::SdRespKind;
using State = sim::SdCard::State;

namespace {

alignas(4096) uint8_t area_a[8192];
alignas(4096) uint8_t area_b[8192];

// CRC7 (x^7 + x^3 + 1), written here on its own to check the card's.
uint8_t crc7(const uint8_t *p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    for (int b = 7; b >= 0; b--) {
      uint8_t top = static_cast<uint8_t>(((crc >> 6) ^ (p[i] >> b)) & 1);
      crc = static_cast<uint8_t>((crc << 1) & 0x7f);
      if (top) crc ^= 0x09;
    }
  }
  return crc;
}

std::vector<uint8_t> bytes_of(const uint32_t *reg) {
  std::vector<uint8_t> b;
  for (int w = 0; w < 4; w++) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(reg[w] >> s));
  }
  return b;
}

}  // namespace

class SdModelTest : public SdTest {
 protected:
  SdCard &powered(SdCardKind k) {
    SdCard &c = insert(sim::SD_SLOT_SD0, kind(k));
    c.power(true);
    return c;
  }
  uint32_t r1(SdCard &c, uint32_t index, uint32_t arg) {
    sim::SdReply r = c.command(index, arg);
    EXPECT_EQ(r.kind, SdRespKind::R1) << "CMD" << index;
    return r.payload;
  }
};

TEST_F(SdModelTest, CardWalksThroughItsStates) {
  SdCard &c = powered(SdCardKind::Sdhc);
  const uint32_t rca = 0x4d2b0000;
  const struct {
    uint32_t index, arg;
    SdRespKind resp;
    uint32_t payload;  // 48-bit responses
    State after;
  } steps[] = {
      {0, 0, SdRespKind::None, 0, State::Idle},
      {8, 0x1aa, SdRespKind::R7, 0x1aa, State::Idle},
      {55, 0, SdRespKind::R1, 0x120, State::Idle},           // APP_CMD, ready for data
      {41, 0x40ff0000, SdRespKind::R3, 0x00ff8000, State::Idle},  // starts its power-up: busy
      {55, 0, SdRespKind::R1, 0x120, State::Idle},
      {41, 0x40ff0000, SdRespKind::R3, 0xc0ff8000, State::Ready},  // ready, high capacity
      {2, 0, SdRespKind::R2, 0, State::Ident},
      {3, 0, SdRespKind::R6, 0x4d2b0500, State::Stby},       // new RCA, state ident (2) in bits 12:9
      {9, rca, SdRespKind::R2, 0, State::Stby},
      {13, rca, SdRespKind::R1, 0x00000700, State::Stby},
      {7, rca, SdRespKind::R1b, 0x00000700, State::Tran},
      {17, 5, SdRespKind::R1, 0x00000900, State::Data},
  };
  for (const auto &s : steps) {
    sim::SdReply r = c.command(s.index, s.arg);
    EXPECT_EQ(r.kind, s.resp) << "CMD" << s.index;
    if (s.resp != SdRespKind::R2 && s.resp != SdRespKind::None) {
      EXPECT_EQ(r.payload, s.payload) << "CMD" << s.index;
    }
    EXPECT_EQ(c.state(), s.after) << "CMD" << s.index;
  }
  uint8_t block[512];
  sim::SdBlockOut out = c.read_block(block, 1);
  EXPECT_TRUE(out.sent);
  EXPECT_TRUE(out.crc_ok);
  EXPECT_EQ(c.state(), State::Tran) << "one block, back to tran";
  EXPECT_FALSE(c.read_block(block, 1).sent);

  EXPECT_EQ(r1(c, 24, 6) & 0x1e00, 0x0800u);
  EXPECT_EQ(c.state(), State::Rcv);
  sim::SdBlockIn in = c.write_block(block, 1);
  EXPECT_EQ(in.token, sim::SdToken::Accepted);
  EXPECT_EQ(c.state(), State::Prg);
  EXPECT_EQ(r1(c, 13, rca) & 0x1f00, 0x0e00u) << "programming, not ready for data";
  soc->clock.advance_ps(in.busy_ps);
  EXPECT_EQ(c.state(), State::Tran);
  EXPECT_EQ(c.write_block(block, 4).token, sim::SdToken::None) << "no write in progress";
}

TEST_F(SdModelTest, RegistersCarryTheirFieldsAndCrc) {
  for (SdCardKind k : {SdCardKind::SdV1, SdCardKind::SdV2, SdCardKind::Sdhc, SdCardKind::Mmc, SdCardKind::Emmc}) {
    SdCard &c = powered(k);
    for (const uint32_t *reg : {c.cid(), c.csd()}) {
      std::vector<uint8_t> b = bytes_of(reg);
      EXPECT_EQ(b[15], (crc7(b.data(), 15) << 1) | 1) << int(k);
    }
    EXPECT_EQ(c.cid()[0] >> 24, 0x7eu) << "manufacturer";
  }
  // CMD0 with its CRC: the textbook check of the CRC itself.
  const uint8_t cmd0[] = {0x40, 0, 0, 0, 0};
  EXPECT_EQ(crc7(cmd0, 5), 0x4a);
}

// A command the card's state does not allow gets no answer and shows as ILLEGAL_COMMAND
// in the next status (once); the model also reports it, unless that is expected. The
// identification probes in the idle state are no fault.
TEST_F(SdModelTest, IllegalCommandsAreRefusedAsACardDoes) {
  SdCard &c = powered(SdCardKind::Sdhc);
  c.command(0, 0);
  EXPECT_EQ(c.command(17, 0).kind, SdRespKind::None);
  ASSERT_EQ(soc->errors.list().size(), 1u);
  EXPECT_EQ(soc->errors.list()[0].what, "CMD17: illegal in state idle");
  soc->errors.clear();
  EXPECT_EQ(r1(c, 55, 0) & SdCard::ILLEGAL_COMMAND, SdCard::ILLEGAL_COMMAND);
  c.command(0, 0);
  EXPECT_EQ(r1(c, 55, 0) & SdCard::ILLEGAL_COMMAND, 0u) << "sent once";

  c.faults().expect_illegal = true;
  EXPECT_EQ(c.command(2, 0).kind, SdRespKind::None);
  EXPECT_TRUE(soc->errors.empty());

  SdCard &v1 = powered(SdCardKind::SdV1);
  EXPECT_EQ(v1.command(8, 0x1aa).kind, SdRespKind::None);
  SdCard &mmc = powered(SdCardKind::Mmc);
  EXPECT_EQ(mmc.command(55, 0).kind, SdRespKind::None);
  EXPECT_EQ(mmc.command(8, 0x1aa).kind, SdRespKind::None);
  EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();

  // An MMC that takes CMD55 has no application command: ACMD41 in idle is a probe, any
  // other is refused.
  sim::SdCardConfig app = kind(SdCardKind::Mmc);
  app.mmc_app_cmd = true;
  SdCard &m = insert(sim::SD_SLOT_SD0, app);
  m.power(true);
  EXPECT_EQ(r1(m, 55, 0) & SdCard::APP_CMD, SdCard::APP_CMD);
  EXPECT_EQ(m.command(41, 0x00ff8000).kind, SdRespKind::None);
  EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();
  r1(m, 55, 0);
  EXPECT_EQ(m.command(2, 0).kind, SdRespKind::None);
  ASSERT_EQ(soc->errors.list().size(), 1u);
  EXPECT_EQ(soc->errors.list()[0].what, "CMD2: application command illegal in state idle");
  soc->errors.clear();
}

// An SDMA read stops at each buffer boundary (here 4 KiB) with data left, and goes on at
// whatever address is written next; auto CMD12 ends it.
TEST_F(SdModelTest, SdmaStopsAtTheBufferBoundaryAndResumes) {
  SdCard &c = bring_up(kind(SdCardKind::Sdhc));
  std::vector<uint8_t> data(16 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  c.write_sectors(40, 16, data.data());
  const uint32_t b = 0x60002000;
  reg_write16(b + 0x04, 0x0200);  // 512-byte blocks, 4 KiB boundary
  reg_write16(b + 0x06, 16);
  reg_write32(b + 0x00, bus(area_a + 3072));
  reg_write32(b + 0x08, 40);
  reg_write16(b + 0x0c, 0x37);
  reg_write16(b + 0x0e, 0x123a);
  std::vector<uint32_t> stops;
  for (;;) {
    uint16_t n = reg_read16(b + 0x30);
    ASSERT_EQ(reg_read16(b + 0x32), 0);
    if (n & 0x2) break;
    if (!(n & 0x8)) continue;
    stops.push_back(reg_read32(b + 0x00));
    reg_write16(b + 0x30, 0x8);
    EXPECT_EQ(reg_read16(b + 0x30) & 0x9, 0x1) << "write 1 clears only that bit";
    reg_write32(b + 0x00, stops.size() == 1 ? bus(area_b) : stops.back());
  }
  EXPECT_EQ(stops, (std::vector<uint32_t>{bus(area_a + 4096), bus(area_b + 4096)}));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, area_a + 3072));
  EXPECT_TRUE(std::equal(data.begin() + 1024, data.end(), area_b));
  EXPECT_EQ(reg_read32(b + 0x1c), 0x00000b00u) << "auto CMD12's response, given in the data state";
  EXPECT_EQ(reg_read16(b + 0x06), 0) << "blocks left";
  EXPECT_EQ(c.state(), State::Tran);
}

// What the controller refuses ends at once with an error bit, so that no poll hangs.
TEST_F(SdModelTest, StrictAboutTheDataSetUp) {
  const struct {
    const char *what;
    uint16_t block_size, mode;
    uint32_t count;
    bool routed;
    const char *error;
  } cases[] = {
      {"no DMA routing", 0x7200, 0x11, 0, false, "FLASH_DMA_CTRL bits 28 and 29"},
      {"no DMA", 0x7200, 0x10, 0, true, "without DMA"},
      {"1 KiB blocks", 0x7400, 0x11, 0, true, "block size"},
      {"multi-block without a count", 0x7200, 0x31, 4, true, "without a block count"},
  };
  const uint32_t b = 0x60002000;
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    restart();
    bring_up(kind(SdCardKind::Sdhc));
    if (!t.routed) reg_write32(FLASH_DMA_CTRL, 0);
    reg_write16(b + 0x04, t.block_size);
    reg_write16(b + 0x06, static_cast<uint16_t>(t.count));
    reg_write32(b + 0x00, bus(area_a));
    reg_write32(b + 0x08, 0);
    reg_write16(b + 0x0c, t.mode);
    reg_write16(b + 0x0e, 0x113a);
    while (!(reg_read16(b + 0x30) & 0x8000)) {
    }
    EXPECT_EQ(reg_read16(b + 0x32), 0x10) << "data time-out";
    EXPECT_EQ(reg_read32(b + 0x24) & 0x3, 0u) << "lines free";
    ASSERT_EQ(soc->errors.list().size(), 1u);
    EXPECT_NE(soc->errors.list()[0].what.find(t.error), std::string::npos) << soc->errors.list()[0].what;
    soc->errors.clear();
  }
}

// The whole-controller reset takes the bus power away: the card starts again from idle.
TEST_F(SdModelTest, ResetForAllPowerCyclesTheCard) {
  SdCard &c = bring_up(kind(SdCardKind::Sdhc));
  const uint32_t b = 0x60002000;
  reg_write8(b + 0x2f, 1);
  EXPECT_EQ(reg_read8(b + 0x2f), 1) << "in progress";
  EXPECT_EQ(c.command(13, c.rca() << 16).kind, SdRespKind::None) << "no power";
  while (reg_read8(b + 0x2f)) {
  }
  EXPECT_EQ(reg_read8(b + 0x29), 0);
  reg_write8(b + 0x29, 0x09);
  EXPECT_EQ(c.state(), State::Idle);
  EXPECT_EQ(c.bus_width(), 1u);
}

TEST_F(SdModelTest, CardKeepsItsDataInItsFile) {
  // A name of its own: other test processes may run this test at the same time.
  const std::string path = testing::TempDir() + "sd_model_card-" + std::to_string(getpid()) + ".img";
  std::remove(path.c_str());
  sim::SdCardConfig k = kind(SdCardKind::Sdhc, 2048);
  k.file = path;
  bring_up(k);
  for (size_t i = 0; i < 1024; i++) area_a[i] = static_cast<uint8_t>(i ^ 0x3c);
  ASSERT_EQ(sdmmc_write_sector(5, 2, area_a), 0);
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 2048u * 512);
  EXPECT_TRUE(std::equal(area_a, area_a + 1024, file.begin() + 5 * 512));
  EXPECT_EQ(file[4 * 512], 0) << "the rest erased";

  // Another card on the same file sees it, through the driver.
  restart();
  bring_up(k);
  std::memset(area_b, 0, 1024);
  ASSERT_EQ(sdmmc_read_sector(5, 2, area_b), 0);
  EXPECT_EQ(std::memcmp(area_a, area_b, 1024), 0);

  k.sectors = 4096;
  EXPECT_THROW(insert(sim::SD_SLOT_SD1, k), std::runtime_error) << "a file of another size";
  std::remove(path.c_str());
}

// Silent corruption: a write of the sector stores the byte with the mask's bits inverted,
// whether a single- or a multi-block write carries it and however the card is addressed;
// it reads back with a good CRC; two knobs on one sector both apply. Writes of other
// sectors are stored as sent.
TEST_F(SdModelTest, CorruptionIsStoredAndReadsBackWithAGoodCrc) {
  for (SdCardKind k : {SdCardKind::SdV1, SdCardKind::Mmc, SdCardKind::Sdhc, SdCardKind::Emmc}) {
    SCOPED_TRACE(static_cast<int>(k));
    restart();
    sim::SdCardConfig cfg = kind(k);
    cfg.faults.corruptions = {{6, 511}, {9, 0, 0x21}, {9, 300, 0x04}};
    SdCard &c = bring_up(cfg);
    for (size_t i = 0; i < 5 * 512; i++) area_a[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(sdmmc_write_sector(5, 4, area_a), 0);             // 5-8 in one CMD25
    ASSERT_EQ(sdmmc_write_sector(9, 1, area_a + 4 * 512), 0);  // CMD24
    std::vector<uint32_t> writes;
    for (const auto &cmd : c.commands())
      if (cmd.index == 24 || cmd.index == 25) writes.push_back(cmd.index);
    EXPECT_EQ(writes, (std::vector<uint32_t>{25, 24}));

    std::vector<uint8_t> want(area_a, area_a + 5 * 512);
    want[1 * 512 + 511] ^= 0xff;
    want[4 * 512 + 0] ^= 0x21;
    want[4 * 512 + 300] ^= 0x04;
    std::vector<uint8_t> stored(5 * 512);
    c.read_sectors(5, 5, stored.data());
    EXPECT_EQ(stored, want);
    std::memset(area_b, 0, 5 * 512);
    ASSERT_EQ(sdmmc_read_sector(5, 5, area_b), 0) << console();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), area_b));
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();
  }
  // Knobs outside the card, or twice on one byte (the second would undo the first).
  for (auto bad : std::vector<std::vector<sim::SdCardFaults::Corruption>>{
           {{2048, 0}}, {{0, 512}}, {{0, 0, 0}}, {{3, 7}, {3, 7, 1}}}) {
    sim::SdCardConfig cfg = kind(SdCardKind::Sdhc, 2048);
    cfg.faults.corruptions = bad;
    EXPECT_THROW(insert(sim::SD_SLOT_SD1, cfg), std::invalid_argument) << bad.back().sector << ":" << bad.back().byte;
  }
}
