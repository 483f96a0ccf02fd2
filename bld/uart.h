// Console UART (16550 layout, 4-byte stride): output, and line input for later use.
#pragma once
#include <stdint.h>

constexpr uint32_t UART_BASE = 0x70005000;
constexpr uint32_t UART_RBR_THR_DLL = UART_BASE + 0x00;
constexpr uint32_t UART_IER_DLH = UART_BASE + 0x04;
constexpr uint32_t UART_LCR = UART_BASE + 0x0c;
constexpr uint32_t UART_LSR = UART_BASE + 0x14;
constexpr uint32_t UART_LSR_DR = 1u << 0;
constexpr uint32_t UART_LSR_TEMT = 1u << 6;

void uart_init(void);
// The divisor uart_init programs for a UART clock of uart_hz (115200 baud, x16).
uint32_t uart_divisor(uint32_t uart_hz);
int32_t uart_putchar(int32_t c);
int32_t uart_putstr(const char *s);
void uart_puthex(uint32_t v);
void uart_putbyte(uint32_t v);
void uart_putdec(uint32_t v);

// Input side. Time-outs in seconds (timer 1 ticks, 100 ms each): 0 or less waits without
// limit. The block and line readers return the count received, or -1 / the negative
// receive word on a receiver error. Line buffers are NUL-terminated; size includes the
// terminator.
void uart_getchar(uint8_t *out);
int32_t uart_poll(void);
int32_t uart_read(void);
void uart_flush_input(void);
int32_t uart_getblock(uint8_t *buf, int32_t len, int32_t timeout_s);
// Command-line editor: echoes, backspace rubs out, CR or LF ends the line.
int32_t uart_getcmd(char *buf, int32_t size, int32_t timeout_s);
// Line without echo; line ends before the first character are skipped.
int32_t uart_getstr(char *buf, int32_t size, int32_t timeout_s);
// 1 when LF, CR or escape arrives within ms ticks of timer 2 (1 ms each), else 0.
int32_t uart_wait_escape(uint32_t ms);
