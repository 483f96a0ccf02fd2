// Meta record: the media-partition layout, the record's fields on the flash, the layout
// failures and their records, and the reader.
#include <gtest/gtest.h>

#include "bld/crc32.h"
#include "flprog_h2_fixture.h"
#include "nand/bbt.h"
#include "nand/db.h"
#include "programmer/flprog_buffers.h"
#include "sector_media/sm.h"

using MetaLayout = PtbNand;

namespace {

struct Pair {
  uint32_t sblk, nblk;
  bool operator==(const Pair &o) const { return sblk == o.sblk && nblk == o.nblk; }
};
// gtest picks this operator up to print a mismatching pair as (first block, block count) instead
// of raw bytes.
std::ostream &operator<<(std::ostream &os, const Pair &p) { return os << "(" << p.sblk << ", " << p.nblk << ")"; }

// raw, stg2, stg, prf, cal
struct Media {
  // The declaration order is part of the test: expect_media steps through these members by pointer
  // and matches the i-th with partition id PART_ID_RAW + i.
  Pair raw, stg2, stg, prf, cal;
};

// Compares the five media partitions twice, in the record read from flash and in the device record
// flnand, since the layout step has to leave the same ranges in both.
void expect_media(const meta_record &m, const Media &want) {
  const Pair *w = &want.raw;
  for (uint32_t i = 0; i < 5; i++) {
    const uint32_t id = PART_ID_RAW + i;
    EXPECT_EQ((Pair{m.part_info[id].sblk, m.part_info[id].nblk}), w[i]) << g_part_str[id];
    EXPECT_EQ((Pair{flnand.sblk[id], flnand.nblk[id]}), w[i]) << g_part_str[id] << " in the device record";
  }
}

// The ranges follow one another from the end of the image partitions at 183: 183 + 72 = 255, 255 +
// 1775 = 2030, 2030 + 7 = 2037, 2037 + 9 = 2046. The last two of the 2048 blocks stay outside the
// layout, and stg2 has no size.
constexpr Media DEFAULT_LAYOUT = {{183, 72}, {0, 0}, {255, 1775}, {2030, 7}, {2037, 9}};

}  // namespace

// A zone is counted for every 1000 blocks begun, so 1000 gives one and 1001 gives two. The reserve
// follows the size of a zone: 3000 blocks make three zones of 1000 with 24 in reserve, 3001 make
// four of about 750 with 18. It does not drop below min, even where min exceeds n, as with 4
// blocks and a minimum of 5.
TEST(MetaZoneRule, ZonesAndReserve) {
  const struct {
    int32_t n, min, zones, rsv;
  } cases[] = {
      {1775, 24, 2, 24}, {48, 24, 1, 24}, {4, 5, 1, 5},    {1000, 24, 1, 24}, {1001, 24, 2, 24},
      {300, 5, 1, 8},    {1, 5, 1, 5},    {3000, 5, 3, 24}, {3001, 5, 4, 18},  {2000, 30, 2, 30},
  };
  for (const auto &c : cases) {
    // Neither -1 is an expected value, so an output that is left unwritten fails the comparison.
    int32_t z = -1, r = -1;
    calc_zone_reserve(c.n, c.min, &z, &r);
    EXPECT_EQ(z, c.zones) << c.n;
    EXPECT_EQ(r, c.rsv) << c.n;
  }
}

TEST_F(MetaLayout, RecordOfTheDefaultDevice) {
  write_table();
  const meta_record m = meta_on_flash(1, 2);
  EXPECT_EQ(m.magic, META_MAGIC);
  // The checksum covers the 0x224 bytes in front of its own field.
  EXPECT_EQ(m.crc32, crc32(&m, 0x224));
  // First block and block count by partition id. The sized ones are contiguous, ending with 151 +
  // 32 = 183, which is where raw begins in DEFAULT_LAYOUT; a zero pair is a partition without
  // blocks.
  const Pair images[PART_IMAGE_COUNT] = {{0, 1},   {1, 2},    {3, 2}, {5, 2}, {0, 0}, {7, 64}, {0, 0}, {0, 0},
                                         {0, 0}, {71, 80}, {151, 32}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  for (uint32_t i = 0; i < META_PARTS; i++) {
    // strnlen limits the name to 8 characters, so the comparison does not depend on a terminator.
    EXPECT_EQ(std::string(m.part_info[i].name, strnlen(m.part_info[i].name, 8)), g_part_str[i]);
    EXPECT_EQ(m.part_dev[i], PART_DEV_NAND);
    if (i < PART_IMAGE_COUNT) {
      EXPECT_EQ((Pair{m.part_info[i].sblk, m.part_info[i].nblk}), images[i]) << i;
    }
  }
  expect_media(m, DEFAULT_LAYOUT);
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
  // Unused space has to be written as zeros; leftovers from the buffer in which the record is
  // built would show up here.
  for (uint32_t i = 0x194; i < META_SIZE; i++) {
    if (i >= 0x224 && i < 0x228) continue;  // the CRC
    ASSERT_EQ(raw[i], 0) << i;
  }
  // A layout that fits leaves no trace in the log or in the host's result words.
  for (auto &e : fw_prog_log.entry) EXPECT_EQ(e.status, 0);
  for (uint32_t w : flprog_result()->part_result) EXPECT_EQ(w, 0u);
}

// A factory-bad block inside cal, raw or prf makes that partition one block longer: with 2040 bad,
// cal becomes 2036 + 10 and still ends at 2046, pushing prf down to 2029. A late-bad block in the
// two-block reserve instead lowers the end, so cal is 2036 + 9 = 2045.
TEST_F(MetaLayout, BadBlocksMoveTheMediaPartitions) {
  const struct {
    const char *what;
    std::vector<uint32_t> factory, late;
    Media want;
  } cases[] = {
      {"2040 factory-bad inside cal", {2040}, {}, {{183, 72}, {0, 0}, {255, 1773}, {2029, 7}, {2036, 10}}},
      {"2047 late-bad in the reserve", {}, {2047}, {{183, 72}, {0, 0}, {255, 1773}, {2029, 7}, {2036, 9}}},
      {"200 factory-bad inside raw", {200}, {}, {{183, 73}, {0, 0}, {256, 1774}, {2030, 7}, {2037, 9}}},
      {"late-bad in cal is not compensated", {2030}, {2045}, {{183, 72}, {0, 0}, {255, 1773}, {2029, 8}, {2037, 9}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::NandFaults f;
    for (uint32_t b : c.factory) f.factory_bad.push_back({b, 0});
    with_faults(f);
    // Late marks go straight into the bad block table, after the device is set up and before
    // write_table, which computes the layout from it.
    for (uint32_t b : c.late) set_bbt_entry(b, BBT_ENTRY_LATE_BAD);
    write_table();
    expect_media(meta_on_flash(1, 2), c.want);
  }
}

// Space is handed out from the top down: cal, prf, raw, then stg. The first one that reaches below
// the end of the images keeps its range and is logged, and those after it stay empty. For raw,
// 1970 + 72 = 2042 runs 12 blocks past the start of prf at 2030, hence 12 * 131072 = 1572864
// bytes. On the 10-block device the usable end is 8, so a cal of 9 blocks would begin at -1; it is
// cut to blocks 0 to 7, and the shortage is 3 - (-1) = 4.
TEST_F(MetaLayout, NoSpaceAndOverlaps) {
  const struct {
    const char *what;
    uint32_t used;             // image blocks, grown through partition 14
    uint32_t blocks_per_bank;  // 0: the chip's
    Media want;
    int32_t raw_log, prf_log, cal_log;
    const char *console;
  } cases[] = {
      {"used equals end", 2046, 0, {}, 0, 0, -26, "Exceed 0 blocks. No space for media partition!\r\n"},
      {"used above end", 2048, 0, {}, 0, 0, -26, "Exceed 2 blocks. No space for media partition!\r\n"},
      {"cal", 2040, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {2037, 9}}, 0, 0, -26,
       "Need 3 more blocks (393216 bytes) for CAL partition.\r\nWarning: Partition overlapped!!\r\n"},
      {"cal one block short", 2038, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {2037, 9}}, 0, 0, -26,
       "Need 1 more blocks (131072 bytes) for CAL partition.\r\nWarning: Partition overlapped!!\r\n"},
      {"prf", 2035, 0, {{0, 0}, {0, 0}, {0, 0}, {2030, 7}, {2037, 9}}, 0, -25, 0,
       "Need 5 more blocks (655360 bytes) for PRF partition.\r\nWarning: Partition overlapped!!\r\n"},
      {"raw", 1970, 0, {{1970, 72}, {0, 0}, {0, 0}, {2030, 7}, {2037, 9}}, -23, 0, 0,
       "Need 12 more blocks (1572864 bytes) for RAW partition.\r\nWarning: Partition overlapped!!\r\n"},
      // Ranges that would run off the device are kept only as far as the device goes.
      {"raw past the last block", 2020, 0, {{2020, 28}, {0, 0}, {0, 0}, {2030, 7}, {2037, 9}}, -23, 0, 0,
       "Need 62 more blocks (8126464 bytes) for RAW partition.\r\nWarning: Partition overlapped!!\r\n"},
      {"cal below block 0", 3, 10, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 8}}, 0, 0, -26,
       "Need 4 more blocks (524288 bytes) for CAL partition.\r\nWarning: Partition overlapped!!\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_faults({});
    // Blocks 0 to 2 stay with bst and ptb. The other image partitions are emptied and adc alone
    // fills the space from block 3, so the images end exactly at c.used.
    for (uint32_t i = PART_ID_BLD; i < PART_IMAGE_COUNT; i++) flnand.nblk[i] = flnand.sblk[i] = 0;
    flnand.sblk[PART_ID_ADC] = 3;
    flnand.nblk[PART_ID_ADC] = c.used - 3;
    if (c.blocks_per_bank) flnand.blocks_per_bank = c.blocks_per_bank;
    std::vector<uint8_t> t = sample_table();
    ASSERT_EQ(flprog_set_part_table(t.data()), 0);  // a layout failure does not fail the write
    EXPECT_EQ(take_console(), c.console);
    expect_media(meta_on_flash(1, 2), c.want);
    EXPECT_EQ(fw_prog_log.entry[PART_ID_RAW].status, c.raw_log);
    EXPECT_EQ(fw_prog_log.entry[PART_ID_PRF].status, c.prf_log);
    EXPECT_EQ(fw_prog_log.entry[PART_ID_CAL].status, c.cal_log);
    // The log tells the three failures apart by code, while the host's words share the top byte
    // 0x0b and differ in the low 24 bits.
    EXPECT_EQ(flprog_result()->part_result[PART_ID_RAW], c.raw_log ? 0x0b600000u : 0u);
    EXPECT_EQ(flprog_result()->part_result[PART_ID_PRF], c.prf_log ? 0x0b040000u : 0u);
    EXPECT_EQ(flprog_result()->part_result[PART_ID_CAL], c.cal_log ? 0x0b080000u : 0u);
  }
}

// With used at 1934, raw ends at 2006 and the 24 blocks left would all go to the reserve, so stg
// stays empty. At 1933 there are 25, and stg takes the whole gap from 2005.
TEST_F(MetaLayout, StgNeedsMoreThanItsReserve) {
  // raw ends at used + 72, prf starts at 2030: 24, 25 and 0 blocks between them.
  const struct {
    uint32_t used;
    Pair stg;
  } rows[] = {{2030 - 72 - 24, {0, 0}}, {2030 - 72 - 25, {2030 - 25, 25}}, {2030 - 72, {0, 0}}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.used);
    with_faults({});
    for (uint32_t i = PART_ID_BLD; i < PART_IMAGE_COUNT; i++) flnand.nblk[i] = flnand.sblk[i] = 0;
    flnand.sblk[PART_ID_ADC] = 3;
    flnand.nblk[PART_ID_ADC] = r.used - 3;
    write_table();
    const meta_record m = meta_on_flash(1, 2);
    EXPECT_EQ((Pair{m.part_info[PART_ID_STG].sblk, m.part_info[PART_ID_STG].nblk}), r.stg);
    // An empty stg does not disturb raw, which keeps its full 72 blocks in each row.
    EXPECT_EQ((Pair{m.part_info[PART_ID_RAW].sblk, m.part_info[PART_ID_RAW].nblk}), (Pair{r.used, 72}));
  }
}

TEST_F(MetaLayout, SmallPageDeviceWithoutTable) {
  small_page_device();
  write_table();
  EXPECT_EQ(flash(1, 0, PTB_SIZE), sample_table());
  // The record starts at page 8 here, not at page 2 as on the default device, and must leave page
  // 12 onwards untouched.
  const meta_record m = meta_on_flash(1, 8);
  EXPECT_EQ(m.magic, META_MAGIC);
  expect_media(m, {{1457, 408}, {0, 0}, {1865, 2170}, {4036, 21}, {4057, 37}});
  for (uint32_t p = 12; p < 32; p++) EXPECT_TRUE(page_erased(1, p)) << p;

  std::vector<uint8_t> back(META_SIZE, 0);
  EXPECT_EQ(flprog_get_meta(back.data()), 0);
  EXPECT_EQ(back, flash(1, 8, META_SIZE));
}

TEST_F(MetaLayout, ReadBackDifferenceFailsTheTableWrite) {
  sim::NandFaults f;
  // Block 1, page 2 is where the record begins. The table at page 0 is already written by then, so
  // it survives although the call as a whole reports failure.
  f.program_fail.push_back({1, 2});
  with_faults(f);
  std::vector<uint8_t> t = sample_table();
  EXPECT_EQ(flprog_set_part_table(t.data()), FLPROG_ERR_SET_META);
  EXPECT_EQ(take_console(), "set meta failed\r\n");
  EXPECT_EQ(flash(1, 0, PTB_SIZE), t);
}

TEST_F(MetaLayout, SectorMediaBootWritesNothing) {
  boot_from(sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA);
  G_smdev.part[PART_ID_PRI] = {4096, 16384};
  // 77 is a marker: a layout computation would overwrite it.
  for (uint32_t i = PART_ID_RAW; i < META_PARTS; i++) flnand.sblk[i] = flnand.nblk[i] = 77;
  EXPECT_EQ(flprog_set_meta(), 0);
  EXPECT_EQ(take_console(), "");
  for (uint32_t i = PART_ID_RAW; i < META_PARTS; i++) EXPECT_EQ(flnand.nblk[i], 77u);  // no layout computed
  // The record was built (it waits in page_data) with the sector ranges.
  meta_record built;
  std::memcpy(&built, page_data, META_SIZE);
  EXPECT_EQ((Pair{built.part_info[PART_ID_PRI].sblk, built.part_info[PART_ID_PRI].nblk}), (Pair{4096, 16384}));
  EXPECT_EQ(built.part_dev[PART_ID_PRI], PART_DEV_SECTOR_MEDIA);
  EXPECT_TRUE(block_erased(1));
  // The buffer starts as zeros and comes back as 0xff, so a failed read still changes it; callers
  // have to check the result before using the contents.
  std::vector<uint8_t> m(META_SIZE, 0);
  EXPECT_EQ(flprog_get_meta(m.data()), FLPROG_ERR_GET_META);
  EXPECT_EQ(m, std::vector<uint8_t>(META_SIZE, 0xff));
  EXPECT_EQ(take_console(), "Get meta failed\r\n");
}

// Ranges are judged one by one. With 2048 blocks, 2040 + 9 = 2049 is refused and dsp keeps its
// earlier 151 and 32, while 2040 + 8 = 2048 is accepted; the refusal neither stops the other
// partitions nor changes the return value.
TEST_F(MetaLayout, PartInfoFromMetaTakesOnlyRangesOnTheDevice) {
  write_table();
  meta_record m = meta_on_flash(1, 2);
  m.part_info[PART_ID_DSP] = {2040, 9, "dsp"};  // one block past the end
  m.part_info[PART_ID_HAL] = {2040, 8, "hal"};  // ends at the last block
  m.part_info[PART_ID_ROM] = {1000, 80, "rom"};
  put_meta(1, 2, m);
  // Spoiled in memory only, so that the 7 expected below can come from nowhere but the record.
  flnand.sblk[PART_ID_PRI] = 999;
  EXPECT_EQ(flprog_update_part_info_from_meta(), 0);
  EXPECT_EQ(flnand.sblk[PART_ID_PRI], 7u);
  EXPECT_EQ((Pair{flnand.sblk[PART_ID_ROM], flnand.nblk[PART_ID_ROM]}), (Pair{1000, 80}));
  EXPECT_EQ((Pair{flnand.sblk[PART_ID_HAL], flnand.nblk[PART_ID_HAL]}), (Pair{2040, 8}));
  EXPECT_EQ((Pair{flnand.sblk[PART_ID_DSP], flnand.nblk[PART_ID_DSP]}), (Pair{151, 32}));
  EXPECT_EQ(flnand.nblk[PART_ID_CAL], 9u);
}
