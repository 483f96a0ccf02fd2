// Tick timers: timer 1 every 100 ms, timer 2 every 1 ms once enabled, tick counters
// kept by the interrupt handlers.
#include "bld/timer.h"

#include "bld/cpu.h"
#include "bld/io.h"
#include "bld/vic.h"
#include "clock/util.h"

uint32_t timer1_count;
uint32_t timer2_count;
uint32_t timer3_count;

namespace {

// Every caller passes a constant id; another value is a programming error.
uint32_t *tick_counter(int32_t id) {
  switch (id) {
    case 1:
      return &timer1_count;
    case 2:
      return &timer2_count;
    case 3:
      return &timer3_count;
    default:
      cpu_hang();
  }
}

// Timers 1 and 2 are the only ones this driver starts and stops.
uint32_t switchable(int32_t id) {
  if (id != 1 && id != 2) cpu_hang();
  return static_cast<uint32_t>(id);
}

void load(uint32_t n, uint32_t period) {
  reg_write32(timer_count_reg(n), period);
  reg_write32(timer_reload_reg(n), period);
  reg_write32(timer_match1_reg(n), 0);
  reg_write32(timer_match2_reg(n), 0);
}

}  // namespace

void timer_init(void) {
  uint32_t apb = get_apb_bus_freq_hz();
  timer1_count = 0;
  timer2_count = 0;
  timer3_count = 0;
  reg_write32(TIMER_CTRL, 0);
  vic_set_type(TIMER1_IRQ, VIC_TYPE_EDGE_1);
  vic_enable(TIMER1_IRQ);
  vic_set_type(TIMER2_IRQ, VIC_TYPE_EDGE_1);
  vic_enable(TIMER2_IRQ);
  reg_write32(TIMER_CTRL, 0);
  load(1, apb / 10);
  load(2, apb / 1000);
  reg_write32(TIMER_CTRL, timer_ctrl_run(1));
}

void timer_enable(int32_t id) { reg_set32(TIMER_CTRL, timer_ctrl_run(switchable(id))); }

void timer_disable(int32_t id) { reg_clear32(TIMER_CTRL, timer_ctrl_field(switchable(id))); }

void timer_reset_count(int32_t id) { *tick_counter(id) = 0; }

uint32_t timer_get_count(int32_t id) { return *tick_counter(id); }

void timer1_handler(void) {
  timer1_count++;
  vic_ackint(TIMER1_IRQ);
}

void timer2_handler(void) {
  timer2_count++;
  vic_ackint(TIMER2_IRQ);
}

void timer3_handler(void) {
  timer3_count++;
  vic_ackint(TIMER3_IRQ);
}
