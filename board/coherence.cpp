/*
 * Shadows the data cache with one flag byte per DRAM line and reports the first point where the
 * cache and memory would disagree. Coprocessor writes are decoded by decode_cp15_write and applied
 * by cp15_write, which either refreshes the address map or changes line flags. CPU accesses go
 * through that map and set CACHED and DIRTY; DMA transfers come with physical addresses and are
 * tested against those flags. Only the state of lines is held, no data, so an access counts as
 * wrong by the order of operations even if the bytes happen to match.
 */
#include "board/coherence.h"

#include <algorithm>
#include <cstdio>

namespace board {

namespace {

// With XP set, descriptors have the v6 format, in which small pages of type 2 carry TEX bits too.
constexpr uint32_t CTRL_MMU = 1u << 0, CTRL_DCACHE = 1u << 2, CTRL_XP = 1u << 23;

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// The c7 operations of this core that write to the coprocessor (opcode 1 = 0).
Cp15Write::Kind c7_kind(unsigned crm, unsigned op2) {
  using K = Cp15Write;
  switch (crm) {
    case 0:
      if (op2 == 4) return K::NoData;  // wait for interrupt
      break;
    case 5:  // instruction cache, prefetch buffer, branch target cache
      if (op2 <= 2 || op2 == 4 || op2 == 6 || op2 == 7) return K::NoData;
      break;
    case 6:
      if (op2 == 0) return K::DInvalidateAll;
      if (op2 == 1) return K::DInvalidateLine;
      if (op2 == 2) return K::SetWay;
      break;
    case 7:
      if (op2 == 0) return K::BothInvalidateAll;
      break;
    case 10:
      if (op2 == 0) return K::DCleanAll;
      if (op2 == 1) return K::DCleanLine;
      if (op2 == 2) return K::SetWay;
      if (op2 == 4) return K::DrainWriteBuffer;
      if (op2 == 5) return K::MemoryBarrier;
      break;
    case 12:
      if (op2 == 5) return K::NoData;  // stop a prefetch range
      break;
    case 13:
      if (op2 == 1) return K::NoData;  // prefetch an instruction-cache line
      break;
    case 14:
      if (op2 == 0) return K::DCleanInvalidateAll;
      if (op2 == 1) return K::DCleanInvalidateLine;
      if (op2 == 2) return K::SetWay;
      break;
  }
  // Operations not listed above must not pass as harmless: cp15_write turns Invalid into a
  // violation.
  return K::Invalid;
}

// Attributes of a descriptor's TEX, C and B bits (no TEX remapping on this core).
// Reserved encodings count as write-back, the case that demands the most.
uint8_t memory_attr(unsigned tex, bool c, bool b) {
  constexpr uint8_t NONE = 1, WT = 1 | 2, WB = 1 | 2 | 4;  // MAPPED, CACHEABLE, WRITE_BACK
  if (tex & 4) {  // cached memory: C and B give the inner policy
    // For example TEX 5 with C=1, B=0 gives inner 2, write-through; the outer policy in the low
    // TEX bits is not looked at.
    const unsigned inner = (c ? 2 : 0) | (b ? 1 : 0);
    return inner == 0 ? NONE : inner == 2 ? WT : WB;
  }
  switch (tex) {
    case 0: return !c ? NONE : b ? WB : WT;
    case 1: return !c && !b ? NONE : WB;
    case 2: return !c && !b ? NONE : WB;
    default: return WB;
  }
}

}  // namespace

// MCRR has no CRn or opcode 2 field, so a block operation is named by CRm alone; an MCR reads like
// "c7, c10, 1".
std::string Cp15Write::text() const {
  if (kind == Block) return "MCRR c" + std::to_string(crm);
  return "c" + std::to_string(crn) + ", c" + std::to_string(crm) + ", " + std::to_string(op2);
}

// Works from the instruction word alone, without the register value, which cp15_write receives
// separately. Example: 0xee070f3a has rd 0, crn 7, crm 10 and op2 1, which makes it DCleanLine.
Cp15Write decode_cp15_write(uint32_t insn) {
  Cp15Write w;
  w.cond = static_cast<uint8_t>(insn >> 28);
  // Condition 0xf is the unconditional instruction space, not a conditional MCR or MCRR, so kind
  // keeps its default.
  if (w.cond == 0xf) return w;
  w.rd = static_cast<uint8_t>((insn >> 12) & 0xf);
  w.crm = static_cast<uint8_t>(insn & 0xf);
  // MCRR p15 with opcode 0: the block operations on c5, c6, c12 and c14.
  if ((insn & 0x0ff00ff0) == 0x0c400f00) {
    w.kind = w.crm == 5 || w.crm == 6 || w.crm == 12 || w.crm == 14 ? Cp15Write::Block : Cp15Write::Other;
    return w;
  }
  // Bit 20 is part of the mask and must be 0: with it set the word is an MRC, which reads the
  // coprocessor and changes nothing here.
  if ((insn & 0x0f100f10) != 0x0e000f10) return w;  // MCR p15
  const unsigned opc1 = (insn >> 21) & 7;
  w.crn = static_cast<uint8_t>((insn >> 16) & 0xf);
  w.op2 = static_cast<uint8_t>((insn >> 5) & 7);
  if (opc1 != 0) {
    w.kind = Cp15Write::Other;
    return w;
  }
  switch (w.crn) {
    case 1: w.kind = w.crm == 0 && w.op2 == 0 ? Cp15Write::Control : Cp15Write::Other; break;
    case 2:
      w.kind = w.crm != 0 ? Cp15Write::Other
               : w.op2 == 0 ? Cp15Write::Ttb0
               : w.op2 == 2 ? Cp15Write::TtbControl
                            : Cp15Write::Other;
      break;
    case 7: w.kind = c7_kind(w.crm, w.op2); break;
    // Even an invalidate of a single TLB entry leads to a rebuild of the whole map.
    case 8: w.kind = Cp15Write::TlbInvalidate; break;
    default: w.kind = Cp15Write::Other; break;
  }
  return w;
}

Coherence::Coherence(uint32_t dram_base, uint32_t dram_size, ReadPhys read_phys)
    : base_(dram_base), size_(dram_size), read_phys_(std::move(read_phys)), flags_(dram_size / LINE) {
  rebuild_map();  // MMU off until start() or the program says otherwise
}

// Replaces the translation only. The line flags, the lists and a violation already recorded stay
// as they are.
void Coherence::start(uint32_t control, uint32_t ttb0) {
  control_ = control;
  ttb0_ = ttb0;
  rebuild_map();
}

// The translation as the TLB would hold it: read from the tables whenever the program
// writes the control register or the table base, or invalidates the TLB.
void Coherence::rebuild_map() {
  // Both bits are needed for caching. Turning the cache off leaves the line flags alone, so lines
  // still DIRTY go on being checked against uncached stores and DMAs.
  caching_ = (control_ & CTRL_MMU) && (control_ & CTRL_DCACHE);
  // Section::table is an index into pages_, so the tables may be dropped only because every map_
  // entry is rewritten below.
  pages_.clear();
  if (!(control_ & CTRL_MMU)) {  // flat and uncached
    for (uint32_t i = 0; i < 4096; i++) map_[i] = {i << 20, MAPPED, -1};
    return;
  }
  const bool xp = control_ & CTRL_XP;
  std::vector<uint32_t> l1(4096, 0);
  // The first-level table is 16 KiB aligned, hence the mask. If it cannot be read, all entries
  // become faults and CPU accesses are then ignored by translate's callers.
  if (!read_phys_(ttb0_ & 0xffffc000u, l1.data(), 4096 * 4)) std::fill(l1.begin(), l1.end(), 0);
  for (uint32_t i = 0; i < 4096; i++) {
    const uint32_t d = l1[i];
    Section &s = map_[i];
    s = Section{};
    switch (d & 3) {
      case 1: {  // coarse second-level table
        uint32_t l2[256];
        // An unreadable second-level table leaves this megabyte as the reset Section above.
        if (!read_phys_(d & 0xfffffc00u, l2, sizeof l2)) break;
        std::vector<Page> pages(256);
        for (uint32_t j = 0; j < 256; j++) {
          const uint32_t e = l2[j];
          const unsigned type = e & 3;
          if (type == 0) continue;
          const bool c = e & 8, b = e & 4;
          if (type == 1) {  // 64 KiB large page
            // A large page fills 16 consecutive entries with the same descriptor, so address bits
            // 12-15 come from the index: base 0xc0450000 at j = 0x13 gives 0xc0453000.
            pages[j] = {(e & 0xffff0000u) | ((j & 0xf) << 12), memory_attr((e >> 12) & 7, c, b)};
          } else {  // small page; the extended form (or the v6 format) carries TEX
            const unsigned tex = (type == 3 || xp) ? (e >> 6) & 7 : 0;
            pages[j] = {e & 0xfffff000u, memory_attr(tex, c, b)};
          }
        }
        // The index is taken before the push. At most 4096 tables can exist, which fits int16_t,
        // and negative values stay free to mean "no table".
        s.table = static_cast<int16_t>(pages_.size());
        pages_.push_back(std::move(pages));
        break;
      }
      case 2: {  // section or supersection
        const bool super = d & (1u << 18);
        // A supersection spans 16 entries, so bits 20-23 come from the index: base 0xc0000000 at i
        // = 0xc05 gives 0xc0500000.
        s.pa = super ? (d & 0xff000000u) | ((i & 0xf) << 20) : d & 0xfff00000u;
        s.attr = memory_attr((d >> 12) & 7, d & 8, d & 4);
        break;
      }
      default: break;  // fault
    }
  }
}

// Address 0xc0123456 selects map_[0xc01], then page 0x23 if there is a table, with offset 0x456.
// On false, pa and attr are written but pa means nothing.
bool Coherence::translate(uint32_t va, uint32_t &pa, uint8_t &attr) const {
  const Section &s = map_[va >> 20];
  if (s.table >= 0) {
    const Page &p = pages_[s.table][(va >> 12) & 0xff];
    pa = p.pa | (va & 0xfff);
    attr = p.attr;
  } else {
    pa = s.pa | (va & 0xfffff);
    attr = s.attr;
  }
  return attr & MAPPED;
}

// The IN_ bits record list membership apart from the line's state, so a line cleaned and dirtied
// again by address is not pushed twice. Callers set CACHED and DIRTY before the call.
void Coherence::add_to_lists(uint32_t line, uint8_t &f) {
  if (!(f & IN_CACHED)) {
    f |= IN_CACHED;
    cached_.push_back(line);
  }
  if ((f & DIRTY) && !(f & IN_DIRTY)) {
    f |= IN_DIRTY;
    dirty_.push_back(line);
  }
}

void Coherence::violation(uint32_t addr, bool by_cpu, const std::string &what) {
  // Later conflicts may just follow from the first, so that one is kept and on_violation runs at
  // most once.
  if (violated_) return;
  violated_ = true;
  first_ = {addr, by_cpu, what};
  if (on_violation) on_violation(first_);
}

void Coherence::cpu_access(uint32_t va, unsigned size, bool write) {
  uint32_t pa;
  uint8_t attr;
  if (!translate(va, pa, attr)) return;
  // Unsigned subtraction lets one comparison reject both sides of DRAM: 0x60000000 - 0xc0000000
  // wraps to 0xa0000000, beyond the window.
  const uint32_t off = pa - base_;
  if (off >= size_) return;
  if (!caching_ || !(attr & CACHEABLE)) {
    // Past the cache, straight to memory: a cached copy of the line is now old.
    if (write) memory_write(pa, size, true);
    return;
  }
  // A size of 0 counts as one byte, which keeps end - 1 from falling below off; the 64-bit sum
  // cannot wrap, and the end is clipped to DRAM.
  const uint64_t end = std::min<uint64_t>(uint64_t{off} + std::max(size, 1u), size_);
  for (uint32_t line = off / LINE; line <= (end - 1) / LINE; line++) {
    uint8_t &f = flags_[line];
    if (!write) {
      // Quick exit for the common case, a line already cached with nothing wrong.
      if ((f & (CACHED | STALE | LOST)) == CACHED) continue;
      if (f & (STALE | LOST)) {
        cpu_violation(va, size, line, false, f);
        return;
      }
      // A read matters later: memory_write turns a CACHED line into a STALE one.
      f |= CACHED;
      add_to_lists(line, f);
      continue;
    }
    // Write-through: memory takes the store as well, and nothing is left to write back.
    if (!(attr & WRITE_BACK)) continue;
    if ((f & (DIRTY | IN_DIRTY | STALE)) == (DIRTY | IN_DIRTY)) continue;
    if (f & STALE) {
      cpu_violation(va, size, line, true, f);
      return;
    }
    // LOST is left set, as a store need not replace all the discarded bytes. Only a memory write
    // over the whole line clears it.
    f |= CACHED | DIRTY;
    add_to_lists(line, f);
  }
}

void Coherence::cpu_violation(uint32_t va, unsigned size, uint32_t line, bool write, uint8_t f) {
  std::string what = std::string(write ? "the CPU wrote " : "the CPU read ") + hex(va) + " (" +
                     std::to_string(size) + (size == 1 ? " byte" : " bytes") + "), in the line at " +
                     hex(line_addr(line));
  if (f & STALE) {
    what += ", which a DMA wrote while the line may have been in the data cache, not invalidated since";
    if (write) what += " (the line's write-back would put its old bytes over the DMA's data)";
  } else {
    what += ", whose CPU stores an invalidate discarded from the data cache";
  }
  violation(line_addr(line), true, what);
}

void Coherence::cp15_write(const Cp15Write &op, uint32_t value) {
  using K = Cp15Write;
  switch (op.kind) {
    case K::Control:
      control_ = value;
      rebuild_map();
      break;
    case K::Ttb0:
      ttb0_ = value;
      rebuild_map();
      break;
    case K::TtbControl:
      // A non-zero N field splits the address space between two table bases, and rebuild_map reads
      // just one.
      if (value & 7) {
        violation(value, true,
                  "the translation table base control register set to " + hex(value) +
                      ": the coherence check follows only translation table base 0");
      }
      break;
    case K::TlbInvalidate: rebuild_map(); break;
    case K::DInvalidateLine:
    case K::DCleanLine:
    case K::DCleanInvalidateLine:
      stats_.line_ops++;
      line_op(op.kind, value);
      break;
    case K::DInvalidateAll:
    case K::BothInvalidateAll:
    case K::DCleanAll:
    case K::DCleanInvalidateAll:
      stats_.whole_ops++;
      whole_op(op.kind);
      break;
    case K::DrainWriteBuffer: stats_.drains++; break;
    case K::SetWay:
      violation(value, true,
                "the data-cache operation " + op.text() + " by set and way, which the coherence check cannot follow");
      break;
    case K::Block:
      violation(value, true, "the block cache operation " + op.text() + ", which the coherence check cannot follow");
      break;
    case K::Invalid:
      violation(value, true, "the coprocessor write " + op.text() + ", which is not a cache operation of this core");
      break;
    case K::MemoryBarrier:
    case K::NoData:
    case K::Other:
    case K::NotCp15: break;
  }
}

void Coherence::line_op(Cp15Write::Kind kind, uint32_t va) {
  uint32_t pa;
  uint8_t attr;
  if (!translate(va, pa, attr)) return;
  const uint32_t off = pa - base_;
  if (off >= size_) return;
  uint8_t &f = flags_[off / LINE];
  switch (kind) {
    // The line stays CACHED after a clean, so a DMA write that follows still makes it STALE. It
    // also stays on dirty_, with IN_DIRTY set.
    case Cp15Write::DCleanLine: f &= ~DIRTY; break;
    case Cp15Write::DInvalidateLine:
      // Invalidating a dirty line throws its stores away before they reach memory; LOST remembers
      // this after DIRTY is gone.
      if (f & DIRTY) f |= LOST;
      f &= ~(CACHED | DIRTY | STALE);
      break;
    default: f &= ~(CACHED | DIRTY | STALE); break;
  }
}

// The lists hold every line that a whole-cache operation can change, so that one costs
// as much as the lines touched since the last one.
void Coherence::whole_op(Cp15Write::Kind kind) {
  if (kind == Cp15Write::DCleanAll) {
    for (uint32_t line : dirty_) flags_[line] &= ~(DIRTY | IN_DIRTY);
    dirty_.clear();
    return;
  }
  if (kind != Cp15Write::DCleanInvalidateAll) {
    for (uint32_t line : dirty_) {
      // The list may name lines already cleaned by address, so DIRTY is tested again. This has to
      // come before the loop below, which clears DIRTY.
      if (flags_[line] & DIRTY) flags_[line] |= LOST;
    }
  }
  // Every line on dirty_ is on cached_ as well, so this one pass resets both membership bits
  // before the lists are emptied.
  for (uint32_t line : cached_) flags_[line] &= ~(CACHED | DIRTY | STALE | IN_CACHED | IN_DIRTY);
  cached_.clear();
  dirty_.clear();
}

void Coherence::dma_read(uint32_t addr, uint32_t len) {
  // A DMA read changes no flags, so nothing is missed by skipping it after a violation.
  if (violated() || len == 0) return;
  const uint32_t off = addr - base_;
  if (off >= size_) return;
  const uint32_t last = static_cast<uint32_t>((std::min<uint64_t>(uint64_t{off} + len, size_) - 1) / LINE);
  const std::string transfer = "a DMA read of " + std::to_string(len) + " bytes at " + hex(addr) + " met the line at ";
  for (uint32_t line = off / LINE; line <= last; line++) {
    const uint8_t f = flags_[line];
    if (f & DIRTY) {
      violation(line_addr(line), false,
                transfer + hex(line_addr(line)) + ", which holds CPU stores not cleaned from the data cache");
      return;
    }
    // The cache no longer holds the stores and memory never got them, so the device would read
    // older data.
    if (f & LOST) {
      violation(line_addr(line), false,
                transfer + hex(line_addr(line)) + ", whose CPU stores an invalidate discarded from the data cache");
      return;
    }
  }
}

void Coherence::dma_write(uint32_t addr, uint32_t len) {
  if (!violated()) memory_write(addr, len, false);
}

// Memory written behind the cache, by a DMA or by an uncached store.
void Coherence::memory_write(uint32_t addr, uint32_t len, bool by_cpu) {
  const uint32_t off = addr - base_;
  if (len == 0 || off >= size_) return;
  const uint64_t end = uint64_t{addr} + len;
  const uint32_t last = static_cast<uint32_t>((std::min<uint64_t>(uint64_t{off} + len, size_) - 1) / LINE);
  for (uint32_t line = off / LINE; line <= last; line++) {
    uint8_t &f = flags_[line];
    if (f & DIRTY) {
      const std::string who = by_cpu ? "an uncached CPU store to " + hex(addr)
                                     : "a DMA write of " + std::to_string(len) + " bytes at " + hex(addr);
      violation(line_addr(line), by_cpu,
                who + " met the line at " + hex(line_addr(line)) +
                    ", which holds CPU stores not cleaned from the data cache (their write-back would overwrite "
                    "what was written)");
      return;
    }
    // Not an error yet: the program may still invalidate the line before the CPU touches it, and
    // cpu_access reports it if not.
    if (f & CACHED) f |= STALE;
    // Discarded stores stop mattering once the whole line has new contents. A write of LINE bytes
    // from the line's start clears LOST; one byte less leaves it set.
    if ((f & LOST) && addr <= line_addr(line) && end >= uint64_t{line_addr(line)} + LINE) f &= ~LOST;
  }
}

}  // namespace board
