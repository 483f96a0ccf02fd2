// Partition sizes and the partition-to-device map.
#include <gtest/gtest.h>

#include "nand/part_table.h"
#include "nand_fixture.h"

using NandPartition = NandTest;

// Bit 0 is tested before bit 6, so 0x41 gives NAND. Bit 1 alone also means NAND, but with bit 8 or
// bit 9 set as well it selects one of the two ALT devices.
TEST_F(NandPartition, BootBitsChooseTheDevice) {
  const struct {
    uint32_t boot, dev;
  } cases[] = {
      {0x1, PART_DEV_NAND},      {0x41, PART_DEV_NAND},     // the NAND bit is tested first
      {0x40, PART_DEV_SECTOR_MEDIA}, {0x10000, PART_DEV_SECTOR_MEDIA},
      {0x102, PART_DEV_ALT_NAND}, {0x202, PART_DEV_ALT_FLASH}, {0x2, PART_DEV_NAND},
      {0x4, PART_DEV_NONE},      {0x8, PART_DEV_NONE},      {0x0, PART_DEV_NONE},
  };
  for (const auto &c : cases) EXPECT_EQ(part_dev_for_boot(c.boot), c.dev) << std::hex << c.boot;
}

TEST_F(NandPartition, SetPartDevFillsOnlyUnassignedEntries) {
  const struct {
    uint32_t sysconfig;
    // -1 when the boot source maps to no device; the entries then stay unassigned.
    int32_t result;
    uint32_t dev;
  } cases[] = {
      {sim::SYSCONFIG_NAND, 0, PART_DEV_NAND},
      {sim::SYSCONFIG_SDMMC, 0, PART_DEV_SECTOR_MEDIA},
      {sim::SYSCONFIG_PROM, -1, PART_DEV_NONE},
      {sim::SYSCONFIG_UNKNOWN, -1, PART_DEV_NONE},
  };
  for (const auto &c : cases) {
    sim::SocConfig sc;
    sc.sysconfig = c.sysconfig;
    rebuild_with(sc);
    // set_part_dev skips entries that are not zero, so without this clearing the device of the
    // previous case would stay and be read back.
    std::memset(g_part_dev, 0, sizeof g_part_dev);
    EXPECT_EQ(set_part_dev(), c.result) << std::hex << c.sysconfig;
    for (uint32_t i = 0; i < PART_DEV_COUNT; i++) EXPECT_EQ(get_part_dev(i), c.dev) << i;
  }

  // An entry that already holds a code keeps it; a second call changes nothing.
  rebuild_with(sim::SocConfig{});
  std::memset(g_part_dev, 0, sizeof g_part_dev);
  g_part_dev[7] = PART_DEV_ALT_FLASH;
  ASSERT_EQ(set_part_dev(), 0);
  ASSERT_EQ(set_part_dev(), 0);
  for (uint32_t i = 0; i < PART_DEV_COUNT; i++) EXPECT_EQ(g_part_dev[i], i == 7 ? PART_DEV_ALT_FLASH : PART_DEV_NAND);
  // The id for all partitions has no single device, so it gives none even though every entry is
  // filled.
  EXPECT_EQ(get_part_dev(PART_ID_ALL), PART_DEV_NONE);
}

TEST_F(NandPartition, SizesAndNames) {
  uint32_t sizes[16];
  // Nonzero, so the zero sizes expected below must have been written by get_part_size and not left
  // over; the sixteenth entry is a guard, as the function fills fifteen.
  for (auto &s : sizes) s = 0xdeadbeef;
  get_part_size(sizes);
  const uint32_t expect[15] = {0x800, 0x40000, 0x40000, 0x40000, 0, 0x800000, 0, 0, 0, 0xa00000, 0x400000, 0, 0, 0, 0};
  for (int i = 0; i < 15; i++) EXPECT_EQ(sizes[i], expect[i]) << i;
  EXPECT_EQ(sizes[15], 0xdeadbeefu);
  EXPECT_STREQ(g_part_str[PART_ID_PRI], "pri");
  EXPECT_STREQ(g_part_str[PART_ID_STG2], "stg2");
  EXPECT_STREQ(g_part_str[PART_ID_ALL], "all");
  // The host tools name the partitions from their own copy of the names.
  for (uint32_t i = 0; i < PART_TABLE_COUNT; i++) EXPECT_STREQ(g_part_str[i], PART_TABLE_NAME[i]) << i;
}
