#include <gtest/gtest.h>

#include "bld/uart.h"
#include "sector_media/sm.h"
#include "soc_fixture.h"

class SectorMedia : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    uart_init();
  }
};

TEST_F(SectorMedia, StartWithoutDeviceTouchesNothing) {
  EXPECT_EQ(sm_dev_init_flprog(SM_SLOT_NONE), -1);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(sm_is_init(), 0u);
  EXPECT_EQ(G_smdev.sector_size, 512u);
  EXPECT_EQ(G_smdev.slot_type, 0);
  for (uint32_t i = 0; i < SM_PARTS; i++) {
    EXPECT_EQ(G_smdev.part[i].start, 0u);
    EXPECT_EQ(G_smdev.part[i].count, 0u);
  }
}

TEST_F(SectorMedia, RefusedSlotTypeClearsTheRecordAndSaysSo) {
  G_smdev.part[3] = {7, 9};
  EXPECT_EQ(sm_dev_init_flprog(5), -1);
  EXPECT_EQ(console(), "Secotr-Media initial failure: 5\r\n");
  EXPECT_EQ(G_smdev.slot_type, 5);
  EXPECT_EQ(G_smdev.sector_size, 512u);
  EXPECT_EQ(G_smdev.part[3].count, 0u);
  EXPECT_EQ(sm_is_init(), 0u);
}

TEST_F(SectorMedia, PartitionLookupCoversIdsZeroToNineteen) {
  EXPECT_EQ(sm_get_part(19), &G_smdev.part[19]);
  EXPECT_EQ(sm_get_part(20), nullptr);
  EXPECT_EQ(sm_get_part(-1), nullptr);
  EXPECT_EQ(sm_get_dev(), &G_smdev);
}

// With no card set up, what the programming layer calls has a defined, harmless result.
TEST_F(SectorMedia, OperationsWithoutACard) {
  ASSERT_EQ(sm_dev_init_flprog(SM_SLOT_NONE), -1);
  static uint8_t buf[1024];
  for (uint32_t len : {0u, 1u, 512u, 1000u, 1024u}) {
    SCOPED_TRACE(len);
    buf[0] = 0x5a;
    EXPECT_EQ(sm_write_sector(0, buf, len), -1);
    EXPECT_EQ(sm_read_sector(0, buf, len), -1);
    EXPECT_EQ(buf[0], 0x5a) << "a refused read changed the buffer";
  }
  EXPECT_EQ(sm_erase_sector(5, 0), 0);
  EXPECT_EQ(sm_erase_sector(5, 1), -1);
  EXPECT_EQ(sm_erase_sector(0, 300), -1);
  EXPECT_EQ(sdmmc_prog_bootp(), 0);
  EXPECT_EQ(sdmmc_prog_accp(), 0);
  EXPECT_EQ(sm_get_part(1)->count, 0u);
  EXPECT_EQ(sm_get_dev()->initialised, 0u);
  EXPECT_EQ(console(), "");
}
