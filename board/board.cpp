#include "board/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "board/alignment.h"
#include "board/coherence.h"
#include "board/elf.h"
#include "board/host_files.h"
#include "board/poll.h"

namespace board {

const char *const PART_NAMES[RESULT_WORDS] = {"bst", "ptb", "bld", "hal", "pba", "pri", "sec",
                                              "bak", "rmd", "rom", "dsp", "lnx", "swp", "add",
                                              "adc", "raw", "stg2", "stg", "prf", "cal"};

namespace {

constexpr uint32_t INTNO_UNDEFINED = 1, INTNO_SWI = 2, INTNO_PREFETCH_ABORT = 3, INTNO_DATA_ABORT = 4,
                   INTNO_IRQ = 5, INTNO_FIQ = 6, INTNO_BKPT = 7;
// An address the program never reaches: the run ends only through the hooks.
constexpr uint64_t NEVER = 0xffffffffu;

const char *exception_name(uint32_t intno) {
  switch (intno) {
    case INTNO_UNDEFINED: return "undefined instruction";
    case INTNO_SWI: return "software interrupt";
    case INTNO_PREFETCH_ABORT: return "prefetch abort";
    case INTNO_DATA_ABORT: return "data abort";
    case INTNO_IRQ: return "IRQ";
    case INTNO_FIQ: return "FIQ";
    case INTNO_BKPT: return "breakpoint";
  }
  return "exception";
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

bool in_range(uint32_t addr, uint64_t len, uint32_t base, uint64_t size) {
  return addr >= base && uint64_t{addr} - base + len <= size;
}


uc_engine *open_core() {
  uc_engine *uc = nullptr;
  uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc);
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("cannot open the emulator: ") + uc_strerror(e));
  // Must come before anything else, or the engine silently keeps its default core.
  e = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_1136);
  if (e != UC_ERR_OK) {
    uc_close(uc);
    throw std::runtime_error(std::string("cannot select the ARM1136 core: ") + uc_strerror(e));
  }
  return uc;
}

// The DMA engines' view of DRAM.
class UcMemPort : public sim::MemPort {
 public:
  explicit UcMemPort(uc_engine *uc) : uc_(uc) {}
  sim::ErrorLog *errors = nullptr;


 protected:
  void read_bytes(uint32_t addr, void *dst, uint32_t len) override {
    if (in_range(addr, len, DRAM_BASE, DRAM_SIZE) && uc_mem_read(uc_, addr, dst, len) == UC_ERR_OK) return;
    std::memset(dst, 0, len);
    if (errors) errors->report("dram", addr, len, "DMA read outside DRAM");
  }
  void write_bytes(uint32_t addr, const void *src, uint32_t len) override {
    if (in_range(addr, len, DRAM_BASE, DRAM_SIZE) && uc_mem_write(uc_, addr, src, len) == UC_ERR_OK) return;
    if (errors) errors->report("dram", addr, len, "DMA write outside DRAM");
  }

 private:
  uc_engine *uc_;
};

// The words of code that the checks have searched, a bit a word by virtual address, in
// pieces of a megabyte made where code runs: a few pieces for a whole program.
class CodeMap {
 public:
  CodeMap() : pieces_(PIECES) {}
  // Whether every word that [addr, addr + size) touches was searched; size > 0.
  bool covers(uint32_t addr, uint32_t size) const {
    uint64_t w = addr >> 2;
    const uint64_t last = std::min<uint64_t>(uint64_t{addr} + size - 1, 0xffffffffu) >> 2;
    while (w <= last) {
      const uint64_t *piece = pieces_[w >> PIECE_LOG].get();
      if (!piece) return false;
      const unsigned lo = w & 63;
      const uint64_t n = std::min<uint64_t>(64 - lo, last - w + 1);
      const uint64_t mask = (n == 64 ? ~0ull : (1ull << n) - 1) << lo;
      if ((piece[(w & PIECE_MASK) >> 6] & mask) != mask) return false;
      w += n;
    }
    return true;
  }
  // Marks the word at addr; whether it was marked before.
  bool test_and_set(uint32_t addr) {
    const uint32_t w = addr >> 2;
    auto &piece = pieces_[w >> PIECE_LOG];
    if (!piece) piece.reset(new uint64_t[PIECE_WORDS / 64]());
    uint64_t &bits = piece[(w & PIECE_MASK) >> 6];
    const uint64_t bit = 1ull << (w & 63);
    const bool was = bits & bit;
    bits |= bit;
    return was;
  }
  // Unmarks the words that an access of len bytes at addr touches; whether any was marked.
  bool clear(uint32_t addr, unsigned len) {
    bool any = false;
    for (uint64_t a = addr & ~3u; a < uint64_t{addr} + len && a <= 0xffffffffu; a += 4) {
      const uint64_t w = a >> 2;
      uint64_t *piece = pieces_[w >> PIECE_LOG].get();
      if (!piece) continue;
      uint64_t &bits = piece[(w & PIECE_MASK) >> 6];
      const uint64_t bit = 1ull << (w & 63);
      any |= (bits & bit) != 0;
      bits &= ~bit;
    }
    return any;
  }
  void clear_all() {
    for (auto &p : pieces_) p.reset();
  }

 private:
  static constexpr unsigned PIECE_LOG = 18;  // 2^18 words: a megabyte
  static constexpr uint64_t PIECE_WORDS = 1ull << PIECE_LOG, PIECE_MASK = PIECE_WORDS - 1;
  static constexpr size_t PIECES = size_t{1} << (30 - PIECE_LOG);
  std::vector<std::unique_ptr<uint64_t[]>> pieces_;
};

sim::SocConfig with_dram_window(sim::SocConfig cfg) {
  cfg.nand.dram_base = DRAM_BASE;
  cfg.nand.dram_size = DRAM_SIZE;
  return cfg;
}

int reg_id(unsigned n) {
  if (n <= 12) return UC_ARM_REG_R0 + static_cast<int>(n);
  if (n == 13) return UC_ARM_REG_SP;
  if (n == 14) return UC_ARM_REG_LR;
  return UC_ARM_REG_PC;
}

// A trace line on stderr. Its write, to a pipe or a terminal that nobody reads, ends at a
// stop signal, and from the signal on no more lines are written: the run stops at the
// next block and its report follows.
__attribute__((format(printf, 1, 2))) void trace_line(const char *fmt, ...) {
  static const bool waits = may_wait(2);
  if (*stop_signal()) return;
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > 0) (void)write_all(2, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1), waits);
}

}  // namespace

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
  }
  return "signal " + std::to_string(sig);
}

struct Board::Impl {
  explicit Impl(const sim::SocConfig &cfg) : uc(open_core()), port(uc), soc(with_dram_window(cfg), port) {}
  ~Impl() { uc_close(uc); }

  uc_engine *uc;
  UcMemPort port;
  sim::Soc soc;
  Board *owner = nullptr;

  // Instructions executed, counted a basic block at a time: `done` holds the blocks that
  // ran to their end, `cur_n` the block that runs now, counted whole while it runs so that
  // the clock includes it. Where the run stops inside a block, finish() counts that block
  // up to the stop pc.
  struct Count {
    uint64_t done = 0;
    uint64_t cur_n = 0;
    uint64_t block_addr = 0;
    uint32_t block_size = 0;
    unsigned block_shift = 2;  // log2 of the instruction size: 2 ARM, 1 Thumb
  } count;
  uint64_t limit = DEFAULT_MAX_INSNS;
  bool finishing = false;  // running the first instructions of the block that reaches the limit
  uint64_t insns() const { return count.done + count.cur_n; }

  // ARM or Thumb by block address. Reading the CPSR at every block would cost a third of
  // the run time, so the state is read once per address and kept: code at one address
  // runs in one state. Only Thumb code starts or ends on an odd half word. The entry also
  // says whether the block's words were searched for what the checks follow (see
  // search_block), so that a block that runs again costs no look-up in the code map.
  struct BlockEntry {
    uint32_t key = 0;  // the block address | 1; 0 is empty
    uint32_t size = 0;
    uint8_t shift = 2;
    bool searched = false;
  };
  BlockEntry block_cache[4096];
  BlockEntry &block_entry(uint32_t addr, uint32_t size) {
    BlockEntry &e = block_cache[(addr >> 2) % 4096];
    if (e.key != (addr | 1) || e.size != size) {
      e.key = addr | 1;
      e.size = size;
      e.shift = read_reg(UC_ARM_REG_CPSR) & CPSR_T ? 1 : 2;
      e.searched = false;
    }
    return e;
  }
  unsigned insn_shift(uint32_t addr, uint32_t size) {
    return (addr | size) & 2 ? 1 : block_entry(addr, size).shift;
  }
  void forget_searched_blocks() {
    for (BlockEntry &e : block_cache) e.searched = false;
  }
  static constexpr uint32_t CPSR_T = 0x20;

  const volatile std::sig_atomic_t *interrupt = nullptr;
  int signal_no = 0;

  // The virtual clock follows the instruction count at the core clock; it is brought up
  // to date lazily, whenever a model can observe it.
  uint64_t base_insns = 0, base_ps = 0;
  uint32_t hz = 0;

  StopInfo stop;
  bool stopping = false;
  uint32_t intno = 0;
  bool invalid_access = false;
  uc_mem_type invalid_type = UC_MEM_READ;
  uint32_t invalid_addr = 0;

  // Replay of a faulting instruction to learn the address it touched.
  bool replaying = false;
  bool replay_seen = false;
  bool replay_write = false;
  uint32_t replay_addr = 0;

  std::vector<std::pair<uint32_t, uint64_t>> extra_ram;  // base, size

  // The checks that watch the program's instructions: each instruction that a check
  // follows gets a code hook while the check is installed. The instructions are found in
  // the code that runs: the first time a block of ARM code is about to run, its words are
  // decoded (search_block); where that adds a hook, the block's translation is dropped and
  // the emulation starts again at the block, which then runs with its hooks. The code map
  // holds the words searched; a write to one of them (code the program changes) takes it
  // out, so that the next block that holds it is searched again.
  template <class Op>
  struct CodeSite {
    Impl *b;
    uint32_t addr;
    Op op;
    uc_hook hook = 0;
  };
  template <class Op>
  using Sites = std::map<uint32_t, std::unique_ptr<CodeSite<Op>>>;  // by address
  CodeMap code_map;
  bool searching = false;  // a check that follows instructions is installed
  bool search_block(uint32_t addr, uint32_t size);
  template <class Op>
  bool add_site(Sites<Op> &sites, uint32_t at, const Op &op, bool wanted, void *callback);
  template <class Op>
  bool remove_sites(Sites<Op> &sites);
  void code_written(uint32_t addr, unsigned len) {
    if (searching && code_map.clear(addr, len)) forget_searched_blocks();
  }
  bool code_phys(uint32_t va, uint32_t &pa);
  // The emulation stopped before a block to run it again with its new hooks.
  bool restart = false;
  uint32_t restart_pc = 0;
  std::string board_error;  // the board itself failed during the run
  // One memory hook serves both checks.
  uc_hook data_mem_hook = 0;
  void install_checks();
  bool guest_ram(uint32_t addr, uint64_t len) const;

  // The coherence check: the coprocessor writes found in the loaded program and the checker.
  using McrSite = CodeSite<Cp15Write>;
  Sites<Cp15Write> mcr_sites;
  bool coherence_on = true;
  bool coherence_installed = false;
  std::unique_ptr<Coherence> coherence;
  bool at_cp15_write = false;      // while a coprocessor write's hook runs, for the one at cp15_pc
  uint32_t cp15_pc = 0;
  bool violation_at_insn = false;  // the violation came from the instruction at violation_pc
  uint32_t violation_pc = 0;

  // The alignment check: the ldrd, strd and exclusive accesses found in the loaded program,
  // and the first misaligned access.
  using AlignHook = CodeSite<AlignSite>;
  Sites<AlignSite> align_sites;
  bool alignment_on = true;
  bool alignment_installed = false;
  std::string misaligned_what;
  uint32_t misaligned_addr = 0;
  void alignment_error(const std::string &what, uint32_t addr, bool at_insn, uint32_t pc) {
    if (!stopping) {
      misaligned_what = what;
      misaligned_addr = addr;
      violation_at_insn = at_insn;
      violation_pc = pc;
    }
    halt(Stop::AlignmentError);
  }

  // Poll fast-forward: the last peripheral read, to see a loop read the same value
  // again one turn later.
  bool fast_forward = true;
  struct LastRead {
    uint64_t block_addr = ~0ull;
    uint64_t at = 0;  // the instruction count the read saw
    uint32_t addr = 0, value = 0;
    unsigned size = 0;
  } last_read;
  Board::FastForwardStats ff_stats;
  void after_read(uint32_t addr, uint32_t value, unsigned size);
  bool poll_block_here();
  uint64_t insns_at(uint64_t ps) const;

  bool trace_mmio = false, trace_blocks = false;
  uc_hook trace_hook = 0;
  double wall = 0;

  uint64_t time_at(uint64_t n) const {
    const uint64_t d = n - base_insns;
    // d x 10^12 / hz, exactly; in 64 bits while d fits 32 (every poll of a normal run).
    if (d >> 32 == 0) {
      const uint64_t q = 1'000'000'000'000u / hz, r = 1'000'000'000'000u % hz;
      return base_ps + d * q + d * r / hz;
    }
    return base_ps + static_cast<uint64_t>(static_cast<unsigned __int128>(d) * 1'000'000'000'000u / hz);
  }
  // Brings the models' clock up to the instructions executed. The core clock changes only
  // through a write, so a read (the polling loops) keeps the rate it has.
  void sync_clock(bool reread_rate = true) {
    if (reread_rate) {
      uint32_t now_hz = soc.rct.core_clock_hz();
      if (now_hz == 0) now_hz = hz ? hz : 1;
      if (now_hz != hz) {
        if (hz) base_ps = time_at(insns());
        base_insns = insns();
        hz = now_hz;
      }
    }
    const uint64_t target = time_at(insns()), now = soc.clock.now_ps();
    if (target > now) soc.clock.advance_ps(target - now);
  }

  void halt(Stop reason) {
    if (!stopping) {
      stopping = true;
      stop.reason = reason;
    }
    uc_emu_stop(uc);
  }
  // From the block hook: the block does not run.
  void halt_before_block() {
    count.cur_n = 0;
    if (interrupt && *interrupt) {
      if (!stopping) signal_no = *interrupt;
      halt(Stop::Interrupted);
    } else {
      halt(Stop::InsnLimit);
    }
  }

  uint32_t read_reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }

  std::string block_text() const {
    const uint32_t n = count.block_size >> count.block_shift;
    return "in the block at pc " + hex(static_cast<uint32_t>(count.block_addr)) + " (" + std::to_string(n) +
           (n == 1 ? " instruction)" : " instructions)");
  }

  void mmio(const MmioAccess &a) {
    if (trace_mmio) {
      trace_line("[%12" PRIu64 " ns] %s%u %s %s 0x%08x  pc~0x%08x\n", a.time_ps / 1000, a.write ? "W" : "R",
                 a.size * 8, hex(a.addr).c_str(), a.write ? "<-" : "->", a.value,
                 static_cast<uint32_t>(count.block_addr));
    }
    if (owner->on_mmio) owner->on_mmio(a);
  }

  bool find_fault_address(uint32_t pc);
  uc_err run_to_limit();
  void count_to(uint32_t pc, bool counts_pc);
  void finish(uc_err err);
};

// ---------------------------------------------------------------- hooks

namespace {

uint64_t on_mmio_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  if (b->replaying) return 0;
  b->sync_clock(false);
  const uint32_t addr = IO_BASE + static_cast<uint32_t>(offset);
  const uint32_t v = b->soc.bus.read(addr, size);
  if (b->trace_mmio || b->owner->on_mmio) {
    b->mmio({b->soc.clock.now_ps(), addr, v, size, false});
  } else if (b->fast_forward && !b->trace_blocks && !b->finishing) {
    b->after_read(addr, v, size);
  }
  return v;
}

void on_mmio_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  if (b->replaying) return;
  b->sync_clock(false);
  const uint32_t addr = IO_BASE + static_cast<uint32_t>(offset);
  if (b->trace_mmio || b->owner->on_mmio) {
    b->mmio({b->soc.clock.now_ps(), addr, static_cast<uint32_t>(value), size, true});
  }
  b->soc.bus.write(addr, static_cast<uint32_t>(value), size);
  b->sync_clock();  // a write that changed the core PLL sets the pace from here on
}

// The per-block hook is on the hot path of every run: count and compare, nothing more. A
// block stopped here does not run.
void on_block(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  Board::Impl::Count &c = b->count;
  c.done += c.cur_n;  // the block before this one ran to its end
  const uint32_t addr = static_cast<uint32_t>(address);
  unsigned shift = 1;
  if (!((addr | size) & 2)) {
    Board::Impl::BlockEntry &e = b->block_entry(addr, size);
    shift = e.shift;
    // ARM code the checks have not searched yet: a block that gained hooks runs again
    // from its start, now with them.
    if (!e.searched && b->searching && shift == 2 && !b->finishing && !b->replaying && !b->stopping) {
      if (b->search_block(addr, size)) {
        c.cur_n = 0;
        b->restart = true;
        b->restart_pc = addr;
        uc_emu_stop(b->uc);
        return;
      }
      if (b->stopping) {  // the board could not search the block: it does not run
        c.cur_n = 0;
        return;
      }
      e.searched = true;
    }
  }
  const uint64_t n = size >> shift;
  if (b->finishing) {
    // Only the block that reaches the limit runs, as far as on_last_insns lets it.
    if (address != c.block_addr || c.done >= b->limit) {
      b->halt_before_block();
      return;
    }
    c.cur_n = std::min(n, b->limit - c.done);
    return;
  }
  c.block_addr = address;
  c.block_size = size;
  c.block_shift = shift;
  c.cur_n = n;
  if ((c.done + n > b->limit || (b->interrupt && *b->interrupt)) && !b->stopping) b->halt_before_block();
}

// While the block that reaches the limit runs: stops before the instruction that would pass it.
void on_last_insns(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  const Board::Impl::Count &c = b->count;
  if ((address - c.block_addr + size) >> c.block_shift > b->limit - c.done) b->halt(Stop::InsnLimit);
}

void on_block_trace(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  const unsigned shift = b->insn_shift(static_cast<uint32_t>(address), size);
  trace_line("block 0x%08" PRIx64 " %u\n", address, size >> shift);
}

void on_intr(uc_engine *uc, uint32_t intno, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  // The core does not deliver exceptions to the program's vectors: every one ends the run.
  if (b->replaying) {
    uc_emu_stop(uc);
    return;
  }
  if (!b->stopping) b->intno = intno;
  b->halt(intno == INTNO_BKPT ? Stop::Breakpoint : Stop::Crash);
}

bool on_invalid(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  if (b->replaying) return false;
  if (!b->stopping) {
    b->invalid_access = true;
    b->invalid_type = type;
    b->invalid_addr = static_cast<uint32_t>(address);
  }
  b->halt(Stop::Crash);
  return false;
}

// Every data access of the program, for the checks that are installed. The emulator
// knows the access, not its instruction: a report names the block.
void on_data_mem(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  if (b->replaying) return;
  const uint32_t addr = static_cast<uint32_t>(address);
  const unsigned n = static_cast<unsigned>(size);
  const bool write = type == UC_MEM_WRITE;
  if (b->alignment_installed && misaligned(addr, n)) {
    b->alignment_error(misaligned_access_text(write, n, addr), addr, false, 0);
    return;
  }
  if (write) b->code_written(addr, n);
  if (!b->coherence_installed) return;
  if (write) {
    b->coherence->cpu_write(addr, n);
  } else {
    b->coherence->cpu_read(addr, n);
  }
}

// The value of register r as an instruction at pc reads it.
uint32_t operand(Board::Impl *b, unsigned r, uint64_t pc) {
  return r == 15 ? static_cast<uint32_t>(pc) + 8 : b->read_reg(reg_id(r));
}

// Before a coprocessor write found in the program executes.
void on_cp15_write(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *site = static_cast<Board::Impl::McrSite *>(user);
  Board::Impl *b = site->b;
  // Thumb code here is another instruction; so is a word overwritten since the search.
  if (b->replaying || size != 4 || !site->op.followed()) return;
  if (site->op.cond != 0xe && !condition_passes(site->op.cond, b->read_reg(UC_ARM_REG_CPSR))) return;
  const uint32_t value = operand(b, site->op.rd, address);
  b->at_cp15_write = true;
  b->cp15_pc = static_cast<uint32_t>(address);
  b->coherence->cp15_write(site->op, value);
  b->at_cp15_write = false;
}

// Before an ldrd, strd or exclusive access found in the program executes: the address it
// is about to use, from its addressing mode and the registers as they are.
void on_align_site(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *site = static_cast<Board::Impl::AlignHook *>(user);
  Board::Impl *b = site->b;
  const AlignSite &op = site->op;
  if (b->replaying || size != 4 || !op.checked()) return;
  if (op.cond != 0xe && !condition_passes(op.cond, b->read_reg(UC_ARM_REG_CPSR))) return;
  const uint32_t addr =
      op.address_at(static_cast<uint32_t>(address), [b](unsigned r) { return b->read_reg(reg_id(r)); });
  if (misaligned(addr, op.size)) {
    b->alignment_error(misaligned_site_text(op, addr), addr, true, static_cast<uint32_t>(address));
  }
}

void on_replay_mem(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *user) {
  auto *b = static_cast<Board::Impl *>(user);
  b->replay_seen = true;
  b->replay_write = type == UC_MEM_WRITE;
  b->replay_addr = static_cast<uint32_t>(address);
}

const char *access_text(uc_mem_type t) {
  switch (t) {
    case UC_MEM_READ_UNMAPPED: return "read of unmapped address";
    case UC_MEM_WRITE_UNMAPPED: return "write to unmapped address";
    case UC_MEM_FETCH_UNMAPPED: return "instruction fetch from unmapped address";
    case UC_MEM_READ_PROT: return "read of protected address";
    case UC_MEM_WRITE_PROT: return "write to protected address";
    case UC_MEM_FETCH_PROT: return "instruction fetch from protected address";
    default: return "invalid access to address";
  }
}

}  // namespace

// The core reports a data abort without the fault address (it would set the fault
// address register only on delivering the exception, which it does not). Executing the
// instruction once more with a memory hook shows the address it tries; the peripherals
// are kept out of the replay so that nothing happens twice.
bool Board::Impl::find_fault_address(uint32_t pc) {
  const Count saved = count;
  const uint64_t thumb = read_reg(UC_ARM_REG_CPSR) & CPSR_T ? 1 : 0;
  replaying = true;
  replay_seen = false;
  uc_hook h = 0;
  if (uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_replay_mem), this, 1,
                  0) == UC_ERR_OK) {
    uc_emu_start(uc, pc | thumb, NEVER, 0, 1);
    uc_hook_del(uc, h);
  }
  replaying = false;
  count = saved;
  uc_reg_write(uc, UC_ARM_REG_PC, &pc);
  return replay_seen;
}

// The limit falls inside the block that the block hook held back. That block runs once
// more with a hook on each of its instructions.
uc_err Board::Impl::run_to_limit() {
  const uint64_t begin = count.block_addr, end = begin + count.block_size;
  const uint64_t thumb = read_reg(UC_ARM_REG_CPSR) & CPSR_T ? 1 : 0;
  uc_hook h = 0;
  if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_last_insns), this, begin, end - 1) != UC_ERR_OK)
    return UC_ERR_OK;  // the limit then stops at the block
  // The block as translated before would run without the new hook.
  uc_ctl_remove_cache(uc, begin, end);
  stopping = false;
  finishing = true;
  const uc_err err = uc_emu_start(uc, begin | thumb, NEVER, 0, 0);
  finishing = false;
  uc_hook_del(uc, h);
  uc_ctl_remove_cache(uc, begin, end);
  if (!stopping) halt(Stop::InsnLimit);
  return err;
}

// The instructions of the last block before `pc` ran, and the one at `pc` if it raised
// the exception that ended the run (a breakpoint or a SWI). A pc outside the block: the
// block ran to its end.
void Board::Impl::count_to(uint32_t pc, bool counts_pc) {
  if (pc >= count.block_addr && pc < count.block_addr + count.block_size)
    count.cur_n = ((pc - count.block_addr) >> count.block_shift) + (counts_pc ? 1 : 0);
  count.done += count.cur_n;
  count.cur_n = 0;
}

void Board::Impl::finish(uc_err err) {
  if (!stopping) {
    stopping = true;
    stop.reason = Stop::Crash;
  }
  stop.pc = read_reg(UC_ARM_REG_PC);
  stop.cpsr = read_reg(UC_ARM_REG_CPSR);
  // The core leaves the pc of a SWI on the next instruction.
  if (stop.reason == Stop::Crash && intno == INTNO_SWI) stop.pc -= stop.cpsr & CPSR_T ? 2 : 4;
  // A stop at a memory access is known by its block: the count ends at the block's start
  // (the core's pc may have moved on to a hooked instruction inside it).
  const bool by_block = stop.reason == Stop::ProtocolError || (stop.reason == Stop::Crash && invalid_access) ||
                        ((stop.reason == Stop::CoherenceError || stop.reason == Stop::AlignmentError) &&
                         !violation_at_insn);
  count_to(by_block ? static_cast<uint32_t>(count.block_addr) : stop.pc, intno == INTNO_BKPT || intno == INTNO_SWI);
  const std::string where = "pc " + hex(stop.pc) + ", cpsr " + hex(stop.cpsr);
  switch (stop.reason) {
    case Stop::Breakpoint:
      stop.what = "breakpoint at " + where;
      break;
    case Stop::InsnLimit:
      stop.what = "instruction limit of " + std::to_string(limit) + " reached at " + where;
      break;
    case Stop::Interrupted:
      stop.what = "interrupted (" + signal_name(signal_no) + ") at " + where;
      break;
    case Stop::ProtocolError: {
      const auto &errs = soc.errors.list();
      std::string e = errs.empty() ? std::string("?") : errs.front().device + ": " + errs.front().what +
                                                            " (register " + hex(errs.front().addr) + ", value " +
                                                            hex(errs.front().value) + ")";
      stop.what = "protocol error: " + e + " " + block_text() + ", cpsr " + hex(stop.cpsr);
      if (!errs.empty()) {
        stop.has_address = true;
        stop.address = errs.front().addr;
      }
      break;
    }
    case Stop::CoherenceError: {
      const Coherence::Violation &v = coherence->first();
      stop.has_address = true;
      stop.address = v.address;
      stop.what = "coherence error: " + v.what +
                  (violation_at_insn ? ", at pc " + hex(violation_pc) : ", " + block_text()) + ", cpsr " +
                  hex(stop.cpsr);
      break;
    }
    case Stop::AlignmentError:
      stop.has_address = true;
      stop.address = misaligned_addr;
      stop.what = "alignment error: " + misaligned_what +
                  (violation_at_insn ? ", at pc " + hex(violation_pc) : ", " + block_text()) + ", cpsr " +
                  hex(stop.cpsr);
      break;
    case Stop::Crash:
      if (!board_error.empty()) {
        stop.what = "crash: " + board_error + " at " + where;
      } else if (invalid_access) {
        stop.has_address = true;
        stop.address = invalid_addr;
        stop.what = std::string("crash: ") + access_text(invalid_type) + " " + hex(invalid_addr) + " " +
                    block_text() + ", cpsr " + hex(stop.cpsr);
      } else if (intno == INTNO_DATA_ABORT) {
        std::string access = "data abort";
        if (find_fault_address(stop.pc)) {
          stop.has_address = true;
          stop.address = replay_addr;
          access += std::string(replay_write ? " on a write to " : " on a read of ") + hex(replay_addr);
        } else {
          access += " (fault address unknown)";
        }
        stop.what = "crash: " + access + " at " + where;
      } else if (intno == INTNO_PREFETCH_ABORT) {
        stop.has_address = true;
        stop.address = stop.pc;
        stop.what = "crash: prefetch abort at " + where + " (instruction fetch from " + hex(stop.pc) + ")";
      } else if (intno == INTNO_UNDEFINED || (intno == 0 && err == UC_ERR_INSN_INVALID)) {
        stop.what = "crash: undefined instruction at " + where;
      } else if (intno) {
        stop.what = std::string("crash: ") + exception_name(intno) + " (exception " + std::to_string(intno) +
                    ") at " + where;
      } else {
        stop.what = err == UC_ERR_OK
                        ? "crash: the core stopped without reaching a breakpoint (waiting for an interrupt that "
                          "never comes?) at " + where
                        : std::string("crash: the emulation stopped (") + uc_strerror(err) + ") at " + where;
      }
      break;
    case Stop::None:
      break;
  }
}

// ---------------------------------------------------------------- checks at instructions

// Where the core fetches the instruction at va from: through the program's page tables
// while the MMU is on, as the emulated core walks them (sections; supersections with XP
// set; coarse tables of large, small and extended small pages; fine tables of tiny pages
// with XP clear; the second table base for the addresses that TTBCR.N gives it).
bool Board::Impl::code_phys(uint32_t va, uint32_t &pa) {
  uc_arm_cp_reg control = {15, 0, 0, 1, 0, 0, 0, 0}, ttbcr = {15, 0, 0, 2, 0, 0, 2, 0},
                ttb0 = {15, 0, 0, 2, 0, 0, 0, 0}, ttb1 = {15, 0, 0, 2, 0, 0, 1, 0};
  if (uc_reg_read(uc, UC_ARM_REG_CP_REG, &control) != UC_ERR_OK) return false;
  if (!(control.val & 1)) {
    pa = va;
    return true;
  }
  if (uc_reg_read(uc, UC_ARM_REG_CP_REG, &ttbcr) != UC_ERR_OK) return false;
  const unsigned n = ttbcr.val & 7;
  uint32_t l1;
  if (n == 0 || va >> (32 - n) == 0) {
    if (uc_reg_read(uc, UC_ARM_REG_CP_REG, &ttb0) != UC_ERR_OK) return false;
    l1 = (static_cast<uint32_t>(ttb0.val) & (0xffffffffu << (14 - n))) | (va << n >> (20 + n) << 2);
  } else {
    if (uc_reg_read(uc, UC_ARM_REG_CP_REG, &ttb1) != UC_ERR_OK) return false;
    l1 = (static_cast<uint32_t>(ttb1.val) & 0xffffc000u) | (va >> 20 << 2);
  }
  uint32_t d = 0;
  if (!guest_ram(l1, 4) || uc_mem_read(uc, l1, &d, 4) != UC_ERR_OK) return false;
  const bool xp = control.val & (1u << 23);
  uint32_t l2;
  switch (d & 3) {
    case 2:
      pa = xp && (d & (1u << 18)) ? (d & 0xff000000u) | (va & 0x00ffffffu) : (d & 0xfff00000u) | (va & 0x000fffffu);
      return true;
    case 1: l2 = (d & 0xfffffc00u) | ((va >> 12 & 0xff) << 2); break;
    case 3:
      if (xp) return false;
      l2 = (d & 0xfffff000u) | ((va >> 10 & 0x3ff) << 2);
      break;
    default: return false;
  }
  const bool fine = (d & 3) == 3;
  if (!guest_ram(l2, 4) || uc_mem_read(uc, l2, &d, 4) != UC_ERR_OK) return false;
  switch (d & 3) {
    case 1: pa = (d & 0xffff0000u) | (va & 0xffff); return true;
    case 2: pa = (d & 0xfffff000u) | (va & 0xfff); return true;
    case 3:
      pa = fine ? (d & 0xfffffc00u) | (va & 0x3ff) : (d & 0xfffff000u) | (va & 0xfff);
      return true;
  }
  return false;
}

// The words of an ARM block about to run for the first time, decoded for the checks that
// are installed; whether a hook was added. Only words the core runs as instructions are
// searched, so a literal pool or an embedded image never gets a site.
bool Board::Impl::search_block(uint32_t addr, uint32_t size) {
  if (size == 0 || code_map.covers(addr, size)) return false;
  bool added = false;
  // The last piece translated, of 1 KiB (the smallest page), and where it lies; 1: none.
  uint32_t page = 1, page_pa = 0;
  const uint32_t first = addr & ~3u;
  const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{addr} + size - 1, 0xffffffffu)) & ~3u;
  for (uint32_t at = first;; at += 4) {
    if (!code_map.test_and_set(at)) {
      if ((at & ~0x3ffu) != page) page = code_phys(at & ~0x3ffu, page_pa) ? at & ~0x3ffu : 1;
      const uint32_t pa = page_pa | (at & 0x3ff);
      uint32_t w = 0;
      if (page == 1 || !guest_ram(pa, 4) || uc_mem_read(uc, pa, &w, 4) != UC_ERR_OK) {
        // The core fetched it, so the board must be able to: a word it cannot read would
        // go unchecked.
        if (board_error.empty())
          board_error = "the board cannot find the code at " + hex(at) + " in memory through the page tables";
        halt(Stop::Crash);
        return false;
      }
      if (coherence_installed) {
        const Cp15Write op = decode_cp15_write(w);
        added |= add_site(mcr_sites, at, op, op.followed(), reinterpret_cast<void *>(on_cp15_write));
      }
      if (alignment_installed) {
        const AlignSite op = decode_align_site(w);
        added |= add_site(align_sites, at, op, op.checked(), reinterpret_cast<void *>(on_align_site));
      }
    }
    if (at == last) break;
  }
  // The block as translated has no call to the new hooks. Never a whole flush
  // (uc_ctl_flush_tlb): it makes the whole translation buffer resident, a gigabyte a run.
  // The arguments are read as 64-bit words.
  if (added) uc_ctl_remove_cache(uc, uint64_t{first}, uint64_t{last} + 4);
  return added;
}

// A site for the instruction word at `at`, hooked, where a check wants one; a site that
// exists takes the word as it is now (code written since). Whether a hook was added.
template <class Op>
bool Board::Impl::add_site(Sites<Op> &sites, uint32_t at, const Op &op, bool wanted, void *callback) {
  auto found = sites.find(at);
  if (found != sites.end()) {
    found->second->op = op;
    return false;
  }
  if (!wanted) return false;
  auto site = std::make_unique<CodeSite<Op>>(CodeSite<Op>{this, at, op});
  if (uc_hook_add(uc, &site->hook, UC_HOOK_CODE, callback, site.get(), at, at + 3) != UC_ERR_OK) {
    // Called from a hook of the core: no exception may cross it.
    if (board_error.empty()) board_error = "the board cannot hook the instruction at " + hex(at) + " for its checks";
    halt(Stop::Crash);
    return false;
  }
  sites.emplace(at, std::move(site));
  return true;
}

template <class Op>
bool Board::Impl::remove_sites(Sites<Op> &sites) {
  for (auto &entry : sites)
    if (entry.second->hook) uc_hook_del(uc, entry.second->hook);
  const bool any = !sites.empty();
  sites.clear();
  return any;
}

// Installs what the checks that are on need, and takes away what those that are off had.
void Board::Impl::install_checks() {
  auto check = [](uc_err e, const char *what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
  };
  // Either check needs every data access: the alignment check for its sizes, the
  // coherence check for the lines.
  if ((coherence_on || alignment_on) && !data_mem_hook) {
    check(uc_hook_add(uc, &data_mem_hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_data_mem),
                      this, 1, 0),
          "data memory hook");
  } else if (!coherence_on && !alignment_on && data_mem_hook) {
    uc_hook_del(uc, data_mem_hook);
    data_mem_hook = 0;
  }
  bool removed = false;
  if (coherence_on) {
    if (!coherence) {
      coherence = std::make_unique<Coherence>(DRAM_BASE, DRAM_SIZE, [this](uint32_t a, void *dst, uint32_t len) {
        return guest_ram(a, len) && uc_mem_read(uc, a, dst, len) == UC_ERR_OK;
      });
      // The core knows the exact pc only at a coprocessor write; a memory access is known
      // by its block, as for a protocol error.
      coherence->on_violation = [this](const Coherence::Violation &) {
        if (!stopping) {
          violation_at_insn = at_cp15_write;
          violation_pc = cp15_pc;
        }
        halt(Stop::CoherenceError);
      };
    }
    port.observer = coherence.get();
  } else {
    removed |= remove_sites(mcr_sites);
    port.observer = nullptr;
  }
  coherence_installed = coherence_on;
  if (!alignment_on) removed |= remove_sites(align_sites);
  alignment_installed = alignment_on;
  // Each run searches the code it runs afresh: a check switched on since has no sites
  // yet, and the host may have changed the program.
  searching = coherence_on || alignment_on;
  code_map.clear_all();
  forget_searched_blocks();
  // Blocks translated with calls to hooks now gone are dropped, DRAM's at least: a call
  // whose hook is gone does nothing, so one that stays costs only time.
  if (removed) uc_ctl_remove_cache(uc, uint64_t{DRAM_BASE}, uint64_t{DRAM_BASE} + DRAM_SIZE);
}

// ---------------------------------------------------------------- poll fast-forward

// The first instruction count whose virtual time is `ps` or later.
uint64_t Board::Impl::insns_at(uint64_t ps) const {
  if (ps <= base_ps) return base_insns;
  const unsigned __int128 d =
      (static_cast<unsigned __int128>(ps - base_ps) * hz + 999'999'999'999u) / 1'000'000'000'000u;
  return d >= UINT64_MAX - base_insns ? UINT64_MAX : base_insns + static_cast<uint64_t>(d);
}

// Whether the block that runs now is a poll loop: its instructions, read anew each time
// (code may have been loaded or written since), at the physical address that its page
// maps it to, which must be its own.
bool Board::Impl::poll_block_here() {
  if (count.block_shift != 2) return false;  // ARM code only
  const uint64_t addr = count.block_addr;
  const uint32_t n = count.block_size / 4;
  uint32_t words[8];
  if (n < 2 || n > 8 || !guest_ram(static_cast<uint32_t>(addr), count.block_size) ||
      uc_mem_read(uc, addr, words, n * 4) != UC_ERR_OK ||
      !is_poll_loop(words, n, static_cast<uint32_t>(addr), last_read.size))
    return false;
  uc_arm_cp_reg control = {15, 0, 0, 1, 0, 0, 0, 0}, ttb0 = {15, 0, 0, 2, 0, 0, 0, 0},
                ttbcr = {15, 0, 0, 2, 0, 0, 2, 0};
  if (uc_reg_read(uc, UC_ARM_REG_CP_REG, &control) != UC_ERR_OK) return false;
  if (!(control.val & 1)) return true;  // MMU off
  if (uc_reg_read(uc, UC_ARM_REG_CP_REG, &ttb0) != UC_ERR_OK ||
      uc_reg_read(uc, UC_ARM_REG_CP_REG, &ttbcr) != UC_ERR_OK || (ttbcr.val & 7) != 0)
    return false;
  // A section that maps the block's megabyte onto itself.
  const uint32_t va = static_cast<uint32_t>(addr);
  const uint32_t l1 = (static_cast<uint32_t>(ttb0.val) & 0xffffc000u) | (va >> 20 << 2);
  uint32_t desc = 0;
  if (!guest_ram(l1, 4) || uc_mem_read(uc, l1, &desc, 4) != UC_ERR_OK) return false;
  return (desc & 0x40003u) == 2 && (desc & 0xfff00000u) == (va & 0xfff00000u) &&
         (va + count.block_size - 1) >> 20 == va >> 20;
}

// After every peripheral read. When the same block reads the same register with the
// same result one turn after its last read, it turned once more on that value; if the
// block is a poll loop and the model says the register keeps its value until `quiet`,
// every turn whose read comes before `quiet` would do the same again, so the board
// counts those turns without running them. The turn that reads at `quiet` or later
// runs, as does the block that meets the instruction limit.
void Board::Impl::after_read(uint32_t addr, uint32_t value, unsigned size) {
  const uint64_t now_n = insns();
  const uint64_t turn = count.cur_n;
  const bool again = last_read.block_addr == count.block_addr && last_read.addr == addr &&
                     last_read.value == value && last_read.size == size && now_n == last_read.at + turn;
  last_read = {count.block_addr, now_n, addr, value, size};
  if (!again || turn == 0 || !poll_block_here()) return;
  const uint64_t quiet = soc.bus.quiet_until_ps(addr);
  if (quiet <= soc.clock.now_ps()) return;  // 0: the model cannot say
  // Turn i (i = 1, 2, ...) reads at now_n + i x turn; the first that may see a change is
  // the first to reach the count of `quiet`.
  const uint64_t ahead = insns_at(quiet) - now_n;
  const uint64_t turns = ahead / turn + (ahead % turn != 0);
  const uint64_t room = limit > now_n ? limit - now_n : 0;
  if (turns < 2 || room < 2 * turn) return;
  const uint64_t skip = std::min(turns - 1, (room - turn) / turn);
  count.done += skip * turn;
  last_read.at += skip * turn;
  ff_stats.skips++;
  ff_stats.insns += skip * turn;
}

// ---------------------------------------------------------------- Board

Board::Board(const sim::SocConfig &cfg) : impl_(std::make_unique<Impl>(cfg)) {
  Impl &b = *impl_;
  b.owner = this;
  b.port.errors = &b.soc.errors;
  uc_engine *uc = b.uc;
  auto check = [](uc_err e, const char *what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
  };
  check(uc_mem_map(uc, DRAM_BASE, DRAM_SIZE, UC_PROT_ALL), "cannot map DRAM");
  check(uc_mem_map(uc, HIGH_BASE, HIGH_SIZE, UC_PROT_ALL), "cannot map the high pages");
  check(uc_mmio_map(uc, IO_BASE, IO_SIZE, on_mmio_read, impl_.get(), on_mmio_write, impl_.get()),
        "cannot map the peripheral window");
  uc_hook h;
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), impl_.get(), 1, 0), "block hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr), impl_.get(), 1, 0), "interrupt hook");
  check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_invalid), impl_.get(), 1, 0),
        "memory hook");

  b.soc.errors.pc_source = [&b] { return static_cast<uint32_t>(b.count.block_addr); };
  b.soc.errors.on_error = [&b](const sim::ProtocolError &) { b.halt(Stop::ProtocolError); };
  set_cpsr(DEFAULT_CPSR);
}

Board::~Board() = default;

bool Board::load(const std::string &path, std::string &error) {
  std::vector<uint8_t> data;
  if (!read_file(path, data, error, PROGRAM_MAX_BYTES)) return false;
  const bool elf_name = path.size() >= 4 && path.compare(path.size() - 4, 4, ".elf") == 0;
  if (ElfFile::has_elf_magic(data) || elf_name) {
    ElfFile elf;
    if (!elf.parse(std::move(data), error)) {
      error = path + ": " + error;
      return false;
    }
    uint32_t lowest = 0xffffffffu;
    for (const auto &s : elf.segments()) {
      if (!s.bytes.empty() && s.paddr < lowest) lowest = s.paddr;
    }
    if (elf.entry() != LOAD_ADDR || lowest != LOAD_ADDR) {
      error = path + ": linked at " + hex(lowest == 0xffffffffu ? elf.entry() : lowest) + " (entry " +
              hex(elf.entry()) + "), but the board starts programs at " + hex(LOAD_ADDR);
      return false;
    }
    for (const auto &s : elf.segments()) {
      if (s.bytes.empty()) continue;
      if (!in_range(s.paddr, s.bytes.size(), DRAM_BASE, DRAM_SIZE)) {
        error = path + ": a loadable segment at " + hex(s.paddr) + " lies outside DRAM";
        return false;
      }
      write_mem(s.paddr, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()));
    }
    return true;
  }
  if (data.empty()) {
    error = path + ": empty image";
    return false;
  }
  if (!in_range(LOAD_ADDR, data.size(), DRAM_BASE, DRAM_SIZE)) {
    error = path + ": " + std::to_string(data.size()) + " bytes do not fit into DRAM from " + hex(LOAD_ADDR);
    return false;
  }
  return write_mem(LOAD_ADDR, data.data(), static_cast<uint32_t>(data.size()));
}

bool Board::map_ram(uint32_t base, uint32_t size) {
  if (base % 0x1000 || size == 0 || size % 0x1000 || !in_range(base, size, 0, 0x100000000ull)) return false;
  if (uc_mem_map(impl_->uc, base, size, UC_PROT_ALL) != UC_ERR_OK) return false;
  impl_->extra_ram.push_back({base, size});
  return true;
}

bool Board::is_guest_memory(uint32_t addr, uint64_t len) const { return impl_->guest_ram(addr, len); }

bool Board::Impl::guest_ram(uint32_t addr, uint64_t len) const {
  if (in_range(addr, len, DRAM_BASE, DRAM_SIZE) || in_range(addr, len, HIGH_BASE, HIGH_SIZE)) return true;
  for (const auto &r : extra_ram)
    if (in_range(addr, len, r.first, r.second)) return true;
  return false;
}

bool Board::write_mem(uint32_t addr, const void *src, uint32_t len) {
  return impl_->guest_ram(addr, len) && uc_mem_write(impl_->uc, addr, src, len) == UC_ERR_OK;
}

bool Board::read_mem(uint32_t addr, void *dst, uint32_t len) {
  return impl_->guest_ram(addr, len) && uc_mem_read(impl_->uc, addr, dst, len) == UC_ERR_OK;
}

uint32_t Board::peek32(uint32_t addr) {
  uint32_t v = 0;
  return read_mem(addr, &v, 4) ? v : 0;
}

uint32_t Board::reg(unsigned n) { return impl_->read_reg(reg_id(n)); }
void Board::set_reg(unsigned n, uint32_t value) { uc_reg_write(impl_->uc, reg_id(n), &value); }
uint32_t Board::cpsr() { return impl_->read_reg(UC_ARM_REG_CPSR); }
void Board::set_cpsr(uint32_t value) { uc_reg_write(impl_->uc, UC_ARM_REG_CPSR, &value); }
uint32_t Board::spsr() { return impl_->read_reg(UC_ARM_REG_SPSR); }

void Board::set_max_insns(uint64_t n) { impl_->limit = n; }
void Board::set_interrupt_flag(const volatile std::sig_atomic_t *flag) { impl_->interrupt = flag; }

void Board::set_coherence_check(bool on) { impl_->coherence_on = on; }
void Board::set_alignment_check(bool on) { impl_->alignment_on = on; }
bool Board::alignment_check() const { return impl_->alignment_on; }

AlignmentStats Board::alignment_stats() const {
  AlignmentStats st;
  for (const auto &entry : impl_->align_sites) st.code_sites += entry.second->op.checked() ? 1 : 0;
  return st;
}

void Board::set_fast_forward(bool on) { impl_->fast_forward = on; }

Board::FastForwardStats Board::fast_forward_stats() const { return impl_->ff_stats; }
bool Board::coherence_check() const { return impl_->coherence_on; }

CoherenceStats Board::coherence_stats() const {
  CoherenceStats st;
  for (const auto &entry : impl_->mcr_sites) st.code_sites += entry.second->op.followed() ? 1 : 0;
  if (impl_->coherence) {
    const Coherence::Stats &c = impl_->coherence->stats();
    st.line_ops = c.line_ops;
    st.whole_ops = c.whole_ops;
    st.drains = c.drains;
  }
  return st;
}

void Board::set_trace(bool mmio, bool blocks) {
  Impl &b = *impl_;
  b.trace_mmio = mmio;
  if (blocks && !b.trace_blocks) {
    uc_hook_add(b.uc, &b.trace_hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block_trace), &b, 1, 0);
  } else if (!blocks && b.trace_blocks) {
    uc_hook_del(b.uc, b.trace_hook);
  }
  b.trace_blocks = blocks;
}

StopInfo Board::run() {
  Impl &b = *impl_;
  b.stop = StopInfo{};
  b.stopping = false;
  b.intno = 0;
  b.invalid_access = false;
  b.signal_no = 0;
  b.board_error.clear();
  b.install_checks();
  if (b.coherence_on) {
    uc_arm_cp_reg control = {15, 0, 0, 1, 0, 0, 0, 0}, ttb0 = {15, 0, 0, 2, 0, 0, 0, 0};
    // The core's registers as they stand (a second run starts with the MMU as the first
    // left it); without them the check keeps what it followed.
    if (uc_reg_read(b.uc, UC_ARM_REG_CP_REG, &control) == UC_ERR_OK &&
        uc_reg_read(b.uc, UC_ARM_REG_CP_REG, &ttb0) == UC_ERR_OK)
      b.coherence->start(static_cast<uint32_t>(control.val), static_cast<uint32_t>(ttb0.val));
  }
  b.sync_clock();
  const auto t0 = std::chrono::steady_clock::now();
  b.restart = false;
  uc_err err = uc_emu_start(b.uc, LOAD_ADDR, NEVER, 0, 0);
  // A block that gained hooks stopped the emulation before it ran: on from there.
  while (err == UC_ERR_OK && b.restart && !b.stopping) {
    b.restart = false;
    err = uc_emu_start(b.uc, b.restart_pc, NEVER, 0, 0);
  }
  b.restart = false;
  if (err == UC_ERR_OK && b.stop.reason == Stop::InsnLimit && b.count.done < b.limit) err = b.run_to_limit();
  b.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  b.finish(err);
  b.sync_clock();
  return b.stop;
}

ResultRecord Board::result() {
  ResultRecord r;
  r.addr = peek32(LOAD_ADDR + HEAD_RESULT_ADDRESS);
  uint32_t words[RESULT_SIZE / 4];
  if (!in_range(r.addr, RESULT_SIZE, DRAM_BASE, DRAM_SIZE) || !read_mem(r.addr, words, RESULT_SIZE)) return r;
  r.readable = true;
  r.magic = words[0];
  r.fail_mask = words[1];
  for (unsigned i = 0; i < RESULT_WORDS; i++) r.part[i] = words[2 + i];
  return r;
}

sim::Soc &Board::soc() { return impl_->soc; }
uint64_t Board::instructions() const { return impl_->insns(); }
uint64_t Board::virtual_ps() const { return impl_->soc.clock.now_ps(); }
double Board::wall_seconds() const { return impl_->wall; }

// ---------------------------------------------------------------- reports

int exit_status(const StopInfo &stop, const ResultRecord &record) {
  if (stop.reason != Stop::Breakpoint) return 2;
  if (!record.readable || record.magic != RESULT_MAGIC) return 1;
  if (record.fail_mask) return 1;
  // A status in bits 24-31 is a failure even where the length bits read 0 (an image of
  // 16 MiB or more keeps only the low 24 bits of its length).
  for (uint32_t w : record.part) {
    if (w >> 24) return 1;
  }
  return 0;
}

namespace {

// The statuses of the result words by name: the programming texts, and the codes the
// meta writer leaves in a media word or in the log.
const char *status_name(unsigned word, uint32_t status) {
  static const char *const TEXT[] = {"program ok",           "wrong magic number", "invalid length",
                                     "invalid CRC32 code",   "invalid version number",
                                     "invalid version date", "program image failed", "get ptb failed",
                                     "set ptb failed"};
  constexpr uint32_t MEDIA_LAYOUT = 11;  // raw, prf or cal could not be placed
  constexpr uint32_t SET_META = 19, GET_META = 20;
  if (status < std::size(TEXT)) return TEXT[status];
  if (status == MEDIA_LAYOUT && word >= 15) return "the media partition could not be placed";
  if (status == SET_META) return "set meta failed";
  if (status == GET_META) return "get meta failed";
  return "a status without a name";
}

}  // namespace

// The record as the host reads it: every word with its length and its status by name.
// The lengths are package lengths: each image's 256-byte header and its body.
std::string format_result(const ResultRecord &r) {
  char line[320];
  if (!r.readable) {
    if (in_range(r.addr, 1, DRAM_BASE, DRAM_SIZE)) {
      std::snprintf(line, sizeof line,
                    "result record: the program head names %s, where the %u-byte record does not fit into DRAM\n",
                    hex(r.addr).c_str(), RESULT_SIZE);
    } else {
      std::snprintf(line, sizeof line, "result record: the program head names %s, which is not in DRAM\n",
                    hex(r.addr).c_str());
    }
    return line;
  }
  std::snprintf(line, sizeof line,
                "result record at 0x%08x\n  magic      0x%08x (%s)\n  fail_mask  0x%08x\n"
                "  length: bits 0-23 of a word, the image with its 256-byte header (raw, prf, cal: the partition's"
                " size)\n  status: bits 24-31\n",
                r.addr, r.magic, r.magic == RESULT_MAGIC ? "RESULT_MAGIC" : "no magic: no image was handled",
                r.fail_mask);
  std::string out = line;
  for (unsigned i = 0; i < RESULT_WORDS; i++) {
    const uint32_t w = r.part[i];
    if (w == 0) {
      std::snprintf(line, sizeof line, "  %-2u %-4s  0x%08x  nothing recorded\n", i, PART_NAMES[i], w);
    } else {
      std::snprintf(line, sizeof line, "  %-2u %-4s  0x%08x  length %8u  status %u (%s)\n", i, PART_NAMES[i], w,
                    w & 0xffffff, w >> 24, status_name(i, w >> 24));
    }
    out += line;
  }
  return out;
}

std::string format_stop(const StopInfo &stop) { return stop.what; }

}  // namespace board
