// Timer block model (0x7000b000): three 32-bit down-counters clocked by the APB clock.
// Timer n has count (+0x10(n-1)), reload (+4), match 1 (+8) and match 2 (+0xc); the
// control word (+0x30) holds a 4-bit field per timer, timer n in bits 4(n-1)..4(n-1)+3.
//
// - A field of 5 runs the timer, 0 stops it; any other field value, or a bit above
//   bit 11, is a protocol error (the value is not taken).
// - A running count goes down by one per APB cycle. The cycle that would take it below
//   0 loads the reload value instead and latches the timer's interrupt line (12, 13, 14)
//   through on_underflow; so the period is reload + 1 cycles.
// - The count reads what it holds now and takes a write at once, running or not.
// - The match registers are stored; no match events are modelled.
#pragma once
#include <functional>

#include "sim/regfile.h"

namespace sim {

class Timers : public RegBlock {
 public:
  static constexpr uint32_t BASE = 0x7000b000;
  static constexpr uint32_t CTRL = 0x30;
  static constexpr uint32_t RUN = 0x5;
  static constexpr unsigned COUNT = 3;

  explicit Timers(Context &ctx);

  // The APB clock in Hz (the SoC wires it to the clock controller); 0 stops counting.
  std::function<uint32_t()> apb_hz;
  // Called once per underflow of timer n (1..3), with its interrupt line.
  std::function<void(unsigned n, uint32_t line)> on_underflow;

  // Timer n's count as the firmware would read it now.
  uint32_t count(unsigned n);
  bool running(unsigned n) const { return ((reg(CTRL) >> (4 * (n - 1))) & 0xf) == RUN; }
  // Underflows of timer n since power-on.
  uint64_t underflows(unsigned n) {
    sync();
    return timers_[n - 1].underflows;
  }

 protected:
  uint32_t on_read(uint32_t offset, uint32_t stored) override;
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  struct Timer {
    uint32_t count = 0;
    uint64_t underflows = 0;
  };
  // Brings every running count up to the virtual clock.
  void sync();
  Timer timers_[COUNT];
  uint64_t synced_ps_ = 0;
  uint64_t rest_ = 0;  // APB cycles carried as a fraction: ps x Hz not yet a whole cycle
};

}  // namespace sim
