// Partition erase: the block range of each id, bad blocks met on the way, the table
// update afterwards, and the sector-media path.
#include <gtest/gtest.h>

#include "flprog_h2_fixture.h"
#include "nand/bbt.h"
#include "sector_media/sm.h"

using PartErase = PtbNand;

namespace {

// Copies one entry out of a raw table image. The image must reach the end of entry id, since the
// iterators are not checked.
std::vector<uint8_t> slot(const std::vector<uint8_t> &table, uint32_t id) {
  return {table.begin() + PTB_ENTRY_SIZE * id, table.begin() + PTB_ENTRY_SIZE * (id + 1)};
}

// What a successful erase leaves in the table: a zeroed entry that keeps its magic, and so differs
// from erased flash, which reads 0xff.
std::vector<uint8_t> empty_slot() {
  std::vector<uint8_t> s(PTB_ENTRY_SIZE, 0);
  flprog_put_le32(&s[PTB_ENTRY_MAGIC], PTB_MAGIC);
  return s;
}

}  // namespace

// These two partitions own no blocks, so the table update is the only effect to look for.
TEST_F(PartErase, PartitionWithoutBlocksStillInvalidatesItsSlot) {
  for (uint32_t id : {PART_ID_ADD, PART_ID_ADC}) {
    SCOPED_TRACE(g_part_str[id]);
    // Writes the table anew for each id, so that the second round does not start from the first
    // one's result.
    write_table();
    const std::vector<uint8_t> before = flash(1, 0, PTB_SIZE);
    EXPECT_EQ(flprog_erase_partition(id), 0);
    EXPECT_EQ(take_console(), std::string("erase ") + g_part_str[id] + " ... \r\ndone\r\n");
    const std::vector<uint8_t> after = flash(1, 0, PTB_SIZE);
    EXPECT_EQ(slot(after, id), empty_slot());
    for (uint32_t s = 0; s < PTB_SLOTS; s++) {
      if (s == id) continue;
      EXPECT_EQ(slot(after, s), slot(before, s)) << s;
    }
    // The meta record sits in page 2 of the same block as the table, so an update that erases the
    // block has to put it back.
    EXPECT_EQ(meta_on_flash(1, 2).magic, META_MAGIC);
  }
}

TEST_F(PartErase, BadBlocksInTheRange) {
  // The erased blocks must come out blank, the kept ones must still hold their pattern, and the
  // marked ones must be bad both in the spare area and in the table. In the third case the mark
  // for block 160 cannot be written to page 2, so the erase stops with -6 and blocks 161 and 182
  // stay as they were.
  const struct {
    const char *what;
    uint32_t id;
    std::vector<sim::NandFaults::FactoryBad> factory_bad;
    std::vector<sim::NandFaults::EraseFail> erase_fail;
    std::vector<sim::NandFaults::PageFail> program_fail;
    bool with_table;
    int32_t result;
    const char *console;
    std::vector<uint32_t> erased, kept, marked;
  } cases[] = {
      {"last block factory-bad",
       PART_ID_BLD,
       {{4, 0}},
       {},
       {},
       true,
       0,
       "erase bld ... \r\ninitial bad block. <block 4>\r\nTry next block...\r\ndone\r\n",
       {3},
       {},
       {}},
      {"middle block fails to erase",
       PART_ID_DSP,
       {},
       {{160, 0}},
       {},
       true,
       0,
       "erase dsp ... \r\n failed! <block 160>\r\ndone\r\n",
       {151, 159, 161, 182},
       {160},
       {160}},
      {"its marking fails too",
       PART_ID_DSP,
       {},
       {{160, 0}},
       {{160, 2}},
       true,
       -6,
       "erase dsp ... \r\n failed! <block 160>\r\nmark bad block failed >> write spare data error.\r\n",
       {151, 159},
       {160, 161, 182},
       {}},
      {"spare marks without a table: late marks do not stop the erase",
       PART_ID_BLD,
       {{4, 1}},
       {},
       {},
       false,
       0,
       "erase bld ... \r\ninitial bad block. <block 4>\r\nTry next block...\r\ndone\r\n",
       {3},
       {},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::NandFaults f;
    f.factory_bad = c.factory_bad;
    f.erase_fail = c.erase_fail;
    f.program_fail = c.program_fail;
    with_faults(f);
    if (!c.with_table) BBT_EXIST = 0;
    write_table();
    // The entry is saved before the erase because a failed one must leave it unchanged; only a
    // result of 0 turns it into the empty entry.
    std::vector<uint8_t> want_slot = slot(flash(1, 0, PTB_SIZE), c.id);
    if (c.result == 0) want_slot = empty_slot();
    // Without data in them beforehand, blocks that were blank already would pass the check for
    // erasure.
    for (uint32_t b : c.erased) put_pattern_page(b, 7);
    for (uint32_t b : c.kept) put_pattern_page(b, 7);
    // The marks go on last, after the table and the patterns have been written.
    if (!c.with_table) late_marks(3);

    EXPECT_EQ(flprog_erase_partition(c.id), c.result);
    EXPECT_EQ(take_console(), c.console);
    for (uint32_t b : c.erased) EXPECT_TRUE(block_erased(b)) << b;
    for (uint32_t b : c.kept) EXPECT_FALSE(page_erased(b, 7)) << b;
    for (uint32_t b : c.marked) {
      EXPECT_EQ(spare(b, 2)[0], 0x00) << b;
      EXPECT_EQ(nand_isbad_bbt(b), NAND_BLOCK_LATE_BAD) << b;
    }
    EXPECT_EQ(slot(flash(1, 0, PTB_SIZE), c.id), want_slot);
    for (auto &fb : c.factory_bad) EXPECT_EQ(spare(fb.block, fb.page)[0], 0x00);  // never erased
  }
}

// Blocks 1 and 2 hold the table copies. A table update after the erase would write to them again,
// so finding both blank shows that none took place.
TEST_F(PartErase, PtbPartitionItselfGetsNoTableUpdate) {
  write_table();
  EXPECT_EQ(flprog_erase_partition(PART_ID_PTB), 0);
  EXPECT_EQ(take_console(), "erase ptb ... \r\ndone\r\n");
  EXPECT_TRUE(block_erased(1));
  EXPECT_TRUE(block_erased(2));
}

TEST_F(PartErase, MediaPartitionRangeComesFromTheRecordOnTheFlash) {
  write_table();
  // The blocks on either side of both edges: 183 and 254 are the first and last of the range, 182
  // and 255 lie just outside it.
  for (uint32_t b : {182u, 183u, 254u, 255u}) put_pattern_page(b, 0);
  flnand.sblk[PART_ID_RAW] = 1000;  // the device record is not where the range comes from
  EXPECT_EQ(flprog_erase_partition(PART_ID_RAW), 0);
  EXPECT_EQ(take_console(), "erase raw ... \r\ndone\r\n");
  EXPECT_FALSE(page_erased(182, 0));
  EXPECT_TRUE(page_erased(183, 0));
  EXPECT_TRUE(page_erased(254, 0));
  EXPECT_FALSE(page_erased(255, 0));
  // Unlike the other partitions, this one is not left with the zeroed entry that empty_slot()
  // builds: its slot must read all 0xff.
  EXPECT_EQ(slot(flash(1, 0, PTB_SIZE), PART_ID_RAW), std::vector<uint8_t>(PTB_ENTRY_SIZE, 0xff));
}

TEST_F(PartErase, RecordThatCannotGiveTheRangeErasesNothing) {
  // The ways in which the record is spoiled before the erase.
  enum Setup { off_device, wrapping, meta_page_unreadable, no_record };
  const struct {
    const char *what;
    Setup setup;
    uint32_t id;
    const char *console;
  } cases[] = {
      {"stg past the last block", off_device, PART_ID_STG, "erase stg ... \r\n"},
      {"range that wraps around", wrapping, PART_ID_PRF, "erase prf ... \r\n"},
      // The reader falls through to the erased copy in block 2: all 0xff.
      {"meta page does not read", meta_page_unreadable, PART_ID_CAL, "erase cal ... \r\n"},
      {"no block with a record", no_record, PART_ID_PRI, "erase pri ... \r\nGet meta failed\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case on a device without faults, since the setups below damage the record or the
    // bad block table.
    with_faults({});
    write_table();
    // Starting from the valid record and changing two fields leaves the range as the only thing
    // wrong with it.
    meta_record m = meta_on_flash(1, 2);
    switch (c.setup) {
      case off_device:
        // 2000 + 49 = 2049, so the range would end with block 2048, one past the last block, 2047.
        m.part_info[PART_ID_STG].sblk = 2000;
        m.part_info[PART_ID_STG].nblk = 49;
        put_meta(1, 2, m);
        break;
      case wrapping:
        // In 32 bits 2000 + 0xfffff900 wraps to 208, an end that looks well inside the device. A
        // check of the sum alone would let it through.
        m.part_info[PART_ID_PRF].sblk = 2000;
        m.part_info[PART_ID_PRF].nblk = 0xfffff900;
        put_meta(1, 2, m);
        break;
      case meta_page_unreadable:
        // Flips two bits of one byte, which the case relies on to make the page read fail.
        main_area(1, 2)[10] ^= 0x11;
        break;
      case no_record:
        // With both blocks listed as bad there is nowhere left to look for a record; only this
        // case prints a message about it.
        set_bbt_entry(1, BBT_ENTRY_LATE_BAD);
        set_bbt_entry(2, BBT_ENTRY_LATE_BAD);
        break;
    }
    // Taken after the setup, which may itself have rewritten block 1, so that the comparison at
    // the end sees only what the erase did.
    const std::vector<uint8_t> table = flash(1, 0, PTB_SIZE);
    for (uint32_t b : {7u, 2000u, 2030u, 2040u}) put_pattern_page(b, 0);
    EXPECT_EQ(flprog_erase_partition(c.id), FLPROG_ERR_GET_META);
    EXPECT_EQ(take_console(), c.console);
    for (uint32_t b : {7u, 2000u, 2030u, 2040u}) EXPECT_FALSE(page_erased(b, 0)) << b;
    EXPECT_EQ(flash(1, 0, PTB_SIZE), table);
  }
}

// Blocks 0 and 1 are included, so the table goes too and is not written back. Only the factory-bad
// block 500 is passed over and keeps its mark.
TEST_F(PartErase, WholeDevice) {
  sim::NandFaults f;
  f.factory_bad.push_back({500, 0});
  with_faults(f);
  write_table();
  for (uint32_t b : {0u, 1u, 1000u, 2046u, 2047u}) put_pattern_page(b, 3);
  EXPECT_EQ(flprog_erase_partition(PART_ID_ALL), 0);
  EXPECT_EQ(take_console(), "erase all ... \r\ninitial bad block. <block 500>\r\nTry next block...\r\ndone\r\n");
  for (uint32_t b : {0u, 1u, 1000u, 2046u, 2047u}) EXPECT_TRUE(block_erased(b)) << b;
  EXPECT_EQ(spare(500, 0)[0], 0x00);
}

// The refusal comes before the opening line is printed, and that line needs a name for the id.
TEST_F(PartErase, IdAboveAllIsRefusedSilently) {
  write_table();
  for (uint32_t id : {21u, 22u, 0xffffffffu}) {
    EXPECT_EQ(flprog_erase_partition(id), -1) << id;
    EXPECT_EQ(take_console(), "") << id;
  }
}

// A device code that is not supported is refused later than a bad id: the opening line is already
// out when -1 comes back.
TEST_F(PartErase, DeviceCodeChoosesTheMedium) {
  const struct {
    uint32_t dev;
    int32_t result;
    const char *console;
  } cases[] = {
      {PART_DEV_OTHER, -1, "erase hal ... \r\n"},
      {PART_DEV_ALT_FLASH, -1, "erase hal ... \r\n"},
      {PART_DEV_ALT_NAND, 0, "erase hal ... \r\ndone\r\n"},
      {PART_DEV_NONE, 0, "erase hal ... \r\ndone\r\n"},  // the boot bits decide: NAND
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dev);
    g_part_dev[PART_ID_HAL] = c.dev;
    EXPECT_EQ(flprog_erase_partition(PART_ID_HAL), c.result);
    EXPECT_EQ(take_console(), c.console);
  }
}

class SectorErase : public PtbNand {
 protected:
  void SetUp() override {
    // The NAND fixture comes up first; then the boot source and the device code are switched to
    // sector media.
    PtbNand::SetUp();
    boot_from(sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA);
  }
};

// With no card the partitions have no sectors, so no chunk is tried and no progress shown. The -8
// comes from the table update that follows, which the ptb and all ids do not make: they return 0.
TEST_F(SectorErase, WithoutCard) {
  const struct {
    uint32_t id;
    int32_t result;
    const char *console;
  } cases[] = {
      {PART_ID_PRI, -8,
       "erase pri ... \r\nsector-media...\r\n\r\n"
       "Get ptb failed\r\nCan't get ptb, erase it\r\n"
       "Not enough space for programming this partition!\r\nSet ptb failed\r\nunable to update PTB!\r\n"},
      {PART_ID_BST, -8,
       "erase bst ... \r\nstage 2: sector-media...\r\n\r\n"
       "Get ptb failed\r\nCan't get ptb, erase it\r\n"
       "Not enough space for programming this partition!\r\nSet ptb failed\r\nunable to update PTB!\r\n"},
      {PART_ID_PTB, 0, "erase ptb ... \r\nsector-media...\r\n\r\n"},
      {PART_ID_ALL, 0,
       "erase all ... \r\nstage 2: sector-media...\r\n"
       "erase all partitions in sector-media except STG partition\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(g_part_str[c.id]);
    EXPECT_EQ(flprog_erase_partition(c.id), c.result);
    EXPECT_EQ(take_console(), c.console);
  }
}

// The lines of an erase of count sectors, in chunks of 256 that all fail.
std::string failed_chunks(uint32_t count) {
  std::string s;
  // The bound rounds count up to whole chunks: 300 sectors give the steps 256 and 512, 256 give
  // one, 0 give none. The ull suffix keeps the sum in 64 bits.
  for (uint64_t done = 256; done < count + 255ull; done += 256) {
    // The last chunk may be short, so the sectors done are capped at count.
    const uint64_t d = done < count ? done : count;
    // For 300 sectors the first line says 100 x 256 / 300 = 85%. The 64-bit d keeps the product
    // from overflowing for the large case.
    s += "failed!\r\nprogress: " + std::to_string(d == count ? 100 : 100 * d / count) + "%\r";
  }
  return s;
}

// Partition entries as a set-up card would give them; every chunk of the not-initialised
// layer fails, which shows the chunking and that the first failure is returned.
TEST_F(SectorErase, ChunksAndProgress) {
  // Above 2^32 / 100 sectors (a card of 22 GB), 100 x sectors done needs more than 32 bits.
  constexpr uint32_t LARGE = 256 * 168000;
  // Each entry is a first sector and a count. When all is erased, neighbouring entries are taken
  // as one run and STG is left out. In the second case that makes 10 + 5 sectors, then 20, so the
  // first line says 15 / 35 = 42%. In the third, 3000 + 4 meets 3004, so 256 and then 44 of 300
  // sectors give 85% and 100%.
  const struct {
    uint32_t id;
    std::vector<std::pair<uint32_t, sm_partition>> parts;
    std::string console;
  } cases[] = {
      {PART_ID_PRI,
       {{PART_ID_PRI, {1000, 300}}},
       "erase pri ... \r\nsector-media...\r\nfailed!\r\nprogress: 85%\rfailed!\r\nprogress: 100%\r\r\n"},
      {PART_ID_ALL,
       {{PART_ID_BST, {0, 10}}, {PART_ID_STG2, {10, 5}}, {PART_ID_STG, {100, 999}}, {PART_ID_CAL, {2000, 20}}},
       "erase all ... \r\nstage 2: sector-media...\r\n"
       "erase all partitions in sector-media except STG partition\r\n"
       "failed!\r\nprogress: 42%\rfailed!\r\nprogress: 100%\r\r\n"},
      {PART_ID_ALL,
       {{PART_ID_BST, {0, 256}}, {PART_ID_PRF, {3000, 4}}, {PART_ID_CAL, {3004, 40}}},
       "erase all ... \r\nstage 2: sector-media...\r\n"
       "erase all partitions in sector-media except STG partition\r\n"
       "failed!\r\nprogress: 85%\rfailed!\r\nprogress: 100%\r\r\n"},
      {PART_ID_STG, {{PART_ID_STG, {65536, LARGE}}}, "erase stg ... \r\nsector-media...\r\n" + failed_chunks(LARGE) + "\r\n"},
  };
  // The console's character time at 115200 baud in a few polls: the large case prints
  // some four million characters.
  host_set_step_ps(50'000'000);
  for (const auto &c : cases) {
    // c refers to the array element itself, so the difference is the number of the case.
    SCOPED_TRACE(&c - cases);
    // Entries of the case before would otherwise add sectors to the total and change the
    // percentages.
    std::memset(G_smdev.part, 0, sizeof G_smdev.part);
    for (auto &p : c.parts) G_smdev.part[p.first] = p.second;
    // The first failure is returned, but the erase does not stop there: the expected text has a
    // line for each chunk.
    EXPECT_EQ(flprog_erase_partition(c.id), -1);
    // Where the transcripts part, not the megabytes of the large case.
    const std::string got = take_console();
    // The form with both ends stops at the shorter text, so at never exceeds either length and the
    // substr calls below cannot throw.
    const size_t at = std::mismatch(got.begin(), got.end(), c.console.begin(), c.console.end()).first - got.begin();
    EXPECT_TRUE(got == c.console) << "from byte " << at << ": " << ::testing::PrintToString(got.substr(at, 120))
                                  << " where " << ::testing::PrintToString(c.console.substr(at, 120)) << " was due";
  }
}
