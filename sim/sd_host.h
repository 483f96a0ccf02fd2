// SD host controller model: the register layout of the SD Host Controller standard
// (version 2.00), with single-address DMA (SDMA), as one of the SoC's two controllers
// (0x60002000 and 0x6000c000). It talks to a card only through SdBusCard (sim/sd_card.h):
// commands, responses and 512-byte blocks. Up to two slots; the SoC chooses which one
// the bus reaches (controller 0: FLASH_CTRL bit 0).
//
// Registers: 0x00 SDMA address (32), 0x04 block size (16), 0x06 block count (16), 0x08
// argument (32), 0x0c transfer mode (16), 0x0e command (16, the write starts it),
// 0x10-0x1c response (32, read-only), 0x24 present state (32, read-only), 0x28 host
// control (8), 0x29 power control (8), 0x2c clock control (16), 0x2e timeout control
// (8), 0x2f software reset (8), 0x30 normal and 0x32 error interrupt status (16, write 1
// to clear), 0x34-0x3a status and signal enables (16), 0x3c auto CMD12 error status
// (16, read-only), 0x40 capabilities (32, read-only), 0xfe version (16, read-only). Any
// other offset or width is a protocol error.
//
// This controller's own encodings: host control 0 is a 1-bit, 2 a 4-bit and 8 an 8-bit
// data bus (bit 2 high speed may be added); power control 0x09 is bus power on at 3.3 V
// and 0 off (no other value). Clock control: bit 0 internal clock, bit 1 stable (set
// T_CLOCK_STABLE_PS after bit 0), bit 2 SD clock, bits 15:8 the divisor select (0: base
// clock, a single bit N: base / 2N). The base clock is the clock controller's SD clock.
//
// How the model works:
// - Time: a command, its response, busy and data blocks take their bit times at the SD
//   clock (command 48 bits, 8 clocks turnaround, response 48 or 136 bits; a block is
//   4096 / width + 18 clocks on each data line, plus the card's own latencies); events
//   happen when the virtual clock has passed them, at the next register access.
// - Status bits are set only where the status enable has them; normal status bit 15 is
//   the summary of the error status. Command complete is not set for auto CMD12.
// - A command the card does not answer ends with a command time-out error (bit 0) 64
//   clocks after it; a response that the CRC or index check rejects (R3 has no CRC, R2
//   and R3 no index) raises bit 1 or bit 3. A data, busy or DMA-free phase that does not
//   end raises a data time-out error (bit 4) after 2^(13 + timeout control) cycles of the
//   48 MHz time-out clock (2.8 s at 0x0e); a bad data CRC or a negative CRC status token
//   raises bit 5. An error ends the command or transfer and frees its lines (inhibit
//   bits clear); the card is left in whatever state it reached.
// - R1b: the DAT inhibit stays set while the card is busy; transfer complete (bit 1)
//   marks its end.
// - SDMA: the buffer boundary of block size bits 14:12 (4 KiB << n). When the address
//   reaches a boundary and data remains, the transfer stops with DMA interrupt (bit 3)
//   until the SDMA address register is written (it reads the next address). Auto CMD12
//   (transfer mode bit 2) follows the last block of a multi-block transfer; its response
//   goes to response register 3.
// - Strict: a command written while the CMD line is inhibited, a data or busy command
//   while the DAT line is, a command with the bus unpowered or the clock not running, a
//   data command without DMA, with a block size other than 512, a multi-block transfer
//   without a block count, an SDMA that the flash DMA control does not route to the SD
//   controllers (FLASH_DMA_CTRL bits 28 and 29) or whose buffer leaves DRAM, a direction
//   other than the card's, or a register value outside the encodings above, is a
//   protocol error; the command or transfer then ends at once with an error bit so that
//   the firmware's poll ends.
// - Software reset 1 clears every register (bus power off: the card loses power) and
//   reads back 1 until T_RESET_PS later; 2 and 4 drop the command and the data part.
#pragma once
#include <functional>
#include <vector>

#include "sim/regfile.h"
#include "sim/sd_card.h"

namespace sim {

struct SdHostFaults {
  bool no_cmd_timeout = false;   // an unanswered command never raises the command time-out
  bool no_data_timeout = false;  // a data or busy phase that does not end raises nothing
  uint32_t sdma_boundary = 0;    // the SDMA stops at every boundary of this many bytes (a
                                 // power of two), whatever the block size register says;
                                 // 0: as it says
};

class SdHost : public RegBlock {
 public:
  static constexpr uint32_t BASE0 = 0x60002000, BASE1 = 0x6000c000;
  static constexpr uint32_t SDMA = 0x00, BLOCK_SIZE = 0x04, BLOCK_COUNT = 0x06, ARGUMENT = 0x08, TRANSFER_MODE = 0x0c,
                            COMMAND = 0x0e, RESPONSE = 0x10, PRESENT = 0x24, HOST_CTRL = 0x28, POWER = 0x29,
                            CLOCK = 0x2c, TIMEOUT = 0x2e, RESET = 0x2f, NORMAL_STATUS = 0x30, ERROR_STATUS = 0x32,
                            NORMAL_ENABLE = 0x34, ERROR_ENABLE = 0x36, NORMAL_SIGNAL = 0x38, ERROR_SIGNAL = 0x3a,
                            ACMD12_STATUS = 0x3c, CAPABILITIES = 0x40, VERSION = 0xfe;
  static constexpr uint64_t T_RESET_PS = 10'000'000, T_CLOCK_STABLE_PS = 5'000'000;
  static constexpr uint32_t TIMEOUT_CLOCK_HZ = 48'000'000;

  SdHost(Context &ctx, const char *name, uint32_t base, uint32_t dram_base, uint32_t dram_size);

  // Wiring the SoC provides.
  std::function<uint32_t()> base_clock_hz;  // the SD base clock; 0 or unset: no clock
  std::function<unsigned()> slot;           // the slot the bus reaches now (0 when unset)
  std::function<bool()> dma_routed;         // the SDMA reaches DRAM (true when unset)
  SdHostFaults faults;

  // Puts a card in a slot (nullptr: empty). A card put in a powered slot powers up.
  void attach(unsigned slot, SdBusCard *card);
  SdBusCard *card();  // the card the bus reaches now
  uint32_t card_clock_hz() const;
  unsigned bus_width() const;
  bool powered() const { return reg(POWER) == POWER_ON; }
  // The interrupt status as it stands (events not yet seen by a register access aside).
  uint16_t normal_status() const { return normal_ | (error_ ? 0x8000 : 0); }
  uint16_t error_status() const { return error_; }

  struct Stats {
    uint64_t commands = 0, blocks_read = 0, blocks_written = 0;
    uint64_t busy_ps = 0;  // time the bus spent on commands and data
  };
  const Stats &stats() const { return stats_; }

 protected:
  uint32_t on_read(uint32_t offset, uint32_t stored) override;
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  static constexpr uint32_t POWER_ON = 0x09;
  enum class Phase { Idle, Response, Busy, ReadBlock, WriteBlock, WriteBusy, StopResponse, StopBusy, Timeout, Pause };

  void advance();
  void step();
  void issue(uint32_t word);
  void fail_command(uint32_t offset, uint32_t value, const std::string &why);
  void start_data(uint64_t t);
  void begin_read_block(uint64_t t);
  void begin_write_block(uint64_t t);
  void block_done(uint64_t t);
  void finish_data(uint64_t t);
  bool dma_move();
  void resume();
  void end_transfer(uint32_t error);
  void wait_timeout(uint64_t t);
  void reset(uint32_t mask);
  void set_power(bool on);
  void set_normal(uint32_t bits);
  void set_error(uint32_t bits);
  uint64_t clocks_ps(uint64_t n) const;
  uint64_t data_timeout_ps() const;
  bool in_dram(uint32_t addr, uint32_t len) const;

  uint32_t dram_base_, dram_size_;
  SdBusCard *slots_[2] = {nullptr, nullptr};
  Stats stats_;

  Phase phase_ = Phase::Idle;
  uint64_t at_ = 0;             // when the current phase's event happens
  bool cmd_active_ = false;     // CMD inhibit
  bool dat_active_ = false;     // DAT inhibit
  uint64_t reset_until_ = 0;    // software reset for all in progress
  uint64_t stable_at_ = 0;      // internal clock stable from then on
  uint16_t normal_ = 0, error_ = 0, acmd12_ = 0;
  // The command in flight.
  uint32_t word_ = 0;
  SdReply reply_;
  uint32_t cmd_error_ = 0;
  SdBusCard *target_ = nullptr;
  // The data phase.
  bool read_ = false, multi_ = false, auto_stop_ = false, refused_ = false;
  uint32_t blocks_left_ = 0;
  uint32_t sdma_ = 0;           // the next DMA address
  uint32_t boundary_ = 0;
  std::vector<uint8_t> block_;
  uint32_t dma_off_ = 0;
  bool crc_ok_ = true;
  SdToken token_ = SdToken::None;
  uint64_t busy_ = 0;
};

}  // namespace sim
