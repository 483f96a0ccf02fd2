// Fixture for the SD/MMC driver tests: a fresh SoC with the console open, the driver's
// globals back at their load values, cards put into slots, and a record of the transfers
// the driver starts on the controllers.
#pragma once
#include <cstring>
#include <vector>

#include "bld/uart.h"
#include "host_soc.h"
#include "sector_media/sdmmc.h"
#include "sector_media/sm.h"
#include "sim/sd_card.h"
#include "soc_fixture.h"

// The SD/MMC driver's globals as at program start: no controller set up.
inline void sd_driver_reset() {
  std::memset(&card, 0, sizeof card);
  sd_base = 0x60002000;
  sector_mode = 0;
  G_bld_mmc_rca = 1;
}
// The sector-media layer as at program start: no card, every partition {0, 0}.
inline void sm_layer_reset() {
  G_smdev = sm_device{{}, 0, 0, SM_SECTOR_SIZE, 0};
  flag_sm_dev_init = 0;
}

// A transfer the driver started: the command word with its argument, the SDMA address
// and the block count as the controller had them.
struct SdTransfer {
  uint32_t cmd, arg, sdma, blocks;
  bool operator==(const SdTransfer &o) const {
    return cmd == o.cmd && arg == o.arg && sdma == o.sdma && blocks == o.blocks;
  }
};
inline void PrintTo(const SdTransfer &t, std::ostream *os) {
  *os << "{cmd " << sim::hex32(t.cmd) << ", arg " << t.arg << ", sdma " << sim::hex32(t.sdma) << ", blocks "
      << t.blocks << "}";
}

class SdTest : public SocTest {
 protected:
  // Identification runs at 1.5 kHz: a microsecond a register access keeps the virtual
  // second it takes to a million accesses.
  static constexpr uint64_t STEP_PS = 1'000'000;

  void SetUp() override {
    SocTest::SetUp();
    host_set_step_ps(STEP_PS);
    start();
  }
  // A fresh SoC and driver, as at program start.
  void restart() {
    rebuild(cfg);
    start();
  }
  void start() {
    sd_driver_reset();
    uart_init();
    soc->uart.clear_tx();
  }
  void TearDown() override {
    host_set_step_ps(50'000);
    SocTest::TearDown();
    // A card record left set up would send the next test's transfers to a controller.
    sd_driver_reset();
  }

  static sim::SdCardConfig kind(sim::SdCardKind k, uint64_t sectors = 0) {
    sim::SdCardConfig c;
    c.kind = k;
    c.sectors = sectors;
    return c;
  }
  sim::SdCard &insert(unsigned slot, const sim::SdCardConfig &c) { return *soc->insert_card(slot, c); }
  // A card in slot 0 of controller 0, brought up by the driver.
  sim::SdCard &bring_up(const sim::SdCardConfig &c) {
    sim::SdCard &k = insert(sim::SD_SLOT_SD0, c);
    EXPECT_EQ(sdmmc_init(SM_SLOT_SD0, 0), 0) << console();
    soc->uart.clear_tx();
    return k;
  }

  // The transfers started from now on (see SdTransfer).
  void record_transfers() {
    transfers.clear();
    soc->bus.observe_write = [this](uint32_t a, uint32_t v, unsigned) {
      if (a < 0x60002000 || a >= 0x60003000) return;
      const uint32_t off = a - 0x60002000;
      if (off == 0x00) sdma = v;
      if (off == 0x06) blocks = v;
      if (off == 0x08) arg = v;
      if (off == 0x0e && (v & 0x20)) transfers.push_back({v, arg, sdma, blocks});
    };
  }
  static uint32_t bus(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

  std::vector<SdTransfer> transfers;
  uint32_t sdma = 0, blocks = 0, arg = 0;
};

