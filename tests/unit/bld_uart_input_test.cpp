// Console input: the command-line editor, the line and block readers, their time-outs on
// the tick counters (driven here by the test), and the wait for a confirming key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bld/io.h"
#include "bld/timer.h"
#include "bld/uart.h"
#include "host_soc.h"
#include "soc_fixture.h"

namespace {

constexpr uint64_t KEY_GAP_PS = 2'000'000'000;  // 2 ms between keys: the echo keeps up

class UartInput : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    uart_init();
    timer_init();  // timer 1 runs, timer 2 waits for its enable
    timer1_count = timer2_count = 0;
    // A poll that never ends fails the test long before the default limit would.
    host_set_access_limit(ACCESS_LIMIT);
    // The tick interrupts, stood in for by the test: a timer that runs ticks once every
    // `polls_per_tick` 32-bit reads of the line status, and a stopped one does not.
    soc->uart.on_reg_read = [this](uint32_t addr, unsigned size) {
      if (addr != UART_LSR || size != 4 || in_hook) return;
      in_hook = true;
      lose_a_byte();
      in_hook = false;
      if (!polls_per_tick || ++polls % polls_per_tick != 0) return;
      if (soc->timers.running(1)) timer1_count++;
      if (soc->timers.running(2)) timer2_count++;
    };
  }
  void TearDown() override {
    host_set_access_limit(DEFAULT_ACCESS_LIMIT);
    SocTest::TearDown();
    timer1_count = timer2_count = 0;
  }
  // Byte number `lose` (from 1) vanishes between the poll that saw it ready and the next
  // read of the line status, as if another reader had taken it.
  void lose_a_byte() {
    if (taking) {
      (void)soc->uart.read(sim::Uart::RBR_THR, 4);
      taking = false;
      return;
    }
    if (!lose) return;
    const bool ready = soc->uart.read(sim::Uart::LSR, 4) & sim::Uart::LSR_DR;
    if (ready && !was_ready && ++seen == lose) taking = true;
    was_ready = ready;
  }
  void type(const std::string &keys) { soc->uart.push_rx(keys, KEY_GAP_PS); }

  static constexpr uint64_t ACCESS_LIMIT = 20'000'000, DEFAULT_ACCESS_LIMIT = 200'000'000;
  uint32_t polls_per_tick = 0;
  uint64_t polls = 0;
  uint32_t lose = 0, seen = 0;
  bool was_ready = false, taking = false, in_hook = false;
};

TEST_F(UartInput, CommandLineEditor) {
  const struct {
    const char *name;
    std::string keys;
    int32_t size;
    int32_t result;
    std::string line, echo;
    size_t left;  // keys not read
  } cases[] = {
      {"backspace rubs out", "ab\bc\r", 16, 2, "ac", "ab\b \bc\r\n", 0},
      {"a first backspace is ignored without echo", "\bx\n", 16, 1, "x", "x\r\n", 0},
      {"backspace rubs out a single character", "a\bbc\r", 16, 2, "bc", "a\b \bbc\r\n", 0},
      {"a second backspace finds nothing to rub out", "a\b\bx\r", 16, 1, "x", "a\b \bx\r\n", 0},
      {"control characters are stored and echoed", "\x1b\t\r", 16, 2, "\x1b\t", "\x1b\t\r\n", 0},
      {"a full buffer ends the line at once", "abcd", 4, 3, "abc", "abc", 1},
      {"size 1 reads nothing", "a", 1, 0, "", "", 1},
      {"size 0 reads nothing", "a", 0, 0, "", "", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rebuild(cfg);
    uart_init();
    type(c.keys);
    static char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(uart_getcmd(buf, c.size, 0), c.result);
    EXPECT_EQ(console(), c.echo);
    if (c.size > 1) {
      EXPECT_EQ(std::string(buf), c.line);
    } else {
      EXPECT_EQ(buf[0], 'Z') << "the buffer is left untouched";
    }
    soc->clock.advance_ps(KEY_GAP_PS * (c.keys.size() + 1));
    EXPECT_EQ(soc->uart.rx_pending(), c.left);
  }
}

TEST_F(UartInput, LineWithoutEcho) {
  static char buf[8];
  type("\r\nx\r");
  EXPECT_EQ(uart_getstr(buf, 8, 0), 1);
  EXPECT_STREQ(buf, "x");
  type("\b12345678");
  EXPECT_EQ(uart_getstr(buf, 8, 0), 7) << "backspace is stored like any byte";
  EXPECT_EQ(std::string(buf), "\b123456");
  EXPECT_EQ(console(), "");
}

// Time-outs run from the start of the call, in timer 1's 100 ms ticks: more than 10·t.
TEST_F(UartInput, BlockReadTimesOut) {
  static uint8_t buf[16];
  polls_per_tick = 20000;  // a tick a millisecond of polling: keys come 2 ms apart
  timer1_count = 1000;  // cleared at the start of the call
  type("abc");
  EXPECT_EQ(uart_getblock(buf, 10, 2), 3);
  EXPECT_EQ(timer1_count, 21u) << "ends once the count passes 20";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "abc");
  type("0123456789");
  EXPECT_EQ(uart_getblock(buf, 10, 60), 10) << "all bytes in time";

  // No limit for 0 or a negative time-out: late bytes still arrive.
  for (int32_t t : {0, -1}) {
    SCOPED_TRACE(t);
    timer1_count = 0;
    soc->uart.push_rx("xy", 50 * KEY_GAP_PS);
    EXPECT_EQ(uart_getblock(buf, 2, t), 2);
    EXPECT_GT(timer1_count, 20u);
  }
  EXPECT_EQ(uart_getblock(buf, 0, 1), 0);
}

TEST_F(UartInput, LineReadersTimeOutWithTheLineSoFar) {
  static char buf[16];
  polls_per_tick = 20000;  // a tick a millisecond of polling: keys come 2 ms apart
  type("ab");
  EXPECT_EQ(uart_getcmd(buf, 16, 1), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(timer1_count, 11u);
  type("cd");
  EXPECT_EQ(uart_getstr(buf, 16, 1), 2);
  EXPECT_STREQ(buf, "cd");
  EXPECT_EQ(console(), "ab");
}

// A receiver error ends the call: a word with bit 31 set is the result, and data ready
// found clear on the re-read gives -1. The line readers end their line, and the editor
// moves the terminal to a new one.
TEST_F(UartInput, ReceiverErrors) {
  enum Reader { Cmd, Str, Block };
  const struct {
    const char *what;
    Reader reader;
    bool lost;  // the second byte vanishes before the re-read; else it is a flagged word
    int32_t result;
    const char *echo;
  } cases[] = {
      {"editor, flagged word", Cmd, false, static_cast<int32_t>(0x80000042), "a\n"},
      {"editor, data ready gone", Cmd, true, -1, "a\n"},
      {"plain reader, flagged word", Str, false, static_cast<int32_t>(0x80000042), ""},
      {"plain reader, data ready gone", Str, true, -1, ""},
      {"block, flagged word", Block, false, static_cast<int32_t>(0x80000042), ""},
      {"block, data ready gone", Block, true, -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    soc->uart.clear_tx();
    lose = c.lost ? 2 : 0;
    seen = 0;
    was_ready = false;
    type("a");
    if (c.lost) {
      type("b");
    } else {
      soc->uart.push_rx_word(0x80000042, KEY_GAP_PS);
    }
    static char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    int32_t r = 0;
    switch (c.reader) {
      case Cmd: r = uart_getcmd(buf, 16, 0); break;
      case Str: r = uart_getstr(buf, 16, 0); break;
      case Block: r = uart_getblock(reinterpret_cast<uint8_t *>(buf), 4, 0); break;
    }
    EXPECT_EQ(r, c.result);
    if (c.reader == Block) {
      EXPECT_EQ(std::string(buf, 2), "aZ") << "no terminator";
    } else {
      EXPECT_STREQ(buf, "a");
    }
    EXPECT_EQ(console(), c.echo);
    EXPECT_EQ(soc->uart.rx_pending(), 0u);
  }
}

TEST_F(UartInput, PollReadFlushAndSingleBytes) {
  EXPECT_EQ(uart_poll(), 0);
  EXPECT_EQ(uart_read(), -1);
  type("q");
  static uint8_t c;
  uart_getchar(&c);
  EXPECT_EQ(c, 'q');
  soc->uart.push_rx("z");
  soc->clock.advance_ps(soc->uart.char_time_ps());
  EXPECT_EQ(uart_poll(), 1);
  EXPECT_EQ(uart_read(), 'z');
  soc->uart.push_rx("k");
  soc->clock.advance_ps(soc->uart.char_time_ps());
  uart_flush_input();
  EXPECT_EQ(uart_poll(), 0);
}

// Timer 2's 1 ms ticks: a line end or escape in time confirms; timer 2 stops either way.
TEST_F(UartInput, WaitForAConfirmingKey) {
  polls_per_tick = 1000;
  const struct {
    const char *name;
    std::string keys;
    int32_t result;
  } cases[] = {{"escape after other keys", "ab\x1b", 1},
               {"line feed", "\n", 1},
               {"carriage return", "\r", 1},
               {"only other keys", "abc", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    type(c.keys);
    EXPECT_EQ(uart_wait_escape(500), c.result);
    EXPECT_EQ(reg_read32(TIMER_CTRL) & timer_ctrl_field(2), 0u) << "timer 2 stopped";
    soc->clock.advance_ps(KEY_GAP_PS * (c.keys.size() + 1));
    uart_flush_input();
  }
}

}  // namespace
