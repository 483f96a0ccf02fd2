/*
 * Counts are not stepped as time passes; they are worked out when something looks at them.
 * Register reads and writes, count() and underflows() first call sync(), which turns the virtual
 * time since the last sync into whole APB cycles and applies them to the running timers. Because
 * on_write syncs before it stores, time already elapsed is charged under the old control, count
 * and reload values.
 */
#include "sim/timer.h"

namespace sim {

namespace {
constexpr uint64_t PS_PER_S = 1'000'000'000'000ull;
constexpr uint32_t IRQ_LINE[Timers::COUNT] = {12, 13, 14};
constexpr uint32_t CTRL_FIELDS = 0xfff;
constexpr uint32_t off_reload(unsigned n) { return 0x10 * (n - 1) + 4; }
}  // namespace

Timers::Timers(Context &ctx) : RegBlock(ctx, "timer", BASE) {
  for (uint32_t off = 0; off < 0x30; off += 4) declare(off, 0);
  declare(CTRL, 0);
}

void Timers::sync() {
  uint64_t now = ctx_.clock.now_ps();
  uint64_t hz = apb_hz ? apb_hz() : 0;
  uint64_t elapsed = now - synced_ps_;
  synced_ps_ = now;
  if (hz == 0) {
    // synced_ps_ has already moved on, so time spent with the clock stopped is dropped, not
    // counted later.
    rest_ = 0;
    return;
  }
  // Whole APB cycles in the elapsed time; the remainder carries to the next sync.
  unsigned __int128 total = static_cast<unsigned __int128>(elapsed) * hz + rest_;
  uint64_t cycles = static_cast<uint64_t>(total / PS_PER_S);
  rest_ = static_cast<uint64_t>(total % PS_PER_S);
  if (cycles == 0) return;
  for (unsigned n = 1; n <= COUNT; n++) {
    if (!running(n)) continue;
    Timer &t = timers_[n - 1];
    uint64_t left = cycles;
    if (left <= t.count) {
      t.count -= static_cast<uint32_t>(left);
      continue;
    }
    // Down to 0, then one cycle for the reload, then whole periods of reload + 1.
    left -= uint64_t(t.count) + 1;
    // In 64 bits a reload of 0xffffffff gives a period of 2^32; 32 bits would wrap it to 0.
    uint64_t period = uint64_t(reg(off_reload(n))) + 1;
    uint64_t more = left / period;
    t.underflows += 1 + more;
    // With count 2, reload 4 and 10 cycles, left is 7 and the period 5: two underflows, count 4 -
    // 2 = 2.
    t.count = static_cast<uint32_t>(reg(off_reload(n)) - left % period);
    if (on_underflow) on_underflow(n, IRQ_LINE[n - 1]);
  }
}

uint32_t Timers::count(unsigned n) {
  sync();
  return timers_[n - 1].count;
}

uint32_t Timers::on_read(uint32_t offset, uint32_t stored) {
  sync();
  if (offset < CTRL && offset % 0x10 == 0) return timers_[offset / 0x10].count;
  return stored;
}

void Timers::on_write(uint32_t offset, uint32_t value) {
  sync();
  if (offset == CTRL) {
    bool ok = (value & ~CTRL_FIELDS) == 0;
    for (unsigned n = 0; n < COUNT; n++) {
      uint32_t f = (value >> (4 * n)) & 0xf;
      if (f != 0 && f != RUN) ok = false;
    }
    if (!ok) {
      error(offset, value, "timer control takes a field of 5 (run) or 0 (stop) per timer, bits 0-11");
      return;
    }
  } else if (offset % 0x10 == 0) {
    timers_[offset / 0x10].count = value;
  }
  store(offset, value);
}

}  // namespace sim
