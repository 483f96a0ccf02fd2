// The board's alignment check. The emulated core performs every access at any address,
// but an ARM1136 whose control register has U (bit 22) clear, as the host may leave it,
// does not: an ldrd or strd at an address that is not a multiple of 8 is unpredictable,
// and a word load from an address that is not a multiple of 4 returns a rotated word. A
// program built for strict alignment never makes an access that its size does not
// divide, so the board stops at the first one:
// - a halfword access at an odd address;
// - a word access (ldr, str, ldm, stm, swp, ldrex, strex) at an address not a multiple of 4;
// - an ldrd, strd, ldrexd or strexd at an address not a multiple of 8.
//
// The board's memory hook sees every access by its size, except where the emulator
// splits an instruction's access (an ldrd or strd becomes two word accesses) or makes
// none (a store-exclusive that fails). Those instructions, and the exclusive loads, are
// found in the code as it runs, and each is checked before it executes, from the
// decoding here.
//
// Nothing here needs the emulator: the board feeds it.
#pragma once
#include <cstdint>
#include <string>

namespace board {

// An instruction whose alignment the board checks at the instruction itself, decoded from
// its ARM word.
struct AlignSite {
  enum Kind : uint8_t {
    None,       // not one of these (or in the unconditional space)
    Ldrd,       // ldrd, immediate or register offset
    Strd,       // strd
    Exclusive,  // ldrex, strex and their byte, halfword and doubleword forms
  };
  Kind kind = None;
  uint8_t cond = 0xe;
  uint8_t rn = 0;            // base register
  uint8_t rm = 0;            // offset register (register_offset)
  uint8_t imm = 0;           // immediate offset
  uint8_t size = 0;          // bytes accessed: the alignment the address needs
  bool load = false;
  bool register_offset = false;
  bool pre_index = true;     // P: the offset applies before the access (else after it, as write-back)
  bool add = true;           // U: the offset is added (else subtracted)

  // Whether the board hooks the instruction: an access that can be misaligned.
  bool checked() const { return kind != None && size > 1; }
  // The address accessed, from the values the base and the offset register hold before
  // the instruction.
  uint32_t address(uint32_t base, uint32_t offset) const;
  // The address accessed by the instruction at pc, where reg(r) gives the value register r
  // holds before it; r15 reads as pc + 8, as in ARM state.
  template <class Reg>
  uint32_t address_at(uint32_t pc, Reg reg) const {
    auto value = [&](unsigned r) { return r == 15 ? pc + 8 : static_cast<uint32_t>(reg(r)); };
    return address(value(rn), register_offset ? value(rm) : 0);
  }
  // "ldrd", "strexd", ...
  std::string name() const;
};

AlignSite decode_align_site(uint32_t insn);

// Whether an ARM condition (bits 31-28 of an instruction) holds for the flags of a status word.
bool condition_passes(unsigned cond, uint32_t cpsr);

// Whether an access of `size` bytes (1, 2, 4 or 8) at addr is one that size does not divide.
inline bool misaligned(uint32_t addr, unsigned size) { return (addr & (size - 1)) != 0; }

// The report's subject: "a word read at 0xc0200002, which is not a multiple of 4".
std::string misaligned_access_text(bool write, unsigned size, uint32_t addr);
// "an ldrd of 0xc0200004, which is not a multiple of 8".
std::string misaligned_site_text(const AlignSite &site, uint32_t addr);

}  // namespace board
