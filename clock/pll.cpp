/*
 * Calculates, programs and watches the PLLs of the clock and reset controller. Reading runs from a
 * register snapshot, through a per-index factor on the post-scaler, to double arithmetic that
 * yields Hz. Setting runs the other way: a multiplier table supplies the integer fields, the
 * remainder becomes a 32-bit fraction, and kiv_set_pll_registers() loads both and waits for lock.
 * Several indices are views of one PLL, so a write through one changes what the others read. The
 * multiplier tables start out empty, and a change to a new non-zero rate fails until they are
 * filled in. kiv_pll_state_table carries input rates, last requests and lock countdowns between
 * calls.
 */
#include "clock/pll.h"

#include <stdint.h>

#include "clock/divider.h"
#include "clock/kivhal.h"

// A -1 marks a register the row lacks: reads fall back to a default and writes are skipped. The
// first four offsets exist in every row, so they are used unchecked. Rows 6, 7, 8 and 10 are
// identical, as are 4 and 5, and 1 and 11.
const kiv_pll_address_offsets kiv_pll_address_offset_table[KIV_PLL_REG_ROWS] = {
    //  ctrl  ctrl2  ctrl3   frac    pre   post  src_sel src_alt src_choice extra
    {0x0c0, 0x13c, 0x140, 0x0c4, 0x0c8, 0x0cc, 0x0d8, 0x0d4, 0x0d0, 0x18c},  // 0
    {0x014, 0x130, 0x134, 0x018, 0x01c, 0x0a0, 0x0ac, 0x0b0, 0x0b8, 0x188},  // 1
    {0x024, 0x11c, 0x120, 0x028, 0x04c, 0x030, -1, -1, -1, 0x180},           // 2
    {0x0e4, 0x108, 0x10c, 0x0e8, -1, 0x1f4, -1, -1, -1, 0x178},              // 3
    {0x0dc, 0x110, 0x114, 0x0e0, -1, -1, -1, -1, -1, 0x17c},                 // 4
    {0x0dc, 0x110, 0x114, 0x0e0, -1, -1, -1, -1, -1, 0x17c},                 // 5
    {0x000, 0x100, 0x104, 0x004, -1, 0x118, -1, -1, -1, 0x174},              // 6 core
    {0x000, 0x100, 0x104, 0x004, -1, 0x118, -1, -1, -1, 0x174},              // 7 core (APB)
    {0x000, 0x100, 0x104, 0x004, -1, 0x118, -1, -1, -1, 0x174},              // 8 core
    {0x054, 0x124, 0x12c, 0x058, 0x060, 0x05c, 0x0a4, 0x0a8, 0x0b4, 0x184},  // 9
    {0x000, 0x100, 0x104, 0x004, -1, 0x118, -1, -1, -1, 0x174},              // 10 core (AHB)
    {0x014, 0x130, 0x134, 0x018, 0x01c, 0x0a0, 0x0ac, 0x0b0, 0x0b8, 0x188},  // 11 PLL 1 (HDMI)
};

#define KIV_PLL_STATE(frac) {KIV_REFERENCE_CLOCK_HZ, 0, frac, 4, 64, 65535, 0}
kiv_pll_state kiv_pll_state_table[KIV_PLL_COUNT] = {
    KIV_PLL_STATE(1), KIV_PLL_STATE(1), KIV_PLL_STATE(1), KIV_PLL_STATE(0), KIV_PLL_STATE(0),
    KIV_PLL_STATE(0), KIV_PLL_STATE(0), KIV_PLL_STATE(0), KIV_PLL_STATE(0), KIV_PLL_STATE(1),
    KIV_PLL_STATE(0), KIV_PLL_STATE(0), KIV_PLL_STATE(0), KIV_PLL_STATE(0), KIV_PLL_STATE(0),
    KIV_PLL_STATE(0), KIV_PLL_STATE(0),
};
#undef KIV_PLL_STATE

const uint32_t kiv_pll_lock_mask_table[KIV_PLL_COUNT] = {
    0x1, 0x2, 0x8, 0x10, 0x20, 0x20, 0x40, 0x40, 0x40, 0x80, 0x40, 0x100, 0x400, 0x400, 0x4, 0x4, 0x200,
};

namespace {

constexpr uint32_t LOW16 = 0xffff;
constexpr uint32_t HDMI_CODE_MASK = 0x3;
constexpr uint32_t PLL_LINKED_TO_PLL1 = 0;  // the one index that may run from PLL 1
constexpr uint32_t PLL_VOUT = 1;
constexpr double TWO_POW_MINUS_32 = 1.0 / 4294967296.0;

const kiv_pll_address_offsets *pll_row(uint32_t index) {
  return index < KIV_PLL_REG_ROWS ? &kiv_pll_address_offset_table[index] : nullptr;
}

uint32_t read_or(int32_t offset, uint32_t absent) {
  return offset < 0 ? absent : kiv_rct_read(static_cast<uint32_t>(offset));
}

uint32_t with_low16(uint32_t word, uint32_t low) { return (word & ~LOW16) | (low & LOW16); }

// The per-index factor on the low 16 bits of post, in 16-bit arithmetic.
void apply_post_factor(uint32_t index, kiv_pll_registers *r) {
  // A register value of 1 becomes 2 for index 6 and 4 for index 7, so the APB view reads half the
  // core view's rate.
  uint16_t post = static_cast<uint16_t>(r->post);
  switch (index) {
    // Row 4 has no post register, so its divisor is fixed here; index 5 reads the same PLL with
    // the default of 1 and so shows twice the rate.
    case 4:
      post = 2;
      break;
    case 6:
    case 10:
      post = static_cast<uint16_t>(post * 2);
      break;
    case 7:
      post = static_cast<uint16_t>(post * 4);
      break;
    case 15:
      post = static_cast<uint16_t>(post * 3);
      break;
    // The divisor is replaced, not scaled. If PLL 1 holds post 4 and sout 9,
    // kiv_set_hdmi_clk_div() stores code 3 for the product 40, and code 3 gives 4 back here.
    case 11: {
      static const uint16_t hdmi_post[4] = {1, 1, 2, 4};
      post = hdmi_post[kiv_rct_read(KIV_RCT_HDMI_DIV) & HDMI_CODE_MASK];
      break;
    }
    default:
      break;
  }
  r->post = with_low16(r->post, post);
}

struct SourceRegs {
  uint32_t choice, alt, sel;
};

// Reads the source registers; false for a PLL without a source-select register.
bool read_source(uint32_t index, SourceRegs *s) {
  const kiv_pll_address_offsets *row = pll_row(index);
  if (!row || row->src_sel < 0) return false;
  s->choice = read_or(row->src_choice, 0);
  s->alt = read_or(row->src_alt, 0);
  s->sel = kiv_rct_read(static_cast<uint32_t>(row->src_sel));
  return true;
}

bool runs_from_pll1(uint32_t index) {
  return index == PLL_LINKED_TO_PLL1 && kiv_rct_read(KIV_RCT_PLL0_FROM_PLL1) != 0;
}

// Calculating index 1 does not come back here, because runs_from_pll1() can be true for index 0
// only; that is what ends the recursion.
uint32_t pll1_output_hz() {
  kiv_pll_registers r;
  kiv_pll_raw_snapshot(PLL_VOUT, &r);
  return kiv_calculate_pll_frequency(PLL_VOUT, &r);
}

}  // namespace

// Converting a double outside the uint32_t range is undefined in C++, so the ends are clamped
// first: a non-zero rate divided by zero arrives as infinity and leaves as 0xffffffff.
uint32_t kiv_double_to_u32(double v) {
  if (!(v >= 0.0)) return 0;  // negative or NaN
  if (v >= 4294967296.0) return 0xffffffff;
  return static_cast<uint32_t>(v);
}

void kiv_pll_raw_snapshot(uint32_t index, kiv_pll_registers *r) {
  const kiv_pll_address_offsets *row = pll_row(index);
  // Zero fields multiply by 1 and scalers of 1 divide by 1, so an index without registers
  // calculates as the plain reference clock before any post factor.
  if (!row) {
    *r = kiv_pll_registers{0, 0, 0, 0, 1, 1};
    return;
  }
  r->ctrl = kiv_rct_read(static_cast<uint32_t>(row->ctrl));
  r->ctrl2 = kiv_rct_read(static_cast<uint32_t>(row->ctrl2));
  r->ctrl3 = kiv_rct_read(static_cast<uint32_t>(row->ctrl3));
  r->frac = static_cast<int32_t>(kiv_rct_read(static_cast<uint32_t>(row->frac)));
  r->pre = read_or(row->pre, 1);
  r->post = read_or(row->post, 1);
}

// post comes back with the factor applied, so it can differ from the register's content;
// kiv_set_pll_frequency() replaces its low half before writing.
int32_t kiv_get_pll_registers(uint32_t index, kiv_pll_registers *r) {
  kiv_pll_raw_snapshot(index, r);
  apply_post_factor(index, r);
  return 0;
}

uint32_t kiv_get_reference_clock_frequency_for_pll(uint32_t index) {
  SourceRegs s;
  if (!read_source(index, &s)) return kiv_get_reference_clock_frequency_func(0, 0, 0, 0);
  if (runs_from_pll1(index)) return pll1_output_hz();
  if (s.alt != 0 || s.sel == 0 || s.choice > 2) return kiv_get_reference_clock_frequency_func(0, 0, 0, 0);
  // The registers tell which input is selected but not its rate, so the figure comes from the
  // state row, where kiv_set_clock_source() or kiv_init_pll_state_table() put it.
  return kiv_pll_state_table[index].input_hz;
}

// For example, 24 MHz with pre 1, intprog 24, sdiv 1, sout 0 and post 2 gives 24 x 25 x 2 / 2 =
// 600 MHz. frac is signed, so a fraction can lower the multiplier as well as raise it.
uint32_t kiv_calculate_pll_frequency(uint32_t index, const kiv_pll_registers *r) {
  if (r->ctrl & (KIV_PLL_CTRL_HALT | KIV_PLL_CTRL_POWER_DOWN)) return 0;
  uint32_t f_in = kiv_get_reference_clock_frequency_for_pll(index);
  uint32_t pre = r->pre & LOW16;
  // The pre-scaler division drops its remainder before the double arithmetic starts; a pre of 0
  // makes the rate 0 instead of dividing by zero.
  uint32_t q = pre ? f_in / pre : 0;
  // The order of the double operations fixes the rounding; keep it.
  int32_t frac = (r->ctrl & KIV_PLL_CTRL_FRAC) ? r->frac : 0;
  double m = static_cast<double>(kiv_pll_intprog(r->ctrl) + 1) + static_cast<double>(frac) * TWO_POW_MINUS_32;
  double v = static_cast<double>(q) * m;
  v = v * static_cast<double>(kiv_pll_sdiv(r->ctrl) + 1);
  uint32_t d_int = (r->post & LOW16) * (kiv_pll_sout(r->ctrl) + 1);
  double d = static_cast<double>(d_int);
  return kiv_double_to_u32(v / d);
}

uint32_t kiv_get_pll_frequency(uint32_t index) {
  kiv_pll_registers r;
  kiv_get_pll_registers(index, &r);
  return kiv_calculate_pll_frequency(index, &r);
}

uint32_t kiv_get_pll_frequency_without_postscaler(uint32_t index) {
  kiv_pll_registers r;
  kiv_pll_raw_snapshot(index, &r);
  // Only the post divisor is taken out; sout still divides the result.
  r.post = with_low16(r.post, 1);
  return kiv_calculate_pll_frequency(index, &r);
}

int32_t kiv_get_clock_source(uint32_t index) {
  SourceRegs s;
  if (!read_source(index, &s)) return 0;
  if (runs_from_pll1(index)) return 5;
  if (s.alt != 0) return 4;
  if (s.sel == 0) return 0;
  return s.choice <= 2 ? static_cast<int32_t>(s.choice) + 1 : 6;
}

int32_t kiv_get_pll_configuration(uint32_t index, kiv_pll_configuration *out) {
  kiv_pll_registers r;
  kiv_get_pll_registers(index, &r);
  out->frac_enabled = (r.ctrl & KIV_PLL_CTRL_FRAC) ? 1 : 0;
  out->intprog = kiv_pll_intprog(r.ctrl);
  out->sdiv = kiv_pll_sdiv(r.ctrl);
  out->sout = kiv_pll_sout(r.ctrl);
  out->frac = static_cast<uint32_t>(r.frac);
  out->pre = r.pre & LOW16;
  out->post = r.post & LOW16;
  out->clock_source = static_cast<uint32_t>(kiv_get_clock_source(index));
  out->lock_countdown = kiv_pll_state_table[index].lock_countdown;
  return 0;
}

int32_t kiv_get_pll_lock_status(uint32_t index) {
  if (kiv_rct_read(KIV_RCT_PLL_LOCK) & kiv_pll_lock_mask_table[index]) return KIV_HAL_SUCCESS;
  kiv_pll_state &st = kiv_pll_state_table[index];
  // The countdown stops at 1, so later calls keep failing until the lock bit appears or a new load
  // refills the count.
  if (st.lock_countdown == 1) return KIV_HAL_FAILURE;
  st.lock_countdown--;
  return KIV_HAL_PLL_NOT_LOCKED;
}

// The input rate is stored first because the calculation may read it. If the PLL is halted,
// last_hz becomes 0, and kiv_reset_pll_clock_frequency() would then power it down.
uint32_t kiv_init_pll_state_table(uint32_t index) {
  kiv_pll_state_table[index].input_hz = KIV_REFERENCE_CLOCK_HZ;
  uint32_t hz = kiv_get_pll_frequency(index);
  kiv_pll_state_table[index].last_hz = hz;
  return hz;
}

// ---------------------------------------------------------------- programming side

const kiv_pll_multiplier_entry *kiv_pll_multiplier_table = nullptr;
// Each table pointer and its size must be set together, and the entries must be sorted by rising
// ratio, because the search halves the range at each step.
uint32_t kiv_pll_multiplier_table_size = 0;
const kiv_pll_multiplier_entry *kiv_vout_multiplier_table = nullptr;
uint32_t kiv_vout_multiplier_table_size = 0;
const kiv_pll_multiplier_entry *kiv_sensor_multiplier_table = nullptr;
uint32_t kiv_sensor_multiplier_table_size = 0;

namespace {

constexpr uint32_t PLL_SENSOR = 2;
constexpr uint32_t PLL_HDMI = 11;  // a read-only view of PLL 1
constexpr double TWO_POW_32 = 4294967296.0;

constexpr uint32_t SOURCE_PRESCALED_HZ = 25000000;  // the pre-scaler brings the input near this

// ctrl2 while new settings load, after the load, and for a PLL in fractional mode.
constexpr uint32_t CTRL2_BASE = 0x3f770000;
constexpr uint32_t CTRL2_LOADING = 0x0010;
constexpr uint32_t CTRL2_FRACTIONAL = 0x3ff10000;
// ctrl3 bits changed around the load.
constexpr uint32_t CTRL3_BIT3 = 1u << 3;
constexpr uint32_t CTRL3_BIT4 = 1u << 4;
constexpr uint32_t CTRL3_BIT20 = 1u << 20;
constexpr uint32_t CTRL_FIELDS = (0x7fu << KIV_PLL_CTRL_INTPROG_SHIFT) | (0xfu << KIV_PLL_CTRL_SOUT_SHIFT) |
                                 (0xfu << KIV_PLL_CTRL_SDIV_SHIFT) | KIV_PLL_CTRL_FRAC | KIV_PLL_CTRL_PROGRAMMED;
constexpr unsigned UPDATE_PULSES = 8;

constexpr uint32_t LOCK_LOCKED_AT_ONCE = 0xffff;
constexpr uint32_t LOCK_POLLS = 0xfffe;

constexpr uint32_t LOAD_DELAY_PASSES = 4095;

// Observation-output codes by PLL index; above 16: 0.
const uint8_t OBSERVATION_CODE[KIV_PLL_COUNT] = {20, 17, 18, 21, 22, 0, 16, 16, 16, 19, 16, 17, 27, 27, 25, 25, 26};

// Unpacked multiplier setting.
struct Setting {
  uint32_t intprog, sdiv, sout, post;
};
// The first three fields are stored less one. 0x10098 unpacks to intprog 24, sdiv 1, sout 0 and
// post 2, a multiplier of 25 x 2 / 2 = 25.
Setting unpack(uint32_t s) { return {s & 0x7f, (s >> 7) & 0xf, (s >> 11) & 0xf, (s >> 15) & 0xffff}; }

// Uncalibrated settle time between the steps of a power-up; the loop must survive the
// optimiser.
void load_delay() {
  for (uint32_t i = 0; i < LOAD_DELAY_PASSES; i++) __asm__ volatile("");
}

void write_field(int32_t offset, uint32_t value) { kiv_rct_write(static_cast<uint32_t>(offset), value); }

// Writes ctrl with bit cleared, set, then cleared again (optionally settling after the
// first two writes).
void pulse_ctrl(int32_t ctrl_offset, uint32_t *ctrl, uint32_t bit, bool settle) {
  *ctrl &= ~bit;
  // Clearing first makes the set a real edge even if the bit was already on. The caller's copy
  // follows each write, so the next step starts from the word last written.
  write_field(ctrl_offset, *ctrl);
  if (settle) load_delay();
  *ctrl |= bit;
  write_field(ctrl_offset, *ctrl);
  if (settle) load_delay();
  *ctrl &= ~bit;
  write_field(ctrl_offset, *ctrl);
}

const kiv_pll_multiplier_entry *table_for(uint32_t index, uint32_t *count) {
  if (index == PLL_VOUT) {
    *count = kiv_vout_multiplier_table_size;
    return kiv_vout_multiplier_table;
  }
  if (index == PLL_SENSOR) {
    *count = kiv_sensor_multiplier_table_size;
    return kiv_sensor_multiplier_table;
  }
  *count = kiv_pll_multiplier_table_size;
  return kiv_pll_multiplier_table;
}

uint32_t ctrl3_for(uint32_t index, bool fractional) {
  switch (index) {
    case 0:
      return 0x68302;
    case 1:
      return 0x68304;
    case 2:
      return 0x69302;
    default:
      return fractional ? 0x69300 : 0x68300;
  }
}

// Truncation toward zero; out of range saturates and NaN gives 0 (as the ARM conversion
// does), so that a pre-scaler that leaves no input cannot make the conversion undefined.
int64_t double_to_i64(double v) {
  if (v != v) return 0;
  // INT64_MAX has no exact double; the literal rounds to 2^63, the first value that does not fit.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

double abs_diff(double a, double b) { return a > b ? a - b : b - a; }

bool is_core_view(uint32_t index) { return index == 6 || index == 7 || index == 8 || index == 10; }

// The dividers whose references follow the core PLL and that remember a request.
const uint32_t CORE_FOLLOWERS[] = {3, 4, 5, 7, 8, 10};

// A new core rate can change the references, so the remembered requests are set again to get fresh
// divisors. The status returned is that of divider 10, the last in the list.
int32_t reset_core_followers() {
  int32_t status = KIV_HAL_SUCCESS;
  for (uint32_t d : CORE_FOLLOWERS) status = kiv_reset_clock_frequency(d);
  return status;
}

}  // namespace

// With ratios 10, 20 and 30, a search for 24 tries 20, then 30, ends between them at lo = 2 and
// returns 2, since 20 is nearer than 30. A tie goes to the lower entry.
uint32_t kiv_search_pll_multiplier_table(double ratio, uint32_t count, const kiv_pll_multiplier_entry *table) {
  // Positions are 1-based: entry k is table[k - 1]. lo and hi bracket the ratio.
  uint32_t lo = 0, hi = count + 1, step = (count + 1) / 2;
  while (step != 0) {
    uint32_t mid = lo + step;
    double r = table[mid - 1].ratio;
    if (r == ratio) return mid;
    if (r > ratio)
      hi = mid;
    else
      lo = mid;
    step = (hi - lo) / 2;
  }
  if (lo >= count) return lo;  // above the last entry, or an empty table
  if (lo == 0) return 1;       // below the first entry
  double d_low = abs_diff(ratio, table[lo - 1].ratio), d_high = abs_diff(ratio, table[lo].ratio);
  return d_low > d_high ? lo + 1 : lo;
}

int32_t kiv_set_pll_registers(uint32_t index, const kiv_pll_registers *old, kiv_pll_registers *nw) {
  const kiv_pll_address_offsets *row = pll_row(index);
  if (!row) return KIV_HAL_FAILURE;
  const bool powered_down = (old->ctrl & KIV_PLL_CTRL_POWER_DOWN) != 0;

  // Bits 3 and 20 stay set while the fields load; bit 20 is cleared after the first update pulse,
  // bit 3 after the halt pulse that follows.
  nw->ctrl3 = (nw->ctrl3 & ~CTRL3_BIT4) | CTRL3_BIT3 | CTRL3_BIT20;
  write_field(row->ctrl3, nw->ctrl3);
  nw->ctrl2 = with_low16(nw->ctrl2, CTRL2_LOADING);
  write_field(row->ctrl2, nw->ctrl2);
  // A PLL coming out of power-down gets a halt pulse with settle time before its scalers are
  // written.
  if (powered_down) {
    nw->ctrl &= ~KIV_PLL_CTRL_POWER_DOWN;
    pulse_ctrl(row->ctrl, &nw->ctrl, KIV_PLL_CTRL_HALT, true);
  }
  write_field(row->frac, static_cast<uint32_t>(nw->frac));
  if (row->pre >= 0) write_field(row->pre, nw->pre);
  if (row->post >= 0) write_field(row->post, nw->post);
  // For a PLL that was running, the first write of this pulse also carries the new integer fields;
  // frac, pre and post are already in place by then.
  pulse_ctrl(row->ctrl, &nw->ctrl, KIV_PLL_CTRL_UPDATE, powered_down);

  nw->ctrl3 &= ~CTRL3_BIT20;
  write_field(row->ctrl3, nw->ctrl3);
  nw->ctrl2 = with_low16(nw->ctrl2, 0);
  write_field(row->ctrl2, nw->ctrl2);
  pulse_ctrl(row->ctrl, &nw->ctrl, KIV_PLL_CTRL_HALT, false);
  nw->ctrl3 &= ~(CTRL3_BIT3 | CTRL3_BIT4);
  write_field(row->ctrl3, nw->ctrl3);
  for (unsigned i = 0; i < UPDATE_PULSES; i++) pulse_ctrl(row->ctrl, &nw->ctrl, KIV_PLL_CTRL_UPDATE, false);
  if (nw->ctrl & KIV_PLL_CTRL_FRAC) write_field(row->ctrl2, CTRL2_FRACTIONAL);

  // Lock wait: a tight poll with no time base, at most 65,534 polls after the first.
  const uint32_t mask = kiv_pll_lock_mask_table[index];
  kiv_pll_state &st = kiv_pll_state_table[index];
  if (kiv_rct_read(KIV_RCT_PLL_LOCK) & mask) {
    st.lock_countdown = LOCK_LOCKED_AT_ONCE;
    return KIV_HAL_SUCCESS;
  }
  st.lock_countdown = LOCK_POLLS;
  for (;;) {
    if (kiv_rct_read(KIV_RCT_PLL_LOCK) & mask) return KIV_HAL_SUCCESS;
    if (st.lock_countdown == 1) return KIV_HAL_FAILURE;
    st.lock_countdown--;
  }
}

int32_t kiv_set_pll_frequency(uint32_t index, uint32_t hz) {
  const kiv_pll_address_offsets *row = pll_row(index);
  if (index == PLL_HDMI || !row) return KIV_HAL_FAILURE;
  // Only the power-down bit is set and last_hz is kept, so kiv_reset_pll_clock_frequency() can ask
  // for the old rate again.
  if (hz == 0) {
    const uint32_t ctrl = static_cast<uint32_t>(row->ctrl);
    kiv_rct_write(ctrl, kiv_rct_read(ctrl) | KIV_PLL_CTRL_POWER_DOWN);
    return KIV_HAL_SUCCESS;
  }
  // This comes before the snapshot because choosing a source may rewrite the pre-scaler.
  if (index == PLL_VOUT) {
    SourceRegs s;
    if (!read_source(index, &s) || (s.alt == 0 && s.sel == 0))
      kiv_set_clock_source(PLL_VOUT, KIV_CLK_SRC_REFERENCE, 0);
  }

  kiv_pll_registers old;
  kiv_get_pll_registers(index, &old);
  kiv_pll_registers nw = old;
  const uint32_t cur = kiv_calculate_pll_frequency(index, &old);
  // The unsigned difference read as signed gives the distance either way: 599,999,999 against
  // 600,000,000 is -1, so a programmed PLL is left running without a new lock.
  const int32_t off = static_cast<int32_t>(hz - cur);
  if (off >= -1 && off <= 1 && (old.ctrl & KIV_PLL_CTRL_PROGRAMMED)) {
    if (index == PLL_VOUT) kiv_set_hdmi_clk_div();
    return KIV_HAL_SUCCESS;
  }

  const uint32_t pre = old.pre & LOW16;
  const uint32_t q = pre ? kiv_get_reference_clock_frequency_for_pll(index) / pre : 0;
  const double ratio = static_cast<double>(hz) / static_cast<double>(q);
  uint32_t count;
  const kiv_pll_multiplier_entry *table = table_for(index, &count);
  const uint32_t pos = kiv_search_pll_multiplier_table(ratio, count, table);
  if (pos == 0 || pos > count) return KIV_HAL_FAILURE;
  const Setting set = unpack(table[pos - 1].setting);

  // Integer part in 32-bit arithmetic, then the fraction in units of 2^-32; the order of
  // the double operations fixes the rounding.
  const uint32_t divisor = set.post * (set.sout + 1);
  const uint32_t f_int = divisor ? q * (set.intprog + 1) * (set.sdiv + 1) / divisor : 0;
  int64_t frac = 0;
  if (hz != f_int) {
    // With q at 24 MHz and the setting 0x10098, f_int is 600 MHz. A request for 594 MHz leaves -6
    // MHz; times 1 x 2 and over 48 MHz that is -0.25, stored as 0xc0000000, and the multiplier
    // becomes 24.75.
    double t = static_cast<double>(static_cast<int32_t>(hz - f_int));
    t = t * static_cast<double>(set.sout + 1);
    t = t * static_cast<double>(set.post);
    t = t / static_cast<double>(q * (set.sdiv + 1));
    t = t * TWO_POW_32;
    frac = double_to_i64(t);
  }

  // The fraction is written to its register either way, but without this mode KIV_PLL_CTRL_FRAC
  // stays clear and the calculation ignores it.
  const bool fractional = (kiv_pll_state_table[index].frac_mode & 1) != 0;
  nw.ctrl = (old.ctrl & ~CTRL_FIELDS) | (set.intprog << KIV_PLL_CTRL_INTPROG_SHIFT) |
            (set.sout << KIV_PLL_CTRL_SOUT_SHIFT) | (set.sdiv << KIV_PLL_CTRL_SDIV_SHIFT) |
            (fractional ? KIV_PLL_CTRL_FRAC : 0) | KIV_PLL_CTRL_PROGRAMMED;
  nw.ctrl2 = CTRL2_BASE;
  nw.ctrl3 = ctrl3_for(index, fractional);
  nw.frac = static_cast<int32_t>(static_cast<uint32_t>(frac));
  nw.pre = with_low16(old.pre, pre);
  nw.post = with_low16(old.post, set.post);

  const int32_t status = kiv_set_pll_registers(index, &old, &nw);
  if (status != KIV_HAL_SUCCESS) return status;
  if (is_core_view(index)) reset_core_followers();
  // Reached only after lock, so a failed load leaves the previous request for a reset to return
  // to.
  kiv_pll_state_table[index].last_hz = hz;
  if (index == PLL_VOUT) kiv_set_hdmi_clk_div();
  return KIV_HAL_SUCCESS;
}

int32_t kiv_reset_pll_clock_frequency(uint32_t index) {
  return kiv_set_pll_frequency(index, kiv_pll_state_table[index].last_hz);
}

int32_t kiv_reset_all_clock_dividers(void) { return reset_core_followers(); }

int32_t kiv_set_clock_source(uint32_t index, uint32_t type, uint32_t hz) {
  const kiv_pll_address_offsets *row = pll_row(index);
  if (index == PLL_HDMI) return KIV_HAL_FAILURE;
  // PLL 2 has no source registers; its state row and pre-scaler still follow the choice.
  if (index != PLL_SENSOR && (!row || row->src_sel < 0)) return KIV_HAL_FAILURE;
  if (type > KIV_CLK_SRC_PLL1) return KIV_HAL_FAILURE;

  kiv_pll_state &st = kiv_pll_state_table[index];
  uint32_t sel = 0, choice = 0, alt = 0;
  switch (type) {
    case KIV_CLK_SRC_REFERENCE:
      st.input_hz = KIV_REFERENCE_CLOCK_HZ;
      break;
    case KIV_CLK_SRC_CHOICE0:
    case KIV_CLK_SRC_CHOICE1:
    case KIV_CLK_SRC_CHOICE2:
      st.input_hz = hz;
      sel = 1;
      choice = type - KIV_CLK_SRC_CHOICE0;
      break;
    case KIV_CLK_SRC_ALTERNATE:
      alt = 1;
      break;
    default:  // KIV_CLK_SRC_PLL1
      st.input_hz = pll1_output_hz();
      break;
  }

  // Rounds to the nearest divisor: 24 MHz gives 1, and 54 MHz gives 66.5 / 25 = 2, which leaves 27
  // MHz. Inputs below 12.5 MHz give 0 and are raised to 1.
  uint32_t pre = (st.input_hz + SOURCE_PRESCALED_HZ / 2) / SOURCE_PRESCALED_HZ;
  if (pre == 0) pre = 1;
  if (row && row->pre >= 0 && kiv_rct_read(static_cast<uint32_t>(row->pre)) != pre) write_field(row->pre, pre);
  if (row && row->src_choice >= 0) write_field(row->src_choice, choice);
  if (row && row->src_alt >= 0) write_field(row->src_alt, alt);
  // The select comes after the choice and alternate registers, so the switch finds them already
  // set.
  if (row && row->src_sel >= 0) write_field(row->src_sel, sel);
  // Written for every accepted type, so choosing another input also cuts the link to PLL 1.
  if (index == PLL_LINKED_TO_PLL1) kiv_rct_write(KIV_RCT_PLL0_FROM_PLL1, type == KIV_CLK_SRC_PLL1 ? 1 : 0);
  return KIV_HAL_SUCCESS;
}

void kiv_set_hdmi_clk_div(void) {
  kiv_pll_registers r;
  kiv_pll_raw_snapshot(PLL_VOUT, &r);
  switch ((r.post & LOW16) * (kiv_pll_sout(r.ctrl) + 1)) {
    case 10:
      kiv_rct_write(KIV_RCT_HDMI_DIV, 0);
      break;
    case 20:
      kiv_rct_write(KIV_RCT_HDMI_DIV, 2);
      break;
    case 40:
      kiv_rct_write(KIV_RCT_HDMI_DIV, 3);
      break;
    default:
      break;
  }
}

int32_t kiv_enable_pll_clock_observation(uint32_t index) {
  kiv_rct_write(KIV_RCT_CLK_OBSERVE, index < KIV_PLL_COUNT ? OBSERVATION_CODE[index] : 0);
  return 0;
}

uint32_t kiv_disable_clock_observation_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  kiv_rct_write(KIV_RCT_CLK_OBSERVE, 0);
  return 0;
}

// Replaces the whole word, upper half included, and skips the write when nothing would change.
void kiv_set_post_scaler(uint32_t index, uint32_t value) {
  const kiv_pll_address_offsets *row = pll_row(index);
  if (!row || row->post < 0) return;
  if (kiv_rct_read(static_cast<uint32_t>(row->post)) != value) write_field(row->post, value);
}

// This is the output change for half a step of the multiplier, the reach of a signed 32-bit
// fraction. With input 24 MHz, pre 1, sdiv 1, sout 0 and post 2 it is 24 x 2 / 4 = 12 MHz.
uint32_t kiv_calculate_pll_fractional_change_limit(uint32_t index, const kiv_pll_registers *r) {
  const double a = static_cast<double>(kiv_pll_sdiv(r->ctrl) + 1);
  const uint32_t b_int = (r->post & LOW16) * (r->pre & LOW16) * 2 * (kiv_pll_sout(r->ctrl) + 1);
  const double b = static_cast<double>(static_cast<int32_t>(b_int));
  const double c = a / b;
  return kiv_double_to_u32(static_cast<double>(kiv_pll_state_table[index].input_hz) * c);
}
