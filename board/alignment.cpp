#include "board/alignment.h"

#include <cstdio>

namespace board {

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

AlignSite decode_align_site(uint32_t insn) {
  AlignSite s;
  const uint32_t cond = insn >> 28;
  if (cond == 0xf) return s;
  s.cond = static_cast<uint8_t>(cond);
  s.rn = insn >> 16 & 15;
  if ((insn & 0x0f800ff0) == 0x01800f90) {
    // ldrex/strex: bits 22-21 give the size (word, doubleword, byte, halfword); the address
    // is the base register's.
    static const uint8_t SIZE[4] = {4, 8, 1, 2};
    s.kind = AlignSite::Exclusive;
    s.size = SIZE[insn >> 21 & 3];
    s.load = insn & (1u << 20);
    return s;
  }
  // ldrd/strd: the extra loads and stores with L clear and the S bit set (H: strd).
  if ((insn & 0x0e1000d0) == 0x000000d0) {
    s.kind = insn & 0x20 ? AlignSite::Strd : AlignSite::Ldrd;
    s.size = 8;
    s.load = s.kind == AlignSite::Ldrd;
    s.register_offset = !(insn & (1u << 22));
    s.rm = insn & 15;
    s.imm = static_cast<uint8_t>((insn >> 4 & 0xf0) | (insn & 15));
    s.pre_index = insn & (1u << 24);
    s.add = insn & (1u << 23);
    return s;
  }
  return AlignSite{};
}

uint32_t AlignSite::address(uint32_t base, uint32_t offset) const {
  if (kind == Exclusive) return base;
  const uint32_t off = register_offset ? offset : imm;
  const uint32_t moved = add ? base + off : base - off;
  return pre_index ? moved : base;
}

std::string AlignSite::name() const {
  switch (kind) {
    case Ldrd: return "ldrd";
    case Strd: return "strd";
    case Exclusive: {
      const char *suffix = size == 8 ? "d" : size == 2 ? "h" : size == 1 ? "b" : "";
      return std::string(load ? "ldrex" : "strex") + suffix;
    }
    case None: break;
  }
  return "?";
}

bool condition_passes(unsigned cond, uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  bool r;
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;  // always
  }
  return cond & 1 ? !r : r;
}

std::string misaligned_access_text(bool write, unsigned size, uint32_t addr) {
  const char *unit = size == 2 ? "halfword" : size == 4 ? "word" : "doubleword";
  return std::string("a ") + unit + (write ? " write at " : " read at ") + hex(addr) + ", which is not a multiple of " +
         std::to_string(size);
}

std::string misaligned_site_text(const AlignSite &site, uint32_t addr) {
  return "an " + site.name() + " of " + hex(addr) + ", which is not a multiple of " + std::to_string(site.size);
}

}  // namespace board
