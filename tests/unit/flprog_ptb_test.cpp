// Partition table: where the writer puts it, where the readers find it, and the repairs
// that every write applies.
#include <gtest/gtest.h>

#include "flprog_card.h"
#include "flprog_h2_fixture.h"
#include "nand/bbt.h"
#include "programmer/flprog_buffers.h"

using PtbTable = PtbNand;

namespace {

// Expected on the flash for a slot of ids 0-14 that held no valid entry.
void expect_empty_slot(const uint8_t *s, uint32_t i) {
  for (uint32_t j = 0; j < 24; j++) ASSERT_EQ(s[j], 0) << "slot " << i << " byte " << j;
  EXPECT_EQ(flprog_get_le32(s + PTB_ENTRY_MAGIC), PTB_MAGIC) << "slot " << i;
}

}  // namespace

TEST_F(PtbTable, DefaultDeviceTableMetaAndErasedRest) {
  put_pattern_page(1, 5);  // leftovers the write must clear
  put_pattern_page(2, 0);
  put_pattern_page(2, 40);
  flnand.oob_flag = 1;  // left by an image with spare data: the table carries none
  std::vector<uint8_t> t = sample_table();
  const std::vector<uint8_t> passed = t;

  ASSERT_EQ(flprog_set_part_table(t.data()), 0);
  EXPECT_EQ(take_console(), "");
  EXPECT_EQ(flnand.oob_flag, 1u);
  EXPECT_EQ(t, passed);  // a valid table needs no repair

  EXPECT_EQ(flash(1, 0, PTB_SIZE), passed);
  EXPECT_EQ(meta_on_flash(1, 2).magic, META_MAGIC);
  for (uint32_t p = 3; p < 64; p++) EXPECT_TRUE(page_erased(1, p)) << p;
  EXPECT_TRUE(block_erased(2));
  // No image spare bytes: only the controller's ECC bytes in the spare areas.
  for (uint32_t p = 0; p < 2; p++)
    for (uint32_t q = 0; q < 4; q++)
      for (uint32_t j : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 13u, 14u, 15u}) ASSERT_EQ(spare(1, p)[16 * q + j], 0xff) << p;

  std::vector<uint8_t> back(PTB_SIZE, 0);
  EXPECT_EQ(flprog_get_part_table(back.data()), 0);
  EXPECT_EQ(back, passed);
  std::vector<uint8_t> meta(META_SIZE, 0);
  EXPECT_EQ(flprog_get_meta(meta.data()), 0);
  EXPECT_EQ(meta, flash(1, 2, META_SIZE));
  EXPECT_EQ(take_console(), "");
}

TEST_F(PtbTable, WriterAndReadersMeetOnTheFirstUsableBlock) {
  const struct {
    const char *what;
    bool factory_bad_1, late_bad_1, erase_fail_2;
    int32_t set, get;
    uint32_t block;  // holding the table, when written
    const char *console;
  } cases[] = {
      {"block 1 factory-bad", true, false, false, 0, 0, 2, "initial bad block. <block 1>\r\nTry next block...\r\n"},
      {"block 1 late-bad", false, true, false, 0, 0, 1, ""},
      {"no usable block", true, false, true, -8, -7, 0,
       "initial bad block. <block 1>\r\nTry next block...\r\n"
       "erase failed. <block 2>\r\nTry next block...\r\n"
       "Not enough space for programming this partition!\r\n"
       "Set ptb failed\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::NandFaults f;
    if (c.factory_bad_1) f.factory_bad.push_back({1, 0});
    if (c.erase_fail_2) f.erase_fail.push_back({2, 0});
    with_faults(f);
    if (c.late_bad_1) {
      late_marks(1);
      set_bbt_entry(1, BBT_ENTRY_LATE_BAD);
    }
    std::vector<uint8_t> t = sample_table();
    EXPECT_EQ(flprog_set_part_table(t.data()), c.set);
    EXPECT_EQ(take_console(), c.console);

    std::vector<uint8_t> back(PTB_SIZE, 0);
    std::vector<uint8_t> meta(META_SIZE, 0);
    EXPECT_EQ(flprog_get_part_table(back.data()), c.get);
    if (c.get == 0) {
      EXPECT_EQ(flash(c.block, 0, PTB_SIZE), t);
      EXPECT_EQ(back, t);
      EXPECT_EQ(flprog_get_meta(meta.data()), 0);
      EXPECT_EQ(meta, flash(c.block, 2, META_SIZE));
      EXPECT_EQ(take_console(), "");
      EXPECT_EQ(nand_isbad_bbt(1), c.factory_bad_1 ? NAND_BLOCK_INITIAL_BAD : NAND_BLOCK_GOOD);
    } else {
      EXPECT_EQ(back, std::vector<uint8_t>(PTB_SIZE, 0xff));
      EXPECT_EQ(take_console(), "Get ptb failed\r\n");
      EXPECT_EQ(flprog_get_meta(meta.data()), FLPROG_ERR_GET_META);
      EXPECT_EQ(meta, std::vector<uint8_t>(META_SIZE, 0xff));
      EXPECT_EQ(take_console(), "Get meta failed\r\n");
    }
  }
}

// A page of the table block that does not read sends the reader to the next accepted
// block. This writer leaves that block erased; another program may have put a table there.
TEST_F(PtbTable, ReaderAfterAPageThatDoesNotRead) {
  enum Block2 { table_copy, device_area_only, slots_only, erased, other_data };
  const struct {
    const char *what;
    bool page_fails;
    Block2 block2;
    int32_t result;
    const char *console;
  } cases[] = {
      {"block 2 holds a table", true, table_copy, 0, ""},
      {"block 2 holds a device area with its magic", true, device_area_only, 0, ""},
      {"block 2 holds image slots with their magic", true, slots_only, 0, ""},
      {"block 2 erased: the table is lost", true, erased, -7, "Get ptb failed\r\n"},
      {"block 2 holds no magic", true, other_data, -7, "Get ptb failed\r\n"},
      // A first run: an erased table block that reads is a table to start afresh.
      {"block 1 erased and readable", false, erased, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_faults({});
    std::vector<uint8_t> t = sample_table();
    if (c.page_fails) {
      write_table();
      main_area(1, 1)[100] ^= 0x03;  // two bits in one ECC unit: uncorrectable
    }
    if (c.block2 == device_area_only)
      for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) flprog_put_le32(&t[PTB_ENTRY_SIZE * i + PTB_ENTRY_MAGIC], 0);
    if (c.block2 == slots_only) flprog_put_le32(&t[PTB_DEV_MAGIC], 0);
    if (c.block2 == other_data) t.assign(PTB_SIZE, 0x00);
    if (c.block2 != erased) {
      put_page(2, 0, t.data());
      put_page(2, 1, t.data() + 2048);
    }

    std::vector<uint8_t> back(PTB_SIZE, 0);
    EXPECT_EQ(flprog_get_part_table(back.data()), c.result);
    EXPECT_EQ(take_console(), c.console);
    if (c.result < 0 || c.block2 == erased) {
      EXPECT_EQ(back, std::vector<uint8_t>(PTB_SIZE, 0xff));
    } else {
      EXPECT_EQ(back, t);
    }
  }
}

TEST_F(PtbTable, RepairsBeforeEveryWrite) {
  // Header words of an image, once with the image's own magic, once with the table's.
  const uint32_t words[6] = {0x11111111, 0x00010003, 0x07e00304, 0x1000, 0xc0000000, 0x8};
  const struct {
    const char *what;
    bool dev_valid;
  } cases[] = {{"what a failed read leaves", false}, {"device area of the other firmware", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> t(PTB_SIZE, 0xff);
    for (uint32_t w = 0; w < 6; w++) {
      flprog_put_le32(&t[PTB_ENTRY_SIZE * 3 + 4 * w], words[w]);
      flprog_put_le32(&t[PTB_ENTRY_SIZE * 4 + 4 * w], words[w]);
    }
    flprog_put_le32(&t[PTB_ENTRY_SIZE * 3 + PTB_ENTRY_MAGIC], IMAGE_HEADER_MAGIC);
    flprog_put_le32(&t[PTB_ENTRY_SIZE * 4 + PTB_ENTRY_MAGIC], PTB_MAGIC);
    if (c.dev_valid) {
      for (uint32_t i = 0; i < PTB_DEV_PARAM_SIZE; i++) t[PTB_DEV_PARAM + i] = static_cast<uint8_t>(i * 7 + 1);
      const uint8_t magic[4] = {0xe6, 0xdf, 0x32, 0x87};
      std::memcpy(&t[PTB_DEV_MAGIC], magic, 4);
    }
    const std::vector<uint8_t> passed = t;

    ASSERT_EQ(flprog_set_part_table(t.data()), 0);
    EXPECT_EQ(take_console(), "");
    const std::vector<uint8_t> f = flash(1, 0, PTB_SIZE);
    EXPECT_EQ(t, f);  // the repairs stay in the caller's buffer

    for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) {
      if (i == 4) continue;
      expect_empty_slot(&f[PTB_ENTRY_SIZE * i], i);
    }
    EXPECT_TRUE(std::equal(f.begin() + PTB_ENTRY_SIZE * 4, f.begin() + PTB_ENTRY_SIZE * 5,
                           passed.begin() + PTB_ENTRY_SIZE * 4));
    // Slots 15-31 and the bytes behind the device area are never looked at.
    EXPECT_TRUE(std::equal(f.begin() + PTB_ENTRY_SIZE * 15, f.begin() + PTB_DEV_PARAM,
                           passed.begin() + PTB_ENTRY_SIZE * 15));
    EXPECT_TRUE(std::equal(f.begin() + PTB_DEV_PARAM + PTB_DEV_PARAM_SIZE, f.end(),
                           passed.begin() + PTB_DEV_PARAM + PTB_DEV_PARAM_SIZE));

    std::vector<uint8_t> dev(PTB_DEV_PARAM_SIZE, 0);
    if (c.dev_valid) {
      dev.assign(passed.begin() + PTB_DEV_PARAM, passed.begin() + PTB_DEV_PARAM + PTB_DEV_PARAM_SIZE);
    } else {
      dev[33] = 1;
      std::memcpy(&dev[34], "dcf_itm=disable", 15);
      const uint8_t magic[4] = {0xe6, 0xdf, 0x32, 0x87};
      std::memcpy(&dev[1290], magic, 4);
    }
    EXPECT_TRUE(std::equal(dev.begin(), dev.end(), f.begin() + PTB_DEV_PARAM));
  }
}

TEST_F(PtbTable, DevParamSetsOnlyTheCommandLine) {
  std::vector<uint8_t> t(PTB_SIZE, 0xaa);
  uint8_t *r = flprog_get_dev_param(t.data());
  EXPECT_EQ(r, t.data() + PTB_CMDLINE);
  std::vector<uint8_t> want(PTB_SIZE, 0xaa);
  want[PTB_CMDLINE_FLAG] = 1;
  std::fill(want.begin() + PTB_CMDLINE, want.begin() + PTB_CMDLINE + 1023, 0);
  std::memcpy(&want[PTB_CMDLINE], "dcf_itm=disable", 15);
  EXPECT_EQ(t, want);  // the command line's last byte (0x7a1) is not the program's
}

TEST_F(PtbTable, ReadersRefuseAPageGeometryPageDataCannotHold) {
  write_table();
  const struct {
    uint32_t main_size;
    const char *table_console, *meta_console;
  } cases[] = {
      {20000, "out of buf\n\rGet ptb failed\r\n", "out of buf\n\rGet meta failed\r\n"},
      {16385, "out of buf\n\rGet ptb failed\r\n", "out of buf\n\rGet meta failed\r\n"},
      {0, "out of buf\n\rGet ptb failed\r\n", "out of buf\n\rGet meta failed\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.main_size);
    flnand.main_size = c.main_size;
    std::vector<uint8_t> t(PTB_SIZE, 0), m(META_SIZE, 0);
    EXPECT_EQ(flprog_get_part_table(t.data()), -FLPROG_ERR_GET_PTB);
    EXPECT_EQ(take_console(), c.table_console);
    EXPECT_EQ(t, std::vector<uint8_t>(PTB_SIZE, 0xff));
    EXPECT_EQ(flprog_get_meta(m.data()), FLPROG_ERR_GET_META);
    EXPECT_EQ(take_console(), c.meta_console);
    EXPECT_EQ(m, std::vector<uint8_t>(META_SIZE, 0xff));
  }
}

TEST_F(PtbTable, BootWithoutFlashMediumWritesNothing) {
  boot_from(sim::SYSCONFIG_UNKNOWN, PART_DEV_NAND);
  flnand.oob_flag = 1;
  std::vector<uint8_t> t = sample_table();
  EXPECT_EQ(flprog_set_part_table(t.data()), -FLPROG_ERR_SET_PTB);
  EXPECT_EQ(flnand.oob_flag, 1u);
  EXPECT_EQ(flprog_get_part_table(t.data()), -FLPROG_ERR_GET_PTB);
  EXPECT_EQ(take_console(), "Set ptb failed\r\nGet ptb failed\r\n");
  EXPECT_TRUE(block_erased(1));
}

TEST_F(PtbTable, SectorMediaWithoutCard) {
  boot_from(sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA);
  std::vector<uint8_t> t = sample_table();
  EXPECT_EQ(flprog_get_part_table(t.data()), -FLPROG_ERR_GET_PTB);
  EXPECT_EQ(t, std::vector<uint8_t>(PTB_SIZE, 0xff));
  EXPECT_EQ(flprog_set_part_table(t.data()), -FLPROG_ERR_SET_PTB);
  EXPECT_EQ(take_console(),
            "Get ptb failed\r\n"
            "Not enough space for programming this partition!\r\n"
            "Set ptb failed\r\n");
}

// The table goes to a card through the sector write loop. The same table written again
// to a card that has stopped answering finds its last read-back still in check_buf: the
// failed read-back fails the write all the same.
TEST_F(PtbTable, SectorMediaTableWriteToACardThatStopsAnswering) {
  boot_from(sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA);
  sim::SdCard &sd = flprog_card_up(*soc);
  std::vector<uint8_t> t = sample_table();
  ASSERT_EQ(flprog_set_part_table(t.data()), 0);
  EXPECT_EQ(take_console(), "");

  card_goes_silent(sd);
  EXPECT_EQ(flprog_set_part_table(t.data()), -FLPROG_ERR_SET_PTB);
  const std::string console = take_console();
  const std::string chunk = "writing sector " + std::to_string(G_smdev.part[PART_ID_PTB].start) + " len 4096";
  const std::string lines = chunk + " ... failed in read back\r\n" + chunk + " ... failed in verify\r\n";
  EXPECT_NE(console.find(lines), std::string::npos) << console;
  EXPECT_TRUE(console.size() >= 16 && console.substr(console.size() - 16) == "Set ptb failed\r\n") << console;
}

// A table that the card stores with one byte changed, in its first, a middle or its last
// sector, fails the write: the meta record is not rewritten, the spare-data flag is back,
// and the card holds the table as it stored it.
TEST_F(PtbTable, SectorMediaTableThatReadsBackDifferent) {
  boot_from(sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA);
  sim::SdCard &sd = flprog_card_up(*soc);
  const uint32_t start = G_smdev.part[PART_ID_PTB].start;
  const struct {
    const char *what;
    uint32_t sector, byte;  // in the table
  } cases[] = {{"first sector", 0, 100}, {"a middle sector", 3, 0}, {"last byte of the last sector", 7, 511}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sd.faults().corruptions.clear();
    std::vector<uint8_t> t = sample_table();
    ASSERT_EQ(flprog_set_part_table(t.data()), 0);
    const std::vector<uint8_t> meta(META_SIZE, 0x5a);
    sd.write_sectors(start + 8, META_SIZE / 512, meta.data());

    sd.faults().corruptions = {{start + c.sector, c.byte}};
    flprog_put_le32(&t[PTB_ENTRY_SIZE * 5], 0x12345678);  // an image's new entry
    flnand.oob_flag = 1;
    EXPECT_EQ(flprog_set_part_table(t.data()), -FLPROG_ERR_SET_PTB);
    EXPECT_EQ(take_console(), "writing sector " + std::to_string(start) + " len 4096 ... failed in verify\r\n" +
                                  "Set ptb failed\r\n");
    EXPECT_EQ(flnand.oob_flag, 1u);
    EXPECT_EQ(card_bytes(sd, start + 8, META_SIZE), meta) << "the meta record is not rewritten";
    std::vector<uint8_t> stored = t;
    stored[512 * c.sector + c.byte] ^= 0xff;
    EXPECT_EQ(card_bytes(sd, start, PTB_SIZE), stored);
  }
}
