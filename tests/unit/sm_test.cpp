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
