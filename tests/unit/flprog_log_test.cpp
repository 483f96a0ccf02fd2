// The programming log's copy on the flash: where the writer puts it behind the meta
// record, what the reader gives back, and the failures of both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flprog_h2_fixture.h"
#include "nand/bbt.h"

namespace {

std::vector<uint8_t> log_bytes() {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&fw_prog_log);
  return {p, p + PROG_LOG_SIZE};
}

// A log as a run leaves it, with every field of every entry distinct.
void fill_log() {
  for (uint32_t i = 0; i < PROG_RESULT_PARTS; i++) {
    fw_prog_log.entry[i].started = i & 1;
    fw_prog_log.entry[i].status = -static_cast<int32_t>(i);
    fw_prog_log.entry[i].failures = 3 * i;
  }
}

sim::NandFaults factory_bad_1() {
  sim::NandFaults f;
  f.factory_bad.push_back({1, 0});
  return f;
}
sim::NandFaults log_program_fails() {
  sim::NandFaults f;
  f.program_fail.push_back({1, 3});
  return f;
}

void expect_names() {
  for (uint32_t i = 0; i < PROG_RESULT_PARTS; i++) {
    const prog_log_entry &e = fw_prog_log.entry[i];
    EXPECT_EQ(std::string(e.name, strnlen(e.name, sizeof e.name)), g_part_str[i]) << i;
  }
}

}  // namespace

class ProgLog : public PtbNand {
 protected:
  std::vector<uint8_t> read_back(int32_t want) {
    std::vector<uint8_t> b(PROG_LOG_SIZE, 0x5a);
    EXPECT_EQ(flprog_get_fw_prog_log(b.data()), want);
    return b;
  }
};

TEST_F(ProgLog, DefaultDeviceWritesPageThreeOfTheTableBlock) {
  write_table();
  const std::vector<uint8_t> table = flash(1, 0, PTB_SIZE + META_SIZE);
  fill_log();
  std::memcpy(fw_prog_log.entry[16].name, "\0\0\0\0\0xyz", 8);  // bytes behind a name stay

  EXPECT_EQ(flprog_set_fw_prog_log(), 0);
  EXPECT_EQ(take_console(), "");
  expect_names();
  EXPECT_EQ(std::string(fw_prog_log.entry[16].name, 8), std::string("stg2\0xyz", 8));

  const std::vector<uint8_t> written = log_bytes();
  EXPECT_EQ(flash(1, 3, PROG_LOG_SIZE), written);
  EXPECT_EQ(flash(1, 0, PTB_SIZE + META_SIZE), table);  // the table and meta record untouched
  EXPECT_TRUE(page_erased(1, 4));
  EXPECT_EQ(read_back(0), written);
  EXPECT_EQ(take_console(), "");
}

// 512-byte pages: the log's four pages behind the table's eight and the meta record's four.
TEST_F(ProgLog, SmallPageDeviceWritesPagesTwelveToFifteen) {
  small_page_device();
  write_table();
  fill_log();
  EXPECT_EQ(flprog_set_fw_prog_log(), 0);
  EXPECT_EQ(take_console(), "");
  EXPECT_EQ(flash(1, 12, PROG_LOG_SIZE), log_bytes());
  EXPECT_EQ(meta_on_flash(1, 8).magic, META_MAGIC);
  for (uint32_t p = 16; p < 32; p++) EXPECT_TRUE(page_erased(1, p)) << p;
  EXPECT_EQ(read_back(0), log_bytes());
}

TEST_F(ProgLog, WriterOnFaultyFlash) {
  const struct {
    const char *what;
    sim::NandFaults faults;
    int32_t result;
    const char *console;
  } cases[] = {
      {"block 1 factory-bad: the table block is block 2", factory_bad_1(), 0, ""},
      {"the log page's program fails", log_program_fails(), FLPROG_ERR_SET_LOG, "Set log failed.\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_faults(c.faults);
    write_table();
    std::memset(&fw_prog_log, 0, sizeof fw_prog_log);
    fill_log();
    EXPECT_EQ(flprog_set_fw_prog_log(), c.result);
    EXPECT_EQ(take_console(), c.console);
    expect_names();
    if (c.result == 0) {
      EXPECT_EQ(flash(2, 3, PROG_LOG_SIZE), log_bytes());
      EXPECT_EQ(read_back(0), log_bytes());
    }
  }
}

TEST_F(ProgLog, ReaderCopiesWhateverThePagesHold) {
  // Never written: erased flash comes back as it is.
  write_table();
  EXPECT_EQ(read_back(0), std::vector<uint8_t>(PROG_LOG_SIZE, 0xff));

  // A log page that does not read sends the reader to the next block.
  ASSERT_EQ(flprog_set_fw_prog_log(), 0);
  const uint64_t bytes = chip().geometry().page_bytes();
  for (uint32_t p = 0; p < 4; p++) std::memcpy(main_area(2, p), main_area(1, p), bytes);
  main_area(1, 3)[700] ^= 0x03;  // two bits in one ECC unit: uncorrectable
  EXPECT_EQ(read_back(0), log_bytes());
  EXPECT_EQ(take_console(), "");
}

TEST_F(ProgLog, NoUsableTableBlock) {
  write_table();
  set_bbt_entry(1, BBT_ENTRY_LATE_BAD);
  set_bbt_entry(2, BBT_ENTRY_LATE_BAD);
  const uint64_t ops = chip().ops();
  EXPECT_EQ(flprog_set_fw_prog_log(), FLPROG_ERR_SET_LOG);
  EXPECT_EQ(read_back(FLPROG_ERR_GET_LOG), std::vector<uint8_t>(PROG_LOG_SIZE, 0));
  EXPECT_EQ(take_console(), "Set log failed.\r\nGet log failed.\r\n");
  EXPECT_EQ(chip().ops(), ops);
  expect_names();
}

TEST_F(ProgLog, BootWithoutNandKeepsNoCopy) {
  const struct {
    uint32_t sysconfig, dev;
  } cases[] = {
      {sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA},
      {sim::SYSCONFIG_PROM, PART_DEV_NAND},
      {sim::SYSCONFIG_UNKNOWN, PART_DEV_NAND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sysconfig);
    boot_from(c.sysconfig, c.dev);
    std::memset(&fw_prog_log, 0, sizeof fw_prog_log);
    const uint64_t ops = chip().ops();
    EXPECT_EQ(flprog_set_fw_prog_log(), FLPROG_ERR_SET_LOG);
    expect_names();  // filled all the same
    EXPECT_EQ(read_back(FLPROG_ERR_GET_LOG), std::vector<uint8_t>(PROG_LOG_SIZE, 0));
    EXPECT_EQ(take_console(), "Set log failed.\r\nGet log failed.\r\n");
    EXPECT_EQ(chip().ops(), ops);
  }
}
