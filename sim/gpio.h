// GPIO model: four banks of 32 pins (data, dir, afsel, mask, enable) and the control
// words at 0x7000d000.
#pragma once
#include "sim/regfile.h"

namespace sim {

class GpioBank : public RegBlock {
 public:
  GpioBank(Context &ctx, unsigned index, uint32_t base);
  unsigned index() const { return index_; }

 private:
  unsigned index_;
};

class GpioCtrl : public RegBlock {
 public:
  static constexpr uint32_t BASE = 0x7000d000;
  explicit GpioCtrl(Context &ctx);
};

class Gpio {
 public:
  static constexpr uint32_t BANK_BASE[4] = {0x70009000, 0x7000a000, 0x7000e000, 0x7001e000};
  explicit Gpio(Context &ctx);
  GpioBank bank[4];
  GpioCtrl ctrl;
  // A software-driven output pin (afsel clear, dir set, mask set) driven high.
  bool output_high(unsigned pin) const;
  // The pin serves its hardware function (afsel set, mask clear).
  bool hw_function(unsigned pin) const;
};

}  // namespace sim
