#include "board/poll.h"

namespace board {

namespace {

constexpr uint32_t FLAGS = 1u << 16;  // the condition flags, beside r0-r15 in a register mask
constexpr uint32_t PC = 1u << 15;

struct Insn {
  enum Kind { Other, Load, DataProc, Branch } kind = Other;
  uint32_t reads = 0, writes = 0;
  unsigned load_size = 0;
  uint32_t target = 0;  // Branch
};

uint32_t bit(uint32_t r) { return 1u << r; }

Insn decode(uint32_t w, uint32_t pc) {
  Insn d;
  const uint32_t cond = w >> 28, rn = w >> 16 & 15, rd = w >> 12 & 15, rm = w & 15;
  if ((w & 0x0f000000) == 0x0a000000) {  // B<cond>
    if (cond >= 0xe) return d;            // always (an endless loop) or the unconditional space
    const int32_t off = static_cast<int32_t>(w << 8) >> 6;
    d.kind = Insn::Branch;
    d.reads = FLAGS;
    d.target = pc + 8 + static_cast<uint32_t>(off);
    return d;
  }
  if (cond != 0xe) return d;
  // LDR / LDRB, immediate offset, pre-indexed, no write-back.
  if ((w & 0x0f300000) == 0x05100000) {
    d.kind = Insn::Load;
    d.load_size = w & (1u << 22) ? 1 : 4;
    d.reads = bit(rn);
    d.writes = bit(rd);
    return d;
  }
  // LDRH / LDRSB / LDRSH, immediate offset, pre-indexed, no write-back.
  if ((w & 0x0f700090) == 0x01500090 && (w & 0x60) != 0) {
    d.kind = Insn::Load;
    d.load_size = (w & 0x60) == 0x40 ? 1 : 2;
    d.reads = bit(rn);
    d.writes = bit(rd);
    return d;
  }
  if ((w & 0x0c000000) != 0) return d;
  const bool imm = w & (1u << 25);
  if (!imm && (w & 0x10)) return d;  // register-shifted operand, multiplies, extra loads and stores
  const uint32_t op = w >> 21 & 15;
  const bool s = w & (1u << 20);
  if (op >= 8 && op <= 11 && !s) return d;  // status-register and other miscellaneous instructions
  if (op >= 5 && op <= 7) return d;         // ADC, SBC, RSC read the carry
  if (!imm && (w & 0xff0) == 0x060) return d;  // RRX reads the carry
  d.kind = Insn::DataProc;
  if (op != 13 && op != 15) d.reads |= bit(rn);
  if (!imm) d.reads |= bit(rm);
  if (op < 8 || op > 11) d.writes |= bit(rd);
  if (s) d.writes |= FLAGS;
  return d;
}

}  // namespace

bool is_poll_loop(const uint32_t *words, unsigned n, uint32_t addr, unsigned load_size) {
  if (n < 2 || n > 8) return false;
  Insn insns[8];
  uint32_t written = 0;
  unsigned loads = 0;
  for (unsigned i = 0; i < n; i++) {
    insns[i] = decode(words[i], addr + 4 * i);
    const Insn &d = insns[i];
    if (d.kind == Insn::Other || (d.kind == Insn::Branch) != (i == n - 1)) return false;
    if ((d.reads | d.writes) & PC) return false;
    if (d.kind == Insn::Load && (++loads > 1 || d.load_size != load_size)) return false;
    written |= d.writes;
  }
  if (loads != 1 || insns[n - 1].target != addr) return false;
  // Every input is loop-invariant or set earlier in the same turn.
  uint32_t set = 0;
  for (unsigned i = 0; i < n; i++) {
    if (insns[i].reads & written & ~set) return false;
    set |= insns[i].writes;
  }
  return true;
}

}  // namespace board
