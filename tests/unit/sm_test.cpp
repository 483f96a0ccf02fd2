// Sector-media layer: the layout of the partitions on a card (computed, and read back from
// the card's meta record), the boot parameter block in that layout, byte-length
// transfers with partial sectors, erase by zeros, and every operation before a card is
// set up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bld/memmap.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "programmer/flprog_buffers.h"
#include "sd_fixture.h"

using sim::SdCard;
using sim::SdCardKind;

namespace {

constexpr uint32_t W24 = 0x183a, W25 = 0x193a, R17 = 0x113a, R18 = 0x123a;
// Transfer buffers: static, so that the modelled bus reaches them.
alignas(32) uint8_t src[0x8000];
alignas(32) uint8_t dst[0x8000];

// What the driver prints while it tells an MMC from an SD card.
const std::string MMC_PROBES =
    "sdmmc_command( 0x0000081a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
    "sdmmc_command( 0x0000371a ) [ 0x00000001 , 0x00008000 ] failed\r\n";

void pattern(uint8_t *p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 11 + seed + (i >> 8) + 1);
}

struct Part {
  uint32_t start, count;
};
inline bool operator==(const Part &a, const Part &b) { return a.start == b.start && a.count == b.count; }
inline void PrintTo(const Part &p, std::ostream *os) { *os << "{" << p.start << ", " << p.count << "}"; }

// The layout of a card of t sectors with every partition on it.
std::vector<Part> full_layout(uint32_t t) {
  return {{0, 4},         {4, 512},        {516, 512},     {1028, 512},     {1540, 0},
          {1540, 16384},  {17924, 0},      {17924, 0},     {17924, 0},      {17924, 20480},
          {38404, 8192},  {46596, 0},      {46596, 0},     {46596, 0},      {46596, 0},
          {46596, 12288}, {0, 0},          {65536, t - 1536 - 65536}, {t - 1536, 512}, {t - 1024, 1024}};
}

}  // namespace

class SectorMedia : public SdTest {
 protected:
  void configure(sim::SocConfig &c) override { c.sysconfig = sim::SYSCONFIG_SDMMC; }
  void SetUp() override {
    SdTest::SetUp();
    sm_layer_reset();
    on_card_all();
  }
  void TearDown() override {
    SdTest::TearDown();
    sm_layer_reset();
    // set_part_dev fills only the entries still 0.
    for (auto &d : g_part_dev) d = PART_DEV_NONE;
  }
  static void on_card_all() {
    for (auto &d : g_part_dev) d = PART_DEV_SECTOR_MEDIA;
  }
  // A card in a slot of the model, and the layer started on the slot type.
  SdCard &start_on(const sim::SdCardConfig &c, int32_t type = SM_SLOT_SD0, unsigned slot = sim::SD_SLOT_SD0,
                   int32_t want = 0) {
    SdCard &k = insert(slot, c);
    EXPECT_EQ(sm_dev_init_flprog(type), want) << console();
    return k;
  }
  std::vector<Part> layout() const {
    std::vector<Part> v;
    for (const auto &p : G_smdev.part) v.push_back({p.start, p.count});
    return v;
  }
  std::string take_console() {
    std::string s = console();
    soc->uart.clear_tx();
    return s;
  }
  static std::vector<uint8_t> sectors(SdCard &c, uint32_t first, uint32_t count) {
    std::vector<uint8_t> v(size_t(count) * 512);
    c.read_sectors(first, count, v.data());
    return v;
  }
  static void fill(SdCard &c, uint32_t first, uint32_t count, uint8_t value) {
    std::vector<uint8_t> v(size_t(count) * 512, value);
    c.write_sectors(first, count, v.data());
  }
};

// ---------------------------------------------------------------- before a card

TEST_F(SectorMedia, StartWithoutDeviceTouchesNothing) {
  G_smdev.part[3] = {7, 9};
  EXPECT_EQ(sm_dev_init_flprog(SM_SLOT_NONE), -1);
  EXPECT_EQ(sm_dev_init(SM_SLOT_NONE), -1);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(flag_sm_dev_init, 0u);
  EXPECT_EQ(G_smdev.part[3].start, 7u) << "the record is not touched";
  G_smdev.part[3] = {0, 0};
  EXPECT_EQ(sm_is_init(), 0u);
  EXPECT_EQ(G_smdev.sector_size, 512u);
  EXPECT_EQ(G_smdev.slot_type, 0);
  EXPECT_EQ(layout(), std::vector<Part>(SM_PARTS, Part{0, 0}));
}

TEST_F(SectorMedia, RefusedSlotTypeClearsTheRecordAndSaysSo) {
  for (bool from_meta : {false, true}) {
    SCOPED_TRACE(from_meta);
    G_smdev.part[3] = {7, 9};
    G_smdev.total_sectors = 99;
    EXPECT_EQ(from_meta ? sm_dev_init(5) : sm_dev_init_flprog(5), -1);
    EXPECT_EQ(take_console(), "Secotr-Media initial failure: 5\r\n");
    EXPECT_EQ(G_smdev.slot_type, 5);
    EXPECT_EQ(G_smdev.sector_size, 512u);
    EXPECT_EQ(G_smdev.total_sectors, 0u);
    EXPECT_EQ(layout(), std::vector<Part>(SM_PARTS, Part{0, 0}));
    EXPECT_EQ(sm_is_init(), 0u);
    EXPECT_EQ(flag_sm_dev_init, from_meta ? 1u : 0u);
  }
}

TEST_F(SectorMedia, PartitionLookupCoversIdsZeroToNineteen) {
  EXPECT_EQ(sm_get_part(19), &G_smdev.part[19]);
  EXPECT_EQ(sm_get_part(0), &G_smdev.part[0]);
  EXPECT_EQ(sm_get_part(20), nullptr);
  EXPECT_EQ(sm_get_part(-1), nullptr);
  EXPECT_EQ(sm_get_dev(), &G_smdev);
}

// Never started, or started on a slot the driver refuses: no controller is set up, and
// what the programming layer calls has a defined, harmless result without touching one.
TEST_F(SectorMedia, OperationsWithoutACard) {
  insert(sim::SD_SLOT_SD0, kind(SdCardKind::Sdhc));
  for (int32_t type : {SM_SLOT_NONE, 5}) {
    SCOPED_TRACE(type);
    sm_dev_init_flprog(type);
    soc->uart.clear_tx();
    const uint64_t accesses = host_access_count();
    for (int32_t len : {0, -1, 1, 512, 1000, 1024}) {
      SCOPED_TRACE(len);
      dst[0] = 0x5a;
      EXPECT_EQ(sm_write_sector(0, src, len), -1);
      EXPECT_EQ(sm_read_sector(0, dst, len), -1);
      EXPECT_EQ(dst[0], 0x5a) << "a refused read changed the buffer";
    }
    EXPECT_EQ(sm_erase_sector(5, 0), 0);
    EXPECT_EQ(sm_erase_sector(5, 1), -1);
    EXPECT_EQ(sm_erase_sector(0, 300), -1);
    EXPECT_EQ(sm_read_data(0, dst, 512), -1);
    EXPECT_EQ(sdmmc_prog_bootp(), 0);
    EXPECT_EQ(sdmmc_prog_accp(), 0);
    EXPECT_EQ(sm_get_part(1)->count, 0u);
    EXPECT_EQ(sm_is_init(), 0u);
    EXPECT_EQ(host_access_count(), accesses) << "a register was touched";
    EXPECT_EQ(console(), "");
  }
}

// ---------------------------------------------------------------- layout

TEST_F(SectorMedia, EveryPartitionOnTheCard) {
  const uint32_t t = 8u << 20;  // the SDHC model's 4 GiB
  start_on(kind(SdCardKind::Sdhc));
  EXPECT_EQ(console(), "");
  EXPECT_EQ(layout(), full_layout(t));
  EXPECT_EQ(G_smdev.total_sectors, t);
  EXPECT_EQ(G_smdev.slot_type, SM_SLOT_SD0);
  EXPECT_EQ(G_smdev.sector_size, 512u);
  EXPECT_EQ(sm_is_init(), 1u);

  // The boot parameter blocks name the partitions as laid out.
  const struct {
    int32_t type;
    uint32_t start, count, load;
  } blocks[] = {{2, 516, 512, 0xc0000000}, {4, 1540, 0, 0xc0100000}, {5, 1540, 16384, 0xc0100000}};
  for (const auto &b : blocks) {
    SCOPED_TRACE(b.type);
    uint8_t out[SM_BOOT_PARAM_SIZE];
    ASSERT_EQ(create_parameter(b.type, out), 0);
    std::vector<uint8_t> want(SM_BOOT_PARAM_SIZE, 0);
    flprog_put_le32(&want[0x00], SM_BOOT_PARAM_MAGIC);
    flprog_put_le32(&want[0x08], 0x100);
    flprog_put_le32(&want[0x70], b.start);
    flprog_put_le32(&want[0x74], b.count);
    flprog_put_le32(&want[0x78], b.load);
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), want);
  }

  // A negative type leaves the layout alone; any other starts again from a cleared record.
  EXPECT_EQ(sm_dev_init_flprog(SM_SLOT_NONE), -1);
  EXPECT_EQ(layout(), full_layout(t));
  EXPECT_EQ(sm_is_init(), 1u);
  EXPECT_EQ(sm_dev_init_flprog(5), -1);
  EXPECT_EQ(layout(), std::vector<Part>(SM_PARTS, Part{0, 0}));
  EXPECT_EQ(sm_is_init(), 0u);
}

// Only the partitions on the card take space; the partition table and stg always do, prf
// and cal only as a pair.
TEST_F(SectorMedia, PartitionsOffTheCardTakeNoSpace) {
  const uint32_t t = 8u << 20;
  const struct {
    const char *what;
    std::vector<uint32_t> off;  // on NAND
    std::vector<Part> want;
  } cases[] = {
      {"bst, pba, rom, raw and prf elsewhere",
       {PART_ID_BST, PART_ID_PBA, PART_ID_ROM, PART_ID_RAW, PART_ID_PRF},
       {{0, 0},     {0, 512},    {512, 512},   {1024, 512},  {0, 0},       {1536, 16384}, {17920, 0},
        {17920, 0}, {17920, 0},  {0, 0},       {17920, 8192}, {26112, 0},  {26112, 0},    {26112, 0},
        {26112, 0}, {0, 0},      {0, 0},       {32768, t - 32768}, {0, 0}, {0, 0}}},
      {"nothing on the card", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       [&] {
         std::vector<Part> v(SM_PARTS, Part{0, 0});
         v[PART_ID_PTB] = {0, 512};
         v[PART_ID_STG] = {8192, t - 8192};
         return v;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    on_card_all();
    for (uint32_t id : c.off) g_part_dev[id] = PART_DEV_NAND;
    start_on(kind(SdCardKind::Sdhc));
    EXPECT_EQ(layout(), c.want);
    EXPECT_EQ(sm_is_init(), 1u);
  }
}

// stg starts at 65536, the next 4 MiB boundary after raw: the card needs at least one
// sector for it in front of prf and cal. A card smaller than prf and cal has no place
// for them at its end.
TEST_F(SectorMedia, CardCapacityAgainstTheLayout) {
  std::vector<Part> placed = full_layout(0);  // every entry up to raw
  placed[PART_ID_STG] = placed[PART_ID_PRF] = placed[PART_ID_CAL] = {0, 0};
  const struct {
    uint32_t sectors;
    bool ok;
    std::vector<Part> keep;  // the entries a failure leaves
  } cases[] = {
      {67073, true, {}},
      {67072, false, [&] {
         auto v = placed;
         v[PART_ID_PRF] = {65536, 512};
         v[PART_ID_CAL] = {66048, 1024};
         return v;
       }()},
      {2048, false, [&] {
         auto v = placed;
         v[PART_ID_PRF] = {512, 512};
         v[PART_ID_CAL] = {1024, 1024};
         return v;
       }()},
      {1535, false, [&] {
         auto v = placed;
         v[PART_ID_RAW] = {0, 0};
         return v;
       }()},
      {1024, false, [&] {
         auto v = placed;
         v[PART_ID_RAW] = {0, 0};
         return v;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sectors);
    restart();
    on_card_all();
    start_on(kind(SdCardKind::Emmc, c.sectors), SM_SLOT_SD0, sim::SD_SLOT_SD0, c.ok ? 0 : -1);
    EXPECT_EQ(console(), MMC_PROBES + (c.ok ? "" : "Secotr-Media initial failure: 3\r\n"));
    EXPECT_EQ(sm_is_init(), c.ok ? 1u : 0u);
    EXPECT_EQ(G_smdev.total_sectors, c.sectors);
    EXPECT_EQ(layout(), c.ok ? full_layout(c.sectors) : c.keep);
  }
}

// Each slot type reaches its own card. The slot shared with the flash I/O controller
// brings the card up but records no capacity, so its layout fails; its transfers still
// reach the card.
TEST_F(SectorMedia, SlotTypes) {
  const struct {
    int32_t type;
    unsigned slot;
    int32_t result;
    uint32_t total;
  } cases[] = {
      {SM_SLOT_SD0, sim::SD_SLOT_SD0, 0, 8u << 20},
      {SM_SLOT_SD1, sim::SD_SLOT_SD1, 0, 8u << 20},
      {SM_SLOT_SD0_FIO, sim::SD_SLOT_SD0_FIO, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    restart();
    on_card_all();
    SdCard &k = start_on(kind(SdCardKind::Sdhc), c.type, c.slot, c.result);
    EXPECT_EQ(console(), c.result == 0 ? "" : "Secotr-Media initial failure: 11\r\n");
    EXPECT_EQ(G_smdev.total_sectors, c.total);
    EXPECT_EQ(sm_is_init(), c.result == 0 ? 1u : 0u);
    pattern(src, 512, 3);
    EXPECT_EQ(sm_write_sector(100, src, 512), 0);
    EXPECT_EQ(sectors(k, 100, 1), std::vector<uint8_t>(src, src + 512));
  }
}

// A slot without a card: the driver gives up, and the layer reports the slot.
TEST_F(SectorMedia, NoCardInTheSlot) {
  EXPECT_LT(sm_dev_init_flprog(SM_SLOT_SD0), 0);
  const std::string tail = "sdmmc init fail\r\nSecotr-Media initial failure: 3\r\n";
  ASSERT_GE(console().size(), tail.size());
  EXPECT_EQ(console().substr(console().size() - tail.size()), tail);
  EXPECT_EQ(G_smdev.slot_type, SM_SLOT_SD0);
  EXPECT_EQ(G_smdev.total_sectors, 0u);
  EXPECT_EQ(layout(), std::vector<Part>(SM_PARTS, Part{0, 0}));
  EXPECT_EQ(sm_is_init(), 0u);
}

// ---------------------------------------------------------------- layout from the meta record

class SectorMediaMeta : public SectorMedia {
 protected:
  // The record where the meta reader looks: 4096 bytes into the partition table, which
  // sits behind the 4-sector bootstrap.
  static constexpr uint32_t META_SECTOR = 4 + 8;
  static constexpr uint32_t T = 1u << 20;

  SdCard &card_with(const meta_record &m) {
    SdCard &k = insert(sim::SD_SLOT_SD0, kind(SdCardKind::Sdhc, T));
    k.write_sectors(META_SECTOR, META_SIZE / 512, reinterpret_cast<const uint8_t *>(&m));
    return k;
  }
  static meta_record sample() {
    meta_record m;
    std::memset(&m, 0, sizeof m);
    for (uint32_t i = 0; i < META_PARTS; i++) m.part_info[i] = {1000 * i + 3, 10 * i + 1, {}};
    return m;
  }
};

TEST_F(SectorMediaMeta, EntriesOfThePartitionsOnTheCard) {
  g_part_dev[PART_ID_PTB] = PART_DEV_NAND;  // the table's entry is taken all the same
  g_part_dev[PART_ID_ROM] = PART_DEV_NAND;
  g_part_dev[PART_ID_CAL] = PART_DEV_NONE;
  const meta_record m = sample();
  card_with(m);
  EXPECT_EQ(sm_dev_init(SM_SLOT_SD0), 0) << console();
  EXPECT_EQ(console(), "");
  std::vector<Part> want;
  for (uint32_t i = 0; i < SM_PARTS; i++) want.push_back({m.part_info[i].sblk, m.part_info[i].nblk});
  want[PART_ID_ROM] = want[PART_ID_CAL] = {0, 0};
  EXPECT_EQ(layout(), want);
  EXPECT_EQ(sm_is_init(), 1u);
  EXPECT_EQ(flag_sm_dev_init, 1u);
  EXPECT_EQ(G_smdev.total_sectors, T);
}

// The record is outside input: a partition that runs off the card (or off the 32-bit
// sector numbers) is no layout of this card.
TEST_F(SectorMediaMeta, EntryBeyondTheCardIsRefused) {
  const struct {
    uint32_t id, sblk, nblk;
    bool ok;
  } cases[] = {
      {PART_ID_STG, T - 100, 100, true},
      {PART_ID_STG, T - 100, 101, false},
      {PART_ID_PTB, T, 1, false},
      {PART_ID_BST, 0xffffff00, 0x200, false},
      {PART_ID_CAL, 0, 0xffffffff, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + ": " + std::to_string(c.sblk) + "+" + std::to_string(c.nblk));
    restart();
    G_smdev = sm_device{{}, 0, 0, SM_SECTOR_SIZE, 0};
    meta_record m = sample();
    m.part_info[c.id].sblk = c.sblk;
    m.part_info[c.id].nblk = c.nblk;
    card_with(m);
    EXPECT_EQ(sm_dev_init(SM_SLOT_SD0), c.ok ? 0 : -1);
    EXPECT_EQ(console(), c.ok ? "" : "Secotr-Media initial failure: 3\r\n");
    EXPECT_EQ(sm_is_init(), c.ok ? 1u : 0u);
    if (!c.ok) {
      std::vector<Part> want(SM_PARTS, Part{0, 0});
      want[PART_ID_PTB] = {4, 512};  // placed for the reader
      EXPECT_EQ(layout(), want);
    }
  }
}

// A record the card cannot deliver: the reader's failure, then the layer's.
TEST_F(SectorMediaMeta, UnreadableRecord) {
  // The record's sectors lie beyond this card's end.
  insert(sim::SD_SLOT_SD0, kind(SdCardKind::Emmc, META_SECTOR));
  EXPECT_EQ(sm_dev_init(SM_SLOT_SD0), FLPROG_ERR_GET_META);
  // The card answers the read with an out-of-range status and sends no data.
  EXPECT_EQ(console(), MMC_PROBES + "sdmmc_read_sector() failed (0x00000010)\r\nGet meta failed\r\n"
                                    "Secotr-Media get_meta fail\r\nSecotr-Media initial failure: 3\r\n");
  EXPECT_EQ(sm_is_init(), 0u);
  EXPECT_EQ(flag_sm_dev_init, 1u);
  EXPECT_EQ(G_smdev.total_sectors, META_SECTOR);
}

// ---------------------------------------------------------------- transfers

class SectorMediaIo : public SectorMedia {
 protected:
  void SetUp() override {
    SectorMedia::SetUp();
    k = &start_on(kind(SdCardKind::Sdhc));
    soc->uart.clear_tx();
  }
  // One transfer as expected: command, sector from the request's first (0 for one), and where the
  // DMA points: an offset into the caller's buffer, or -1 for a buffer of the layer's own.
  struct Want {
    uint32_t cmd, sector, blocks;
    int32_t at;
  };
  void expect_transfers(const std::vector<Want> &want, uint32_t first, const uint8_t *buf, size_t len) {
    ASSERT_EQ(transfers.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(i);
      const SdTransfer &t = transfers[i];
      EXPECT_EQ(t.cmd, want[i].cmd);
      EXPECT_EQ(t.arg, first + want[i].sector);
      if (want[i].cmd == W25 || want[i].cmd == R18) {
        EXPECT_EQ(t.blocks, want[i].blocks);
      }
      if (want[i].at >= 0) {
        EXPECT_EQ(t.sdma, bus(buf + want[i].at));
      } else {
        EXPECT_TRUE(t.sdma + 512 <= bus(buf) || t.sdma >= bus(buf) + len) << "straight from the caller's buffer";
      }
    }
  }
  SdCard *k = nullptr;
};

// Whole sectors go straight between the card and the caller's buffer; a trailing partial
// sector goes through the staging buffer: on a write the rest of that sector is zeros,
// on a read exactly len bytes of the buffer change.
TEST_F(SectorMediaIo, PartialSectorsGoThroughTheStagingBuffer) {
  const struct {
    int32_t len;
    std::vector<Want> write, read;
  } cases[] = {
      {1, {{W24, 0, 0, -1}}, {{R17, 0, 0, -1}}},
      {300, {{W24, 0, 0, -1}}, {{R17, 0, 0, -1}}},
      {512, {{W24, 0, 0, 0}}, {{R17, 0, 0, 0}}},
      {1000, {{W24, 0, 0, 0}, {W24, 1, 0, -1}}, {{R17, 0, 0, 0}, {R17, 1, 0, -1}}},
      {1024, {{W25, 0, 2, 0}}, {{R18, 0, 2, 0}}},
      {1836, {{W25, 0, 3, 0}, {W24, 3, 0, -1}}, {{R18, 0, 3, 0}, {R17, 3, 0, -1}}},
  };
  uint32_t first = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    const uint32_t secs = (static_cast<uint32_t>(c.len) + 511) / 512;
    pattern(src, sizeof src, first);
    fill(*k, first, secs + 1, 0x5a);

    record_transfers();
    EXPECT_EQ(sm_write_sector(first, src, c.len), 0);
    expect_transfers(c.write, first, src, c.len);
    std::vector<uint8_t> want(src, src + c.len);
    want.resize(size_t(secs) * 512, 0);
    want.resize(size_t(secs + 1) * 512, 0x5a);
    EXPECT_EQ(sectors(*k, first, secs + 1), want) << "the data, zeros to the sector's end, the next sector untouched";

    std::memset(dst, 0xa5, sizeof dst);
    record_transfers();
    EXPECT_EQ(sm_read_sector(first, dst, c.len), 0);
    expect_transfers(c.read, first, dst, c.len);
    std::vector<uint8_t> back(src, src + c.len);
    back.resize(size_t(secs + 1) * 512, 0xa5);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + back.size()), back);
    first += secs + 3;
  }
  EXPECT_EQ(console(), "");
}

// The partial sector is written even after the whole sectors failed; the first failure
// is the result.
TEST_F(SectorMediaIo, FailedWholeSectorsStillWriteThePartialOne) {
  pattern(src, 1000, 9);
  fill(*k, 10, 2, 0x5a);
  k->faults().failed_writes = 1;
  EXPECT_EQ(sm_write_sector(10, src, 1000), -1);
  EXPECT_EQ(console(), "sdmmc_write_sector() failed (0x00000020)\r\n");
  std::vector<uint8_t> second(src + 512, src + 1000);
  second.resize(512, 0);
  EXPECT_EQ(sectors(*k, 11, 1), second);
  EXPECT_EQ(sectors(*k, 10, 1), std::vector<uint8_t>(512, 0x5a));
  soc->uart.clear_tx();

  // A partial sector alone: its own result.
  k->faults().failed_writes = 1;
  EXPECT_EQ(sm_write_sector(12, src, 300), -1);
  EXPECT_EQ(console(), "sdmmc_write_sector() failed (0x00000020)\r\n");
}

// A chunk whose write and read-back both fail must not pass the verify: the failed read
// leaves the staging buffer holding the bytes the failed write put there.
TEST_F(SectorMediaIo, FailedPartialReadDoesNotHandBackStaleBytes) {
  pattern(src, 300, 4);
  k->faults().failed_writes = 1;
  EXPECT_EQ(sm_write_sector(20, src, 300), -1);
  k->faults().failed_reads = 1;
  std::memset(dst, 0xa5, 512);
  EXPECT_EQ(sm_read_sector(20, dst, 300), -1);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 512), std::vector<uint8_t>(512, 0xa5));
  soc->uart.clear_tx();

  k->faults().failed_writes = 1;
  k->faults().failed_reads = 1;
  EXPECT_EQ(sm_prog_sector_loop(src, 300, 20, 8, nullptr), -FLPROG_ERR_PROGRAM);
  EXPECT_EQ(console(),
            "sdmmc_write_sector() failed (0x00000020)\r\nwriting sector 20 len 304 ... failed in program\r\n"
            "sdmmc_read_sector() failed (0x00000020)\r\nwriting sector 20 len 304 ... failed in read back\r\n"
            "writing sector 20 len 304 ... failed in verify\r\n");
}

// Erase writes zeros from the huge buffer, 256 sectors at a time, whatever the buffer
// held before.
TEST_F(SectorMediaIo, EraseWritesZerosInRunsOf256Sectors) {
  const struct {
    uint32_t count;
    std::vector<Want> want;
  } cases[] = {
      {0, {}},
      {1, {{W24, 0, 0, 0}}},
      {256, {{W25, 0, 256, 0}}},
      {300, {{W25, 0, 256, 0}, {W25, 256, 44, 0}}},
      {600, {{W25, 0, 256, 0}, {W25, 256, 256, 0}, {W25, 512, 88, 0}}},
  };
  uint32_t first = 1000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    fill(*k, first - 1, c.count + 2, 0x5a);
    std::memset(__bld_hugebuf, 0xff, 0x20000);
    record_transfers();
    EXPECT_EQ(sm_erase_sector(first, c.count), 0);
    expect_transfers(c.want, first, g_hugebuf_addr, 0x20000);
    std::vector<uint8_t> want(512, 0x5a);
    want.resize(size_t(c.count + 1) * 512, 0);
    want.resize(size_t(c.count + 2) * 512, 0x5a);
    EXPECT_EQ(sectors(*k, first - 1, c.count + 2), want);
    first += c.count + 10;
  }
  EXPECT_EQ(g_hugebuf_addr, __bld_hugebuf);
  EXPECT_EQ(console(), "");
}

TEST_F(SectorMediaIo, EraseStopsAtTheFirstFailedRun) {
  k->faults().failed_writes = 1;
  record_transfers();
  EXPECT_EQ(sm_erase_sector(0, 600), -1);
  EXPECT_EQ(transfers.size(), 1u);
  EXPECT_EQ(console(), "sdmmc_write_sector() failed (0x00000020)\r\n");
}
