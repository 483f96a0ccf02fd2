// A strict register block: only the registers a model declares exist. An access to any
// other offset, or with a width the register does not take, is a protocol error.
// Models derive from it, declare their registers and hook the ones with behaviour.
#pragma once
#include <map>
#include <string>

#include "sim/core.h"

namespace sim {

class RegBlock : public Device {
 public:
  RegBlock(Context &ctx, std::string name, uint32_t base) : ctx_(ctx), name_(std::move(name)), base_(base) {}
  const char *name() const override { return name_.c_str(); }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  uint32_t base() const { return base_; }
  // The stored value of a declared register (for tests and the board).
  uint32_t reg(uint32_t offset) const;
  // Sets a stored value without side effects (test set-up, hardware-driven bits).
  void poke(uint32_t offset, uint32_t value);

 protected:
  enum Access : unsigned { R = 1, W = 2, RW = 3 };
  // widths: bit mask of accepted sizes (1, 2, 4 -> bits 1, 2, 4).
  void declare(uint32_t offset, uint32_t reset, unsigned access = RW, unsigned widths = 4);
  // Hooks: called after the width and access checks. The default read returns the stored
  // value; the default write stores it.
  virtual uint32_t on_read(uint32_t /*offset*/, uint32_t stored) { return stored; }
  virtual void on_write(uint32_t offset, uint32_t value) { store(offset, value); }
  void store(uint32_t offset, uint32_t value);
  void error(uint32_t offset, uint32_t value, const std::string &what);

  Context &ctx_;

 private:
  struct Reg {
    uint32_t value;
    unsigned access;
    unsigned widths;
  };
  std::string name_;
  uint32_t base_;
  std::map<uint32_t, Reg> regs_;
};

}  // namespace sim
