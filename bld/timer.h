// The SoC's three down-counting timers (APB clock) and the tick counters their
// interrupt handlers keep. Timer 3 has no routines here: the SD/MMC driver runs it
// directly as a free-running stopwatch through the registers below.
#pragma once
#include <stdint.h>

constexpr uint32_t TIMER_BASE = 0x7000b000;
// Timer n (1 to 3): count, reload and two match registers, 0x10 apart.
constexpr uint32_t timer_count_reg(uint32_t n) { return TIMER_BASE + 0x10 * (n - 1); }
constexpr uint32_t timer_reload_reg(uint32_t n) { return timer_count_reg(n) + 0x4; }
constexpr uint32_t timer_match1_reg(uint32_t n) { return timer_count_reg(n) + 0x8; }
constexpr uint32_t timer_match2_reg(uint32_t n) { return timer_count_reg(n) + 0xc; }
// Control: a 4-bit field per timer, timer n in bits 4(n-1)+3..4(n-1).
constexpr uint32_t TIMER_CTRL = TIMER_BASE + 0x30;
constexpr uint32_t TIMER_CTRL_RUN = 0x5;
constexpr uint32_t timer_ctrl_field(uint32_t n) { return 0xfu << (4 * (n - 1)); }
constexpr uint32_t timer_ctrl_run(uint32_t n) { return TIMER_CTRL_RUN << (4 * (n - 1)); }

constexpr uint32_t TIMER1_IRQ = 12;
constexpr uint32_t TIMER2_IRQ = 13;
constexpr uint32_t TIMER3_IRQ = 14;

extern uint32_t timer1_count;  // 100 ms ticks
extern uint32_t timer2_count;  // 1 ms ticks
extern uint32_t timer3_count;  // timer 3 ticks (its period is not set here)

// Timer 1 as a running 100 ms tick, timer 2 loaded as a 1 ms tick but stopped.
void timer_init(void);
// Ids 1 and 2; any other id stops the program.
void timer_enable(int32_t id);
void timer_disable(int32_t id);
// Ids 1 to 3; any other id stops the program.
void timer_reset_count(int32_t id);
uint32_t timer_get_count(int32_t id);
// Tick handlers for an interrupt dispatcher (this program installs none).
void timer1_handler(void);
void timer2_handler(void);
void timer3_handler(void);
