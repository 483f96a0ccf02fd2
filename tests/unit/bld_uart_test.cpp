// Console output routines and the UART model they drive.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "soc_fixture.h"

#include "bld/io.h"
#include "bld/uart.h"

namespace {

using U = sim::Uart;

// A UART set to 115200 8N1 from 24 MHz, as uart_init leaves it.
class ConsoleTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    soc->rct.poke(sim::Rct::UART_DIV, 1);  // 24 MHz
    // LCR bit 7 has to go up first: while it is set, the next two addresses take the divisor's low
    // and high byte instead of data and interrupt enable. 13 gives 24 MHz / (16 * 13) = 115,385
    // baud, and the last write closes the latch with the frame set to 8N1. A byte sent while the
    // latch is open would land in the divisor.
    reg_write8(UART_LCR, 0x80);
    reg_write8(UART_RBR_THR_DLL, 13);
    reg_write8(UART_IER_DLH, 0);
    reg_write8(UART_LCR, 0x03);
  }
};

// uart_putdec prints without leading zeros up to 1000000000 inclusive and sends a single "?" for
// anything above it. uart_puthex always gives eight lower-case digits, and uart_putbyte looks at
// the low eight bits only, so 0x1A5 comes out as "a5".
TEST_F(ConsoleTest, NumberFormats) {
  const struct {
    void (*fn)(uint32_t);
    uint32_t v;
    const char *out;
  } cases[] = {
      {uart_putdec, 0, "0"},
      {uart_putdec, 7, "7"},
      {uart_putdec, 10, "10"},
      {uart_putdec, 1000, "1000"},
      {uart_putdec, 999999999, "999999999"},
      {uart_putdec, 1000000000, "1000000000"},
      {uart_putdec, 1000000001, "?"},
      {uart_putdec, 0xffffffff, "?"},
      {uart_puthex, 0, "00000000"},
      {uart_puthex, 0xABCDEF12, "abcdef12"},
      {uart_puthex, 0x09a0f, "00009a0f"},
      {uart_putbyte, 0x1A5, "a5"},
      {uart_putbyte, 0x0f, "0f"},
  };
  for (const auto &c : cases) {
    // The model collects what it sends, so without this the second case would see "07" instead of
    // "7".
    soc->uart.clear_tx();
    c.fn(c.v);
    EXPECT_EQ(console(), c.out) << c.v;
  }
}

// A null pointer counts as an empty string, and a line feed gets no carriage return added: "\n" is
// one byte on the wire and a result of 1.
TEST_F(ConsoleTest, PutstrSendsEveryByteAsItIs) {
  const struct {
    const char *s;
    int32_t n;
    std::string out;
  } cases[] = {
      {nullptr, 0, ""}, {"", 0, ""}, {"\r\n", 2, "\r\n"}, {"\n", 1, "\n"}, {"ok\n\r\xff", 5, "ok\n\r\xff"},
  };
  for (const auto &c : cases) {
    soc->uart.clear_tx();
    EXPECT_EQ(uart_putstr(c.s), c.n);
    EXPECT_EQ(console(), c.out);
  }
}

// Only bits 0 to 7 go out: 0x141 becomes 0x41, 'A', and -1 becomes 0xff.
TEST_F(ConsoleTest, PutcharSendsTheLowByte) {
  uart_putchar(0x141);
  uart_putchar(-1);
  EXPECT_EQ(console(), "A\xff");
}

TEST_F(ConsoleTest, EachByteWaitsForTheWholeTransmitterWithByteAccesses) {
  std::vector<std::pair<uint32_t, unsigned>> reads;
  std::vector<uint64_t> sent_at;
  soc->uart.on_reg_read = [&](uint32_t a, unsigned size) { reads.push_back({a, size}); };
  // Send times are virtual-clock values, so the gaps measured below do not depend on how fast the
  // host runs.
  soc->uart.on_tx = [&](uint8_t) { sent_at.push_back(soc->clock.now_ps()); };
  uart_putstr("abc");
  ASSERT_EQ(sent_at.size(), 3u);
  // The model refuses a byte written before LSR bit 6 is set (TearDown checks); the
  // holding-register-empty bit comes earlier, so polling bit 5 would be caught.
  for (size_t i = 1; i < sent_at.size(); i++) EXPECT_GE(sent_at[i] - sent_at[i - 1], soc->uart.char_time_ps());
  // Without this check the loop below would pass on an empty list, that is, for a routine that
  // never polled at all.
  ASSERT_FALSE(reads.empty());
  for (const auto &r : reads) EXPECT_EQ(r, (std::pair<uint32_t, unsigned>{UART_LSR, 1}));
}

// q is the clock in tenths of 1843200 (16 * 115200), truncated, and the divisor is (q + 5) / 10.
// For 2672640 Hz the exact value is 14.5 tenths, which truncates to 14 and gives 1; for 2764800 Hz
// q is 15 and gives 2.
TEST(UartDivisor, RoundsTheClockOver1843200ToNearest) {
  const struct {
    uint32_t hz, divisor;
  } cases[] = {
      {24000000, 13},          // q = 130
      {2764800, 2},            // q = 15: a half rounds up
      {2672640, 1},            // q = 14
      {1843200, 1},  {1843200 * 7, 7}, {1843200 * 233, 233},
      {921600, 1},             // q = 5
  };
  for (const auto &c : cases) EXPECT_EQ(uart_divisor(c.hz), c.divisor) << c.hz;
}

// Derives from SocTest rather than ConsoleTest, so the divisor and frame format seen here come
// from uart_init alone.
class UartInitTest : public SocTest {};

TEST_F(UartInitTest, ProgramsDivisorThenFrameFormat) {
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  soc->uart.on_reg_write = [&](uint32_t a, uint32_t v) { writes.push_back({a, v}); };
  uart_init();
  const std::vector<std::pair<uint32_t, uint32_t>> expect = {
      {UART_LCR, 0x80}, {UART_RBR_THR_DLL, 13}, {UART_IER_DLH, 0}, {UART_LCR, 0x03}};
  // Comparing the whole list catches a wrong order as well as an extra write. It has to come
  // before uart_putstr, because the hook is still installed and would add the data bytes.
  EXPECT_EQ(writes, expect);
  EXPECT_EQ(soc->uart.divisor(), 13u);
  uart_putstr("x\r\n");
  EXPECT_EQ(console(), "x\r\n");
}

// The model's own rules, which the tests above rely on.
class UartModelTest : public SocTest {
 public:
  void SetUp() override {
    SocTest::SetUp();
    soc->rct.poke(sim::Rct::UART_DIV, 1);  // 24 MHz
  }
  // The clock divider is a register of the model, so it is poked again after the rebuild. The UART
  // itself stays unprogrammed, which the "byte before set-up" case depends on.
  void fresh() {
    rebuild(cfg);
    soc->rct.poke(sim::Rct::UART_DIV, 1);
  }
  // Splits the divisor over the two latch bytes: 0x123 goes out as 0x23, then 0x01. The given lcr
  // must have bit 7 clear, or the latch stays open. Public, like the other helpers, because the
  // case lambdas call it through a UartModelTest reference, which protected access from a derived
  // test class would not allow.
  void program(uint32_t divisor, uint32_t lcr) {
    reg_write8(UART_LCR, 0x80);
    reg_write8(UART_RBR_THR_DLL, divisor & 0xff);
    reg_write8(UART_IER_DLH, divisor >> 8);
    reg_write8(UART_LCR, lcr);
  }
  std::string errors() const { return soc->errors.format(); }
};

TEST_F(UartModelTest, RefusesWhatThePolledConsoleMustNotDo) {
  // The error column is a fragment to look for in the recorded text, not the full message. Divisor
  // 26 gives 24 MHz / (16 * 26) = 57,692 baud, and line control 0x07 asks for a second stop bit.
  const struct {
    const char *name;
    void (*act)(UartModelTest &);
    const char *error;
  } cases[] = {
      {"byte before set-up", [](UartModelTest &) { reg_write8(UART_RBR_THR_DLL, 'a'); }, "divisor"},
      {"frame not 8N1", [](UartModelTest &t) { t.program(13, 0x07); reg_write8(UART_RBR_THR_DLL, 'a'); }, "8N1"},
      {"byte while shifting",
       [](UartModelTest &t) {
         t.program(13, 0x03);
         // No status poll separates the two stores, so the second comes while the first byte is
         // still shifting out.
         reg_write8(UART_RBR_THR_DLL, 'a');
         reg_write8(UART_RBR_THR_DLL, 'b');
       },
       "bit 6"},
      {"rate the host does not hear",
       [](UartModelTest &t) { t.program(26, 0x03); reg_write8(UART_RBR_THR_DLL, 'a'); }, "57692 baud"},
      {"interrupt enable", [](UartModelTest &) { reg_write8(UART_IER_DLH, 1); }, "interrupt enable"},
      {"word store", [](UartModelTest &t) { t.program(13, 0x03); reg_write32(UART_RBR_THR_DLL, 'a'); }, "32-bit"},
      {"FIFO control", [](UartModelTest &) { reg_write8(U::BASE + 0x08, 0x07); }, "unmodelled"},
      {"modem control", [](UartModelTest &) { reg_write8(U::BASE + 0x10, 0x03); }, "unmodelled"},
      {"line status write", [](UartModelTest &) { reg_write8(UART_LSR, 0); }, "read-only"},
  };
  // These cases provoke errors on purpose; the check in TearDown would otherwise fail the test.
  expect_clean = false;
  for (const auto &c : cases) {
    fresh();
    c.act(*this);
    EXPECT_NE(errors().find(c.error), std::string::npos) << c.name << ": " << errors();
  }
}

TEST_F(UartModelTest, TransmitterEmptyOneCharacterTimeAfterAByte) {
  program(13, 0x03);
  EXPECT_EQ(reg_read8(UART_LSR) & 0x60, 0x60);
  const uint64_t t0 = soc->clock.now_ps();
  reg_write8(UART_RBR_THR_DLL, 'a');
  // 10 bits at 24 MHz / (16 * 13): 86.67 us.
  EXPECT_EQ(soc->uart.char_time_ps(), 86'666'666u);
  EXPECT_EQ(reg_read8(UART_LSR) & UART_LSR_TEMT, 0u);
  // Every access first moves the clock by 50 ns: the byte went out at t0 + 50 ns, so
  // the transmitter empties at t0 + 50 ns + 86,666,666 ps. Land one read just before.
  soc->clock.advance_ps(t0 + 86'666'666 - soc->clock.now_ps() - 50'000);
  EXPECT_EQ(reg_read8(UART_LSR) & UART_LSR_TEMT, 0u);
  // This read comes 50 ns after the last one, exactly at t0 + 86,716,666 ps, so the bit must
  // already be set at the very moment the character ends.
  EXPECT_EQ(reg_read8(UART_LSR) & UART_LSR_TEMT, UART_LSR_TEMT);
  EXPECT_EQ(console(), "a");
}

TEST_F(UartModelTest, ReceiveQueueAndDivisorLatchReadBack) {
  program(0x123, 0x03);
  EXPECT_EQ(soc->uart.divisor(), 0x123u);
  EXPECT_EQ(reg_read8(UART_LSR) & UART_LSR_DR, 0u);
  // With divisor 0x123 (291) a character takes 1.94 ms, so the 50 ns that each access adds cannot
  // make a queued byte arrive early.
  const uint64_t ch = soc->uart.char_time_ps();
  soc->uart.push_rx("k");
  soc->uart.push_rx_word(0x80000041);
  EXPECT_EQ(reg_read32(UART_LSR) & UART_LSR_DR, 0u) << "a byte takes a character time to arrive";
  soc->clock.advance_ps(ch);
  EXPECT_EQ(reg_read32(UART_LSR) & UART_LSR_DR, UART_LSR_DR);
  EXPECT_EQ(reg_read8(UART_RBR_THR_DLL), 'k');
  EXPECT_EQ(reg_read8(UART_LSR) & UART_LSR_DR, 0u);
  soc->clock.advance_ps(ch);
  EXPECT_EQ(reg_read32(UART_RBR_THR_DLL), 0x80000041u);  // the whole word
  EXPECT_EQ(reg_read8(UART_LSR) & UART_LSR_DR, 0u);
  EXPECT_EQ(soc->uart.rx_overruns(), 0u);

  // No FIFO: a byte not read before the next arrives is lost, and the line status says so once.
  soc->uart.push_rx("xyz");
  // After two character times 'x' has arrived and been replaced by 'y', while 'z' is still on its
  // way. That is why one overrun and one pending byte are expected below.
  soc->clock.advance_ps(2 * ch);
  EXPECT_EQ(reg_read8(UART_LSR) & (UART_LSR_DR | 0x02), UART_LSR_DR | 0x02);
  // Reading the line status clears the overrun bit, so a reader that drops the first value loses
  // the report.
  EXPECT_EQ(reg_read8(UART_LSR) & 0x02, 0u);
  EXPECT_EQ(reg_read8(UART_RBR_THR_DLL), 'y');
  EXPECT_EQ(soc->uart.rx_overruns(), 1u);
  EXPECT_EQ(soc->uart.rx_pending(), 1u);
  soc->clock.advance_ps(ch);
  EXPECT_EQ(reg_read8(UART_RBR_THR_DLL), 'z');
  EXPECT_EQ(soc->uart.rx_pending(), 0u);
  // With bit 7 set the same two addresses read back the divisor, 0x23 and 0x01, instead of
  // received data and interrupt enable.
  reg_write8(UART_LCR, 0x83);
  EXPECT_EQ(reg_read8(UART_RBR_THR_DLL), 0x23);
  EXPECT_EQ(reg_read8(UART_IER_DLH), 0x01);
  reg_write8(UART_LCR, 0x03);
}

}  // namespace
