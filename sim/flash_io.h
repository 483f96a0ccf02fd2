// Flash I/O controller with its DMA channel 0 and the NAND chips behind it.
// Register blocks: the data port (0x60000000), the controller (0x60001000), the DMA
// engine (0x60012000) and the chip-enable control word (0x6000b04c).
//
// How the model works:
// - A page, spare or erase operation is checked when it is started (the FLASH_DMA_CTRL
//   trigger or the NAND_COMMAND write) and carried out when the virtual clock reaches its
//   completion time, at the first access to one of the controller's blocks from then on.
// - A transfer completes in parts, each at its own time: first the chip operation (data
//   moves, the chip changes, NAND_DONE bit 0), then the DMA. The DMA's flash side
//   (FLASH_DMA_CTRL bit 31 clears, then FLASH_DMA_STATUS gets its bits) and its channel
//   (DMA_CH0_CTRL bit 31 clears with the descriptor's report, then DMA_INT_STATUS bit 0)
//   finish in either order: page reads, and every second one of the other transfers, end
//   with the channel, the rest with the flash side. So a wait for some of the bits alone is
//   seen: until the last part, every write to the controller, the channel or their status
//   words is refused.
// - Write protect (GPIO pin 39): high from the start of an erase or program until its chip
//   operation has finished, low at every other command and read transfer.
// - An operation the device would not accept is a protocol error; it is then ended at once
//   with the controller error bit (FLASH_DMA_STATUS bit 25) so that the firmware's poll
//   ends and the test fails on the error instead of hanging.
// - Chips: the 36-bit address (NAND_CONTROL bits 31:28 over the 32-bit byte address) divided
//   by the main-area bytes of one chip selects the chip. NAND_CONTROL bits 3:2 enable one
//   (00), two (01) or four (10) chip enables; 11 is refused. Chip 0 always answers; chips
//   1..3 answer only when they exist, NAND_EXT_CE_CTRL bit 2 is set and their chip-enable
//   pin (47, 52, 53) serves its hardware function. READ_ID of a chip that does not answer
//   reads 0; any other operation on it is a protocol error. RESET and READ_STATUS carry no
//   address and go to the chip of the last erase or transfer (chip 0 at first).
// - A chip's status (NAND_STATUS bit 0 after READ_STATUS) reports whether its last erase,
//   program or read transfer failed; RESET clears it.
// - Reset from the clock controller (RCT+0x74): bit 0 (flash) resets the NAND interface
//   (NAND_* registers, the loaded timings, the chips' status); bit 3 (FIO) the whole
//   controller, FLASH_CTRL back to 0x2 (random-read mode). Either aborts an operation in
//   flight and releases DMA channel 0 from it.
// - Completion sets FLASH_DMA_STATUS bit 24, plus bit 25 for a refused transfer or a read
//   the chip failed, plus bit 26 for a page read with ECC whose stored bytes differ from the
//   complement of the code of the data read (the data is delivered as read, not corrected);
//   DMA_INT_STATUS bit 0; NAND_DONE bit 0; bit 31 of DMA_CH0_CTRL and FLASH_DMA_CTRL clear;
//   in descriptor mode the report word (bit 22) in DRAM. An erase or command sets NAND_DONE.
// - The controller_errors knob (NandFaults) ends a matching erase or transfer with error
//   bit 25 or 26 and nothing carried out; a refused erase ends with bit 25.
// - DMA buffers must be word-aligned and lie in DRAM (NandConfig::dram_base/dram_size);
//   the descriptor 32-byte aligned.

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

  // What the chips were kept busy with, for the benchmark's figures: accepted operations
  // and the modelled busy time they took (array time plus bus time).
  struct Stats {
    uint64_t busy_ps = 0;
    uint64_t erases = 0;
    uint64_t page_programs = 0, page_reads = 0;    // pages of main-area transfers
    uint64_t spare_programs = 0, spare_reads = 0;  // pages of spare transfers
  };
  const Stats &stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
