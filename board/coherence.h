// The board's data-cache coherence check. The emulated core has no cache, so a program
// that forgets a clean or an invalidate around a DMA transfer would run correctly here
// and corrupt data on a real board. The check follows what the program does (its loads
// and stores, the coprocessor-15 writes it executes, the cacheable attribute its page
// tables give) and what the DMA engines do, and keeps for every 32-byte line of DRAM
// what the data cache might hold. It is conservative: a line that the core may have
// placed in the cache counts as cached until it is invalidated, and a store to
// write-back memory counts as leaving the line dirty whether or not the core would
// allocate it.
//
// Violations (the first one stops the run):
// - a DMA reads a line that holds CPU stores not cleaned, or whose stores an invalidate
//   discarded;
// - a DMA writes a line that holds CPU stores not cleaned (their write-back would
//   overwrite what the DMA wrote);
// - the CPU reads or writes a line that a DMA wrote while the line may have been in the
//   cache, not invalidated since (a write would later put the cache's old bytes of the
//   line back over the DMA's data);
// - the CPU reads a line whose stores an invalidate discarded;
// - a cache operation that the check cannot follow (by set and way, a block operation,
//   a c7 encoding this core does not have).
//
// Nothing here needs the emulator: the board feeds it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core.h"

namespace board {

// A coprocessor-15 write (MCR, MCRR) decoded from its instruction word.
struct Cp15Write {
  enum Kind : uint8_t {
    NotCp15,              // not a transfer to coprocessor 15 (or an unconditional MCR2)
    Control,              // c1, c0, 0
    Ttb0,                 // c2, c0, 0
    TtbControl,           // c2, c0, 2
    TlbInvalidate,        // c8, any
    DInvalidateAll,       // c7, c6, 0
    DInvalidateLine,      // c7, c6, 1
    BothInvalidateAll,    // c7, c7, 0: the data cache as c7, c6, 0
    DCleanAll,            // c7, c10, 0
    DCleanLine,           // c7, c10, 1
    DCleanInvalidateAll,  // c7, c14, 0
    DCleanInvalidateLine, // c7, c14, 1
    DrainWriteBuffer,     // c7, c10, 4
    MemoryBarrier,        // c7, c10, 5
    NoData,               // instruction cache, branch targets, prefetch, wait for interrupt
    SetWay,               // data cache by set and way: the check cannot follow it
    Block,                // MCRR block operation: the check cannot follow it
    Invalid,              // a c7 encoding this core does not have
    Other,                // another coprocessor-15 register, of no concern here
  };
  Kind kind = NotCp15;
  uint8_t cond = 0, rd = 0, crn = 0, crm = 0, op2 = 0;

  // Something the check must see when it runs.
  bool followed() const { return kind != NotCp15 && kind != Other; }
  // "c7, c10, 1", or "MCRR c14" for a block operation.
  std::string text() const;
};

Cp15Write decode_cp15_write(uint32_t insn);

class Coherence : public sim::MemObserver {
 public:
  static constexpr uint32_t LINE = 32;

  // Guest physical memory, for the page tables.
  using ReadPhys = std::function<bool(uint32_t addr, void *dst, uint32_t len)>;
  Coherence(uint32_t dram_base, uint32_t dram_size, ReadPhys read_phys);

  // The system-control register and translation table base as the run starts.
  void start(uint32_t control, uint32_t ttb0);

  // The CPU's data accesses by virtual address.
  void cpu_read(uint32_t va, unsigned size) { cpu_access(va, size, false); }
  void cpu_write(uint32_t va, unsigned size) { cpu_access(va, size, true); }
  // A coprocessor write about to execute, with the value of its operand register.
  void cp15_write(const Cp15Write &op, uint32_t value);

  // DMA transfers by bus address.
  void dma_read(uint32_t addr, uint32_t len) override;
  void dma_write(uint32_t addr, uint32_t len) override;

  struct Violation {
    uint32_t address;  // the first line's address (or the operand of a cache operation)
    bool by_cpu;       // found at a CPU access or cache operation; otherwise at a DMA
    std::string what;
  };
  bool violated() const { return violated_; }
  const Violation &first() const { return first_; }
  // Called at the first violation (the board stops the run there).
  std::function<void(const Violation &)> on_violation;

  struct Stats {
    uint64_t line_ops = 0, whole_ops = 0, drains = 0;
  };
  const Stats &stats() const { return stats_; }

 private:
  enum : uint8_t {
    CACHED = 1,      // the line may be in the cache
    DIRTY = 2,       // it may hold CPU stores that memory lacks
    STALE = 4,       // memory is newer than the cached copy (a DMA or an uncached store wrote it)
    LOST = 8,        // an invalidate discarded CPU stores: memory lacks them
    IN_CACHED = 16,  // listed in cached_ (lines with CACHED, DIRTY or STALE are)
    IN_DIRTY = 32,   // listed in dirty_ (lines with DIRTY are)
  };
  // Attributes of a mapping.
  enum : uint8_t { MAPPED = 1, CACHEABLE = 2, WRITE_BACK = 4 };
  struct Section {
    uint32_t pa = 0;     // physical base of the megabyte (sections)
    uint8_t attr = 0;    // for a section
    int16_t table = -1;  // index into pages_ for a coarse table
  };
  struct Page {
    uint32_t pa = 0;  // physical base of the 4 KiB page
    uint8_t attr = 0;
  };

  void cpu_access(uint32_t va, unsigned size, bool write);
  bool translate(uint32_t va, uint32_t &pa, uint8_t &attr) const;
  void rebuild_map();
  void line_op(Cp15Write::Kind kind, uint32_t va);
  void whole_op(Cp15Write::Kind kind);
  void memory_write(uint32_t addr, uint32_t len, bool by_cpu);
  void cpu_violation(uint32_t va, unsigned size, uint32_t line, bool write, uint8_t f);
  void add_to_lists(uint32_t line, uint8_t &f);
  void violation(uint32_t line_addr, bool by_cpu, const std::string &what);
  uint32_t line_addr(uint32_t line) const { return base_ + line * LINE; }

  uint32_t base_, size_;
  ReadPhys read_phys_;
  uint32_t control_ = 0, ttb0_ = 0;
  bool caching_ = false;  // MMU and data cache on
  Section map_[4096];
  std::vector<std::vector<Page>> pages_;
  std::vector<uint8_t> flags_;          // per line of DRAM
  std::vector<uint32_t> cached_, dirty_;  // lines that whole-cache operations must visit
  bool violated_ = false;
  Violation first_ = {};
  Stats stats_;
};

}  // namespace board
