// Console UART: polled transmit, one byte fully shifted out before the next; polled
// receive with time-outs on the tick counters of timers 1 and 2.
#include "bld/uart.h"

#include "bld/io.h"
#include "bld/timer.h"
#include "clock/util.h"

namespace {

constexpr uint32_t UART_LCR_DLAB = 0x80;
constexpr uint32_t UART_LCR_8N1 = 0x03;
constexpr uint32_t UART_BAUD_X16 = 16 * 115200;  // 1,843,200

inline void uart_tx(uint8_t c) {
  while (!(reg_read8(UART_LSR) & UART_LSR_TEMT)) {
  }
  reg_write8(UART_RBR_THR_DLL, c);
}

inline char hex_digit(uint32_t n) { return static_cast<char>(n <= 9 ? '0' + n : 'a' + n - 10); }

}  // namespace

uint32_t uart_divisor(uint32_t uart_hz) {
  // uart_hz / 1,843,200 rounded to nearest, halves up. The UART runs at 24 MHz, where
  // neither 10 * uart_hz nor the divisor's low byte can overflow.
  uint32_t q = 10 * uart_hz / UART_BAUD_X16;
  return q / 10 + (q % 10 > 4 ? 1 : 0);
}

void uart_init(void) {
  (void)rct_set_uart_pll();
  uint32_t divisor = uart_divisor(get_uart_freq_hz());
  reg_write8(UART_LCR, UART_LCR_DLAB);
  reg_write8(UART_RBR_THR_DLL, static_cast<uint8_t>(divisor & 0xff));
  reg_write8(UART_IER_DLH, 0);
  reg_write8(UART_LCR, UART_LCR_8N1);
}

int32_t uart_putchar(int32_t c) {
  uart_tx(static_cast<uint8_t>(c));
  return c;
}

int32_t uart_putstr(const char *s) {
  if (!s) return 0;
  int32_t n = 0;
  for (; s[n]; n++) uart_tx(static_cast<uint8_t>(s[n]));
  return n;
}

void uart_puthex(uint32_t v) {
  for (int shift = 28; shift >= 0; shift -= 4) uart_tx(hex_digit((v >> shift) & 0xf));
}

void uart_putbyte(uint32_t v) {
  uart_tx(hex_digit((v >> 4) & 0xf));
  uart_tx(hex_digit(v & 0xf));
}

void uart_putdec(uint32_t v) {
  if (v > 1000000000u) {
    uart_tx('?');
    return;
  }
  bool started = false;
  for (uint32_t w = 1000000000u; w; w /= 10) {
    uint32_t d = 0;
    while (v >= w) {
      v -= w;
      d++;
    }
    if (d || started || w == 1) {
      uart_tx(static_cast<char>('0' + d));
      started = true;
    }
  }
}

// ---------------------------------------------------------------- input side

namespace {

constexpr uint32_t TICKS_PER_SECOND = 10;  // timer 1 ticks every 100 ms

bool data_ready() { return reg_read32(UART_LSR) & UART_LSR_DR; }

// One received word for the frame of the block and line readers: 1 with the word, 0 on
// the time-out, or a negative error (data ready gone on the re-read, or the word itself
// when the receiver flags it).
int32_t receive_word(int32_t timeout_s, uint32_t *word) {
  // In 64 bits, so that a long time-out cannot wrap into a short one.
  const uint64_t limit = static_cast<uint64_t>(timeout_s > 0 ? timeout_s : 0) * TICKS_PER_SECOND;
  while (!data_ready()) {
    if (timeout_s > 0 && timer_get_count(1) > limit) return 0;
  }
  if (!data_ready()) return -1;
  const uint32_t w = reg_read32(UART_RBR_THR_DLL);
  if (static_cast<int32_t>(w) < 0) return static_cast<int32_t>(w);
  *word = w;
  return 1;
}

bool line_end(uint32_t c) { return c == '\r' || c == '\n'; }

}  // namespace

void uart_getchar(uint8_t *out) {
  while (!(reg_read8(UART_LSR) & UART_LSR_DR)) {
  }
  *out = reg_read8(UART_RBR_THR_DLL);
}

int32_t uart_poll(void) { return data_ready() ? 1 : 0; }

int32_t uart_read(void) {
  if (!data_ready()) return -1;
  return static_cast<int32_t>(reg_read32(UART_RBR_THR_DLL));
}

void uart_flush_input(void) {
  while (data_ready()) (void)reg_read32(UART_RBR_THR_DLL);
}

int32_t uart_getblock(uint8_t *buf, int32_t len, int32_t timeout_s) {
  timer_reset_count(1);
  if (len <= 0) return 0;
  int32_t count = 0;
  while (count < len) {
    uint32_t w = 0;
    const int32_t r = receive_word(timeout_s, &w);
    if (r == 0) return count;
    if (r < 0) return r;
    buf[count++] = static_cast<uint8_t>(w);
  }
  return count;
}

namespace {

// The two line readers: the editor echoes, rubs out with backspace and ends a line at
// once; the plain reader echoes nothing, stores backspace and skips leading line ends.
int32_t read_line(char *buf, int32_t size, int32_t timeout_s, bool editor) {
  timer_reset_count(1);
  const int32_t cap = size - 1;
  if (cap <= 0) return 0;
  int32_t count = 0;
  while (count < cap) {
    uint32_t w = 0;
    const int32_t r = receive_word(timeout_s, &w);
    if (r == 0) break;
    if (r < 0) {
      buf[count] = 0;
      if (editor) uart_tx('\n');
      return r;
    }
    const char c = static_cast<char>(w);
    if (line_end(static_cast<uint8_t>(c))) {
      if (!editor && count == 0) continue;
      if (editor) uart_putstr("\r\n");
      break;
    }
    if (editor && c == '\b') {
      if (count > 0) {
        uart_putstr("\b \b");
        count--;
      }
      continue;
    }
    buf[count++] = c;
    if (editor) uart_tx(static_cast<uint8_t>(c));
  }
  buf[count] = 0;
  return count;
}

}  // namespace

int32_t uart_getcmd(char *buf, int32_t size, int32_t timeout_s) { return read_line(buf, size, timeout_s, true); }

int32_t uart_getstr(char *buf, int32_t size, int32_t timeout_s) { return read_line(buf, size, timeout_s, false); }

int32_t uart_wait_escape(uint32_t ms) {
  timer_reset_count(2);
  timer_enable(2);
  for (;;) {
    if (timer_get_count(2) >= ms) {
      timer_disable(2);
      return 0;
    }
    if (!data_ready()) continue;
    const uint32_t c = reg_read32(UART_RBR_THR_DLL);
    if (c == '\n' || c == '\r' || c == 0x1b) {
      timer_disable(2);
      return 1;
    }
  }
}
