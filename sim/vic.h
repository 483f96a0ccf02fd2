// Vectored interrupt controller model (two instances: lines 0-31 and 32-63).
#pragma once
#include "sim/regfile.h"

namespace sim {

class Vic : public RegBlock {
 public:
  static constexpr uint32_t BASE0 = 0x60003000;
  static constexpr uint32_t BASE1 = 0x60010000;
  Vic(Context &ctx, unsigned index, uint32_t base);
};

}  // namespace sim
