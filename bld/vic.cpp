// The two vectored interrupt controllers, and the IRQ/FIQ mask bits of the status word.
#include "bld/vic.h"

#include "bld/cpu.h"
#include "bld/io.h"

namespace {

// Maps an interrupt line to one of two controllers and programs its trigger, enable and edge-clear
// bits there. The per-line calls turn the line number into a register base and a bit mask, and
// return without a register access when no controller serves it. vic_init wipes trigger types and
// enables on both controllers, so it has to run before lines are configured.
constexpr uint32_t VIC0_BASE = 0x60003000;  // lines 0-31
constexpr uint32_t VIC1_BASE = 0x60010000;  // lines 32-63
constexpr uint32_t VIC_LINES = 64;

constexpr uint32_t VIC_SELECT = 0x0c;
constexpr uint32_t VIC_ENABLE = 0x10;
constexpr uint32_t VIC_ENABLE_CLR = 0x14;  // write-only
constexpr uint32_t VIC_SENSE = 0x24;       // set: level
constexpr uint32_t VIC_BOTH_EDGES = 0x28;
constexpr uint32_t VIC_EVENT = 0x2c;
constexpr uint32_t VIC_EDGE_CLR = 0x38;  // write-only

struct VicLine {
  uint32_t base;  // 0: no controller serves the line
  uint32_t bit;
};

VicLine vic_line(uint32_t line) {
  if (line >= VIC_LINES) return {0, 0};
  if (line >= 32) return {VIC1_BASE, 1u << (line - 32)};
  return {VIC0_BASE, 1u << line};
}

inline uint32_t with_bit(uint32_t v, uint32_t bit, bool set) { return set ? (v | bit) : (v & ~bit); }

void vic_reset_trigger(uint32_t base) {
  reg_write32(base + VIC_SENSE, 0);
  reg_write32(base + VIC_BOTH_EDGES, 0);
  reg_write32(base + VIC_EVENT, 0);
}

void vic_reset_lines(uint32_t base) {
  reg_write32(base + VIC_SELECT, 0);
  reg_write32(base + VIC_ENABLE, 0);
  reg_write32(base + VIC_ENABLE_CLR, 0xffffffff);
  reg_write32(base + VIC_EDGE_CLR, 0xffffffff);
}

}  // namespace

void vic_init(void) {
  disable_interrupts();
  vic_reset_trigger(VIC0_BASE);
  vic_reset_trigger(VIC1_BASE);
  vic_reset_lines(VIC0_BASE);
  vic_reset_lines(VIC1_BASE);
  // Unmasks IRQ whatever the mask was on entry; FIQ stays masked.
  enable_interrupts();
}

void vic_set_type(uint32_t line, uint32_t type) {
  VicLine l = vic_line(line);
  if (!l.base) return;
  uint32_t sense = reg_read32(l.base + VIC_SENSE);
  uint32_t both = reg_read32(l.base + VIC_BOTH_EDGES);
  uint32_t event = reg_read32(l.base + VIC_EVENT);
  switch (type) {
    case VIC_TYPE_EDGE_1:
      sense = with_bit(sense, l.bit, false);
      both = with_bit(both, l.bit, false);
      event = with_bit(event, l.bit, true);
      break;
    case VIC_TYPE_EDGE_0:
      sense = with_bit(sense, l.bit, false);
      both = with_bit(both, l.bit, false);
      event = with_bit(event, l.bit, false);
      break;
    case VIC_TYPE_BOTH_EDGES:
      sense = with_bit(sense, l.bit, false);
      both = with_bit(both, l.bit, true);
      event = with_bit(event, l.bit, false);
      break;
    case VIC_TYPE_LEVEL_0:
      sense = with_bit(sense, l.bit, true);
      both = with_bit(both, l.bit, false);
      event = with_bit(event, l.bit, false);
      break;
    case VIC_TYPE_LEVEL_1:
      sense = with_bit(sense, l.bit, true);
      both = with_bit(both, l.bit, false);
      event = with_bit(event, l.bit, true);
      break;
    default:  // unknown type: written back unchanged
      break;
  }
  reg_write32(l.base + VIC_SENSE, sense);
  reg_write32(l.base + VIC_BOTH_EDGES, both);
  reg_write32(l.base + VIC_EVENT, event);
}

void vic_enable(uint32_t line) {
  VicLine l = vic_line(line);
  if (!l.base) return;
  reg_set32(l.base + VIC_ENABLE, l.bit);
}

void vic_disable(uint32_t line) {
  VicLine l = vic_line(line);
  if (!l.base) return;
  // No read first: the register is write-only, and the bits written as 0 leave the other lines
  // enabled.
  reg_write32(l.base + VIC_ENABLE_CLR, l.bit);
}

void vic_ackint(uint32_t line) {
  VicLine l = vic_line(line);
  if (!l.base) return;
  reg_write32(l.base + VIC_EDGE_CLR, l.bit);
}

void enable_interrupts(void) { cpu_write_cpsr_c(cpu_read_cpsr() & ~CPSR_I); }

void disable_interrupts(void) { cpu_write_cpsr_c(cpu_read_cpsr() | CPSR_I | CPSR_F); }
