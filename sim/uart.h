// Console UART model: 16550 registers at a 4-byte stride, divisor latch, transmitter
// empty after one character time, transmit capture, and a receive queue.
#pragma once
#include <deque>
#include <functional>
#include <string>

#include "sim/regfile.h"

namespace sim {

class Uart : public RegBlock {
 public:
  static constexpr uint32_t BASE = 0x70005000;
  static constexpr uint32_t CLOCK_HZ = 24'000'000;  // the UART reference after uart_init
  explicit Uart(Context &ctx);

  // Every transmitted byte, as it is written to the transmit-holding register.
  std::function<void(uint8_t)> on_tx;
  const std::string &tx() const { return tx_; }
  void clear_tx() { tx_.clear(); }
  void push_rx(const std::string &bytes);
  uint32_t divisor() const { return dll_ | (dlh_ << 8); }
  uint32_t lcr() const { return lcr_; }

 protected:
  uint32_t on_read(uint32_t offset, uint32_t stored) override;
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  uint64_t char_time_ps() const;
  std::string tx_;
  std::deque<uint8_t> rx_;
  uint32_t dll_ = 0, dlh_ = 0, lcr_ = 0, ier_ = 0;
  uint64_t tx_busy_until_ps_ = 0;
};

}  // namespace sim
