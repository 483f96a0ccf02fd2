// Single control words outside the blocks modelled elsewhere: the flash DMA enable words
// at 0x6000a050 and 0x6000b054 and the word at 0x60013700.
#pragma once
#include "sim/regfile.h"

namespace sim {

class MiscWord : public RegBlock {
 public:
  MiscWord(Context &ctx, const char *name, uint32_t addr, uint32_t reset);
};

}  // namespace sim
