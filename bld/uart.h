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
