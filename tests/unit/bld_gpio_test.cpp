// GPIO board defaults and per-pin control against the GPIO model.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "soc_fixture.h"

#include "bld/gpio.h"
#include "host_soc.h"

namespace {

using Bank = sim::GpioBank;
using Write = std::pair<uint32_t, uint32_t>;

// Records each register write the GPIO model reports, as absolute address and value. reg() looks
// straight into the model, so a check does not depend on the firmware's own read routine.
class GpioTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    // The hook belongs to the SoC that SocTest::SetUp has just built, so it must be set after that
    // call; a test that rebuilt the SoC would have to set it again.
    soc->gpio.on_reg_write = [this](uint32_t a, uint32_t v) { writes.push_back({a, v}); };
  }
  uint32_t reg(unsigned bank, uint32_t off) const { return soc->gpio.bank[bank].reg(off); }
  std::vector<Write> writes;
};

TEST_F(GpioTest, InitWritesTheBoardDefaultsInOrderWithoutReading) {
  // The banks are not evenly spaced, and the control words at 0x7000d000 lie between banks 1 and
  // 2, so the addresses are spelled out here.
  const uint32_t b[4] = {0x70009000, 0x7000a000, 0x7000e000, 0x7001e000};
  const std::vector<Write> expect = {
      {b[0] + 0x18, 0xFFFDC1FF}, {b[0] + 0x04, 0},          {b[0] + 0x28, 0},          {b[0] + 0x00, 0},
      {b[0] + 0x2c, 0xffffffff}, {b[1] + 0x18, 0xFFF37FFF}, {b[1] + 0x04, 0x00048000}, {b[1] + 0x28, 0x00048000},
      {b[1] + 0x00, 0},          {b[1] + 0x2c, 0xffffffff}, {b[2] + 0x18, 0xFFFFEB1F}, {b[2] + 0x04, 0x000014E0},
      {b[2] + 0x28, 0x000014E0}, {b[2] + 0x00, 0},          {b[2] + 0x2c, 0xffffffff}, {b[3] + 0x18, 0x3FFFFFFF},
      {b[3] + 0x04, 0},          {b[3] + 0x28, 0},          {b[3] + 0x00, 0},          {b[3] + 0x2c, 0xffffffff},
      {0x7000d080, 0},           {0x7000d094, 0},           {0x7000d084, 0},           {0x7000d098, 0},
      {0x7000d088, 0},           {0x7000d09c, 0},           {0x7000d08c, 0},           {0x7000d0a0, 0},
      {0x7000d090, 0},           {0x7000d0a4, 0},           {0x7000d054, 0},           {0x7000d058, 0},
  };
  // Control words that start non-zero show that every one is written.
  for (uint32_t off : {0x54u, 0x58u, 0x80u, 0xa4u}) soc->gpio.ctrl.poke(off, 0xdead);
  uint64_t accesses = host_access_count();
  gpio_init();
  EXPECT_EQ(writes, expect);
  // Five writes for each of four banks and twelve control words make 32 accesses; a single read
  // would raise the count above the number of writes.
  EXPECT_EQ(host_access_count() - accesses, expect.size()) << "gpio_init must not read back";
  for (uint32_t off : {0x54u, 0x58u, 0x80u, 0xa4u}) EXPECT_EQ(soc->gpio.ctrl.reg(off), 0u);
}

TEST_F(GpioTest, InitLeavesTheBoardsSoftwarePinsAndEveryOtherPinOnItsHardwareFunction) {
  // These sets follow from the default words. In bank 1, 0xFFF37FFF has bits 15, 18 and 19 clear,
  // which frees pins 47, 50 and 51 from their hardware function, and 0x00048000 makes 47 and 50
  // outputs. Pin 51 is left as an input.
  const std::set<unsigned> sw_in = {9, 10, 11, 12, 13, 17, 51, 126, 127};
  const std::set<unsigned> sw_out_low = {47, 50, 69, 70, 71, 74, 76};
  gpio_init();
  for (unsigned pin = 0; pin < 128; pin++) {
    const Bank &bk = soc->gpio.bank[pin / 32];
    uint32_t bit = 1u << (pin % 32);
    // A pin is fully under software control when its afsel bit is clear and its mask bit is set;
    // the outputs need both.
    bool sw = !(bk.reg(Bank::AFSEL) & bit) && (bk.reg(Bank::MASK) & bit);
    bool out = bk.reg(Bank::DIR) & bit;
    if (sw_out_low.count(pin)) {
      EXPECT_TRUE(sw && out && !(bk.reg(Bank::DATA) & bit)) << "pin " << pin;
    } else if (sw_in.count(pin)) {
      // Inputs keep mask clear in the defaults; they are software pins by afsel alone.
      EXPECT_FALSE(bk.reg(Bank::AFSEL) & bit) << "pin " << pin;
      EXPECT_FALSE(out) << "pin " << pin;
    } else {
      EXPECT_TRUE(soc->gpio.hw_function(pin)) << "pin " << pin;
    }
  }
  // The NAND write-protect line stays with its hardware function until the driver takes it.
  EXPECT_TRUE(soc->gpio.hw_function(39));
}

TEST_F(GpioTest, PinRoutinesReadModifyWriteOnlyTheirBitInOrder) {
  using Fn = void (*)(uint32_t);
  struct Reg {
    uint32_t off, before, after;
  };
  // A register whose before and after values are equal must keep its contents. Pin 39 is bit 7 of
  // bank 1, hence the change of 0x80. For a software pin the direction is written first, so that
  // it is settled before the pin leaves its hardware function.
  const struct {
    const char *name;
    Fn fn;
    uint32_t pin;
    unsigned bank;
    std::vector<Reg> regs;
    std::vector<uint32_t> order;  // registers written, in order
  } cases[] = {
      {"sw_out 39", gpio_config_sw_out, 39, 1,
       {{Bank::DIR, 0x00048000, 0x00048080}, {Bank::AFSEL, 0xFFF37FFF, 0xFFF37F7F}, {Bank::MASK, 0x00048000, 0x00048080}},
       {Bank::DIR, Bank::AFSEL, Bank::MASK}},
      {"set 39", gpio_set, 39, 1, {{Bank::DIR, 0xffffffff, 0xffffffff}, {Bank::DATA, 0x00040000, 0x00040080}},
       {Bank::DATA}},
      {"clr 39", gpio_clr, 39, 1, {{Bank::DIR, 0xffffffff, 0xffffffff}, {Bank::DATA, 0xffffffff, 0xffffff7f}},
       {Bank::DATA}},
      {"hw 52 (dir untouched)", gpio_config_hw, 52, 1,
       {{Bank::AFSEL, 0x00000000, 0x00100000}, {Bank::MASK, 0xffffffff, 0xffefffff}, {Bank::DIR, 0x00100000, 0x00100000}},
       {Bank::AFSEL, Bank::MASK}},
      {"sw_in 127", gpio_config_sw_in, 127, 3,
       {{Bank::DIR, 0xffffffff, 0x7fffffff}, {Bank::AFSEL, 0xffffffff, 0x7fffffff}, {Bank::MASK, 0x1, 0x80000001}},
       {Bank::DIR, Bank::AFSEL, Bank::MASK}},
      {"sw_out 0", gpio_config_sw_out, 0, 0,
       {{Bank::DIR, 0x2, 0x3}, {Bank::AFSEL, 0xffffffff, 0xfffffffe}, {Bank::MASK, 0x0, 0x1}},
       {Bank::DIR, Bank::AFSEL, Bank::MASK}},
  };
  for (const auto &c : cases) {
    for (const auto &r : c.regs) soc->gpio.bank[c.bank].poke(r.off, r.before);
    // Cleared after the registers are seeded, so that the order compared below holds this
    // routine's writes alone.
    writes.clear();
    c.fn(c.pin);
    // The whole word is compared, so a change to a neighbouring pin's bit fails as well.
    for (const auto &r : c.regs) EXPECT_EQ(reg(c.bank, r.off), r.after) << c.name << " reg " << r.off;
    std::vector<uint32_t> order;
    // Subtracting the bank's base turns the address into an offset; a write to another bank would
    // give a number that matches no expected register.
    for (const auto &w : writes) order.push_back(w.first - sim::Gpio::BANK_BASE[c.bank]);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST_F(GpioTest, PinSelectsBankAndBitAtTheBankBoundaries) {
  // Pins 31 and 32 are neighbours in number but sit at opposite ends of two banks: bit 31 of bank
  // 0 and bit 0 of bank 1.
  const struct {
    uint32_t pin;
    unsigned bank;
    uint32_t bit;
  } cases[] = {{0, 0, 1u << 0},   {31, 0, 1u << 31}, {32, 1, 1u << 0},  {63, 1, 1u << 31},
               {64, 2, 1u << 0},  {95, 2, 1u << 31}, {96, 3, 1u << 0},  {127, 3, 1u << 31}};
  for (const auto &c : cases) {
    // Every bank starts from zero, so a bit set in the wrong bank, or left from the previous pin,
    // shows up in the loop below.
    for (auto &b : soc->gpio.bank) b.poke(Bank::DATA, 0);
    gpio_set(c.pin);
    for (unsigned b = 0; b < 4; b++) {
      EXPECT_EQ(reg(b, Bank::DATA), b == c.bank ? c.bit : 0u) << "pin " << c.pin << " bank " << b;
    }
  }
}

TEST_F(GpioTest, PinsBeyond127TouchNothing) {
  using Fn = void (*)(uint32_t);
  const Fn fns[] = {gpio_config_hw, gpio_config_sw_in, gpio_config_sw_out, gpio_set, gpio_clr};
  // 128 is the first number past the last pin and would select a fifth bank.
  for (uint32_t pin : {128u, 500u, 0xffffffffu}) {
    uint64_t accesses = host_access_count();
    for (Fn fn : fns) fn(pin);
    EXPECT_EQ(gpio_get(pin), 0u);
    // The count includes gpio_get, so even a read is ruled out. Its 0 for such a pin looks the
    // same as a low level.
    EXPECT_EQ(host_access_count(), accesses) << "pin " << pin;
  }
}

TEST_F(GpioTest, GetReturnsZeroOrOne) {
  gpio_config_sw_out(127);
  gpio_set(127);
  // Pin 127 is bit 31 of its bank, so a result that was masked but not shifted down would be
  // 0x80000000 instead of 1.
  EXPECT_EQ(gpio_get(127), 1u);
  gpio_clr(127);
  EXPECT_EQ(gpio_get(127), 0u);
  // An input reads the level applied to the pin.
  gpio_config_sw_in(63);
  soc->gpio.set_input(63, true);
  EXPECT_EQ(gpio_get(63), 1u);
  // Pin 62 shares the bank with pin 63, which is high, so the result must come from the pin's own
  // bit.
  EXPECT_EQ(gpio_get(62), 0u);
}

}  // namespace
