// A package at the top of DRAM: the probe programs a package whose last image ends at the
// last byte of DRAM with the whole-package programmer; every image is written and
// verified, and the rest of the last page, which lies behind the end of DRAM, is written
// as erased cells read. The same for the sector write loop on a card.
#include <cstring>
#include <string>
#include <vector>

#include "tests/board/flash_decoder.h"

namespace {

using boardtest::make_board;
using boardtest::observations;
using flashdec::ecc_holds;
using flashdec::le32;
using flashdec::MAIN;
using flashdec::NAMES;
using flashdec::ref_crc32;

constexpr uint32_t DRAM_END = 0xd0000000;
constexpr uint32_t PKG_ALIGN = 0x800;
constexpr uint32_t SPARE_IMAGE = MAIN + 64;  // a page and its spare image, in spare-data mode
constexpr uint32_t FLAG_SPARE_DATA = 1u << 3;

void put32(std::vector<uint8_t> &v, uint32_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// An image: the 256-byte header and body_len bytes of data that follow from the id.
std::vector<uint8_t> image(uint32_t id, uint32_t body_len, uint32_t flag) {
  std::vector<uint8_t> v(256, 0);
  for (uint32_t i = 0; i < body_len; i++) v.push_back(static_cast<uint8_t>((i * 7 + (i >> 11) * 13 + id) % 251));
  put32(v, 0x00, ref_crc32(v.data() + 256, body_len));
  put32(v, 0x04, 0x00010003);
  put32(v, 0x08, 0x07e00304);
  put32(v, 0x0c, body_len);
  put32(v, 0x10, 0xc0000000);
  put32(v, 0x14, flag);
  put32(v, 0x18, 0xa324eb90);
  return v;
}

// Bodies of the images the partitions can hold; the partitions of size 0 get header-only
// images, which the check takes and the length check then refuses.
constexpr uint32_t BODY[15] = {1000, 0, 5000, 3000, 0, 9000, 0, 0, 0, 2100, 4096, 0, 0, 0, 0};
constexpr uint32_t FIRST_BLOCK[15] = {0, 1, 3, 5, 0, 7, 0, 0, 0, 71, 151, 0, 0, 0, 0};

struct Case {
  const char *name;
  uint32_t last;  // the image that ends at the end of DRAM
  uint32_t body;  // its body length
  uint32_t flag;
};

class PackageAtTheTopOfDram : public ::testing::TestWithParam<Case> {};

TEST_P(PackageAtTheTopOfDram, EveryImageWrittenAndVerified) {
  const Case &c = GetParam();
  std::vector<std::vector<uint8_t>> img(15);
  for (uint32_t id = 0; id < 15; id++) {
    if (id == 1) continue;
    img[id] = id == c.last ? image(id, c.body, c.flag) : image(id, BODY[id], 0);
  }
  // The header's offset tables, the images in id order on 0x800 boundaries, and the last
  // one moved behind them all so that it ends at the end of DRAM.
  uint32_t at = PKG_ALIGN;
  uint32_t begin[15] = {}, end[15] = {};
  for (uint32_t id = 0; id < 15; id++) {
    if (id == 1 || id == c.last) continue;
    begin[id] = at;
    end[id] = at + static_cast<uint32_t>(img[id].size());
    at = (end[id] + PKG_ALIGN - 1) & ~(PKG_ALIGN - 1);
  }
  const uint32_t size = at + static_cast<uint32_t>(img[c.last].size());
  begin[c.last] = at;
  end[c.last] = size;
  const uint32_t pkg = DRAM_END - size;
  std::vector<uint8_t> bytes(size, 0);
  for (uint32_t id = 0; id < 15; id++) {
    put32(bytes, 4 * id, begin[id]);
    put32(bytes, 0x80 + 4 * id, end[id]);
    if (!img[id].empty()) std::memcpy(&bytes[begin[id]], img[id].data(), img[id].size());
  }

  auto b = make_board(RF_PROBE_ELF);
  b->set_coherence_check(true);
  ASSERT_TRUE(b->write_mem(pkg, bytes.data(), size));
  const uint32_t args[] = {probe::PROG_FIRMWARE, pkg, size};
  for (uint32_t i = 0; i < 3; i++) b->poke32(probe::COMMAND_ADDR + 4 * i, args[i]);
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what << "\n" << b->soc().uart.tx();
  EXPECT_TRUE(b->soc().errors.empty()) << b->soc().errors.format();
  const probe::Observations o = observations(*b);
  EXPECT_EQ(o.magic, probe::OBS_MAGIC);
  EXPECT_EQ(o.value, 0u);

  std::string report = "\r\n------ Report ------\r\n";
  for (uint32_t id = 0; id < 15; id++) {
    if (id == 1) continue;
    report += std::string(NAMES[id]) + ":\t" + (FIRST_BLOCK[id] || id == 0 ? "success\r\n" : "*** FAILED! ***\r\n");
  }
  const std::string &con = b->soc().uart.tx();
  EXPECT_NE(con.find(report + "\r\n\t- Program Terminated -\r\n"), std::string::npos) << con;

  // Every page of the last image as it lies in DRAM; behind DRAM's end, 0xff.
  sim::NandChip &chip = b->soc().fio.chip(0);
  const uint32_t step = c.flag & FLAG_SPARE_DATA ? SPARE_IMAGE : MAIN;
  const uint32_t pages = (c.body + step - 1) / step;
  std::vector<uint8_t> body(img[c.last].begin() + 256, img[c.last].end());
  body.resize(size_t(pages) * step, 0xff);
  const uint32_t free_bytes[][2] = {{1, 7}, {13, 3}, {17, 7}, {29, 3}, {33, 7}, {45, 3}, {49, 7}, {61, 3}};
  for (uint32_t p = 0; p < pages; p++) {
    SCOPED_TRACE("page " + std::to_string(p));
    const uint32_t blk = FIRST_BLOCK[c.last];
    EXPECT_EQ(0, std::memcmp(chip.page(blk, p), &body[size_t(p) * step], MAIN));
    EXPECT_TRUE(ecc_holds(chip, blk, p));
    if (step == MAIN) continue;
    const uint8_t *spare_image = &body[size_t(p) * step + MAIN];
    for (auto &r : free_bytes)
      for (uint32_t i = 0; i < r[1]; i++) ASSERT_EQ(chip.spare(blk, p)[r[0] + i], *spare_image++) << r[0] + i;
  }
  EXPECT_FALSE(chip.main_programmed(FIRST_BLOCK[c.last], pages));
  // The table records the image.
  EXPECT_EQ(0, std::memcmp(chip.page(1, 0) + 28 * c.last, img[c.last].data(), 24));
  EXPECT_EQ(le32(chip.page(1, 0) + 28 * c.last + 24), flashdec::PTB_MAGIC);
}

INSTANTIATE_TEST_SUITE_P(Whole, PackageAtTheTopOfDram,
                         ::testing::Values(Case{"block_loop_bld", 2, 5000, 0}, Case{"bootstrap_loop_bst", 0, 1000, 0},
                                           Case{"spare_data_pri", 5, 2 * SPARE_IMAGE + MAIN + 20, FLAG_SPARE_DATA}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The sector write loop rounds its last chunk up to 8 bytes: behind the end of DRAM they
// are 0xff on the card.
TEST(DataAtTheTopOfDram, SectorLoopOnACard) {
  sim::SocConfig cfg;
  cfg.sysconfig = sim::SYSCONFIG_SDMMC;
  cfg.sd.card[sim::SD_SLOT_SD0].kind = sim::SdCardKind::Sdhc;
  cfg.sd.card[sim::SD_SLOT_SD0].sectors = 131072;
  auto b = make_board(RF_PROBE_ELF, cfg);
  const uint32_t len = 20001, data = DRAM_END - len;
  std::vector<uint8_t> bytes(len);
  for (uint32_t i = 0; i < len; i++) bytes[i] = static_cast<uint8_t>(i * 5 + 1);
  ASSERT_TRUE(b->write_mem(data, bytes.data(), len));
  const uint32_t pri = 5, pri_start = 1540;
  const uint32_t args[] = {probe::SM_PROG, 3, pri, data, len};
  for (uint32_t i = 0; i < 5; i++) b->poke32(probe::COMMAND_ADDR + 4 * i, args[i]);
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what << "\n" << b->soc().uart.tx();
  EXPECT_TRUE(b->soc().errors.empty()) << b->soc().errors.format();
  const probe::Observations o = observations(*b);
  EXPECT_EQ(o.sm_start, pri_start);
  EXPECT_EQ(o.sm_prog, 0);

  std::vector<uint8_t> want(bytes);
  want.resize((len + 7) & ~7u, 0xff);
  want.resize((len + 511) / 512 * 512, 0);
  std::vector<uint8_t> on_card(want.size());
  b->soc().sd_card[sim::SD_SLOT_SD0]->read_sectors(pri_start, static_cast<uint32_t>(want.size() / 512), on_card.data());
  EXPECT_EQ(on_card, want);
}

}  // namespace
