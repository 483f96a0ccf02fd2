// Serial-port controller model (SSI, 0x70002000), master side: 16-deep transmit and
// receive FIFOs of 16-bit frames, a shift engine timed by the baud divider, status and
// interrupt-status bits, and a peer on each of the eight chip selects.
//
// How the model works:
// - Frames move while the controller is enabled (+0x08 = 1) and one chip select is set
//   (+0x10): one frame at a time, each taking its bits x divider (+0x14) / SSI clock. A
//   frame leaves the transmit FIFO when it starts; its answer lands in the receive FIFO
//   when it ends.
// - Motorola and TI frames (CTRL0 bits 5:4 = 0, 1) by transfer mode (bits 9:8): 00 sends
//   each transmit word and keeps each answer; 01 sends and drops the answers; 10 takes
//   the first transmit word as the start and then receives CTRL1 + 1 frames.
// - Microwire (format 2), direction by MW_CTRL bit 1: sending, the transmit words go out
//   as control word, data word, control word ... (bit 0 set: one control word, then data
//   only); receiving, each transmit word is a control word followed by one data frame in
//   (bit 0 set: CTRL1 + 1 data frames after the one control word).
// - Frame widths: CTRL0 bits 3:0 + 1 bits for data, bits 15:12 + 1 for control words.
// - Status +0x28: bit 0 busy (a frame in flight or waiting to start), bit 1 transmit FIFO
//   not full, bit 3 receive FIFO not empty.
// - Raw interrupt status: bit 0 transmit level at or below its threshold, bit 1 transmit
//   overflow, bit 2 receive underflow, bit 3 receive overflow, bit 4 receive level above
//   its threshold. +0x30 reads it under the mask +0x2c; a read of +0x48 clears bits 1-3.
// - Disabling flushes both FIFOs and stops the engine.
// - Strict: settings (CTRL0, CTRL1, MW_CTRL, baud) written while enabled, data written
//   while disabled or into a full FIFO, a read of an empty receive FIFO, more than one
//   chip select, an odd divider, frame codes below 3, transfer mode 11, and a frame that
//   would start with no serial clock (divider 0 or SSI clock 0), and a chip select
//   released while a frame shifts.
#pragma once
#include <deque>
#include <functional>
#include <vector>

#include "sim/regfile.h"

namespace sim {

struct SsiFrame {
  enum Kind : uint8_t { DUPLEX, TX_ONLY, RX_ONLY, MW_CONTROL, MW_DATA_OUT, MW_DATA_IN };
  Kind kind;
  uint16_t out;  // the word sent; 0 for a frame the master only receives
  bool operator==(const SsiFrame &o) const { return kind == o.kind && out == o.out; }
};

// What sits on one chip select: it logs every frame and answers from its script; with
// the script empty it loops back the word just sent (for a frame the master only
// receives, the last word it sent).
struct SsiPeer {
  std::deque<uint16_t> replies;
  std::vector<SsiFrame> frames;
  std::function<void(const SsiFrame &)> on_frame;  // after the frame is logged
  uint16_t answer(const SsiFrame &f);

 private:
  uint16_t last_out_ = 0;
};

class Ssi : public RegBlock {
 public:
  static constexpr uint32_t BASE = 0x70002000;
  static constexpr uint32_t CTRL0 = 0x00, CTRL1 = 0x04, ENABLE = 0x08, MW_CTRL = 0x0c, SLAVE_ENABLE = 0x10,
                            BAUD = 0x14, TX_THRESHOLD = 0x18, RX_THRESHOLD = 0x1c, TX_LEVEL = 0x20,
                            RX_LEVEL = 0x24, STATUS = 0x28, INT_MASK = 0x2c, INT_STATUS = 0x30, INT_CLEAR = 0x48,
                            DATA = 0x60;
  static constexpr unsigned FIFO_DEPTH = 16, CHIP_SELECTS = 8;
  static constexpr uint32_t ST_BUSY = 1u << 0, ST_TX_NOT_FULL = 1u << 1, ST_RX_NOT_EMPTY = 1u << 3;
  static constexpr uint32_t INT_TX_EMPTY = 1u << 0, INT_TX_OVERFLOW = 1u << 1, INT_RX_UNDERFLOW = 1u << 2,
                            INT_RX_OVERFLOW = 1u << 3, INT_RX_FULL = 1u << 4;

  explicit Ssi(Context &ctx);

  // The SSI clock in Hz (the SoC wires it to the clock controller's divider 3).
  std::function<uint32_t()> ref_clock_hz;
  SsiPeer peer[CHIP_SELECTS];

  // Faults: busy reads set whatever the engine does; a stalled shifter starts no frame
  // (a frame in flight still ends), so the words wait in the transmit FIFO and busy reads
  // set while they do; the next drop_rx answers are lost as by a receive overrun (bit 3);
  // raise() sets sticky interrupt bits 1-3 now.
  bool stuck_busy = false;
  bool stalled = false;
  uint32_t drop_rx = 0;
  void raise(uint32_t sticky_bits) { sticky_ |= sticky_bits & STICKY; }

  uint32_t raw_int_status();

 protected:
  uint32_t on_read(uint32_t offset, uint32_t stored) override;
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  static constexpr uint32_t STICKY = INT_TX_OVERFLOW | INT_RX_UNDERFLOW | INT_RX_OVERFLOW;
  void run();
  bool start_frame(uint64_t at);
  void finish_frame();
  bool can_shift();
  void stop();
  unsigned selected_cs() const;

  std::deque<uint16_t> tx_, rx_;
  bool in_flight_ = false;
  SsiFrame frame_{};
  unsigned frame_cs_ = 0, frame_bits_ = 16;
  uint64_t frame_end_ = 0;  // when the frame in flight ends
  uint64_t free_at_ = 0;    // when the engine became free
  uint32_t rx_pending_ = 0;     // frames still to receive (receive-only, Microwire read)
  bool mw_control_next_ = true; // the next Microwire word sent is a control word
  bool setup_reported_ = false; // one report of a bad set-up per enable
  uint32_t sticky_ = 0;
};

}  // namespace sim
