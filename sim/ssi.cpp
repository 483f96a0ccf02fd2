/*
 * Simulates the serial port lazily: no event fires when a frame ends; instead register accesses
 * call run(), which replays the frames that virtual time has completed since the last access.
 * can_shift() decides whether work may begin, start_frame() takes it from the transmit FIFO and
 * computes its end time, and finish_frame() gets the peer's answer and queues it. A write runs the
 * engine twice, first under the old settings and then under the new ones.
 */
#include "sim/ssi.h"

namespace sim {

namespace {

constexpr uint32_t FORMAT_MICROWIRE = 2, FORMAT_RESERVED = 3;
constexpr uint32_t TMOD_TX_RX = 0, TMOD_RX = 2, TMOD_RESERVED = 3;
constexpr uint32_t MW_SEQUENTIAL = 1u << 0, MW_SEND = 1u << 1;
constexpr uint32_t MIN_FRAME_CODE = 3;  // 4-bit frames and up

bool master_receives(SsiFrame::Kind k) {
  return k == SsiFrame::DUPLEX || k == SsiFrame::RX_ONLY || k == SsiFrame::MW_DATA_IN;
}

}  // namespace

uint16_t SsiPeer::answer(const SsiFrame &f) {
  frames.push_back(f);
  uint16_t a = 0;
  if (master_receives(f.kind)) {
    if (!replies.empty()) {
      a = replies.front();
      replies.pop_front();
    } else {
      a = f.kind == SsiFrame::DUPLEX ? f.out : last_out_;
    }
  }
  // Receive-only frames leave last_out_ alone, so with no scripted replies every data frame after
  // a Microwire control word echoes that control word.
  if (f.kind != SsiFrame::RX_ONLY && f.kind != SsiFrame::MW_DATA_IN) last_out_ = f.out;
  // The answer is already chosen here, so replies queued by the callback serve later frames.
  if (on_frame) on_frame(f);
  return a;
}

Ssi::Ssi(Context &ctx) : RegBlock(ctx, "ssi", BASE) {
  for (uint32_t r : {CTRL0, CTRL1, ENABLE, MW_CTRL, SLAVE_ENABLE, BAUD, TX_THRESHOLD, RX_THRESHOLD, INT_MASK, DATA})
    declare(r, 0);
  for (uint32_t r : {TX_LEVEL, RX_LEVEL, STATUS, INT_STATUS, INT_CLEAR}) declare(r, 0, R);
}

unsigned Ssi::selected_cs() const {
  const uint32_t v = reg(SLAVE_ENABLE);
  for (unsigned cs = 0; cs < CHIP_SELECTS; cs++)
    if (v & (1u << cs)) return cs;
  // An out-of-range index means nothing is selected; can_shift() tests for it before peer[] is
  // indexed.
  return CHIP_SELECTS;
}

uint32_t Ssi::raw_int_status() {
  run();
  uint32_t s = sticky_;
  // The two level bits are recomputed from the FIFOs at each call, so clearing sticky_ does not
  // affect them. With both thresholds 0, transmit-empty needs an empty FIFO and receive-full needs
  // one word.
  if (tx_.size() <= reg(TX_THRESHOLD)) s |= INT_TX_EMPTY;
  if (rx_.size() > reg(RX_THRESHOLD)) s |= INT_RX_FULL;
  return s;
}

void Ssi::stop() {
  tx_.clear();
  rx_.clear();
  in_flight_ = false;
  rx_pending_ = 0;
  mw_control_next_ = true;
}

// Whether a frame may start now; a set-up that no frame can run with is reported once
// and its work is dropped, so that the firmware's waits end and the test fails on the
// report.
bool Ssi::can_shift() {
  // These are ordinary idle states and return without a report; the set-up is judged only once
  // there is work to shift.
  if (stalled || reg(ENABLE) != 1 || selected_cs() >= CHIP_SELECTS || (tx_.empty() && rx_pending_ == 0))
    return false;
  const uint32_t ctrl0 = reg(CTRL0);
  const char *bad = nullptr;
  if (reg(BAUD) == 0)
    bad = "transfer with the serial clock off (divider 0)";
  else if (!ref_clock_hz || ref_clock_hz() == 0)
    bad = "transfer without an SSI clock";
  else if ((ctrl0 & 0xf) < MIN_FRAME_CODE)
    bad = "frame-size code below 3";
  else if (((ctrl0 >> 4) & 3) != FORMAT_MICROWIRE && ((ctrl0 >> 8) & 3) == TMOD_RESERVED)
    bad = "transfer mode 11";
  if (!bad) return true;
  if (!setup_reported_) error(SLAVE_ENABLE, reg(SLAVE_ENABLE), bad);
  setup_reported_ = true;
  tx_.clear();
  rx_pending_ = 0;
  return false;
}

bool Ssi::start_frame(uint64_t at) {
  if (!can_shift()) return false;
  const uint32_t ctrl0 = reg(CTRL0);
  const unsigned data_bits = (ctrl0 & 0xf) + 1, control_bits = ((ctrl0 >> 12) & 0xf) + 1;
  SsiFrame f{};
  unsigned bits = data_bits;
  if (((ctrl0 >> 4) & 3) == FORMAT_MICROWIRE) {
    const uint32_t mw = reg(MW_CTRL);
    // Data frames still owed come before the next control word. With CTRL1 = 3 and the sequential
    // bit set, one control word makes rx_pending_ 4, so four data frames follow before tx_ is
    // touched again.
    if (!(mw & MW_SEND) && rx_pending_ > 0) {
      f = {SsiFrame::MW_DATA_IN, 0};
      rx_pending_--;
    } else {
      const uint16_t w = tx_.front();
      tx_.pop_front();
      if (mw & MW_SEND) {
        f = {mw_control_next_ ? SsiFrame::MW_CONTROL : SsiFrame::MW_DATA_OUT, w};
        // Without the sequential bit the flag alternates control, data, control; with it, the flag
        // stays false after the first word until a stop or a chip-select release.
        mw_control_next_ = (mw & MW_SEQUENTIAL) ? false : !mw_control_next_;
      } else {
        f = {SsiFrame::MW_CONTROL, w};
        rx_pending_ = (mw & MW_SEQUENTIAL) ? reg(CTRL1) + 1 : 1;
      }
      if (f.kind == SsiFrame::MW_CONTROL) bits = control_bits;
    }
  } else if (((ctrl0 >> 8) & 3) == TMOD_RX) {
    // The start word is discarded without reaching the peer or taking time; CTRL1 = 3 then yields
    // four frames.
    if (rx_pending_ == 0) {  // the first transmit word only starts the transfer
      tx_.pop_front();
      rx_pending_ = reg(CTRL1) + 1;
    }
    f = {SsiFrame::RX_ONLY, 0};
    rx_pending_--;
  } else {
    f = {((ctrl0 >> 8) & 3) == TMOD_TX_RX ? SsiFrame::DUPLEX : SsiFrame::TX_ONLY, tx_.front()};
    tx_.pop_front();
  }
  frame_ = f;
  frame_cs_ = selected_cs();
  frame_bits_ = data_bits;
  in_flight_ = true;
  // Multiplying before dividing keeps the fraction of a clock, and 16 bits x 65535 x 10^12 still
  // fits in 64 bits. For example, 8 bits with divider 4 at 1 MHz take 32,000,000 ps, or 32 us.
  frame_end_ = at + uint64_t{bits} * reg(BAUD) * 1'000'000'000'000ull / ref_clock_hz();
  return true;
}

void Ssi::finish_frame() {
  in_flight_ = false;
  // The engine is free from the frame's end, not from the access that noticed it, so queued frames
  // run back to back.
  free_at_ = frame_end_;
  // The chip select and width were latched at the start, so later writes cannot redirect this
  // frame. With 8-bit data, an answer of 0x1234 is cut to 0x34.
  const uint16_t a = static_cast<uint16_t>(peer[frame_cs_].answer(frame_) & ((1u << frame_bits_) - 1));
  if (!master_receives(frame_.kind)) return;
  // An injected loss is used up even when the FIFO is full; transmit-only frames do not consume
  // one.
  if (drop_rx > 0) {
    drop_rx--;
    sticky_ |= INT_RX_OVERFLOW;
  } else if (rx_.size() >= FIFO_DEPTH) {
    sticky_ |= INT_RX_OVERFLOW;
  } else {
    rx_.push_back(a);
  }
}

void Ssi::run() {
  const uint64_t now = ctx_.clock.now_ps();
  // One call may finish several frames: three 32 us frames started at 0 end at 32, 64 and 96 us,
  // so an access at 100 us collects all three answers.
  for (;;) {
    if (in_flight_) {
      if (now < frame_end_) return;
      finish_frame();
    }
    if (!start_frame(free_at_)) {
      // Idle time is skipped, so a word written later starts at its own write time and not back
      // when the last frame ended.
      free_at_ = now;
      return;
    }
  }
}

uint32_t Ssi::on_read(uint32_t offset, uint32_t stored) {
  run();
  switch (offset) {
    case TX_LEVEL:
      return static_cast<uint32_t>(tx_.size());
    case RX_LEVEL:
      return static_cast<uint32_t>(rx_.size());
    case STATUS:
      return (stuck_busy || in_flight_ || (stalled && !tx_.empty()) ? ST_BUSY : 0) |
             (tx_.size() < FIFO_DEPTH ? ST_TX_NOT_FULL : 0) |
             (rx_.empty() ? 0 : ST_RX_NOT_EMPTY);
    case INT_STATUS:
      return raw_int_status() & reg(INT_MASK);
    case INT_CLEAR: {
      // The read returns 1 if a sticky bit was set, then clears them all.
      const uint32_t any = sticky_ ? 1 : 0;
      sticky_ = 0;
      return any;
    }
    case DATA: {
      if (rx_.empty()) {
        sticky_ |= INT_RX_UNDERFLOW;
        error(offset, 0, "read of an empty receive FIFO");
        return 0;
      }
      const uint16_t w = rx_.front();
      rx_.pop_front();
      return w;
    }
    default:
      return stored;
  }
}

void Ssi::on_write(uint32_t offset, uint32_t value) {
  // Catch up before anything changes, so frames due by now finish under the old registers.
  run();
  const bool enabled = reg(ENABLE) == 1;
  const char *bad = nullptr;
  switch (offset) {
    case CTRL0:
    case CTRL1:
    case MW_CTRL:
    case BAUD:
      if (enabled)
        bad = "setting written while the controller is enabled";
      else if (value > 0xffff || (offset == MW_CTRL && value > 7))
        bad = "value beyond the register's bits";
      else if (offset == CTRL0 && ((value >> 4) & 3) == FORMAT_RESERVED)
        bad = "frame format 3";
      else if (offset == BAUD && (value & 1))
        bad = "odd baud divider";
      break;
    case ENABLE:
      if (value > 1) bad = "enable takes 0 or 1";
      break;
    case SLAVE_ENABLE:
      // value & (value - 1) removes the lowest set bit: 0x04 gives 0 and passes, 0x05 gives 0x04
      // and is refused. Zero passes as a release.
      if (value > 0xff || (value & (value - 1)))
        bad = "chip-select word with more than one of the eight chip selects";
      else if (value == 0 && in_flight_)
        bad = "chip select released while a frame shifts";
      break;
    case TX_THRESHOLD:
    case RX_THRESHOLD:
      if (value > 0xff) bad = "threshold beyond 8 bits";
      break;
    case INT_MASK:
      if (value > 0x1f) bad = "interrupt mask beyond bits 4:0";
      break;
    case DATA:
      if (!enabled) {
        bad = "data written while the controller is disabled";
      } else if (tx_.size() >= FIFO_DEPTH) {
        sticky_ |= INT_TX_OVERFLOW;
        bad = "data written into a full transmit FIFO";
      } else {
        tx_.push_back(static_cast<uint16_t>(value));
      }
      break;
    default:
      break;
  }
  // A refused write leaves the register as it was and skips the stop and restart steps below.
  if (bad) {
    error(offset, value, bad);
    return;
  }
  if (offset != DATA) store(offset, value);
  if (offset == ENABLE) {
    if (value == 0) stop();
    // Any accepted enable write, even 1 over 1, allows a new set-up report, but only 0 flushes the
    // FIFOs.
    setup_reported_ = false;
  }
  if (offset == SLAVE_ENABLE && value == 0) mw_control_next_ = true;
  // Starts a frame now if this write supplied the missing word, enable or chip select.
  run();
}

}  // namespace sim
