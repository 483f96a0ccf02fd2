// Programming of one image: target choice, the length checks, the write and the
// partition-table update, the programming log, and the add/adc erase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flprog_fixture.h"
#include "flprog_h2_fixture.h"
#include "nand/bbt.h"

namespace {
// Images lie on a cache line, as the linker places them.
alignas(32) uint8_t img[0x40000 + 256 + 4096];

const std::string no_space = "Not enough space for programming this partition!\r\n";

// The slot that records an image: its header words, then the table's magic.
std::vector<uint8_t> slot_for(const uint8_t *header) {
  // Only the first 24 header bytes go into the slot. The resize fills the rest with zeros before
  // the magic is stored, so a comparison with this slot also checks that no other header bytes
  // reach the table.
  std::vector<uint8_t> s(header, header + 24);
  s.resize(PTB_ENTRY_SIZE);
  flprog_put_le32(&s[PTB_ENTRY_MAGIC], PTB_MAGIC);
  return s;
}
bool log_is_clear() {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&fw_prog_log);
  for (uint32_t i = 0; i < sizeof fw_prog_log; i++)
    if (p[i] != 0) return false;
  return true;
}
}  // namespace

class FlprogProg : public PtbNand {
 protected:
  // The new sysconfig has to be in cfg before with_faults runs, so that the setup done there sees
  // it.
  void with_boot(uint32_t sysconfig) {
    cfg.sysconfig = sysconfig;
    with_faults({});
  }
  // Reads through the program's own reader and then drops its console output, so that the next
  // take_console holds only what the following call prints. A failed read is reported, but the
  // buffer is still returned.
  std::vector<uint8_t> table_now() {
    std::vector<uint8_t> t(PTB_SIZE);
    EXPECT_EQ(flprog_get_part_table(t.data()), 0);
    take_console();
    return t;
  }
  static std::vector<uint8_t> slot_of(const std::vector<uint8_t> &t, uint32_t id) {
    return {t.begin() + PTB_ENTRY_SIZE * id, t.begin() + PTB_ENTRY_SIZE * (id + 1)};
  }
  // The table block written raw, as another program might have left it.
  void put_table(const std::vector<uint8_t> &t) {
    // The table covers the first two pages of block 1, 2048 bytes each, so t has to supply 4096
    // bytes.
    put_page(1, 0, t.data());
    put_page(1, 1, t.data() + 2048);
  }
  const prog_log_entry &log(uint32_t id) { return fw_prog_log.entry[id]; }
};

// The spare-data flag in the header makes the oob_flag check meaningful: an accepted id would copy
// it and leave 1 there. The length 356 is the 256-byte header plus the 100-byte body, so only the
// id can be the cause of the refusal. Id 1 lies between 0 and 2, which other tests do program.
TEST_F(FlprogProg, RefusedIdsTouchNothing) {
  const uint64_t ops = chip().ops();
  for (int32_t id : {1, 15, 20, -1}) {
    build_image(img, 100, {.flag = IH_FLAG_SPARE_DATA});
    EXPECT_EQ(flprog_prog(id, img, 356), -1) << id;
  }
  EXPECT_EQ(take_console(), "");
  EXPECT_TRUE(log_is_clear());
  EXPECT_EQ(flnand.oob_flag, 0u);
  EXPECT_EQ(chip().ops(), ops);
}

// Each limit is tried at its last accepted length and one byte above. For bld, 0x40000 bytes are
// 128 pages of 2048, which is two blocks of 64 pages, hence the progress steps of 50% and 100%.
// For bst the limit is a single page. For pba even one byte is too much.
TEST_F(FlprogProg, BodyLengthAgainstThePartition) {
  const std::string head_bld = "program bld to NAND flash ...\r\nverifying image crc ... done\r\n";
  const std::string head_bst = "program bst to NAND flash ...\r\nverifying image crc ... done\r\n";
  // An erased table block reads without error as 0xff bytes. No slot then has its magic, so the
  // first successful write reports an outdated table and rebuilds it.
  const std::string fresh_table = "PTB on flash is outdated, sanitizing ...\r\n";
  const struct {
    int32_t id;
    uint32_t body;
    int32_t result;
    std::string console;
  } cases[] = {
      {2, 0x40000, 0, head_bld + "progress: 50%\rprogress: 100%\r" + fresh_table},
      {2, 0x40001, -2, head_bld + "bld length is bigger than partition\r\n"},
      {0, 2048, 0, head_bst + "progress: 100%\r" + fresh_table},
      {0, 2049, -2,
       head_bst +
           "bst length is bigger than 2048\r\n"
           "It may be caused by nand and nor drivers compiled into bst at the same time\r\n"},
      {4, 1, -2,
       "program pba to NAND flash ...\r\nverifying image crc ... done\r\npba length is bigger than partition\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + ", body " + std::to_string(c.body));
    // Each case needs an erased flash and a cleared log. With the table of the first case still
    // present, the bst case would not print the outdated message.
    with_faults({});
    const uint32_t pkg = build_image(img, c.body);
    const uint64_t ops = chip().ops();
    EXPECT_EQ(flprog_prog(c.id, img, pkg), c.result);
    EXPECT_EQ(take_console(), c.console);
    // The start is counted before the length check, so rejected images show up here too.
    EXPECT_EQ(log(c.id).started, 1u);
    if (c.result != 0) {
      EXPECT_EQ(chip().ops(), ops);  // rejected before the flash is touched
      continue;
    }
    // The body is compared without its 256-byte header, which is recorded in the table and not
    // written with the image. Page 70, for example, is page 6 of the partition's second block.
    // Whole pages are compared, which fits because the accepted bodies are multiples of 2048.
    for (uint32_t off = 0; off < c.body; off += 2048) {
      const uint32_t page = off / 2048;
      ASSERT_TRUE(std::memcmp(main_area(flnand.sblk[c.id] + page / 64, page % 64), img + 256 + off, 2048) == 0)
          << "page " << page;
    }
    EXPECT_EQ(slot_of(table_now(), c.id), slot_for(img));
  }
}

// The console text ends right after the partition name: with no device to name, the call returns
// before the CRC is verified. By then the start has been counted and the spare flag taken over.
TEST_F(FlprogProg, NoTargetDevice) {
  const struct {
    uint32_t sysconfig;
    int32_t id;
    std::string console;
  } cases[] = {
      {sim::SYSCONFIG_PROM, 2, "program bld"},
      {sim::SYSCONFIG_UNKNOWN, 0, "program bst"},
      {sim::SYSCONFIG_UNKNOWN, 5, "program pri"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.console);
    with_boot(c.sysconfig);
    const uint64_t ops = chip().ops();
    const uint32_t pkg = build_image(img, 100, {.flag = IH_FLAG_SPARE_DATA});
    EXPECT_EQ(flprog_prog(c.id, img, pkg), -1);
    EXPECT_EQ(take_console(), c.console);
    EXPECT_EQ(log(c.id).started, 1u);
    EXPECT_EQ(flnand.oob_flag, 1u);  // taken from the header on every path
    EXPECT_EQ(chip().ops(), ops);
  }
}

// Unlike bld, bst does have a PROM target, but nothing is written to it. A good image gets -1 and
// one with a wrong CRC gets -3, which shows that the image is verified before the refusal.
TEST_F(FlprogProg, BootstrapForAPromIsValidatedThenRefused) {
  with_boot(sim::SYSCONFIG_PROM);
  const uint64_t ops = chip().ops();
  uint32_t pkg = build_image(img, 100);
  EXPECT_EQ(flprog_prog(0, img, pkg), -1);
  EXPECT_EQ(take_console(), "program bst to PROM ...\r\nverifying image crc ... done\r\n");
  pkg = build_image(img, 100, {.crc_delta = 1});
  EXPECT_EQ(flprog_prog(0, img, pkg), -3);
  EXPECT_EQ(chip().ops(), ops);
}

// One slot without its magic is enough to make the whole table outdated. Slot 7 is damaged while
// slot 2 is programmed, so the check must cover more than the slot being replaced.
TEST_F(FlprogProg, OutdatedTableIsSanitised) {
  const struct {
    const char *what;
    bool slot7_bad, dev_magic;
    std::string messages;
  } cases[] = {
      {"current table", false, true, ""},
      {"outdated, device area kept", true, true,
       "PTB on flash is outdated, sanitizing ...\r\nkeep net device info ...\r\n"},
      {"outdated, no device area", true, false, "PTB on flash is outdated, sanitizing ...\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_faults({});
    std::vector<uint8_t> t = sample_table();
    if (c.slot7_bad) flprog_put_le32(&t[PTB_ENTRY_SIZE * 7 + PTB_ENTRY_MAGIC], 0);
    if (!c.dev_magic) flprog_put_le32(&t[PTB_DEV_MAGIC], 0);
    put_table(t);

    const uint32_t pkg = build_image(img, 3000);
    EXPECT_EQ(flprog_prog(2, img, pkg), 0);
    EXPECT_EQ(take_console(),
              "program bld to NAND flash ...\r\nverifying image crc ... done\r\nprogress: 100%\r" + c.messages);

    // The expected table is built in the order of the program's steps: sanitising first, then the
    // new slot, then the command line. Laying the slot down earlier would let the fill wipe it.
    std::vector<uint8_t> want = t;
    if (c.slot7_bad) {
      // Every slot emptied, the device area kept or left to the writer's re-initialisation.
      std::fill(want.begin(), want.begin() + (c.dev_magic ? PTB_DEV_PARAM : PTB_SIZE), 0);
      // Only the image slots get their magic back. The bytes between them and the device area stay
      // zero.
      for (uint32_t s = 0; s < PART_IMAGE_COUNT; s++)
        flprog_put_le32(&want[PTB_ENTRY_SIZE * s + PTB_ENTRY_MAGIC], PTB_MAGIC);
      if (!c.dev_magic) flprog_put_le32(&want[PTB_DEV_MAGIC], PTB_MAGIC);
    }
    const std::vector<uint8_t> slot = slot_for(img);
    std::copy(slot.begin(), slot.end(), want.begin() + PTB_ENTRY_SIZE * 2);
    // The command line is set again on every successful write, even when the table was current.
    // 1023 bytes are cleared before the 15 characters go in, so the text ends in zeros.
    want[PTB_CMDLINE_FLAG] = 1;
    std::fill(want.begin() + PTB_CMDLINE, want.begin() + PTB_CMDLINE + 1023, 0);
    std::memcpy(&want[PTB_CMDLINE], "dcf_itm=disable", 15);
    EXPECT_EQ(table_now(), want);
  }
}

TEST_F(FlprogProg, LogAndTableAfterSuccessAndFailure) {
  uint32_t pkg = build_image(img, 5000, {}, 1);
  // The expected slot is copied now because later builds overwrite img, and the failing runs below
  // must still find this image in the table.
  const std::vector<uint8_t> first = slot_for(img);
  ASSERT_EQ(flprog_prog(2, img, pkg), 0);
  take_console();
  EXPECT_EQ(log(2).started, 1u);
  EXPECT_EQ(log(2).status, 0);
  EXPECT_EQ(log(2).failures, 0u);

  // The second block of bld goes bad: the full-size image no longer fits.
  const uint32_t b = flnand.sblk[2] + 1;
  spare(b, 0)[0] = 0;
  set_bbt_entry(b, BBT_ENTRY_INITIAL_BAD);
  // Two rounds show that failures add up, while status, which holds the result of the table read,
  // stays 0. Half of the new image is written before the -6, so the slot still names the first
  // image although its block has been overwritten.
  for (uint32_t n = 1; n <= 2; n++) {
    pkg = build_image(img, 0x40000, {}, 2);
    EXPECT_EQ(flprog_prog(2, img, pkg), -6);
    EXPECT_EQ(take_console(),
              "program bld to NAND flash ...\r\nverifying image crc ... done\r\nprogress: 50%\r"
              "initial bad block. <block " +
                  std::to_string(b) + ">\r\nTry next block...\r\n" + no_space);
    EXPECT_EQ(log(2).status, 0);
    EXPECT_EQ(log(2).failures, n);
    EXPECT_EQ(slot_of(table_now(), 2), first);  // still the image that was there
  }

  // A table that cannot be read is started afresh; the log keeps the read's failure.
  set_bbt_entry(1, BBT_ENTRY_LATE_BAD);
  set_bbt_entry(2, BBT_ENTRY_LATE_BAD);
  pkg = build_image(img, 700, {}, 3);
  EXPECT_EQ(flprog_prog(2, img, pkg), 0);
  // The bad-block line follows the 100% line because the writer still visits the rest of the
  // partition after the image is complete.
  EXPECT_EQ(take_console(),
            "program bld to NAND flash ...\r\nverifying image crc ... done\r\nprogress: 100%\r"
            "initial bad block. <block " +
                std::to_string(b) +
                ">\r\nTry next block...\r\n"
                "Get ptb failed\r\nCan't get ptb, erase it\r\nPTB on flash is outdated, sanitizing ...\r\n");
  // The call itself returns 0, so the -7 of the table read is visible only in status. The success
  // also sets the failure count back from 2 to 0.
  EXPECT_EQ(log(2).status, -7);
  EXPECT_EQ(log(2).failures, 0u);
  EXPECT_EQ(slot_of(table_now(), 2), slot_for(img));
}

// A table page that no longer reads: the reader finds only the erased block behind it, and
// the table is reported lost, not taken for an empty one.
TEST_F(FlprogProg, TableThatNoLongerReadsIsReportedLost) {
  const std::string head = "program bld to NAND flash ...\r\nverifying image crc ... done\r\n";
  write_table();
  main_area(1, 1)[100] ^= 0x03;  // two bits in one ECC unit: uncorrectable

  // A failed write leaves the table on the flash as it is.
  uint32_t pkg = build_image(img, 0x40000);
  // The length check does not use nblk, so the two-block image passes it and runs out of blocks
  // after the first one, at 50%. The result is the table read's -7 rather than the write's -6, and
  // the failure is not counted because there is no readable table to go with it.
  flnand.nblk[2] = 1;
  const uint64_t erases = chip().erase_count(1);
  EXPECT_EQ(flprog_prog(2, img, pkg), -7);
  EXPECT_EQ(take_console(), head + "progress: 50%\r" + no_space + "Get ptb failed\r\n");
  EXPECT_EQ(log(2).failures, 0u);
  // An unchanged erase count proves that block 1 was not rewritten after the failed write.
  EXPECT_EQ(chip().erase_count(1), erases);

  // A successful one starts the table afresh, and says so.
  flnand.nblk[2] = 2;
  pkg = build_image(img, 3000);
  EXPECT_EQ(flprog_prog(2, img, pkg), 0);
  EXPECT_EQ(take_console(), head + "progress: 100%\r" +
                                "Get ptb failed\r\nCan't get ptb, erase it\r\nPTB on flash is outdated, sanitizing ...\r\n");
  EXPECT_EQ(log(2).status, -7);
  const std::vector<uint8_t> t = table_now();
  EXPECT_EQ(slot_of(t, 2), slot_for(img));
  // Slot 3 was filled by write_table. After the fresh start it holds nothing but the magic, so the
  // records of the other images are gone.
  std::vector<uint8_t> empty(PTB_ENTRY_SIZE, 0);
  flprog_put_le32(&empty[PTB_ENTRY_MAGIC], PTB_MAGIC);
  EXPECT_EQ(slot_of(t, 3), empty);
}

TEST_F(FlprogProg, AndroidPartitionsErasedAfterTheWrite) {
  const std::string head = "program bld to NAND flash ...\r\nverifying image crc ... done\r\nprogress: 100%\r";
  const struct {
    uint32_t add_dev;  // device code of add: PART_DEV_OTHER refuses its erase
    int32_t result;
    std::string tail;
  } cases[] = {
      {PART_DEV_NAND, 0, "erase add ... \r\ndone\r\nerase adc ... \r\ndone\r\n"},
      // adc is erased although add failed; the result is the OR of both.
      {PART_DEV_OTHER, -1, "erase add ... \r\nerase adc ... \r\ndone\r\nErase Android partitions failed\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.add_dev);
    with_faults({});
    // A valid table keeps the outdated message out of the console, leaving only the erase lines
    // after the common head.
    write_table();
    g_part_dev[PART_ID_ADD] = c.add_dev;
    const uint32_t pkg = build_image(img, 3000, {.flag = IH_FLAG_ERASE_ANDROID});
    EXPECT_EQ(flprog_prog(2, img, pkg), c.result);
    EXPECT_EQ(take_console(), head + c.tail);
  }
  // A failed write erases nothing.
  with_faults({});
  const uint32_t pkg = build_image(img, 0x40000, {.flag = IH_FLAG_ERASE_ANDROID});
  // With one block left, the write fails at 50% and returns -6. The erased table block counts as
  // readable here, so no -7 replaces that result, and the flag in the header triggers no erase.
  flnand.nblk[2] = 1;
  EXPECT_EQ(flprog_prog(2, img, pkg), -6);
  EXPECT_EQ(take_console(), "program bld to NAND flash ...\r\nverifying image crc ... done\r\nprogress: 50%\r" + no_space);
}

// Without a card the image write fails before any progress is shown, and the table read that
// follows fails as well and supplies the -7. In the log only the start is counted: status and
// failures stay 0. The NAND is not used as a fallback, as its operation count shows.
TEST_F(FlprogProg, SectorMediaBootWithoutACardWritesNothing) {
  with_boot(sim::SYSCONFIG_SDMMC);
  const uint64_t ops = chip().ops();
  for (int32_t id : {0, 2}) {
    SCOPED_TRACE(id);
    const uint32_t pkg = build_image(img, 2000);
    EXPECT_EQ(flprog_prog(id, img, pkg), -7);
    EXPECT_EQ(take_console(), "program " + std::string(g_part_str[id]) +
                                  " to SDMMC ...\r\nverifying image crc ... done\r\n" + no_space + "Get ptb failed\r\n");
    EXPECT_EQ(log(id).started, 1u);
    EXPECT_EQ(log(id).status, 0);
    EXPECT_EQ(log(id).failures, 0u);
  }
  EXPECT_EQ(chip().ops(), ops);
}
