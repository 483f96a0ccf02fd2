// Host-test fixture: a fresh modelled SoC attached to the firmware's register and CPU
// backends. A test fails when the firmware did something a model refused.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "host_soc.h"
#include "sim/soc.h"

class SocTest : public ::testing::Test {
 protected:
  // Override to change the SoC before it is built (boot word, NAND geometry, faults).
  virtual void configure(sim::SocConfig &) {}

  void SetUp() override {
    configure(cfg);
    soc = std::make_unique<sim::Soc>(cfg, mem);
    host_attach(soc.get());
  }
  void TearDown() override {
    if (expect_clean) {
      EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();
    }
    host_attach(nullptr);
  }
  // Rebuild the SoC with another configuration in the middle of a test.
  void rebuild(const sim::SocConfig &c) {
    host_attach(nullptr);
    cfg = c;
    soc = std::make_unique<sim::Soc>(cfg, mem);
    host_attach(soc.get());
  }
  const std::string &console() const { return soc->uart.tx(); }

  sim::HostMemPort mem;
  sim::SocConfig cfg;
  std::unique_ptr<sim::Soc> soc;
  bool expect_clean = true;  // a test that provokes protocol errors on purpose clears it
};
