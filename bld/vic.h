// The two vectored interrupt controllers (lines 0-31 and 32-63).
#pragma once
#include <stdint.h>

// Trigger types and per-line control of the interrupt controllers; line numbers above 63 are
// ignored, and vic_init must precede the other vic_ calls.
constexpr uint32_t VIC_TYPE_EDGE_1 = 0;
constexpr uint32_t VIC_TYPE_EDGE_0 = 1;
constexpr uint32_t VIC_TYPE_BOTH_EDGES = 2;
constexpr uint32_t VIC_TYPE_LEVEL_0 = 3;
constexpr uint32_t VIC_TYPE_LEVEL_1 = 4;

void vic_init(void);
void vic_set_type(uint32_t line, uint32_t type);
void vic_enable(uint32_t line);
void vic_disable(uint32_t line);
void vic_ackint(uint32_t line);
void enable_interrupts(void);
void disable_interrupts(void);
