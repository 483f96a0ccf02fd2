// The serial-port controller model: what it refuses, and the time a frame takes.
#include <gtest/gtest.h>

#include <vector>

#include "bld/io.h"
#include "soc_fixture.h"

namespace {

using sim::Ssi;

// Replays short lists of register accesses against the modelled serial-port controller through the
// same bus calls that firmware uses. One test rebuilds the model for each list and expects a
// single recorded error, at the address of the list's last access. The other starts one frame and
// moves the simulated clock to just before and just after its end, reading the busy flag each
// time.
struct Access {
  bool write;
  uint32_t offset, value;
};
Access w(uint32_t offset, uint32_t value) { return {true, offset, value}; }
Access r(uint32_t offset) { return {false, offset, 0}; }

}  // namespace

using SimSsi = SocTest;

// Each case's last access is the refused one.
TEST_F(SimSsi, RefusedAccessesAreProtocolErrors) {
  expect_clean = false;
  struct Case {
    const char *what;
    std::vector<Access> accesses;
    uint32_t raw_bits;  // sticky interrupt bits it also sets
  };
  // Enabling comes first because data written while disabled is itself refused. No chip select is
  // set, so nothing drains: values 0 to 15 fill the FIFO and the 17th word, 16, is the refused
  // one.
  std::vector<Access> full = {w(Ssi::ENABLE, 1)};
  for (int i = 0; i < 16; i++) full.push_back(w(Ssi::DATA, i));
  full.push_back(w(Ssi::DATA, 16));
  const std::vector<Access> ready = {w(Ssi::CTRL0, 0x10f), w(Ssi::BAUD, 14), w(Ssi::ENABLE, 1), w(Ssi::DATA, 1)};
  // Takes the first list by value, so appending leaves ready unchanged.
  auto with = [&](std::vector<Access> a, std::vector<Access> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {"setting while enabled", {w(Ssi::ENABLE, 1), w(Ssi::CTRL0, 0x0f)}, 0},
      {"divider while enabled", {w(Ssi::ENABLE, 1), w(Ssi::BAUD, 2)}, 0},
      {"data while disabled", {w(Ssi::DATA, 1)}, 0},
      {"data into a full FIFO", full, Ssi::INT_TX_OVERFLOW},
      {"read of an empty receive FIFO", {w(Ssi::ENABLE, 1), r(Ssi::DATA)}, Ssi::INT_RX_UNDERFLOW},
      {"two chip selects", {w(Ssi::SLAVE_ENABLE, 3)}, 0},
      {"odd divider", {w(Ssi::BAUD, 3)}, 0},
      {"frame format 3", {w(Ssi::CTRL0, 0x3f)}, 0},
      {"enable 2", {w(Ssi::ENABLE, 2)}, 0},
      {"read-only level", {w(Ssi::TX_LEVEL, 0)}, 0},
      {"no such register", {r(0x34)}, 0},
      {"no serial clock", {w(Ssi::CTRL0, 0x10f), w(Ssi::ENABLE, 1), w(Ssi::DATA, 1), w(Ssi::SLAVE_ENABLE, 1)}, 0},
      {"frame code 2", {w(Ssi::CTRL0, 0x102), w(Ssi::BAUD, 2), w(Ssi::ENABLE, 1), w(Ssi::DATA, 1), w(Ssi::SLAVE_ENABLE, 1)}, 0},
      {"transfer mode 11", {w(Ssi::CTRL0, 0x30f), w(Ssi::BAUD, 2), w(Ssi::ENABLE, 1), w(Ssi::DATA, 1), w(Ssi::SLAVE_ENABLE, 1)}, 0},
      {"chip select released mid-frame", with(ready, {w(Ssi::SLAVE_ENABLE, 1), w(Ssi::SLAVE_ENABLE, 0)}), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model for each case keeps earlier errors, queued words and the enable state out of
    // the next count.
    rebuild(cfg);
    for (const Access &a : c.accesses) {
      if (a.write)
        reg_write32(Ssi::BASE + a.offset, a.value);
      else
        (void)reg_read32(Ssi::BASE + a.offset);
    }
    // Exactly one error also shows that the accesses leading up to the last were accepted. The
    // assertion must stop the test here, since the next line indexes the list.
    ASSERT_EQ(soc->errors.list().size(), 1u) << soc->errors.format();
    EXPECT_EQ(soc->errors.list()[0].addr, Ssi::BASE + c.accesses.back().offset);
    EXPECT_EQ(soc->ssi.raw_int_status() & 0xe, c.raw_bits);
  }
}

// 16 bits at divider 14 from the 13.5 MHz SSI clock: 16.59 us a frame.
TEST_F(SimSsi, FrameTimeFollowsTheDividerAndTheClock) {
  // The chip select goes last because it starts the queued frame; bit 5 routes it to peer 5.
  const Access start[] = {w(Ssi::CTRL0, 0x10f), w(Ssi::BAUD, 14), w(Ssi::ENABLE, 1), w(Ssi::DATA, 0xabcd),
                         w(Ssi::SLAVE_ENABLE, 1 << 5)};
  for (const Access &a : start) reg_write32(Ssi::BASE + a.offset, a.value);
  // Register accesses take simulated time too, about 50 ns for each read here: 16.40 + 0.05 =
  // 16.45 us, then + 0.20 + 0.05 = 16.70 us, on either side of 16.59.
  soc->clock.advance_ns(16'400);
  EXPECT_TRUE(reg_read32(Ssi::BASE + Ssi::STATUS) & Ssi::ST_BUSY);  // 16.45 us after the start
  soc->clock.advance_ns(200);
  EXPECT_FALSE(reg_read32(Ssi::BASE + Ssi::STATUS) & Ssi::ST_BUSY);  // 16.70 us
  EXPECT_EQ(soc->ssi.peer[5].frames, (std::vector<sim::SsiFrame>{{sim::SsiFrame::TX_ONLY, 0xabcd}}));
}
