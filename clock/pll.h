// PLLs of the clock and reset controller: register tables, state rows, lock masks, the
// register snapshot and the frequency formula (reading side); programming from the
// multiplier tables, the load sequence with its lock wait, clock sources, the HDMI
// divider code and the observation output (programming side). Indices 0 to 16,
// unchecked; 6, 7, 8 and 10 are views of the core PLL, 4 and 5 of one PLL, 11 of PLL 1.
#pragma once
#include <stdint.h>

constexpr uint32_t KIV_PLL_COUNT = 17;       // rows of the state and lock-mask tables
constexpr uint32_t KIV_PLL_REG_ROWS = 12;    // rows of the register table (0 to 11)
constexpr uint32_t KIV_PLL_CORE = 6;
constexpr uint32_t KIV_PLL_APB = 7;
constexpr uint32_t KIV_PLL_AHB = 10;

// Control-register fields.
constexpr uint32_t KIV_PLL_CTRL_UPDATE = 1u << 0;
constexpr uint32_t KIV_PLL_CTRL_FRAC = 1u << 3;
constexpr uint32_t KIV_PLL_CTRL_HALT = 1u << 4;   // frequency counts as 0 Hz
constexpr uint32_t KIV_PLL_CTRL_POWER_DOWN = 1u << 5;
constexpr uint32_t KIV_PLL_CTRL_SDIV_SHIFT = 12;
constexpr uint32_t KIV_PLL_CTRL_SOUT_SHIFT = 16;
constexpr uint32_t KIV_PLL_CTRL_PROGRAMMED = 1u << 20;
constexpr uint32_t KIV_PLL_CTRL_INTPROG_SHIFT = 24;
static inline uint32_t kiv_pll_intprog(uint32_t ctrl) { return (ctrl >> KIV_PLL_CTRL_INTPROG_SHIFT) & 0x7f; }
static inline uint32_t kiv_pll_sdiv(uint32_t ctrl) { return (ctrl >> KIV_PLL_CTRL_SDIV_SHIFT) & 0xf; }
static inline uint32_t kiv_pll_sout(uint32_t ctrl) { return (ctrl >> KIV_PLL_CTRL_SOUT_SHIFT) & 0xf; }

// Register byte offsets of one PLL; -1: the PLL has no such register.
struct kiv_pll_address_offsets {
  int32_t ctrl, ctrl2, ctrl3, frac, pre, post, src_sel, src_alt, src_choice, extra;
};
static_assert(sizeof(kiv_pll_address_offsets) == 40, "kiv_pll_address_offsets layout");
static_assert(__builtin_offsetof(kiv_pll_address_offsets, src_choice) == 32, "kiv_pll_address_offsets layout");

struct kiv_pll_state {
  uint32_t input_hz;  // input when the source is chosen through the source-choice register
  uint32_t last_hz;   // frequency last programmed or read by kiv_init_pll_state_table
  uint32_t frac_mode;
  uint32_t unused_4, unused_64, unused_65535;  // initial 4, 64, 65535; never read
  uint32_t lock_countdown;
};
static_assert(sizeof(kiv_pll_state) == 28, "kiv_pll_state layout");
static_assert(__builtin_offsetof(kiv_pll_state, lock_countdown) == 24, "kiv_pll_state layout");

struct kiv_pll_registers {
  uint32_t ctrl, ctrl2, ctrl3;
  int32_t frac;  // units of 2^-32
  uint32_t pre, post;  // only the low 16 bits count
};
static_assert(sizeof(kiv_pll_registers) == 24, "kiv_pll_registers layout");
static_assert(__builtin_offsetof(kiv_pll_registers, post) == 20, "kiv_pll_registers layout");

struct kiv_pll_configuration {
  uint32_t frac_enabled, intprog, sdiv, sout, frac, pre, post, clock_source, lock_countdown;
};
static_assert(sizeof(kiv_pll_configuration) == 36, "kiv_pll_configuration layout");
static_assert(__builtin_offsetof(kiv_pll_configuration, lock_countdown) == 32, "kiv_pll_configuration layout");

extern const kiv_pll_address_offsets kiv_pll_address_offset_table[KIV_PLL_REG_ROWS];
extern kiv_pll_state kiv_pll_state_table[KIV_PLL_COUNT];
extern const uint32_t kiv_pll_lock_mask_table[KIV_PLL_COUNT];

// Double to unsigned 32 bits: truncation toward zero; negative or NaN gives 0, 2^32 or
// more (and +infinity) gives 0xffffffff.
uint32_t kiv_double_to_u32(double v);

// Steps 1 to 3 of the snapshot: the registers as read, without the index's post-scaler
// factor (pre and post 1 where the PLL has no such register). An index without a
// register row (12 to 16) reads no register: all zero, pre and post 1.
void kiv_pll_raw_snapshot(uint32_t index, kiv_pll_registers *r);

uint32_t kiv_calculate_pll_frequency(uint32_t index, const kiv_pll_registers *r);
int32_t kiv_get_pll_registers(uint32_t index, kiv_pll_registers *r);
uint32_t kiv_get_pll_frequency(uint32_t index);
uint32_t kiv_get_pll_frequency_without_postscaler(uint32_t index);
uint32_t kiv_get_reference_clock_frequency_for_pll(uint32_t index);
int32_t kiv_get_clock_source(uint32_t index);
int32_t kiv_get_pll_configuration(uint32_t index, kiv_pll_configuration *out);
int32_t kiv_get_pll_lock_status(uint32_t index);
uint32_t kiv_init_pll_state_table(uint32_t index);

// ---------------------------------------------------------------- programming side

// One multiplier setting: ratio is the factor by which the setting multiplies the input
// divided by the pre-scaler (the search key); setting packs intprog (bits 6:0), sdiv
// (10:7), sout (14:11) and the post-scaler (30:15).
struct kiv_pll_multiplier_entry {
  double ratio;
  uint32_t setting;
};
static_assert(sizeof(kiv_pll_multiplier_entry) == 16, "kiv_pll_multiplier_entry layout");
static_assert(__builtin_offsetof(kiv_pll_multiplier_entry, setting) == 8, "kiv_pll_multiplier_entry layout");

// Multiplier tables, ascending by ratio: PLL 1 (video out), PLL 2 (sensor) and every
// other index. This build carries none (counts 0); the tables are variables so that a
// board configuration can point them at its own entries.
extern const kiv_pll_multiplier_entry *kiv_pll_multiplier_table;
extern uint32_t kiv_pll_multiplier_table_size;
extern const kiv_pll_multiplier_entry *kiv_vout_multiplier_table;
extern uint32_t kiv_vout_multiplier_table_size;
extern const kiv_pll_multiplier_entry *kiv_sensor_multiplier_table;
extern uint32_t kiv_sensor_multiplier_table_size;

// Clock-source types of kiv_set_clock_source (kiv_get_clock_source reports them back).
constexpr uint32_t KIV_CLK_SRC_REFERENCE = 0;
constexpr uint32_t KIV_CLK_SRC_CHOICE0 = 1;
constexpr uint32_t KIV_CLK_SRC_CHOICE1 = 2;
constexpr uint32_t KIV_CLK_SRC_CHOICE2 = 3;
constexpr uint32_t KIV_CLK_SRC_ALTERNATE = 4;
constexpr uint32_t KIV_CLK_SRC_PLL1 = 5;

// Programs PLL index for hz (0 powers it down). KIV_HAL_FAILURE for index 11, a PLL
// without registers, a request that no table entry serves, and a lock time-out.
int32_t kiv_set_pll_frequency(uint32_t index, uint32_t hz);
// Loads nw into PLL index (old: the snapshot before the change) and waits for lock; nw
// is changed in place.
int32_t kiv_set_pll_registers(uint32_t index, const kiv_pll_registers *old, kiv_pll_registers *nw);
// 1-based position of the entry nearest to ratio (a tie goes to the lower); 0 for an
// empty table.
uint32_t kiv_search_pll_multiplier_table(double ratio, uint32_t count, const kiv_pll_multiplier_entry *table);
// Programs PLL index again for its last programmed frequency.
int32_t kiv_reset_pll_clock_frequency(uint32_t index);
// Sets the dividers that follow the core PLL again; the status of the last (divider 10).
int32_t kiv_reset_all_clock_dividers(void);
// Chooses PLL index's source (KIV_CLK_SRC_*; hz: the input of types 1 to 3) and its
// pre-scaler.
int32_t kiv_set_clock_source(uint32_t index, uint32_t type, uint32_t hz);
// Writes the HDMI divider code for PLL 1's present post-scaler and output divider.
void kiv_set_hdmi_clk_div(void);
// Routes PLL index to the clock-observation output; returns 0.
int32_t kiv_enable_pll_clock_observation(uint32_t index);
// Writes value to PLL index's post-scaler register when it has one and it differs.
void kiv_set_post_scaler(uint32_t index, uint32_t value);
// Half the output change that one intprog step makes: the span the fractional register
// covers either side.
uint32_t kiv_calculate_pll_fractional_change_limit(uint32_t index, const kiv_pll_registers *r);
