#include "sim/gpio.h"

namespace sim {

namespace {
constexpr uint32_t DATA = 0x00, DIR = 0x04, AFSEL = 0x18, MASK = 0x28, ENABLE = 0x2c;
}

GpioBank::GpioBank(Context &ctx, unsigned index, uint32_t base)
    : RegBlock(ctx, "gpio" + std::to_string(index), base), index_(index) {
  declare(DATA, 0);
  declare(DIR, 0);
  declare(AFSEL, 0);
  declare(MASK, 0);
  declare(ENABLE, 0);
}

GpioCtrl::GpioCtrl(Context &ctx) : RegBlock(ctx, "gpio-ctrl", BASE) {
  declare(0x54, 0);
  declare(0x58, 0);
  for (uint32_t off = 0x80; off <= 0xa4; off += 4) declare(off, 0);
}

Gpio::Gpio(Context &ctx)
    : bank{{ctx, 0, BANK_BASE[0]}, {ctx, 1, BANK_BASE[1]}, {ctx, 2, BANK_BASE[2]}, {ctx, 3, BANK_BASE[3]}},
      ctrl(ctx) {}

bool Gpio::output_high(unsigned pin) const {
  if (pin >= 128) return false;
  const GpioBank &b = bank[pin / 32];
  uint32_t bit = 1u << (pin % 32);
  return !(b.reg(AFSEL) & bit) && (b.reg(DIR) & bit) && (b.reg(MASK) & bit) && (b.reg(DATA) & bit);
}

bool Gpio::hw_function(unsigned pin) const {
  if (pin >= 128) return false;
  const GpioBank &b = bank[pin / 32];
  uint32_t bit = 1u << (pin % 32);
  return (b.reg(AFSEL) & bit) && !(b.reg(MASK) & bit);
}

}  // namespace sim
