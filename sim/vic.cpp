/*
 * Keeps enables and latched edges as bit masks: the two clear registers remove the bits written as
 * 1 from ENABLE or latched_, and other registers take the written value whole.
 */
#include "sim/vic.h"

namespace sim {

Vic::Vic(Context &ctx, unsigned index, uint32_t base) : RegBlock(ctx, "vic" + std::to_string(index), base) {
  declare(SELECT, 0);
  declare(ENABLE, 0);
  declare(ENABLE_CLR, 0, W);
  declare(SENSE, 0);
  declare(BOTH_EDGES, 0);
  declare(EVENT, 0);
  declare(EDGE_CLR, 0, W);
}

void Vic::on_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case ENABLE_CLR:
      store(ENABLE, reg(ENABLE) & ~value);
      break;
    case EDGE_CLR:
      latched_ &= ~value;
      break;
    default:
      store(offset, value);
      break;
  }
  if (on_reg_write) on_reg_write(base() + offset, value);
}

}  // namespace sim
