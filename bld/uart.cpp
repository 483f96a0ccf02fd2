// Console UART, output side: polled transmit, one byte fully shifted out before the next.
#include "bld/uart.h"

#include "bld/io.h"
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
