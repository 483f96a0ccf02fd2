/*
 * Holds one control word, declared at offset 0 with its reset value.
 */
#include "sim/misc.h"

namespace sim {

MiscWord::MiscWord(Context &ctx, const char *name, uint32_t addr, uint32_t reset) : RegBlock(ctx, name, addr) {
  declare(0, reset);
}

}  // namespace sim
