// GPIO model: four banks of 32 pins (data, dir, afsel, mask, enable; 32-bit accesses
// only) and the control words at 0x7000d000.
#pragma once
#include <functional>

#include "sim/regfile.h"

namespace sim {

using RegWriteObserver = std::function<void(uint32_t addr, uint32_t value)>;

class GpioBank : public RegBlock {
 public:
  static constexpr uint32_t DATA = 0x00, DIR = 0x04, AFSEL = 0x18, MASK = 0x28, ENABLE = 0x2c;
  GpioBank(Context &ctx, unsigned index, uint32_t base, const RegWriteObserver &observer);
  unsigned index() const { return index_; }
  // Levels applied to the bank's pins from outside; a data read shows them for inputs.
  uint32_t inputs = 0;

 protected:
  uint32_t on_read(uint32_t offset, uint32_t stored) override;
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  unsigned index_;
  const RegWriteObserver &observer_;
};

class GpioCtrl : public RegBlock {
 public:
  static constexpr uint32_t BASE = 0x7000d000;
  GpioCtrl(Context &ctx, const RegWriteObserver &observer);

 protected:
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  const RegWriteObserver &observer_;
};

class Gpio {
 public:
  static constexpr uint32_t BANK_BASE[4] = {0x70009000, 0x7000a000, 0x7000e000, 0x7001e000};
  explicit Gpio(Context &ctx);
  Gpio(const Gpio &) = delete;
  Gpio &operator=(const Gpio &) = delete;

  // Every accepted write to a bank or a control word (absolute address, value).
  RegWriteObserver on_reg_write;
  GpioBank bank[4];
  GpioCtrl ctrl;

  // A software-driven output pin (afsel clear, dir set, mask set) driven high.
  bool output_high(unsigned pin) const;
  // The pin serves its hardware function (afsel set, mask clear).
  bool hw_function(unsigned pin) const;
  // Drive an input pin's level from outside.
  void set_input(unsigned pin, bool high);
};

}  // namespace sim
