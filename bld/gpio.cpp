// GPIO pins: the board's default pin roles and per-pin software control.
#include "bld/gpio.h"

#include "bld/io.h"

namespace {

constexpr uint32_t GPIO0_BASE = 0x70009000;  // pins 0-31
constexpr uint32_t GPIO1_BASE = 0x7000a000;  // pins 32-63
constexpr uint32_t GPIO2_BASE = 0x7000e000;  // pins 64-95
constexpr uint32_t GPIO3_BASE = 0x7001e000;  // pins 96-127
constexpr uint32_t GPIO_PINS = 128;

// Offsets within a bank. In DIR, AFSEL, MASK and DATA one bit stands for one pin, at position pin
// % 32.
constexpr uint32_t GPIO_DATA = 0x00;
constexpr uint32_t GPIO_DIR = 0x04;
// A set bit gives the pin to its hardware function, a clear bit to software, as the gpio_config
// routines below use it.
constexpr uint32_t GPIO_AFSEL = 0x18;
constexpr uint32_t GPIO_MASK = 0x28;
constexpr uint32_t GPIO_ENABLE = 0x2c;

constexpr uint32_t GPIO_CTRL_BASE = 0x7000d000;
constexpr uint32_t GPIO0_CTRL_ENA = GPIO_CTRL_BASE + 0x80;
constexpr uint32_t GPIO0_CTRL_DIR = GPIO_CTRL_BASE + 0x94;
constexpr uint32_t GPIO1_CTRL_ENA = GPIO_CTRL_BASE + 0x84;
constexpr uint32_t GPIO1_CTRL_DIR = GPIO_CTRL_BASE + 0x98;
constexpr uint32_t GPIO2_CTRL_ENA = GPIO_CTRL_BASE + 0x88;
constexpr uint32_t GPIO2_CTRL_DIR = GPIO_CTRL_BASE + 0x9c;
constexpr uint32_t GPIO3_CTRL_ENA = GPIO_CTRL_BASE + 0x8c;
constexpr uint32_t GPIO3_CTRL_DIR = GPIO_CTRL_BASE + 0xa0;
constexpr uint32_t GPIO4_CTRL_ENA = GPIO_CTRL_BASE + 0x90;
constexpr uint32_t GPIO4_CTRL_DIR = GPIO_CTRL_BASE + 0xa4;
constexpr uint32_t GPIO5_CTRL_ENA = GPIO_CTRL_BASE + 0x54;
constexpr uint32_t GPIO5_CTRL_DIR = GPIO_CTRL_BASE + 0x58;

// Board defaults. Pins not named here keep their hardware function.
// Bank 0: 9-13 and 17 software inputs.
constexpr uint32_t __gpio0_afsel_dval = 0xFFFDC1FF;
constexpr uint32_t __gpio0_dir_dval = 0x00000000;
constexpr uint32_t __gpio0_mask_dval = 0x00000000;
constexpr uint32_t __gpio0_data_dval = 0x00000000;
// Bank 1: 47 and 50 outputs driven low, 51 input.
constexpr uint32_t __gpio1_afsel_dval = 0xFFF37FFF;
// Bits 15 and 18, so pins 32 + 15 = 47 and 32 + 18 = 50. Both are clear in the AFSEL word above,
// as is bit 19, pin 51, which stays an input because its direction bit is 0.
constexpr uint32_t __gpio1_dir_dval = 0x00048000;
constexpr uint32_t __gpio1_mask_dval = 0x00048000;
constexpr uint32_t __gpio1_data_dval = 0x00000000;
// Bank 2: 69, 70, 71, 74 and 76 outputs driven low.
constexpr uint32_t __gpio2_afsel_dval = 0xFFFFEB1F;
// Bits 5, 6, 7, 10 and 12, the same five that are clear in the AFSEL word; added to 64 they give
// the pin numbers.
constexpr uint32_t __gpio2_dir_dval = 0x000014E0;
constexpr uint32_t __gpio2_mask_dval = 0x000014E0;
constexpr uint32_t __gpio2_data_dval = 0x00000000;
// Bank 3: 126 and 127 software inputs.
constexpr uint32_t __gpio3_afsel_dval = 0x3FFFFFFF;
constexpr uint32_t __gpio3_dir_dval = 0x00000000;
constexpr uint32_t __gpio3_mask_dval = 0x00000000;
constexpr uint32_t __gpio3_data_dval = 0x00000000;

constexpr uint32_t __gpio0_ctrl_ena_dval = 0, __gpio0_ctrl_dir_dval = 0;
constexpr uint32_t __gpio1_ctrl_ena_dval = 0, __gpio1_ctrl_dir_dval = 0;
constexpr uint32_t __gpio2_ctrl_ena_dval = 0, __gpio2_ctrl_dir_dval = 0;
constexpr uint32_t __gpio3_ctrl_ena_dval = 0, __gpio3_ctrl_dir_dval = 0;
constexpr uint32_t __gpio4_ctrl_ena_dval = 0, __gpio4_ctrl_dir_dval = 0;
constexpr uint32_t __gpio5_ctrl_ena_dval = 0, __gpio5_ctrl_dir_dval = 0;

// Writes whole registers instead of merging bits, so any earlier setting of the bank's 32 pins is
// lost. ENABLE comes last, once the other four words are in place.
void bank_defaults(uint32_t base, uint32_t afsel, uint32_t dir, uint32_t mask, uint32_t data) {
  reg_write32(base + GPIO_AFSEL, afsel);
  reg_write32(base + GPIO_DIR, dir);
  reg_write32(base + GPIO_MASK, mask);
  reg_write32(base + GPIO_DATA, data);
  reg_write32(base + GPIO_ENABLE, 0xffffffff);
}

// 0 for a pin beyond the last bank.
uint32_t bank_base(uint32_t pin) {
  // No bank starts at address 0, so callers can take 0 as "no such pin" and leave the registers
  // alone.
  if (pin >= GPIO_PINS) return 0;
  // Tested from the top down, so each test needs only a lower bound. Pin 70 fails this one and
  // passes the next: bank 2, where pin_bit gives 1 << 6 = 0x40.
  if (pin > 95) return GPIO3_BASE;
  if (pin > 63) return GPIO2_BASE;
  if (pin > 31) return GPIO1_BASE;
  return GPIO0_BASE;
}

// The remainder keeps the shift below 32, and the unsigned 1 makes bit 31 (pins 31, 63, 95, 127)
// well defined.
uint32_t pin_bit(uint32_t pin) { return 1u << (pin % 32); }

}  // namespace

// Has to run before any gpio_config call, whose effect it would overwrite.
void gpio_init(void) {
  bank_defaults(GPIO0_BASE, __gpio0_afsel_dval, __gpio0_dir_dval, __gpio0_mask_dval, __gpio0_data_dval);
  bank_defaults(GPIO1_BASE, __gpio1_afsel_dval, __gpio1_dir_dval, __gpio1_mask_dval, __gpio1_data_dval);
  bank_defaults(GPIO2_BASE, __gpio2_afsel_dval, __gpio2_dir_dval, __gpio2_mask_dval, __gpio2_data_dval);
  bank_defaults(GPIO3_BASE, __gpio3_afsel_dval, __gpio3_dir_dval, __gpio3_mask_dval, __gpio3_data_dval);

  reg_write32(GPIO0_CTRL_ENA, __gpio0_ctrl_ena_dval);
  reg_write32(GPIO0_CTRL_DIR, __gpio0_ctrl_dir_dval);
  reg_write32(GPIO1_CTRL_ENA, __gpio1_ctrl_ena_dval);
  reg_write32(GPIO1_CTRL_DIR, __gpio1_ctrl_dir_dval);
  reg_write32(GPIO2_CTRL_ENA, __gpio2_ctrl_ena_dval);
  reg_write32(GPIO2_CTRL_DIR, __gpio2_ctrl_dir_dval);
  reg_write32(GPIO3_CTRL_ENA, __gpio3_ctrl_ena_dval);
  reg_write32(GPIO3_CTRL_DIR, __gpio3_ctrl_dir_dval);
  reg_write32(GPIO4_CTRL_ENA, __gpio4_ctrl_ena_dval);
  reg_write32(GPIO4_CTRL_DIR, __gpio4_ctrl_dir_dval);
  reg_write32(GPIO5_CTRL_ENA, __gpio5_ctrl_ena_dval);
  reg_write32(GPIO5_CTRL_DIR, __gpio5_ctrl_dir_dval);
}

// Like the setters below, it ignores a pin above 127 and changes one bit by read-modify-write. Two
// contexts must not update the same bank at once, or one change is lost.
void gpio_config_hw(uint32_t pin) {
  uint32_t base = bank_base(pin);
  if (!base) return;
  reg_set32(base + GPIO_AFSEL, pin_bit(pin));
  reg_clear32(base + GPIO_MASK, pin_bit(pin));
}

void gpio_config_sw_in(uint32_t pin) {
  uint32_t base = bank_base(pin);
  if (!base) return;
  // Direction is set before software takes the pin over, so it is already an input when AFSEL
  // changes.
  reg_clear32(base + GPIO_DIR, pin_bit(pin));
  reg_clear32(base + GPIO_AFSEL, pin_bit(pin));
  reg_set32(base + GPIO_MASK, pin_bit(pin));
}

// Does not choose a level: the DATA bit stays as it was, and gpio_set or gpio_clr picks it.
void gpio_config_sw_out(uint32_t pin) {
  uint32_t base = bank_base(pin);
  if (!base) return;
  reg_set32(base + GPIO_DIR, pin_bit(pin));
  reg_clear32(base + GPIO_AFSEL, pin_bit(pin));
  reg_set32(base + GPIO_MASK, pin_bit(pin));
}

// Touches DATA alone; making the pin a software output is the job of gpio_config_sw_out.
void gpio_set(uint32_t pin) {
  uint32_t base = bank_base(pin);
  if (!base) return;
  reg_set32(base + GPIO_DATA, pin_bit(pin));
}

void gpio_clr(uint32_t pin) {
  uint32_t base = bank_base(pin);
  if (!base) return;
  reg_clear32(base + GPIO_DATA, pin_bit(pin));
}

// Returns exactly 0 or 1. A pin above 127 also reads as 0, which the caller cannot tell from a low
// level.
uint32_t gpio_get(uint32_t pin) {
  uint32_t base = bank_base(pin);
  if (!base) return 0;
  return (reg_read32(base + GPIO_DATA) & pin_bit(pin)) ? 1 : 0;
}
