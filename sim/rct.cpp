#include "sim/rct.h"

namespace sim {

namespace {
constexpr uint32_t SYSCONFIG = 0x34, FIO_RESET = 0x74, COUNTER = 0x254;
}

Rct::Rct(Context &ctx, uint32_t sysconfig) : RegBlock(ctx, "rct", BASE) {
  declare(SYSCONFIG, sysconfig, R);
  declare(FIO_RESET, 0, RW);
  declare(COUNTER, 0, R);
}

uint32_t Rct::core_clock_hz() const { return 216'000'000; }

uint32_t Rct::on_read(uint32_t offset, uint32_t stored) {
  if (offset == COUNTER) return static_cast<uint32_t>(ctx_.clock.now_ps() / 1'000'000 * 24 / 1'000);
  return stored;
}

void Rct::on_write(uint32_t offset, uint32_t value) {
  store(offset, value);
  if (offset == FIO_RESET) {
    fio_resets_.push_back({value, ctx_.clock.now_ps()});
    if (on_fio_reset) on_fio_reset(value);
  }
}

}  // namespace sim
