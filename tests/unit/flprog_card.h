// A card for the programming layer's sector-media paths: an SDHC card in slot sd0 of the
// test's SoC, brought up and laid out as a programming run lays it out, read back through
// the model, and made to stop answering.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_soc.h"
#include "sector_media/sm.h"
#include "sim/soc.h"

inline sim::SdCard &flprog_card_up(sim::Soc &soc) {
  host_set_step_ps(1'000'000);  // card identification at 400 kHz: a microsecond an access
  sim::SdCardConfig sdhc;
  sdhc.kind = sim::SdCardKind::Sdhc;
  sim::SdCard &sd = *soc.insert_card(sim::SD_SLOT_SD0, sdhc);
  EXPECT_EQ(sm_dev_init_flprog(SM_SLOT_SD0), 0) << soc.uart.tx();
  soc.uart.clear_tx();
  return sd;
}

// len bytes of the card from a sector on.
inline std::vector<uint8_t> card_bytes(const sim::SdCard &sd, uint32_t first, uint32_t len) {
  std::vector<uint8_t> v((len + 511) / 512 * 512);
  sd.read_sectors(first, static_cast<uint32_t>(v.size() / 512), v.data());
  v.resize(len);
  return v;
}

// The card answers no command from now on; time runs faster, so that the driver's
// time-outs come after fewer polls.
inline void card_goes_silent(sim::SdCard &sd) {
  sd.faults().silent_after = sd.commands().size();
  host_set_step_ps(100'000'000);
}
