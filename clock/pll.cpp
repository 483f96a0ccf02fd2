#include "clock/pll.h"

#include "clock/kivhal.h"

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
  uint16_t post = static_cast<uint16_t>(r->post);
  switch (index) {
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

uint32_t pll1_output_hz() {
  kiv_pll_registers r;
  kiv_pll_raw_snapshot(PLL_VOUT, &r);
  return kiv_calculate_pll_frequency(PLL_VOUT, &r);
}

}  // namespace

uint32_t kiv_double_to_u32(double v) {
  if (!(v >= 0.0)) return 0;  // negative or NaN
  if (v >= 4294967296.0) return 0xffffffff;
  return static_cast<uint32_t>(v);
}

void kiv_pll_raw_snapshot(uint32_t index, kiv_pll_registers *r) {
  const kiv_pll_address_offsets *row = pll_row(index);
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
  return kiv_pll_state_table[index].input_hz;
}

uint32_t kiv_calculate_pll_frequency(uint32_t index, const kiv_pll_registers *r) {
  if (r->ctrl & (KIV_PLL_CTRL_HALT | KIV_PLL_CTRL_POWER_DOWN)) return 0;
  uint32_t f_in = kiv_get_reference_clock_frequency_for_pll(index);
  uint32_t pre = r->pre & LOW16;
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
  if (st.lock_countdown == 1) return KIV_HAL_FAILURE;
  st.lock_countdown--;
  return KIV_HAL_PLL_NOT_LOCKED;
}

uint32_t kiv_init_pll_state_table(uint32_t index) {
  kiv_pll_state_table[index].input_hz = KIV_REFERENCE_CLOCK_HZ;
  uint32_t hz = kiv_get_pll_frequency(index);
  kiv_pll_state_table[index].last_hz = hz;
  return hz;
}
