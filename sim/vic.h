// Vectored interrupt controller model (two instances: lines 0-31 and 32-63). 32-bit
// registers, one bit per line. Enable is a plain read-write register; enable-clear and
// edge-clear are write-only and act on the bits written as 1.
#pragma once
#include <functional>

#include "sim/regfile.h"

namespace sim {

class Vic : public RegBlock {
 public:
  static constexpr uint32_t BASE0 = 0x60003000;
  static constexpr uint32_t BASE1 = 0x60010000;
  static constexpr uint32_t SELECT = 0x0c, ENABLE = 0x10, ENABLE_CLR = 0x14, SENSE = 0x24, BOTH_EDGES = 0x28,
                            EVENT = 0x2c, EDGE_CLR = 0x38;
  Vic(Context &ctx, unsigned index, uint32_t base);

  // An edge-triggered source latches its line (bit = line mod 32); edge-clear drops it.
  void latch_edge(uint32_t bit) { latched_ |= bit; }
  uint32_t latched() const { return latched_; }
  uint32_t enabled() const { return reg(ENABLE); }

  // Every accepted register write (absolute address, value), e.g. to check an order.
  std::function<void(uint32_t addr, uint32_t value)> on_reg_write;

 protected:
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  uint32_t latched_ = 0;
};

}  // namespace sim
