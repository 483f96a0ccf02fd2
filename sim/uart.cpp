/*
 * Models the UART by timestamps instead of events. A sent byte records when the holding register
 * and the transmitter will be empty, and received words wait in line_ with their arrival times.
 * Reads compare those times with the virtual clock, and receive() moves the due words into the
 * one-word receive register. The divisor and LCR writes set the character time that both
 * directions use, and are checked when a byte is sent.
 */
#include "sim/uart.h"

#include <algorithm>

namespace sim {

Uart::Uart(Context &ctx) : RegBlock(ctx, "uart", BASE) {
  // Byte stores on the output side, byte or word loads (the input side reads words).
  declare(RBR_THR, 0, RW, 1 | 4);
  declare(IER, 0, RW, 1 | 4);
  declare(LCR, 0, RW, 1 | 4);
  declare(LSR, LSR_THRE | LSR_TEMT, R, 1 | 4);
}

uint32_t Uart::read(uint32_t offset, unsigned size) {
  if (on_reg_read) on_reg_read(base() + offset, size);
  uint32_t v = RegBlock::read(offset, size);
  return size == 1 ? v & 0xff : v;
}

uint64_t Uart::quiet_until_ps(uint32_t offset) {
  // A read of the line status clears the overrun bit, so the next one can differ; a test
  // that watches the reads must see each of them.
  if (offset != LSR || overrun_ || on_reg_read) return 0;
  const uint64_t now = ctx_.clock.now_ps();
  uint64_t t = UINT64_MAX;
  // A word already due but not yet moved gives a time that is not after now, so the status does
  // not count as quiet. UINT64_MAX is left when nothing is pending.
  if (!line_.empty()) t = std::min(t, line_.front().at_ps);
  if (tx_busy_until_ps_ > now) t = std::min(t, tx_busy_until_ps_);
  if (thr_full_until_ps_ > now) t = std::min(t, thr_full_until_ps_);
  return t;
}

void Uart::write(uint32_t offset, uint32_t value, unsigned size) {
  if (size != 1) {
    error(offset, value, std::to_string(size * 8) + "-bit write (the console driver stores bytes)");
    return;
  }
  RegBlock::write(offset, value, size);
}

void Uart::push_rx(const std::string &bytes, uint64_t gap_ps) {
  for (unsigned char c : bytes) push_rx_word(c, gap_ps);
}

void Uart::push_rx_word(uint32_t word, uint64_t gap_ps) {
  const uint64_t step = gap_ps > char_time_ps() ? gap_ps : char_time_ps();
  // Queuing after the later of now and the last arrival keeps line_ in time order, which receive()
  // and quiet_until_ps() need since they look only at the front.
  const uint64_t from = last_arrival_ps_ > ctx_.clock.now_ps() ? last_arrival_ps_ : ctx_.clock.now_ps();
  last_arrival_ps_ = from + step;
  line_.push_back({last_arrival_ps_, word});
}

size_t Uart::rx_pending() {
  receive();
  return line_.size() + (rbr_full_ ? 1 : 0);
}

void Uart::receive() {
  while (!line_.empty() && line_.front().at_ps <= ctx_.clock.now_ps()) {
    if (rbr_full_) {
      overrun_ = true;
      overruns_++;
    }
    rbr_ = line_.front().word;
    rbr_full_ = true;
    line_.pop_front();
  }
}

uint32_t Uart::clock_hz() const {
  uint32_t hz = ref_clock_hz ? ref_clock_hz() : CLOCK_HZ;
  return hz ? hz : 1;
}

uint64_t Uart::char_time_ps() const {
  uint64_t d = divisor() ? divisor() : 1;
  // Ten bits of 16 x divisor clocks: divisor 13 at 24 MHz gives 86,666,666 ps. The product fits in
  // 64 bits up to divisor 0xffff, and clock_hz() never returns 0 to divide by.
  return 10ull * 16 * d * 1'000'000'000'000ull / clock_hz();
}

void Uart::check_setup(uint32_t value) {
  std::string what;
  if (divisor() == 0) {
    what = "byte sent before the divisor was programmed";
  } else if (lcr_ != LCR_8N1) {
    what = "byte sent before the frame format was set to 8N1";
  } else if (expected_baud) {
    double off = baud() / expected_baud - 1.0;
    if (off > 0.03 || off < -0.03) {
      what = "byte sent at " + std::to_string(static_cast<uint32_t>(baud())) + " baud, the host listens at " +
             std::to_string(expected_baud);
    }
  }
  if (what.empty()) return;
  error(RBR_THR, value, what);
  // Set only after a failure, so a good set-up is checked again at the next byte. A divisor or LCR
  // write clears it.
  setup_reported_ = true;
}

double Uart::baud() const { return divisor() ? clock_hz() / (16.0 * divisor()) : 0.0; }

uint32_t Uart::on_read(uint32_t offset, uint32_t) {
  switch (offset) {
    case RBR_THR: {
      if (lcr_ & LCR_DLAB) return dll_;
      receive();
      // With nothing new, the read gives the last word again.
      if (!rbr_full_) return rbr_;
      rbr_full_ = false;
      return rbr_;
    }
    case IER:
      return (lcr_ & LCR_DLAB) ? dlh_ : 0;
    case LCR:
      return lcr_;
    case LSR: {
      uint32_t v = 0;
      // Must come before the flags are read, so that words due by now show up in this status.
      receive();
      if (rbr_full_) v |= LSR_DR;
      if (overrun_) v |= LSR_OE;
      overrun_ = false;
      if (!thr_full()) v |= LSR_THRE;
      if (!tx_busy()) v |= LSR_TEMT;
      return v;
    }
  }
  return 0;
}

void Uart::on_write(uint32_t offset, uint32_t value) {
  value &= 0xff;
  switch (offset) {
    case RBR_THR:
      if (lcr_ & LCR_DLAB) {
        dll_ = value;
        setup_reported_ = false;
        break;
      }
      if (tx_busy()) error(offset, value, "byte written before the transmitter was empty (LSR bit 6)");
      if (!setup_reported_) check_setup(value);
      tx_ += static_cast<char>(value);
      tx_busy_until_ps_ = ctx_.clock.now_ps() + char_time_ps();
      tx_busy_total_ps_ += char_time_ps();
      thr_full_until_ps_ = ctx_.clock.now_ps() + char_time_ps() / 10;
      if (on_tx) on_tx(static_cast<uint8_t>(value));
      break;
    case IER:
      if (lcr_ & LCR_DLAB) {
        dlh_ = value;
        setup_reported_ = false;
      } else {
        error(offset, value, "interrupt enable written (the console runs by polling)");
      }
      break;
    case LCR:
      lcr_ = value;
      setup_reported_ = false;
      break;
  }
  if (on_reg_write) on_reg_write(base() + offset, value);
}

}  // namespace sim
