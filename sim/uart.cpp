#include "sim/uart.h"

namespace sim {

namespace {
constexpr uint32_t RBR_THR = 0x00, IER = 0x04, LCR = 0x0c, LSR = 0x14;
constexpr uint32_t LCR_DLAB = 0x80;
}  // namespace

Uart::Uart(Context &ctx) : RegBlock(ctx, "uart", BASE) {
  declare(RBR_THR, 0, RW, 1 | 4);
  declare(IER, 0, RW, 1 | 4);
  declare(LCR, 0, RW, 1 | 4);
  declare(LSR, 0x60, R, 1 | 4);
}

void Uart::push_rx(const std::string &bytes) {
  for (unsigned char c : bytes) rx_.push_back(c);
}

uint64_t Uart::char_time_ps() const {
  // 10 bits a character (start, 8 data, stop) at CLOCK_HZ / (16 * divisor).
  uint32_t d = divisor() ? divisor() : 1;
  return 10ull * 16 * d * 1'000'000'000'000ull / CLOCK_HZ;
}

uint32_t Uart::on_read(uint32_t offset, uint32_t) {
  switch (offset) {
    case RBR_THR:
      if (lcr_ & LCR_DLAB) return dll_;
      if (rx_.empty()) return 0;
      {
        uint8_t c = rx_.front();
        rx_.pop_front();
        return c;
      }
    case IER:
      return (lcr_ & LCR_DLAB) ? dlh_ : ier_;
    case LCR:
      return lcr_;
    case LSR: {
      uint32_t v = 0;
      if (!rx_.empty()) v |= 0x01;
      if (ctx_.clock.now_ps() >= tx_busy_until_ps_) v |= 0x60;
      return v;
    }
  }
  return 0;
}

void Uart::on_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case RBR_THR:
      if (lcr_ & LCR_DLAB) {
        dll_ = value & 0xff;
        return;
      }
      if (ctx_.clock.now_ps() < tx_busy_until_ps_) {
        error(offset, value, "byte written while the transmitter is not empty");
      }
      if (lcr_ != 0x03) error(offset, value, "byte sent before the frame format was set to 8N1");
      tx_ += static_cast<char>(value & 0xff);
      tx_busy_until_ps_ = ctx_.clock.now_ps() + char_time_ps();
      if (on_tx) on_tx(static_cast<uint8_t>(value));
      return;
    case IER:
      if (lcr_ & LCR_DLAB) {
        dlh_ = value & 0xff;
      } else {
        error(offset, value, "interrupt enable written (the console runs by polling)");
        ier_ = value & 0xff;
      }
      return;
    case LCR:
      lcr_ = value & 0xff;
      return;
  }
}

}  // namespace sim
