// Console UART model: 16550 registers at a 4-byte stride, no FIFO. Divisor latch,
// transmit capture, and a receive line on which bytes arrive one character time apart
// into a single receive-buffer register: a byte that arrives before the program has read
// the previous one overwrites it and sets the overrun bit (LSR bit 1, cleared by reading
// the line status), as on the real part. After a byte, the holding register is empty again
// one bit time later (the byte moved to the shift register) and the transmitter is empty
// one character time later, at the programmed divisor.
//
// Strict about what the console driver must not do: a byte written while the
// transmitter is still shifting, a byte sent before the divisor and the 8N1 frame are
// set or at a rate the host does not listen at, interrupt-enable writes (the console runs by polling), 32-bit writes (the output
// side uses byte stores), and any register beyond receive/transmit, IER, LCR and LSR.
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
  static constexpr uint32_t RBR_THR = 0x00, IER = 0x04, LCR = 0x0c, LSR = 0x14;
  static constexpr uint32_t LCR_DLAB = 0x80, LCR_8N1 = 0x03;
  static constexpr uint32_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_THRE = 0x20, LSR_TEMT = 0x40;

  explicit Uart(Context &ctx);
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  // The line-status word changes when the transmitter or its holding register empties
  // or the next received word arrives; nothing else is quiet.
  uint64_t quiet_until_ps(uint32_t offset) override;

  // The UART reference clock in Hz; CLOCK_HZ when unset. The SoC may wire it to the
  // clock controller's UART divider.
  std::function<uint32_t()> ref_clock_hz;

  // The rate the host's terminal listens at; a byte sent at a rate more than 3 % off it
  // is a protocol error (it arrives as garbage). 0: any rate.
  uint32_t expected_baud = 115200;

  // Every transmitted byte, as it is written to the transmit-holding register.
  std::function<void(uint8_t)> on_tx;
  // Every accepted register write (absolute address, value), e.g. to check an order,
  // and every read (absolute address, width in bytes).
  std::function<void(uint32_t addr, uint32_t value)> on_reg_write;
  std::function<void(uint32_t addr, unsigned size)> on_reg_read;

  const std::string &tx() const { return tx_; }
  // Modelled time the transmitter spent sending, for the benchmark's figures.
  uint64_t tx_busy_ps() const { return tx_busy_total_ps_; }
  void clear_tx() { tx_.clear(); }

  // Received data: each byte becomes one receive-buffer word, sent on the line after what
  // is already on its way. The first arrives one character time from now (or from the
  // previous arrival), the next ones `gap_ps` apart (0: back to back, one character time;
  // a person typing leaves more). push_rx_word sends a raw word (a receiver that reports
  // an error sets bit 31).
  void push_rx(const std::string &bytes, uint64_t gap_ps = 0);
  void push_rx_word(uint32_t word, uint64_t gap_ps = 0);
  // Words sent and not yet read by the program (the one in the register included).
  size_t rx_pending();
  // Words lost because the next one arrived before the program read them.
  uint64_t rx_overruns() const { return overruns_; }

  uint32_t divisor() const { return dll_ | (dlh_ << 8); }
  uint32_t lcr() const { return lcr_; }
  // One character (start, 8 data, stop bits) at the programmed divisor.
  uint64_t char_time_ps() const;
  // The rate the divisor gives from the reference clock (0 without a divisor).
  double baud() const;

 protected:
  uint32_t on_read(uint32_t offset, uint32_t stored) override;
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  uint32_t clock_hz() const;
  void check_setup(uint32_t value);
  bool tx_busy() const { return ctx_.clock.now_ps() < tx_busy_until_ps_; }
  bool thr_full() const { return ctx_.clock.now_ps() < thr_full_until_ps_; }
  std::string tx_;
  struct Arrival {
    uint64_t at_ps;
    uint32_t word;
  };
  void receive();  // moves every word that has arrived by now into the register
  std::deque<Arrival> line_;
  bool rbr_full_ = false, overrun_ = false;
  uint32_t rbr_ = 0;
  uint64_t overruns_ = 0;
  uint64_t last_arrival_ps_ = 0;
  uint32_t dll_ = 0, dlh_ = 0, lcr_ = 0;
  uint64_t tx_busy_until_ps_ = 0;
  uint64_t tx_busy_total_ps_ = 0;
  uint64_t thr_full_until_ps_ = 0;
  bool setup_reported_ = false;  // one report per set-up, not one per byte
};

}  // namespace sim
