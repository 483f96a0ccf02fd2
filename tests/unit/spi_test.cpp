// Serial-port master: the settings record and its divider, the three transfers against
// the controller model and its peers, a controller that stays busy, error bits, and the
// refusals that touch no register.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "bld/gpio.h"
#include "clock/util.h"
#include "host_soc.h"
#include "reg_write.h"
#include "sector_media/spi.h"
#include "soc_fixture.h"

namespace sim {
std::ostream &operator<<(std::ostream &os, const SsiFrame &f) {
  return os << "{kind " << int(f.kind) << ", 0x" << std::hex << f.out << "}";
}
}  // namespace sim

namespace {

using sim::Ssi;
using sim::SsiFrame;

using W = RegWrite;

const spi_poll_limits load_limits = spi_poll_limit;

std::vector<SsiFrame> frames(SsiFrame::Kind kind, const std::vector<uint16_t> &out) {
  std::vector<SsiFrame> f;
  for (uint16_t w : out) f.push_back({kind, w});
  return f;
}

std::vector<uint16_t> words(uint32_t first, uint32_t n) {
  std::vector<uint16_t> v;
  for (uint32_t i = 0; i < n; i++) v.push_back(static_cast<uint16_t>(first + i));
  return v;
}

}  // namespace

class Spi : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    reset_driver();
    soc->bus.observe_write = [this](uint32_t a, uint32_t v, unsigned) {
      if (a >= Ssi::BASE && a < Ssi::BASE + 0x1000) writes.push_back({a - Ssi::BASE, v});
    };
  }
  void TearDown() override {
    SocTest::TearDown();
    reset_driver();
  }
  static void reset_driver() {
    std::memset(spi_ctrl_info, 0, sizeof spi_ctrl_info);
    spi_poll_limit = load_limits;
  }
  void config(uint8_t cs, uint8_t mode, uint8_t sizes = 0x0f, uint32_t baud = 1'000'000) {
    ASSERT_EQ(spi_master_config(0, cs, mode, sizes, baud), 0);
    writes.clear();
  }
  sim::SsiPeer &peer(unsigned cs) { return soc->ssi.peer[cs]; }
  uint32_t ssi(uint32_t offset) const { return soc->ssi.reg(offset); }
  // The controller is left disabled with no chip select.
  void expect_released() {
    EXPECT_EQ(ssi(Ssi::ENABLE), 0u);
    EXPECT_EQ(ssi(Ssi::SLAVE_ENABLE), 0u);
  }

  std::vector<W> writes;  // the firmware's writes to the controller
};

// SSI clock 27 MHz (108 MHz APB over 4).
TEST_F(Spi, ConfigFillsTheRecordAndGivesThePinToTheController) {
  struct Case {
    uint8_t cs, mode, sizes;
    uint32_t baud;
    uint8_t cpol, cpha, format, frame, control, mw0, mw2;
    uint16_t divider;
    uint32_t pin;
  };
  const Case cases[] = {
      {2, 3, 0x0f, 1'000'000, 1, 1, 0, 15, 0, 0, 0, 28, 48},  // 27 + 1 with bit 0 cleared
      {0, 6, 0x7f, 1'000'000, 1, 0, 2, 15, 7, 1, 0, 28, 5},
      {1, 5, 0x0f, 1'000'000, 0, 1, 2, 15, 0, 0, 0, 28, 6},
      {3, 8, 0x0f, 1'000'000, 0, 0, 2, 15, 0, 1, 1, 28, 49},
      {4, 4, 0xa7, 1'000'000, 0, 0, 1, 7, 10, 0, 0, 28, 88},
      {5, 0, 0x0f, 0xffffffff, 0, 0, 0, 15, 0, 0, 0, 0, 89},  // no divider
      {6, 1, 0x0f, 13'500'000, 0, 1, 0, 15, 0, 0, 0, 2, 90},   // quotient 2 -> 3 -> 2
      {7, 2, 0x0f, 9'000'000, 1, 0, 0, 15, 0, 0, 0, 4, 91},    // quotient 3 -> 4
      {7, 7, 0x0f, 412, 1, 1, 2, 15, 0, 0, 1, 0xfffe, 91},     // the slowest rate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "cs " << int(c.cs) << " mode " << int(c.mode));
    ASSERT_EQ(rct_set_ssi_clock_frequency(27'000'000), 0);
    ASSERT_EQ(get_ssi_freq_hz(), 27'000'000u);
    gpio_config_sw_out(c.pin);
    ASSERT_EQ(spi_master_config(0, c.cs, c.mode, c.sizes, c.baud), 0);
    const spi_ctrl_record &r = spi_ctrl_info[c.cs];
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.cpol, c.cpol);
    EXPECT_EQ(r.cpha, c.cpha);
    EXPECT_EQ(r.frame_format, c.format);
    EXPECT_EQ(r.frame_size, c.frame);
    EXPECT_EQ(r.control_frame_size, c.control);
    EXPECT_EQ(r.divider, c.divider);
    EXPECT_EQ(r.baud, c.baud);
    EXPECT_EQ(r.mw_bit0, c.mw0);
    EXPECT_EQ(r.mw_bit2, c.mw2);
    EXPECT_TRUE(soc->gpio.hw_function(c.pin));
  }
}

// A refused set-up changes neither the record nor the pin; an unknown controller, chip
// select or mode is refused before any register is read.
TEST_F(Spi, ConfigRefusals) {
  struct Case {
    const char *what;
    uint8_t controller, cs, mode;
    uint32_t baud;
    bool reads_clock;
  };
  const Case cases[] = {
      {"controller 1", 1, 0, 0, 1'000'000, false},
      {"second controller's number", 0x80, 0, 0, 1'000'000, false},
      {"chip select 8", 0, 8, 0, 1'000'000, false},
      {"mode 9", 0, 0, 9, 1'000'000, false},
      {"mode 255", 0, 0, 255, 1'000'000, false},
      {"0 Hz", 0, 0, 0, 0, false},
      {"above the 27 MHz clock", 0, 0, 0, 27'000'001, true},
      {"divider beyond 16 bits", 0, 0, 0, 411, true},
  };
  ASSERT_EQ(rct_set_ssi_clock_frequency(27'000'000), 0);
  config(0, 6, 0x3f, 2'000'000);
  const spi_ctrl_record before = spi_ctrl_info[0];
  gpio_config_sw_out(5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t accesses = host_access_count();
    EXPECT_EQ(spi_master_config(c.controller, c.cs, c.mode, 0x0f, c.baud), -1);
    if (!c.reads_clock) {
      EXPECT_EQ(host_access_count(), accesses);
    }
    EXPECT_EQ(std::memcmp(&spi_ctrl_info[0], &before, sizeof before), 0);
    EXPECT_FALSE(soc->gpio.hw_function(5));
  }
  EXPECT_EQ(spi_master_config(0, 0, 0, 0x0f, 27'000'000), 0);  // the clock itself: divider 2
  EXPECT_EQ(spi_ctrl_info[0].divider, 2u);
}

// 20 words: 16 queued before the chip select, 4 more as room comes; nothing read back.
TEST_F(Spi, WriteQueuesSixteenThenWaitsForRoom) {
  config(1, 0);  // 13.5 MHz / 1 MHz: divider 14
  const std::vector<uint16_t> data = words(0x1200, 20);
  ASSERT_EQ(spi_master_write(0, 1, data.data(), 20), 0);
  std::vector<W> want = {{Ssi::ENABLE, 0}, {Ssi::CTRL0, 0x10f}, {Ssi::BAUD, 14}, {Ssi::TX_THRESHOLD, 15},
                         {Ssi::RX_THRESHOLD, 7}, {Ssi::INT_MASK, 3}, {Ssi::ENABLE, 1}};
  for (int i = 0; i < 16; i++) want.push_back({Ssi::DATA, data[i]});
  want.push_back({Ssi::SLAVE_ENABLE, 1u << 1});
  for (int i = 16; i < 20; i++) want.push_back({Ssi::DATA, data[i]});
  want.insert(want.end(), {{Ssi::SLAVE_ENABLE, 0}, {Ssi::ENABLE, 0}});
  EXPECT_EQ(writes, want);
  EXPECT_EQ(peer(1).frames, frames(SsiFrame::TX_ONLY, data));
  expect_released();
}

TEST_F(Spi, WriteThresholdFollowsTheCount) {
  struct Case {
    uint16_t count;
    uint32_t threshold;
  };
  const std::vector<uint16_t> data = words(0x4400, 20);
  for (const Case &c : {Case{20, 15}, Case{16, 15}, Case{15, 14}, Case{3, 2}, Case{1, 0}, Case{0, 255}}) {
    config(0, 0);
    ASSERT_EQ(spi_master_write(0, 0, data.data(), c.count), 0);
    EXPECT_EQ(ssi(Ssi::TX_THRESHOLD), c.threshold) << c.count;
    EXPECT_EQ(peer(0).frames.size(), c.count);
    peer(0).frames.clear();
  }
}

// Frames go out as the write words and then zeros until read_count words are back;
// answers beyond read_count are dropped, and the buffer is not written past read_count.
TEST_F(Spi, WriteThenReadWithUnequalCounts) {
  struct Case {
    uint16_t wc, rc;
  };
  for (const Case &c : {Case{2, 5}, Case{24, 3}, Case{3, 20}, Case{0, 4}, Case{5, 0}, Case{17, 17}}) {
    SCOPED_TRACE(testing::Message() << c.wc << " written, " << c.rc << " read");
    config(3, 1);
    peer(3).frames.clear();
    const std::vector<uint16_t> data = words(0x0100, c.wc);
    const uint32_t total = c.wc > c.rc ? c.wc : c.rc;
    for (uint16_t w : words(0xa000, total)) peer(3).replies.push_back(w);
    std::vector<uint16_t> got(c.rc + 4, 0xeeee);
    ASSERT_EQ(spi_master_write_read(0, 3, data.data(), got.data(), c.wc, c.rc), 0);
    std::vector<uint16_t> sent = data;
    sent.resize(total, 0);
    EXPECT_EQ(peer(3).frames, frames(SsiFrame::DUPLEX, sent));
    std::vector<uint16_t> want = words(0xa000, c.rc);
    want.resize(c.rc + 4, 0xeeee);
    EXPECT_EQ(got, want);
    EXPECT_EQ(ssi(Ssi::CTRL0), 0x04fu);  // mode 1: clock phase, write-and-read
    expect_released();
  }
}

// Modes 0-4: one start frame, then CTRL1 + 1 frames come in.
TEST_F(Spi, ReadInModesZeroToFour) {
  struct Case {
    uint8_t mode;
    uint16_t count;
    uint32_t ctrl0;
  };
  for (const Case &c : {Case{0, 5, 0x20f}, Case{0, 20, 0x20f}, Case{4, 3, 0x21f}}) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << ", " << c.count << " words");
    config(4, c.mode);
    peer(4).frames.clear();
    for (uint16_t w : words(0xb000, c.count)) peer(4).replies.push_back(w);
    std::vector<uint16_t> got(c.count + 2, 0xeeee);
    ASSERT_EQ(spi_master_read(0, 4, got.data(), c.count), 0);
    std::vector<uint16_t> want = words(0xb000, c.count);
    want.resize(c.count + 2, 0xeeee);
    EXPECT_EQ(got, want);
    EXPECT_EQ(peer(4).frames, frames(SsiFrame::RX_ONLY, std::vector<uint16_t>(c.count, 0)));
    EXPECT_EQ(ssi(Ssi::CTRL1), c.count - 1u);
    EXPECT_EQ(ssi(Ssi::CTRL0), c.ctrl0);
    EXPECT_EQ(ssi(Ssi::INT_MASK), 0x1cu);
    expect_released();
  }
}

// Modes 5-8: the buffer's words go out as control words and are replaced by the data;
// with mw_bit0 set one control word brings all of it.
TEST_F(Spi, ReadInModesFiveToEight) {
  struct Case {
    uint8_t mode;
    uint16_t count;
    uint32_t mw_ctrl;
  };
  for (const Case &c : {Case{5, 4, 0}, Case{6, 4, 1}, Case{7, 20, 4}, Case{8, 3, 5}}) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << ", " << c.count << " words");
    config(2, c.mode, 0x7f);
    peer(2).frames.clear();
    for (uint16_t w : words(0xc000, c.count)) peer(2).replies.push_back(w);
    std::vector<uint16_t> buf = words(0x0c00, c.count);
    buf.resize(c.count + 2, 0xeeee);
    ASSERT_EQ(spi_master_read(0, 2, buf.data(), c.count), 0);
    std::vector<uint16_t> want = words(0xc000, c.count);
    want.resize(c.count + 2, 0xeeee);
    EXPECT_EQ(buf, want);
    std::vector<SsiFrame> seen;
    const bool one_control = c.mw_ctrl & 1;
    for (uint32_t i = 0; i < c.count; i++) {
      if (i == 0 || !one_control) seen.push_back({SsiFrame::MW_CONTROL, static_cast<uint16_t>(0x0c00 + i)});
      seen.push_back({SsiFrame::MW_DATA_IN, 0});
    }
    EXPECT_EQ(peer(2).frames, seen);
    EXPECT_EQ(ssi(Ssi::MW_CTRL), c.mw_ctrl);
    EXPECT_EQ(spi_ctrl_info[2].mw_bit1, 0u);
    expect_released();
  }
  // A write in these modes sets the direction bit: control and data words alternate.
  config(2, 5, 0x7f);
  peer(2).frames.clear();
  const uint16_t out[] = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(spi_master_write(0, 2, out, 4), 0);
  EXPECT_EQ(ssi(Ssi::MW_CTRL), 2u);
  EXPECT_EQ(spi_ctrl_info[2].mw_bit1, 1u);
  EXPECT_EQ(peer(2).frames, (std::vector<SsiFrame>{{SsiFrame::MW_CONTROL, 0x11},
                                                   {SsiFrame::MW_DATA_OUT, 0x22},
                                                   {SsiFrame::MW_CONTROL, 0x33},
                                                   {SsiFrame::MW_DATA_OUT, 0x44}}));
}

namespace {
// The transfers, each on chip select 0 with a few words.
struct Transfer {
  const char *name;
  uint8_t mode;
  std::function<int32_t()> run;
};
uint16_t g_buf[8];
const uint16_t g_out[4] = {1, 2, 3, 4};
std::vector<Transfer> transfers() {
  return {
      {"write", 0, [] { return spi_master_write(0, 0, g_out, 4); }},
      {"read, mode 0", 0, [] { return spi_master_read(0, 0, g_buf, 3); }},
      {"read, mode 5", 5, [] { return spi_master_read(0, 0, g_buf, 3); }},
      {"write then read", 0, [] { return spi_master_write_read(0, 0, g_out, g_buf, 2, 3); }},
  };
}
}  // namespace

// A controller that stays busy ends the transfer with -1 after the bounded idle wait,
// released and disabled: at the start (nothing is sent) and at the end.
TEST_F(Spi, ControllerThatStaysBusyEndsTheTransfer) {
  spi_poll_limit.idle = 20000;  // well above the 66 us that four frames take at 1 MHz
  for (const Transfer &t : transfers()) {
    SCOPED_TRACE(t.name);
    config(0, t.mode);
    peer(0).frames.clear();
    soc->ssi.stuck_busy = true;
    const uint64_t accesses = host_access_count();
    EXPECT_EQ(t.run(), -1);
    EXPECT_LT(host_access_count() - accesses, 3 * 20000u);
    EXPECT_TRUE(peer(0).frames.empty());
    if (!writes.empty() && writes.front().offset == Ssi::CTRL1) writes.erase(writes.begin());  // reads set it first
    EXPECT_EQ(writes, (std::vector<W>{{Ssi::SLAVE_ENABLE, 0}, {Ssi::ENABLE, 0}}));
    expect_released();

    soc->ssi.stuck_busy = false;
    writes.clear();
    peer(0).on_frame = [this](const SsiFrame &) { soc->ssi.stuck_busy = true; };
    EXPECT_EQ(t.run(), -1) << "busy from the first frame on";
    EXPECT_FALSE(peer(0).frames.empty());
    expect_released();

    peer(0).on_frame = nullptr;
    soc->ssi.stuck_busy = false;
    EXPECT_EQ(t.run(), 0) << "a working controller afterwards";
  }
}

// A shifter that stops leaves the words in the transmit FIFO: a transfer that waits there
// for room ends with -1 after the bounded wait, released and disabled, and the controller
// serves the same transfer once the shifter runs again.
TEST_F(Spi, ShifterThatStopsEndsTheTransfer) {
  spi_poll_limit.idle = 20000;
  static uint16_t out[20], in[20];
  const Transfer cases[] = {
      {"write", 0, [] { return spi_master_write(0, 0, out, 20); }},
      {"write then read", 0, [] { return spi_master_write_read(0, 0, out, in, 20, 2); }},
      {"read, mode 5", 5, [] { return spi_master_read(0, 0, in, 20); }},
  };
  for (const Transfer &t : cases) {
    SCOPED_TRACE(t.name);
    config(0, t.mode);
    peer(0).frames.clear();
    soc->ssi.stalled = true;
    const uint64_t accesses = host_access_count();
    EXPECT_EQ(t.run(), -1);
    EXPECT_LT(host_access_count() - accesses, 2 * 20000u);
    EXPECT_TRUE(peer(0).frames.empty());
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(std::vector<W>(writes.end() - 2, writes.end()),
              (std::vector<W>{{Ssi::SLAVE_ENABLE, 0}, {Ssi::ENABLE, 0}}));
    expect_released();

    soc->ssi.stalled = false;
    EXPECT_EQ(t.run(), 0);
    EXPECT_EQ(peer(0).frames.size(), t.mode == 5 ? 40u : 20u);
  }
}

// The receive loops' bounds on polls without a word: the read in modes 0-4 and the drain
// of a write-then-read count them in a row (each word that comes starts them again), the
// drain of a read in modes 5-8 in all. Twelve words come about a third of the bound apart.
TEST_F(Spi, IdlePollsCountInARowOrInAll) {
  spi_poll_limit.rx_idle = 1000;  // a 16-bit frame at divider 14 takes some 330 polls
  static const uint16_t out[2] = {0x51, 0x52};
  static uint16_t buf[12];
  const struct {
    Transfer t;
    bool all_in;  // all twelve words arrive (in a row), or the drain stops early (in all)
  } cases[] = {
      {{"read, mode 0", 0, [] { return spi_master_read(0, 0, buf, 12); }}, true},
      {{"write then read", 0, [] { return spi_master_write_read(0, 0, out, buf, 2, 12); }}, true},
      {{"read, mode 5", 5, [] { return spi_master_read(0, 0, buf, 12); }}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.t.name);
    config(0, c.t.mode);
    const std::vector<uint16_t> control = words(0x0c00, 12), replies = words(0xc000, 12);
    std::copy(control.begin(), control.end(), buf);
    peer(0).replies.assign(replies.begin(), replies.end());
    EXPECT_EQ(c.t.run(), c.all_in ? 0 : -1);
    size_t stored = 0;
    while (stored < 12 && buf[stored] == replies[stored]) stored++;
    if (c.all_in) {
      EXPECT_EQ(stored, 12u);
    } else {
      EXPECT_GT(stored, 0u);
      EXPECT_LT(stored, 6u) << "the empty polls of every gap add up";
    }
    expect_released();
  }
}

// Which interrupt-status bits fail which transfer, and words that never came: a short
// read fails in every mode.
TEST_F(Spi, ErrorBitsAndMissingWords) {
  struct Case {
    unsigned transfer;  // index into transfers()
    uint32_t raise;
    uint32_t drop;
    int32_t result;
  };
  const Case cases[] = {
      {0, 1u << 1, 0, -1}, {0, 1u << 2, 0, 0},  {0, 1u << 3, 0, 0},                        // write
      {1, 1u << 1, 0, 0},  {1, 1u << 2, 0, -1}, {1, 1u << 3, 0, -1}, {1, 0, 1, -1},      // read 0-4
      {2, 1u << 1, 0, -1}, {2, 1u << 3, 0, 0},  {2, 0, 1, -1},                           // read 5-8
      {3, 1u << 1, 0, -1}, {3, 1u << 3, 0, 0},  {3, 0, 1, -1},                           // write then read
  };
  spi_poll_limit.rx_idle = 20000;  // 1 ms of polls: well above a word's time at 1 MHz
  const std::vector<Transfer> ts = transfers();
  for (const Case &c : cases) {
    const Transfer &t = ts[c.transfer];
    SCOPED_TRACE(testing::Message() << t.name << ", raised 0x" << std::hex << c.raise << ", dropped " << c.drop);
    config(0, t.mode);
    soc->ssi.drop_rx = c.drop;
    const uint32_t raise = c.raise;
    peer(0).on_frame = [this, raise](const SsiFrame &) { soc->ssi.raise(raise); };
    EXPECT_EQ(t.run(), c.result);
    EXPECT_EQ(soc->ssi.raw_int_status() & 0xe, 0u) << "the status is cleared either way";
    expect_released();
  }
}

TEST_F(Spi, RefusedTransfersTouchNoRegister) {
  config(0, 6);
  struct Case {
    const char *what;
    std::function<int32_t()> run;
  };
  const Case cases[] = {
      {"write, controller 1", [] { return spi_master_write(1, 0, g_out, 4); }},
      {"write, controller 0x80", [] { return spi_master_write(0x80, 0, g_out, 4); }},
      {"write, chip select 8", [] { return spi_master_write(0, 8, g_out, 4); }},
      {"read, controller 2", [] { return spi_master_read(2, 0, g_buf, 3); }},
      {"read, chip select 255", [] { return spi_master_read(0, 255, g_buf, 3); }},
      {"write then read, controller 0x81", [] { return spi_master_write_read(0x81, 0, g_out, g_buf, 2, 2); }},
      {"write then read, mode 6", [] { return spi_master_write_read(0, 0, g_out, g_buf, 2, 2); }},
  };
  for (const Case &c : cases) {
    const uint64_t accesses = host_access_count();
    EXPECT_EQ(c.run(), -1) << c.what;
    EXPECT_EQ(host_access_count(), accesses) << c.what;
  }
}

TEST_F(Spi, StubEntriesDoNothing) {
  const uint64_t accesses = host_access_count();
  spi_init(0x4);
  spi_slave_handler();
  spi_config_ena_pin_polarity();
  EXPECT_EQ(nor_read_data(), -1);
  EXPECT_EQ(host_access_count(), accesses);
}
