#include <gtest/gtest.h>

#include "soc_fixture.h"

#include "bld/io.h"

using SimCore = SocTest;

TEST_F(SimCore, UnmappedAccessIsAProtocolError) {
  expect_clean = false;
  EXPECT_EQ(reg_read32(0x7fff0000), 0u);
  reg_write32(0x60ff0000, 5);
  ASSERT_EQ(soc->errors.list().size(), 2u);
  EXPECT_EQ(soc->errors.list()[0].addr, 0x7fff0000u);
  EXPECT_EQ(soc->errors.list()[1].value, 5u);
}

TEST_F(SimCore, UndeclaredRegisterInAMappedBlockIsAProtocolError) {
  expect_clean = false;
  reg_write32(sim::Rct::BASE + 0xffc, 1);
  ASSERT_EQ(soc->errors.list().size(), 1u);
  EXPECT_NE(soc->errors.format().find("unmodelled"), std::string::npos);
}

TEST_F(SimCore, EveryAccessAdvancesTheVirtualClock) {
  uint64_t t0 = soc->clock.now_ps();
  (void)reg_read32(sim::Rct::BASE + 0x34);
  EXPECT_GT(soc->clock.now_ps(), t0);
}
