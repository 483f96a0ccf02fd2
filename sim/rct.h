// Clock and reset controller model (RCT, 0x70170000): system-configuration word, PLL and
// divider registers, the 24 MHz free-running counter, PLL lock status, the flash I/O and
// chip reset registers and the clock-source word. Strict: only the registers below exist,
// and a value a register would not take is a protocol error.
//
// Start values (a board after its boot ROM; f = 24 MHz / pre x (intprog+1) x (sdiv+1) /
// (post x (sout+1)), with the firmware's fixed post-scaler factors on the core PLL views):
//   core PLL   ctrl +0x000 = 0x11100000 (intprog 17, sdiv 0, sout 0), frac +0x004 = 0,
//              post +0x118 = 1: core clock 24 MHz x 18 / (2 x 1) = 216 MHz; AHB (view 10)
//              216 MHz; APB (view 7) 108 MHz; without post-scaler (SD reference) 432 MHz.
//   PLL 0      ctrl +0x0c0 intprog 35, pre 1, post 8          ->  108 MHz
//   PLL 1      ctrl +0x014 intprog 44, pre 1, post 10         ->  108 MHz (HDMI code 0)
//   PLL 2      ctrl +0x024 intprog 35, pre 1, post 12         ->   72 MHz
//   PLL 3      ctrl +0x0e4 intprog 15, post 4                 ->   96 MHz
//   PLL 4/5    ctrl +0x0dc intprog 11 (no post register)      ->  144 / 288 MHz
//   PLL 9      ctrl +0x054 intprog 31, pre 1, post 8          ->   96 MHz
//   every source register 0 (reference clock), +0x1d4 = 0, +0x348 = 0; lock status
//   +0x25c = 0x7ff (every PLL locked).
//   dividers   0 UART +0x038 = 2 (12 MHz; uart_init sets 1), 1 +0x040 = 24, 2 +0x044 = 24,
//              3 SSI +0x03c = 8 and 4 SSI2 +0x0ec = 8 (13.5 MHz from APB), 5 +0x084 = 8
//              (+0x1c4 = 0: APB), 6 +0x09c = 12 (1 MHz), 8 SD +0x00c = 18 (24 MHz),
//              9 +0x334 = 18, 10 +0x1cc = 18, 11 +0x1c8 = 8000 (3 kHz), 12 +0x230 = 36.
//   clock-source select +0x2dc = 0; counter +0x254 starts at 0; observation select
//   +0x1e0 = 0.
//
// PLL lock: an update strobe (a control write that sets bit 0 while it was clear) or a
// power-up (bit 5 cleared) makes the PLL lock anew; its lock bit reads clear from then
// until lock_time_ps has passed, and also while the PLL is powered down. The core clock
// follows the control, fraction and post-scaler registers as they are written.
#pragma once
#include <functional>
#include <vector>

#include "sim/regfile.h"

namespace sim {

class Rct : public RegBlock {
 public:
  static constexpr uint32_t BASE = 0x70170000;
  static constexpr uint32_t REF_HZ = 24'000'000;
  // Registers with behaviour (byte offsets).
  static constexpr uint32_t CORE_CTRL = 0x000, CORE_FRAC = 0x004, CORE_POST = 0x118;
  static constexpr uint32_t SYSCONFIG = 0x034, CHIP_RESET = 0x068, FIO_RESET = 0x074;
  static constexpr uint32_t UART_DIV = 0x038, SSI_DIV = 0x03c, SD_DIV = 0x00c;
  static constexpr uint32_t COUNTER = 0x254, PLL_LOCK = 0x25c, CLK_SRC_SEL = 0x2dc;
  static constexpr uint32_t CLK_OBSERVE = 0x1e0;

  Rct(Context &ctx, uint32_t sysconfig);

  // The core clock the core PLL's registers describe now, in double precision step for
  // step as the clock HAL computes it, so that the two agree to the hertz:
  //   24 MHz x (intprog+1 + frac/2^32) x (sdiv+1) / (2 x post x (sout+1)), truncated,
  // with 2 x post taken in 16 bits. 0 while the PLL is halted or powered down;
  // 0xffffffff when 2 x post is 0 (post 0 or 0x8000) or the count exceeds 32 bits.
  uint32_t core_clock_hz() const;
  // The APB clock (half the core clock) and the UART clock (24 MHz / UART divider).
  uint32_t apb_clock_hz() const { return core_clock_hz() / 2; }
  uint32_t uart_clock_hz() const;
  // The SSI clock: the APB clock over the SSI divider (RCT+0x03c).
  uint32_t ssi_clock_hz() const;
  // The SD controllers' base clock: the core PLL without its post-scaler over divider 8.
  uint32_t sd_clock_hz() const;

  // The 24 MHz counter as the firmware would read it now.
  uint32_t counter() const;
  // Makes the counter read value now; it counts on from there (tests of its wrap).
  void set_counter(uint32_t value);

  // Time a PLL takes to lock after an update strobe or a power-up.
  uint64_t lock_time_ps = 100'000'000;  // 100 us
  // Lock-status bits that never set (PLLs that fail to lock).
  uint32_t never_lock = 0;
  // Reads of the lock-status word so far.
  uint64_t lock_reads() const { return lock_reads_; }

  // Every write the firmware made, in order, with the virtual time it was made.
  struct Write {
    uint32_t offset;
    uint32_t value;
    uint64_t at_ps;
  };
  const std::vector<Write> &writes() const { return writes_; }

  // Every value written to the flash I/O reset register (RCT+0x74), with the virtual time
  // it was written; a pulse is a mask write followed by a write of 0.
  struct ResetWrite {
    uint32_t value;
    uint64_t at_ps;
  };
  const std::vector<ResetWrite> &fio_reset_writes() const { return fio_resets_; }
  // Called for each write of RCT+0x74 (the flash controller model resets on it).
  std::function<void(uint32_t mask)> on_fio_reset;

 protected:
  uint32_t on_read(uint32_t offset, uint32_t stored) override;
  void on_write(uint32_t offset, uint32_t value) override;

 private:
  uint32_t ticks_now() const;
  uint64_t core_pll_hz(uint64_t post) const;
  bool is_divider(uint32_t offset) const;

  uint32_t locked_bits() const;
  bool check_pll_write(uint32_t offset, uint32_t value);

  uint32_t counter_offset_ = 0;
  std::vector<uint64_t> relock_until_ps_;  // by PLL of the register table
  uint64_t lock_reads_ = 0;
  std::vector<Write> writes_;
  std::vector<ResetWrite> fio_resets_;
};

}  // namespace sim
