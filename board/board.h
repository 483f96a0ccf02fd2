// The emulated board: an ARM1136 core (Unicorn) with 256 MiB of DRAM at 0xc0000000 and
// the peripheral window 0x60000000-0x7fffffff on the models of sim::Soc. It loads a
// program at 0xc0100000, runs it from its first word to a breakpoint, and reads back the
// result record whose address the program head holds at offset 0x40.
//
// Unicorn stays inside board/; nothing in this header needs it.
#pragma once
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/soc.h"

namespace board {

constexpr uint32_t DRAM_BASE = 0xc0000000;
constexpr uint32_t DRAM_SIZE = 0x10000000;
constexpr uint32_t IO_BASE = 0x60000000;
constexpr uint32_t IO_SIZE = 0x20000000;
// The top 128 KiB of the address space: with the MMU on, the vector page 0xffff0000 maps
// onto DRAM and 0xfffe0000 onto itself; Unicorn needs the virtual range mapped as well.
constexpr uint32_t HIGH_BASE = 0xfffe0000;
constexpr uint32_t HIGH_SIZE = 0x20000;

constexpr uint32_t LOAD_ADDR = 0xc0100000;
constexpr uint32_t HEAD_RESULT_ADDRESS = 0x40;  // head word: address of the result record
constexpr uint32_t RESULT_MAGIC = 0xb0329ac3;
constexpr unsigned RESULT_WORDS = 20;
constexpr uint32_t RESULT_SIZE = 8 + 4 * RESULT_WORDS;
constexpr uint32_t DEFAULT_CPSR = 0x1d3;  // supervisor mode, IRQ and FIQ masked
constexpr uint64_t DEFAULT_MAX_INSNS = 20'000'000'000ull;
// A program file larger than DRAM cannot be loaded; the board reads no further.
constexpr uint64_t PROGRAM_MAX_BYTES = DRAM_SIZE;

// Partition names of the result words, by partition id.
extern const char *const PART_NAMES[RESULT_WORDS];

enum class Stop {
  None,           // not run yet
  Breakpoint,     // the program's closing breakpoint (or any other)
  Crash,          // an exception other than the breakpoint, or an unmapped access
  ProtocolError,  // a model refused what the program did
  CoherenceError, // the coherence check found a DMA and the data cache at odds
  AlignmentError, // the alignment check found an access its size does not divide
  InsnLimit,      // the instruction limit was reached
  Interrupted,    // the interrupt flag was raised (a signal)
};

struct StopInfo {
  Stop reason = Stop::None;
  uint32_t pc = 0;
  uint32_t cpsr = 0;
  std::string what;          // one line for a person
  bool has_address = false;  // crashes: the address that faulted
  uint32_t address = 0;
};

struct ResultRecord {
  uint32_t addr = 0;       // from the program head
  bool readable = false;   // the address points at a whole record in DRAM
  uint32_t magic = 0;
  uint32_t fail_mask = 0;
  uint32_t part[RESULT_WORDS] = {};
};

struct MmioAccess {
  uint64_t time_ps;
  uint32_t addr;
  uint32_t value;
  unsigned size;
  bool write;
};

// What the coherence check followed.
struct CoherenceStats {
  uint64_t code_sites = 0;  // coprocessor writes found in the loaded program
  uint64_t line_ops = 0;    // data-cache operations by address
  uint64_t whole_ops = 0;   // whole data-cache operations
  uint64_t drains = 0;      // write-buffer drains
};

// What the alignment check hooked.
struct AlignmentStats {
  uint64_t code_sites = 0;  // ldrd, strd and exclusive accesses found in the loaded program
};

class Board {
 public:
  // The SoC is built from cfg (with the board's DRAM window for the DMA models). Throws
  // std::runtime_error when a model refuses its configuration (e.g. a flash file of the
  // wrong size) or the emulator cannot be set up.
  explicit Board(const sim::SocConfig &cfg);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // An ELF (32-bit little-endian ARM executable, linked at 0xc0100000: only the file
  // bytes of its loadable segments are written), or a raw image written at 0xc0100000.
  bool load(const std::string &path, std::string &error);

  // Backs more of the physical address space with RAM (4 KiB granules), so that an access
  // there is refused by the program's page tables rather than by the emulator (tests).
  bool map_ram(uint32_t base, uint32_t size);

  // Guest memory by physical address: DRAM, the top 128 KiB and what map_ram added.
  bool is_guest_memory(uint32_t addr, uint64_t len) const;
  bool write_mem(uint32_t addr, const void *src, uint32_t len);
  bool read_mem(uint32_t addr, void *dst, uint32_t len);
  bool poke32(uint32_t addr, uint32_t value) { return write_mem(addr, &value, 4); }
  uint32_t peek32(uint32_t addr);  // 0 where nothing is mapped

  // Core registers of the current mode (0-15) and the status words. set_cpsr changes the
  // mode the way the core does, so that banked registers can be read and written.
  uint32_t reg(unsigned n);
  void set_reg(unsigned n, uint32_t value);
  uint32_t cpsr();
  void set_cpsr(uint32_t value);
  uint32_t spsr();

  // The run executes at most n instructions; a limit inside a block stops in the block.
  void set_max_insns(uint64_t n);
  // The run stops before the next block once *flag is non-zero, and reports the value as
  // the signal that raised it. The flag may be set from a signal handler.
  void set_interrupt_flag(const volatile std::sig_atomic_t *flag);
  // The data-cache coherence check (on by default; see board/coherence.h): the run stops
  // with Stop::CoherenceError where a DMA and the data cache would be at odds on a real
  // core. Takes effect at the next run().
  void set_coherence_check(bool on);
  bool coherence_check() const;
  CoherenceStats coherence_stats() const;
  // The alignment check (on by default; see board/alignment.h): the run stops with
  // Stop::AlignmentError at a halfword access at an odd address, a word access at an
  // address not a multiple of 4, or a doubleword access at one not a multiple of 8.
  // Takes effect at the next run().
  void set_alignment_check(bool on);
  bool alignment_check() const;
  AlignmentStats alignment_stats() const;
  // Poll fast-forward (on by default): where the program spins in a poll loop on a
  // peripheral register (see board/poll.h) that its model says keeps its value until a
  // later virtual time, the board counts the turns up to that time without running them.
  // Instruction count, virtual time and every access the models see are those of the
  // full run; only wall time is saved. Off while a trace or on_mmio watches the accesses.
  void set_fast_forward(bool on);
  struct FastForwardStats {
    uint64_t skips = 0;  // poll loops fast-forwarded
    uint64_t insns = 0;  // instructions counted without running them
  };
  FastForwardStats fast_forward_stats() const;
  // Trace to stderr: every peripheral access, every basic block.
  void set_trace(bool mmio, bool blocks);
  // Called for every peripheral access the program makes (tests).
  std::function<void(const MmioAccess &)> on_mmio;

  // Runs from 0xc0100000 with the registers as they are now (the core starts in
  // DEFAULT_CPSR) until a breakpoint, a crash, a protocol error or the limit.
  StopInfo run();
  // The record at the address in the head word at offset 0x40.
  ResultRecord result();

  sim::Soc &soc();
  // Instructions executed. After a stop: those that completed, the breakpoint or SWI that
  // ended the run included, an aborted or undefined instruction not. A stop that the core
  // knows only by its block (an unmapped access, a protocol error, a coherence or
  // alignment error at a memory access) counts up to the block.
  // Thumb instructions count one a half word (a BL pair as two).
  uint64_t instructions() const;
  uint64_t virtual_ps() const;
  double wall_seconds() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// 0: the record has RESULT_MAGIC and no image failed; 1: an image failed or the record
// has no magic; 2: the run did not end at a breakpoint.
int exit_status(const StopInfo &stop, const ResultRecord &record);
// The decoded record, several lines: every word's length and its status by name.
std::string format_result(const ResultRecord &record);
// The report of a run that did not end at a breakpoint (PC, CPSR, address), one line.
std::string format_stop(const StopInfo &stop);
// "SIGTERM" and the like, for the signals that stop a run.
std::string signal_name(int sig);

}  // namespace board
