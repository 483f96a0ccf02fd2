#include "sim/rct.h"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {

// Divider registers. Divider 7 has none: the offset the firmware's table gives it is the
// core PLL's control word, declared with the PLL registers.
constexpr uint32_t DIVIDERS[] = {0x038, 0x040, 0x044, 0x03c, 0x0ec, 0x084, 0x09c,
                                 0x00c, 0x334, 0x1cc, 0x1c8, 0x230};
constexpr uint32_t DIVISOR_MAX = 0xffff;

constexpr uint32_t FIO_RESET_LINES = 0xf;
constexpr uint32_t HDMI_DIV = 0x348, PLL0_FROM_PLL1 = 0x1d4;

constexpr uint32_t ctrl(uint32_t intprog, uint32_t sdiv = 0, uint32_t sout = 0) {
  return (intprog << 24) | (1u << 20) | (sout << 16) | (sdiv << 12);
}

struct PllRegs {
  // -1: the PLL has no such register. A reset value per register, and the PLL's bits in
  // the lock-status word.
  int32_t ctrl, ctrl2, ctrl3, frac, pre, post, src_sel, src_alt, src_choice;
  uint32_t ctrl_v, pre_v, post_v, lock_bits;
};

// Rows 0 to 11 of the PLL register table, deduplicated by shared registers.
const PllRegs PLLS[] = {
    {0x0c0, 0x13c, 0x140, 0x0c4, 0x0c8, 0x0cc, 0x0d8, 0x0d4, 0x0d0, ctrl(35), 1, 8, 0x001},     // 0
    {0x014, 0x130, 0x134, 0x018, 0x01c, 0x0a0, 0x0ac, 0x0b0, 0x0b8, ctrl(44), 1, 10, 0x102},    // 1, 11
    {0x024, 0x11c, 0x120, 0x028, 0x04c, 0x030, -1, -1, -1, ctrl(35), 1, 12, 0x008},             // 2
    {0x0e4, 0x108, 0x10c, 0x0e8, -1, 0x1f4, -1, -1, -1, ctrl(15), 0, 4, 0x010},                 // 3
    {0x0dc, 0x110, 0x114, 0x0e0, -1, -1, -1, -1, -1, ctrl(11), 0, 0, 0x020},                    // 4, 5
    {0x000, 0x100, 0x104, 0x004, -1, 0x118, -1, -1, -1, ctrl(17), 0, 1, 0x040},                 // core
    {0x054, 0x124, 0x12c, 0x058, 0x060, 0x05c, 0x0a4, 0x0a8, 0x0b4, ctrl(31), 1, 8, 0x080},     // 9
};
constexpr uint32_t CTRL2_RESET = 0x3f770000, CTRL3_RESET = 0x00068300;
constexpr uint32_t CTRL_UPDATE = 1u << 0, CTRL_POWER_DOWN = 1u << 5;

// Clock-observation codes the output select takes (0: off).
constexpr uint32_t OBSERVE_CODES[] = {0, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27};

struct DividerReset {
  uint32_t offset, value;
};
const DividerReset DIVIDER_RESETS[] = {
    {0x038, 2}, {0x040, 24}, {0x044, 24}, {0x03c, 8}, {0x0ec, 8}, {0x084, 8}, {0x09c, 12},
    {0x00c, 18}, {0x334, 18}, {0x1cc, 18}, {0x1c8, 8000}, {0x230, 36},
};

}  // namespace

Rct::Rct(Context &ctx, uint32_t sysconfig) : RegBlock(ctx, "rct", BASE), relock_until_ps_(std::size(PLLS), 0) {
  for (const PllRegs &p : PLLS) {
    declare(p.ctrl, p.ctrl_v);
    declare(p.ctrl2, CTRL2_RESET);
    declare(p.ctrl3, CTRL3_RESET);
    declare(p.frac, 0);
    if (p.pre >= 0) declare(p.pre, p.pre_v);
    if (p.post >= 0) declare(p.post, p.post_v);
    for (int32_t src : {p.src_sel, p.src_alt, p.src_choice})
      if (src >= 0) declare(src, 0);
  }
  for (const DividerReset &d : DIVIDER_RESETS) declare(d.offset, d.value);
  declare(SYSCONFIG, sysconfig, R);
  declare(CHIP_RESET, 0, W);
  declare(FIO_RESET, 0);
  declare(COUNTER, 0, R);
  declare(PLL_LOCK, 0x7ff, R);
  declare(CLK_SRC_SEL, 0);
  declare(0x1c4, 0);  // divider 5's reference select
  declare(PLL0_FROM_PLL1, 0);
  declare(HDMI_DIV, 0);
  declare(CLK_OBSERVE, 0);
  // Words the start-up sequence sets without this model giving them a meaning.
  declare(0x078, 0);
  declare(0x0fc, 0);
  declare(0x260, 0);
}

uint64_t Rct::core_pll_hz(uint64_t post) const {
  uint32_t c = reg(CORE_CTRL);
  if (c & 0x30) return 0;  // halted or powered down
  if (post == 0) return 0;
  int64_t intprog = (c >> 24) & 0x7f, sdiv = (c >> 12) & 0xf, sout = (c >> 16) & 0xf;
  int64_t frac = (c & 0x8) ? static_cast<int32_t>(reg(CORE_FRAC)) : 0;
  // The SD base clock's view of the core PLL: f = 24 MHz x (sdiv+1) x (intprog+1 +
  // frac/2^32) / (2 x post x (sout+1)), in integers.
  int64_t base = int64_t{REF_HZ} * (sdiv + 1);
  int64_t num = base * (intprog + 1) + base * frac / (int64_t{1} << 32);
  if (num <= 0) return 0;
  return static_cast<uint64_t>(num) / (2 * post * static_cast<uint64_t>(sout + 1));
}

// The clock HAL's formula, step for step: the integer multiplier plus the signed fraction
// in double precision, times the input, times (sdiv+1), over the doubled post-scaler
// (16 bits, so 0x8000 wraps to 0) times (sout+1), truncated. A divisor of 0 gives the
// largest count. The order of the double operations fixes the rounding.
uint32_t Rct::core_clock_hz() const {
  const uint32_t c = reg(CORE_CTRL);
  if (c & 0x30) return 0;  // halted or powered down
  const uint32_t intprog = (c >> 24) & 0x7f, sdiv = (c >> 12) & 0xf, sout = (c >> 16) & 0xf;
  const int32_t frac = (c & 0x8) ? static_cast<int32_t>(reg(CORE_FRAC)) : 0;
  const double m = static_cast<double>(intprog + 1) + static_cast<double>(frac) * (1.0 / 4294967296.0);
  const double v = static_cast<double>(REF_HZ) * m * static_cast<double>(sdiv + 1);
  const uint16_t post2 = static_cast<uint16_t>((reg(CORE_POST) & 0xffff) * 2);
  const double hz = v / static_cast<double>(uint32_t{post2} * (sout + 1));
  if (!(hz >= 0.0)) return 0;
  return hz >= 4294967296.0 ? 0xffffffffu : static_cast<uint32_t>(hz);
}

uint32_t Rct::sd_clock_hz() const {
  // Without the post-scaler the core PLL view runs at twice the post-scaled rate of post 1.
  uint64_t ref = 2 * core_pll_hz(1);
  uint32_t d = reg(SD_DIV);
  return d ? static_cast<uint32_t>(std::min<uint64_t>(ref / d, 0xffffffffu)) : 0;
}

uint32_t Rct::uart_clock_hz() const {
  uint32_t d = reg(UART_DIV);
  return d ? REF_HZ / d : 0;
}

uint32_t Rct::ssi_clock_hz() const {
  uint32_t d = reg(SSI_DIV);
  return d ? apb_clock_hz() / d : 0;
}

uint32_t Rct::ticks_now() const {
  uint64_t ps = ctx_.clock.now_ps();
  uint64_t ticks = ps / 1'000'000 * 24 + ps % 1'000'000 * 24 / 1'000'000;  // 24 per microsecond
  return static_cast<uint32_t>(ticks);
}

uint32_t Rct::counter() const { return counter_offset_ + ticks_now(); }

void Rct::set_counter(uint32_t value) { counter_offset_ = value - ticks_now(); }

bool Rct::is_divider(uint32_t offset) const {
  return std::find(std::begin(DIVIDERS), std::end(DIVIDERS), offset) != std::end(DIVIDERS);
}

uint32_t Rct::locked_bits() const {
  uint32_t unlocked = never_lock;
  const uint64_t now = ctx_.clock.now_ps();
  for (size_t i = 0; i < std::size(PLLS); i++) {
    if ((reg(PLLS[i].ctrl) & CTRL_POWER_DOWN) || now < relock_until_ps_[i]) unlocked |= PLLS[i].lock_bits;
  }
  return ~unlocked;
}

uint32_t Rct::on_read(uint32_t offset, uint32_t stored) {
  if (offset == COUNTER) return counter();
  if (offset == PLL_LOCK) {
    lock_reads_++;
    return stored & locked_bits();
  }
  return stored;
}

// Checks a write to a PLL register and starts a new lock on a strobe or a power-up.
// False: refused.
bool Rct::check_pll_write(uint32_t offset, uint32_t value) {
  for (size_t i = 0; i < std::size(PLLS); i++) {
    const PllRegs &p = PLLS[i];
    const int32_t o = static_cast<int32_t>(offset);
    if ((o == p.pre || o == p.post) && (value & 0xffff) == 0) {
      error(offset, value, o == p.pre ? "PLL pre-scaler 0" : "PLL post-scaler 0");
      return false;
    }
    if ((o == p.src_sel || o == p.src_alt) && value > 1) {
      error(offset, value, "PLL source select takes 0 or 1");
      return false;
    }
    if (o == p.src_choice && value > 3) {
      error(offset, value, "PLL source choice outside 0..3");
      return false;
    }
    if (o == p.ctrl) {
      const uint32_t prev = reg(offset);
      const bool strobe = !(prev & CTRL_UPDATE) && (value & CTRL_UPDATE);
      const bool power_up = (prev & CTRL_POWER_DOWN) && !(value & CTRL_POWER_DOWN);
      if (strobe || power_up) relock_until_ps_[i] = ctx_.clock.now_ps() + lock_time_ps;
    }
  }
  return true;
}

void Rct::on_write(uint32_t offset, uint32_t value) {
  writes_.push_back({offset, value, ctx_.clock.now_ps()});
  if (is_divider(offset) && (value == 0 || value > DIVISOR_MAX)) {
    error(offset, value, "divider value outside 1..65535");
    return;
  }
  if (offset == FIO_RESET && (value & ~FIO_RESET_LINES)) {
    error(offset, value, "flash I/O reset mask with bits beyond the four reset lines");
    return;
  }
  if (offset == CHIP_RESET && value != 2 && value != 3) {
    error(offset, value, "chip reset takes only 2 (assert) and 3 (release)");
    return;
  }
  if (offset == HDMI_DIV && value > 3) {
    error(offset, value, "HDMI divider code outside 0..3");
    return;
  }
  if (offset == PLL0_FROM_PLL1 && value > 1) {
    error(offset, value, "PLL 0 input link takes 0 or 1");
    return;
  }
  if (offset == CLK_OBSERVE && std::find(std::begin(OBSERVE_CODES), std::end(OBSERVE_CODES), value) == std::end(OBSERVE_CODES)) {
    error(offset, value, "unknown clock-observation code");
    return;
  }
  if (!check_pll_write(offset, value)) return;
  store(offset, value);
  if (offset == FIO_RESET) {
    fio_resets_.push_back({value, ctx_.clock.now_ps()});
    if (on_fio_reset) on_fio_reset(value);
  }
}

}  // namespace sim
