// Flash I/O controller with its DMA channel 0 and the NAND chips behind it.
// Register blocks: the data port (0x60000000), the controller (0x60001000), the DMA
// engine (0x60012000) and the chip-enable control word (0x6000b04c).
#pragma once
#include <memory>
#include <vector>

#include "sim/nand_chip.h"
#include "sim/regfile.h"

namespace sim {

class Gpio;

class FlashIo {
 public:
  FlashIo(Context &ctx, Gpio &gpio, const NandConfig &cfg);
  ~FlashIo();

  Device &regs();      // 0x60001000, 4 KiB
  Device &data_port(); // 0x60000000, 4 KiB
  Device &dma();       // 0x60012000, 4 KiB
  Device &ext_ce();    // 0x6000b04c, one word

  uint32_t chips() const;
  NandChip &chip(uint32_t i);
  // Flash I/O block reset from the clock and reset controller (mask of RCT+0x74 bits).
  void reset(uint32_t mask);
  // The stored value of a controller register (by absolute address), for tests.
  uint32_t reg(uint32_t addr) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
