#include "sim/vic.h"

namespace sim {

Vic::Vic(Context &ctx, unsigned index, uint32_t base) : RegBlock(ctx, "vic" + std::to_string(index), base) {
  declare(0x0c, 0);        // select
  declare(0x10, 0);        // enable
  declare(0x14, 0, W);     // enable-clear
  declare(0x24, 0);        // sense
  declare(0x28, 0);        // both-edges
  declare(0x2c, 0);        // event
  declare(0x38, 0, W);     // edge-clear
}

}  // namespace sim
