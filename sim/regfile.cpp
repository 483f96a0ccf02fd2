/*
 * Every bus access passes three checks in a fixed order, offset declared, width taken, direction
 * allowed, and only then reaches the on_read or on_write hook. A refused access is reported
 * through the context, reads as 0 and changes nothing. The values sit in one map keyed by byte
 * offset, so an offset must be declared before an access to it can succeed.
 */
#include "sim/regfile.h"

namespace sim {

void RegBlock::declare(uint32_t offset, uint32_t reset, unsigned access, unsigned widths) {
  regs_[offset] = Reg{reset, access, widths};
}

void RegBlock::error(uint32_t offset, uint32_t value, const std::string &what) {
  ctx_.errors.report(name_, base_ + offset, value, what);
}

uint32_t RegBlock::reg(uint32_t offset) const {
  auto it = regs_.find(offset);
  return it == regs_.end() ? 0 : it->second.value;
}

void RegBlock::poke(uint32_t offset, uint32_t value) { store(offset, value); }

// An undeclared offset is ignored without a report, for poke as well.
void RegBlock::store(uint32_t offset, uint32_t value) {
  auto it = regs_.find(offset);
  if (it != regs_.end()) it->second.value = value;
}

uint32_t RegBlock::read(uint32_t offset, unsigned size) {
  auto it = regs_.find(offset);
  if (it == regs_.end()) {
    error(offset, 0, "read of an unmodelled register");
    return 0;
  }
  // Sizes are their own mask bits: widths 4 with a 2-byte access gives 4 & 2 = 0, a refusal.
  if (!(it->second.widths & size)) {
    error(offset, 0, std::to_string(size * 8) + "-bit read of a register that does not take it");
    return 0;
  }
  if (!(it->second.access & R)) {
    error(offset, 0, "read of a write-only register");
    return 0;
  }
  return on_read(offset, it->second.value);
}

void RegBlock::write(uint32_t offset, uint32_t value, unsigned size) {
  auto it = regs_.find(offset);
  if (it == regs_.end()) {
    error(offset, value, "write to an unmodelled register");
    return;
  }
  if (!(it->second.widths & size)) {
    error(offset, value, std::to_string(size * 8) + "-bit write to a register that does not take it");
    return;
  }
  if (!(it->second.access & W)) {
    error(offset, value, "write to a read-only register");
    return;
  }
  on_write(offset, value);
}

}  // namespace sim
