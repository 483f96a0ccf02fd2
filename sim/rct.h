// Clock and reset controller model (RCT, 0x70170000): system-configuration word, PLL
// and divider registers, the 24 MHz free-running counter, the flash I/O reset register
// and the clock-source word.
#pragma once
#include <functional>
#include <vector>

#include "sim/regfile.h"

namespace sim {

class Rct : public RegBlock {
 public:
  static constexpr uint32_t BASE = 0x70170000;
  Rct(Context &ctx, uint32_t sysconfig);

  // The core clock the PLL registers describe now (the model's own arithmetic).
  uint32_t core_clock_hz() const;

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
  std::vector<ResetWrite> fio_resets_;
};

}  // namespace sim
