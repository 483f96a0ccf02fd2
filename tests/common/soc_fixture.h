// Host-test fixture: a fresh modelled SoC attached to the firmware's register and CPU
// backends, and every firmware global back at its load value. A test fails when the
// firmware did something a model refused.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "dma_cache_check.h"
#include "firmware_state.h"
#include "host_soc.h"
#include "sim/soc.h"

class SocTest : public ::testing::Test {
 protected:
  // Override to change the SoC before it is built (boot word, NAND geometry, faults).
  virtual void configure(sim::SocConfig &) {}
  // Fixtures of firmware that drives the DMA engines check the cache maintenance around
  // every transfer (see dma_cache_check.h).
  virtual bool checks_dma_cache() const { return false; }

  void SetUp() override {
    firmware_globals_restore();
    configure(cfg);
    build();
  }
  void TearDown() override {
    detach(false);
    if (expect_clean) {
      EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();
    }
    host_attach(nullptr);
  }
  // Rebuild the SoC with another configuration in the middle of a test.
  void rebuild(const sim::SocConfig &c) {
    detach(true);
    host_attach(nullptr);
    cfg = c;
    build();
  }
  const std::string &console() const { return soc->uart.tx(); }

  sim::HostMemPort mem;
  std::unique_ptr<DmaCacheCheck> dma_check;
  sim::SocConfig cfg;
  std::unique_ptr<sim::Soc> soc;
  bool expect_clean = true;  // a test that provokes protocol errors on purpose clears it

 private:
  void build() {
    soc = std::make_unique<sim::Soc>(cfg, mem);
    host_attach(soc.get());
    if (checks_dma_cache()) {
      dma_check = std::make_unique<DmaCacheCheck>(soc->cpu, soc->errors);
      mem.observer = dma_check.get();
    }
  }
  // Ends the cache check: a transfer that no invalidate followed is an error of the SoC.
  // A rebuild drops the SoC's other errors, but not those of the check.
  void detach(bool dropping) {
    if (!dma_check) return;
    dma_check->finish();
    mem.observer = nullptr;
    dma_check.reset();
    if (!dropping || !expect_clean) return;
    for (const sim::ProtocolError &e : soc->errors.list()) {
      if (e.device == "cache") ADD_FAILURE() << "cache: " << e.what << " (line " << sim::hex32(e.addr) << ")";
    }
  }
};
