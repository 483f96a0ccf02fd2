/*
 * Keeps the registers of the GPIO banks and control words as stored values and answers questions
 * about single pins from them. A write is stored first and then passed to one observer that all
 * the blocks share, so the observer already finds the new state. set_input supplies the levels
 * that a DATA read shows for input pins.
 */
#include "sim/gpio.h"

namespace sim {

GpioBank::GpioBank(Context &ctx, unsigned index, uint32_t base, const RegWriteObserver &observer)
    : RegBlock(ctx, "gpio" + std::to_string(index), base), index_(index), observer_(observer) {
  declare(DATA, 0);
  declare(DIR, 0);
  declare(AFSEL, 0);
  declare(MASK, 0);
  declare(ENABLE, 0);
}

uint32_t GpioBank::on_read(uint32_t offset, uint32_t stored) {
  // Outputs read back their driven level, inputs the level applied to the pin.
  if (offset == DATA) {
    uint32_t dir = reg(DIR);
    // With DIR 0x0f, stored DATA 0x35 and inputs 0xa0, the read gives 0x05 | 0xa0 = 0xa5.
    return (stored & dir) | (inputs & ~dir);
  }
  return stored;
}

void GpioBank::on_write(uint32_t offset, uint32_t value) {
  store(offset, value);
  if (observer_) observer_(base() + offset, value);
}

GpioCtrl::GpioCtrl(Context &ctx, const RegWriteObserver &observer)
    : RegBlock(ctx, "gpio-ctrl", BASE), observer_(observer) {
  declare(0x54, 0);
  declare(0x58, 0);
  for (uint32_t off = 0x80; off <= 0xa4; off += 4) declare(off, 0);
}

void GpioCtrl::on_write(uint32_t offset, uint32_t value) {
  store(offset, value);
  if (observer_) observer_(base() + offset, value);
}

// The blocks keep a reference to on_reg_write, so an observer assigned after construction still
// gets their writes.
Gpio::Gpio(Context &ctx)
    : bank{{ctx, 0, BANK_BASE[0], on_reg_write},
           {ctx, 1, BANK_BASE[1], on_reg_write},
           {ctx, 2, BANK_BASE[2], on_reg_write},
           {ctx, 3, BANK_BASE[3], on_reg_write}},
      ctrl(ctx, on_reg_write) {}

bool Gpio::output_high(unsigned pin) const {
  if (pin >= 128) return false;
  const GpioBank &b = bank[pin / 32];
  uint32_t bit = 1u << (pin % 32);
  return !(b.reg(GpioBank::AFSEL) & bit) && (b.reg(GpioBank::DIR) & bit) && (b.reg(GpioBank::MASK) & bit) &&
         (b.reg(GpioBank::DATA) & bit);
}

bool Gpio::hw_function(unsigned pin) const {
  if (pin >= 128) return false;
  const GpioBank &b = bank[pin / 32];
  uint32_t bit = 1u << (pin % 32);
  return (b.reg(GpioBank::AFSEL) & bit) && !(b.reg(GpioBank::MASK) & bit);
}

void Gpio::set_input(unsigned pin, bool high) {
  // Pins 0 to 127 exist; a higher number would index past the four banks.
  if (pin >= 128) return;
  uint32_t bit = 1u << (pin % 32);
  GpioBank &b = bank[pin / 32];
  b.inputs = high ? (b.inputs | bit) : (b.inputs & ~bit);
}

}  // namespace sim
