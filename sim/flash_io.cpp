/*
 * Models a NAND controller and the DMA channel that feeds it, driven by register accesses and the
 * virtual clock. A write is stored, refused, or starts a command or transfer, which is held in the
 * single pend with a completion time for each part. Nothing runs on its own: update(), called at
 * register accesses, finishes the parts whose time has come, and the data moves when the chip part
 * does. Channel 0 must be armed before a transfer starts, because start_transfer takes that set-up
 * over. A refused command or transfer is logged and, unless another operation was already running,
 * still completes, so that polling code ends.
 */
#include "sim/flash_io.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "sim/gpio.h"
#include "sim/nand_ecc.h"

namespace sim {

namespace {

constexpr uint32_t CTRL_BASE = 0x60001000, PORT_BASE = 0x60000000, DMA_BASE = 0x60012000,
                   EXT_CE_ADDR = 0x6000b04c;

// Controller block (offsets from 0x60001000).
constexpr uint32_t FLASH_CTRL = 0x000, FLASH_DMA_CTRL = 0x080, FLASH_DMA_ADDR = 0x084, FLASH_DMA_STATUS = 0x08c,
                   NAND_CONTROL = 0x120, NAND_COMMAND = 0x124, NAND_TIM0 = 0x128, NAND_TIM5 = 0x13c,
                   NAND_STATUS = 0x140, NAND_ID_VALUE = 0x144, NAND_DONE = 0x150;
// DMA engine block (offsets from 0x60012000).
constexpr uint32_t CH0_CTRL = 0x300, CH0_SRC = 0x304, CH0_DST = 0x308, CH0_STATUS = 0x30c, CH0_DESC = 0x380,
                   INT_STATUS = 0x3f0;

constexpr uint32_t FLASH_CTRL_RESET = 0x2;  // random-read mode on
constexpr uint32_t BUSY = 1u << 31;
// The top nine bits name the operation and the low 23 give the byte count: 0xc6800800 splits into
// operation 0xc6800000 and 0x800, or 2048, bytes.
constexpr uint32_t OP_MASK = 0xff800000, COUNT_MASK = 0x007fffff;
constexpr uint32_t DMA_IDLE = 0x00800000;
constexpr uint32_t ST_DONE = 1u << 24, ST_ERROR = 1u << 25, ST_ECC = 1u << 26;
// This is the union of the nand_flags in OPS. A row using a flag outside it would never match,
// since the register is masked with it before the comparison. The address bits 31:28 and bank bits
// 3:2 lie outside and are read separately.
constexpr uint32_t NAND_FLAG_MASK = 0x0c0a0400;  // the operation flags of NAND_CONTROL
constexpr uint32_t CMD_RESET = 0x2, CMD_ERASE = 0x9, CMD_READ_ID = 0xa, CMD_READ_STATUS = 0xc;
constexpr uint32_t CH_TO_FLASH = 0x9e800000, CH_FROM_FLASH = 0xae800000, CH_DESC = 0xc0000000;
constexpr uint32_t ATTR_TO_FLASH = 0x01710003, ATTR_FROM_FLASH = 0x01b10003;
constexpr uint32_t REPORT_DONE = 1u << 22;
constexpr uint32_t EXT_CE_ON = 1u << 2;
constexpr unsigned PIN_WP = 39;
// Indexed by chip number. Entry 0 is a placeholder, as answers() accepts chip 0 before it looks at
// a pin.
constexpr unsigned PIN_CE[4] = {0, 47, 52, 53};

enum class Kind { Program, Read, SpareProgram, SpareRead };
// One row ties the three register values that must agree to the kind of operation they select. The
// ecc flag decides whether the spare area is transferred and checked along with the main data.
struct OpRow {
  uint32_t dma_op, flash_ctrl, nand_flags;
  Kind kind;
  bool ecc;
};
// The only combinations the controller takes.
constexpr OpRow OPS[] = {
    {0xc6800000, 0x11, 0x04020000, Kind::Program, true},
    {0xc6800000, 0x01, 0x00000000, Kind::Program, false},
    {0x86800000, 0x15, 0x04080400, Kind::Read, true},
    {0x86800000, 0x01, 0x00000400, Kind::Read, false},
    {0xc1800000, 0x10, 0x0c000000, Kind::SpareProgram, false},
    {0x81800000, 0x11, 0x0c000000, Kind::SpareRead, false},
};

bool programs(Kind k) { return k == Kind::Program || k == Kind::SpareProgram; }
bool spare_op(Kind k) { return k == Kind::SpareProgram || k == Kind::SpareRead; }

// The parts in which an operation completes. A command has only the chip part.
enum Part { CHIP, FLASH_BUSY, FLASH_STATUS, CHANNEL, CHANNEL_IRQ, PARTS };
const char *const PART_NAME[PARTS] = {"chip operation", "FLASH_DMA_CTRL busy bit", "FLASH_DMA_STATUS",
                                      "channel 0", "DMA_INT_STATUS"};
constexpr uint64_t T_DMA_PART_PS = 1'000'000;  // 1 us between the DMA's parts
// The DMA's parts after the chip part, in the order they finish.
constexpr Part CHANNEL_LAST[] = {FLASH_BUSY, FLASH_STATUS, CHANNEL, CHANNEL_IRQ};
// In this order channel 0 goes idle 1 us after the chip part but FLASH_DMA_STATUS is set only at 4
// us, so code that waits for the channel alone reads the status 3 us too early.
constexpr Part FLASH_SIDE_LAST[] = {CHANNEL, CHANNEL_IRQ, FLASH_BUSY, FLASH_STATUS};

using CtrlError = NandFaults::ControllerError;
CtrlError::Op ctrl_op(Kind k) {
  switch (k) {
    case Kind::Program:
      return CtrlError::Op::Program;
    case Kind::Read:
      return CtrlError::Op::Read;
    case Kind::SpareProgram:
      return CtrlError::Op::SpareProgram;
    default:
      return CtrlError::Op::SpareRead;
  }
}

}  // namespace

struct FlashIo::Impl {
  struct Block : RegBlock {
    Block(Context &c, const char *n, uint32_t base, Impl &i) : RegBlock(c, n, base), io(i) {}
    void rw(uint32_t off, uint32_t reset = 0) { declare(off, reset, RW); }
    void ro(uint32_t off, uint32_t reset = 0) { declare(off, reset, R); }
    using RegBlock::error;
    using RegBlock::store;
    // The stored value was fetched before update() ran. If a part finished in the meantime it may
    // have changed this register, so it is fetched again.
    uint32_t on_read(uint32_t off, uint32_t stored) override { return io.update() ? reg(off) : stored; }
    // Every register changes only at a write or when a part of the operation finishes.
    uint64_t quiet_until_ps(uint32_t) override { return io.next_part_ps(); }
    void on_write(uint32_t off, uint32_t v) override {
      // Brings the state up to the present first; otherwise an operation whose time has already
      // passed would still count as busy and the write would be refused.
      io.update();
      io.write(*this, off, v);
    }
    Impl &io;
  };

  // The data window is the DMA channel's peer; the CPU never touches it.
  struct Port : Device {
    explicit Port(Context &c) : ctx(c) {}
    const char *name() const override { return "fio-data"; }
    uint32_t read(uint32_t off, unsigned) override {
      ctx.errors.report(name(), PORT_BASE + off, 0, "CPU read of the flash data port (only DMA channel 0 uses it)");
      return 0;
    }
    void write(uint32_t off, uint32_t v, unsigned) override {
      ctx.errors.report(name(), PORT_BASE + off, v, "CPU write to the flash data port (only DMA channel 0 uses it)");
    }
    Context &ctx;
  };

  // The set-up for one transfer. armed becomes true only after arm() has passed every check, and
  // start_transfer clears the whole record, so each transfer needs a new write to CH0_CTRL.
  struct Channel {
    bool armed = false;
    bool desc = false;
    bool to_flash = false;
    uint32_t count = 0;
    uint32_t buf = 0;
    uint32_t report = 0;  // descriptor mode: where the completion report goes
  };

  enum class Busy { None, Command, Transfer };
  // The operation in flight, at most one at a time. A part is due at at[i], and finished[i] keeps
  // it from running twice. The record carries its own copy of the channel set-up, and is reset as
  // a whole once all parts are finished.
  struct Pending {
    Busy what = Busy::None;
    uint64_t done_at = 0;  // of the chip part
    uint64_t at[PARTS] = {};
    bool finished[PARTS] = {};
    // A refused operation touches no chip but still runs through its parts, so the done bit is
    // set. Transfers and erases also end with the error bit in FLASH_DMA_STATUS.
    bool refused = false;
    uint32_t ctrl_error = 0;  // error bit a controller_errors knob ends it with
    uint32_t status = 0;      // FLASH_DMA_STATUS bits the transfer ends with
    uint32_t code = 0;  // command
    const OpRow *op = nullptr;
    uint32_t chip = 0, block = 0, page = 0, pages = 0;
    Channel ch;
  };

  Impl(Context &c, Gpio &g, const NandConfig &config)
      : ctx(c),
        gpio(g),
        cfg(config),
        regs(c, "fio", CTRL_BASE, *this),
        dma(c, "dma", DMA_BASE, *this),
        port(c),
        ext(c, "fio-ext-ce", EXT_CE_ADDR, *this) {
    if (cfg.chips < 1 || cfg.chips > 4) throw std::invalid_argument("NAND model: 1 to 4 chips");
    if (cfg.geometry.main_size != 512 && cfg.geometry.main_size != 2048) {
      throw std::invalid_argument("NAND model: the controller handles 512- and 2048-byte pages");
    }
    for (uint32_t i = 0; i < cfg.chips; i++) {
      // Only chip 0 gets the configured faults, and the image file below is loaded into it alone;
      // further chips start with default faults.
      chips.push_back(std::make_unique<NandChip>(c, cfg.geometry, i == 0 ? cfg.faults : NandFaults{}, i));
    }
    failed.assign(cfg.chips, false);
    regs.rw(FLASH_CTRL, FLASH_CTRL_RESET);
    regs.rw(FLASH_DMA_CTRL);
    regs.rw(FLASH_DMA_ADDR);
    regs.rw(FLASH_DMA_STATUS);
    regs.rw(NAND_CONTROL);
    regs.rw(NAND_COMMAND);
    for (uint32_t off = NAND_TIM0; off <= NAND_TIM5; off += 4) regs.rw(off);
    regs.rw(NAND_STATUS);
    regs.ro(NAND_ID_VALUE);
    regs.rw(NAND_DONE);
    dma.rw(CH0_CTRL);
    dma.rw(CH0_SRC);
    dma.rw(CH0_DST);
    dma.rw(CH0_STATUS);
    dma.rw(CH0_DESC);
    dma.rw(INT_STATUS);
    ext.rw(0);
    if (!cfg.file.empty()) {
      std::string err;
      if (!chips[0]->load_file(cfg.file, err)) throw std::runtime_error(err);
    }
  }

  Context &ctx;
  Gpio &gpio;
  NandConfig cfg;
  std::vector<std::unique_ptr<NandChip>> chips;
  Block regs, dma;
  Port port;
  Block ext;

  bool timing[6] = {};
  std::vector<bool> failed;  // per chip: its last erase or transfer failed
  uint32_t selected = 0;     // the chip of the last erase or transfer
  // Kept apart from the register because completion clears the busy bit there. After a transfer
  // started with 0x86800800 the register reads 0x06800800 while this still holds 0x86800800, so
  // the idle value has to be written again before the next page transfer or erase.
  uint32_t dma_ctrl_written = 0;  // FLASH_DMA_CTRL as the CPU last wrote it
  Channel ch;
  Pending pend;
  uint64_t dma_tails = 0;  // transfers other than page reads so far: which DMA part ends them
  FlashIo::Stats stats;

  const NandGeometry &geo() const { return cfg.geometry; }
  uint64_t chip_main_bytes() const {
    // Widened before multiplying, so the size of a chip of 4 GiB or more does not wrap in 32 bits.
    return uint64_t(geo().main_size) * geo().pages_per_block * geo().blocks;
  }
  uint64_t now() const { return ctx.clock.now_ps(); }
  bool busy() const { return pend.what != Busy::None; }

  // Finishes the parts of the operation in flight whose time has come; true when one did.
  bool update() {
    bool any = false;
    // The clock may have jumped past several parts since the last access; the loop then finishes
    // them one by one in time order.
    while (busy()) {
      int next = -1;
      for (int i = 0; i < PARTS; i++) {
        // The strict comparison gives equal times to the lower index. A refused transfer has all
        // its parts at the same time, and CHIP must go first because it computes the status that
        // FLASH_STATUS then stores.
        if (!pend.finished[i] && (next < 0 || pend.at[i] < pend.at[next])) next = i;
      }
      if (next < 0 || now() < pend.at[next]) break;
      pend.finished[next] = true;
      finish_part(static_cast<Part>(next));
      any = true;
      // The operation stays busy until its last part is finished. A command ends with the chip
      // part, as schedule() marks its other parts finished beforehand; a transfer stays busy
      // through its four DMA parts.
      if (std::all_of(std::begin(pend.finished), std::end(pend.finished), [](bool f) { return f; })) pend = Pending{};
    }
    return any;
  }

  // When the next part of the operation in flight finishes (UINT64_MAX: nothing in flight).
  uint64_t next_part_ps() const {
    // Right after update() the result lies in the future, because every part due by now has been
    // finished. That is what lets a poll loop be skipped forward to it.
    uint64_t t = UINT64_MAX;
    if (!busy()) return t;
    for (int i = 0; i < PARTS; i++) {
      if (!pend.finished[i] && pend.at[i] < t) t = pend.at[i];
    }
    return t;
  }

  // The parts not yet finished, for a refusal's text.
  std::string unfinished() const {
    std::string s;
    for (int i = 0; i < PARTS; i++) {
      if (!pend.finished[i]) s += std::string(s.empty() ? "" : ", ") + PART_NAME[i];
    }
    return s;
  }
  bool refuse_while_busy(Block &b, uint32_t off, uint32_t v) {
    // Returns true once the write has been reported, and the caller must then drop it so that the
    // register keeps its old value.
    if (!busy()) return false;
    b.error(off, v, "written before the operation in progress completed (still to come: " + unfinished() + ")");
    return true;
  }

  // Completion times: the chip part at done_at; for a transfer the DMA's parts follow.
  void schedule(Pending &p, bool transfer) {
    for (int i = 0; i < PARTS; i++) {
      p.at[i] = p.done_at;
      p.finished[i] = !transfer && i != CHIP;
    }
    // A refused transfer keeps all its parts at done_at. This return must also come before p.op is
    // used, since op is null when no row of OPS matched.
    if (!transfer || p.refused) return;
    const Part *order = CHANNEL_LAST;
    // The counter advances only for accepted transfers other than page reads, because the && skips
    // it for reads. The first, third and later odd ones end with the channel, the even ones with
    // the flash side; page reads always end with the channel.
    if (p.op->kind != Kind::Read && dma_tails++ % 2) order = FLASH_SIDE_LAST;
    for (int i = 0; i < 4; i++) p.at[order[i]] = p.done_at + (i + 1) * T_DMA_PART_PS;
  }

  // The error bit a controller_errors knob gives the operation, or 0.
  uint32_t ctrl_error(CtrlError::Op op, const Pending &p) const {
    // The first matching entry wins. An erase matches on its block alone; a transfer needs the
    // entry's page in its range, so a start at page 4 with 3 pages matches 4, 5 and 6. Transfers
    // must therefore have p.pages set before this is called.
    for (const CtrlError &e : chips[p.chip]->faults().controller_errors) {
      if (e.op != op || e.block != p.block) continue;
      if (op == CtrlError::Op::Erase || (e.page >= p.page && e.page < p.page + p.pages)) return 1u << e.bit;
    }
    return 0;
  }

  // ------------------------------------------------------------------ register writes
  void write(Block &b, uint32_t off, uint32_t v) {
    if (&b == &ext) {
      // Plain storage, accepted even while an operation runs. The value matters when answers()
      // looks up the enable bit.
      b.store(off, v);
    } else if (&b == &regs) {
      write_ctrl(off, v);
    } else {
      write_dma(off, v);
    }
  }

  void write_ctrl(uint32_t off, uint32_t v) {
    switch (off) {
      case FLASH_DMA_STATUS:
      case NAND_STATUS:
      case NAND_DONE:
        if (refuse_while_busy(regs, off, v)) return;
        clear_only(regs, off, v);
        return;
      case FLASH_DMA_CTRL:
        // The busy bit is the start trigger. start_transfer makes its own busy check, and values
        // without the bit fall through to storage.
        if (v & BUSY) {
          start_transfer(v);
          return;
        }
        if (refuse_while_busy(regs, off, v)) return;
        dma_ctrl_written = v;
        regs.store(off, v);  // idle value and the SD routing bits 28/29: plain storage
        return;
      case NAND_COMMAND:
        if (busy()) {
          regs.error(off, v, "command written while an operation is in progress");
          return;
        }
        // Writing this register starts the command at once, with the other registers as they
        // stand, so addresses, flags and timings have to be written before it.
        regs.store(off, v);
        command(v);
        return;
      default:
        if (refuse_while_busy(regs, off, v)) return;
        // A write of any value counts as loading. The offset gives the index: 0x130 is (0x130 -
        // 0x128) / 4 = 2.
        if (off >= NAND_TIM0 && off <= NAND_TIM5) timing[(off - NAND_TIM0) / 4] = true;
        regs.store(off, v);
    }
  }

  void write_dma(uint32_t off, uint32_t v) {
    // True only during a transfer, so channel 0 can be set up while an erase or another command
    // runs. The status registers below are stricter and refuse a write during any operation.
    bool channel_busy = pend.what == Busy::Transfer;
    switch (off) {
      case CH0_STATUS:
      case INT_STATUS:
        if (refuse_while_busy(dma, off, v)) return;
        clear_only(dma, off, v);
        return;
      case CH0_CTRL:
        if (channel_busy) {
          dma.error(off, v, "channel 0 reprogrammed during its transfer");
          return;
        }
        dma.store(off, v);
        // Every accepted write here drops the earlier set-up, even one without the busy bit. With
        // the bit, arm() reads the source, destination or descriptor registers immediately, so
        // these must already hold their values.
        ch = Channel{};
        if (v & BUSY) arm(v);
        return;
      default:
        if (channel_busy) {
          dma.error(off, v, "channel 0 reprogrammed during its transfer");
          return;
        }
        dma.store(off, v);
    }
  }

  void clear_only(Block &b, uint32_t off, uint32_t v) {
    if (v != 0) {
      b.error(off, v, "status register written with a value other than 0 (writing 0 clears it)");
      return;
    }
    b.store(off, 0);
  }

  // ------------------------------------------------------------------ DMA channel 0
  bool in_dram(uint32_t addr, uint32_t len) const {
    // The end is computed in 64 bits so that a buffer running past 4 GiB is caught: 0xfffffff0 +
    // 0x20 gives 0x100000010 instead of wrapping to 0x10.
    uint64_t end = uint64_t(addr) + len;
    if (end > 0x100000000ull) return false;
    if (cfg.dram_size) return addr >= cfg.dram_base && end <= uint64_t(cfg.dram_base) + cfg.dram_size;
    // With no DRAM size configured, a buffer must lie between 64 KiB and 0x60000000 or start at
    // 0x80000000 or above. The gap keeps register and data-port addresses from passing as memory.
    return addr >= 0x10000 && (end <= 0x60000000ull || addr >= 0x80000000u);
  }

  bool check_buffer(Block &b, uint32_t off, uint32_t addr, uint32_t len, const char *what) {
    if (addr % 4) {
      b.error(off, addr, std::string(what) + " not word-aligned");
      return false;
    }
    if (!in_dram(addr, len)) {
      b.error(off, addr, std::string(what) + " (" + std::to_string(len) + " bytes) outside DRAM");
      return false;
    }
    return true;
  }

  void arm(uint32_t v) {
    // Filled locally and copied to ch only at the end. Each early return thus leaves the channel
    // disarmed, and a transfer started afterwards is refused.
    Channel c;
    if (v == CH_DESC) {
      uint32_t d = dma.reg(CH0_DESC);
      if (d % 32 || !in_dram(d, 48)) {
        dma.error(CH0_DESC, d, "descriptor not 32-byte aligned in DRAM");
        return;
      }
      uint32_t w[6];
      // The descriptor is read when the channel is armed, not when the transfer runs, so its words
      // must be in memory by then and later changes to them have no effect.
      ctx.mem.read(d, w, sizeof w);
      uint32_t src = w[0], dst = w[1], next = w[2], report = w[3], count = w[4], attr = w[5];
      if (next != 0) {
        dma.error(CH0_DESC, next, "descriptor chains are not taken (next must be 0)");
        return;
      }
      if (attr == ATTR_TO_FLASH) {
        c.to_flash = true;
        c.buf = src;
        if (dst != PORT_BASE) {
          dma.error(CH0_DESC, dst, "descriptor memory-to-flash: dst must be the data port 0x60000000");
          return;
        }
      } else if (attr == ATTR_FROM_FLASH) {
        c.buf = dst;
        if (src != PORT_BASE) {
          dma.error(CH0_DESC, src, "descriptor flash-to-memory: src must be the data port 0x60000000");
          return;
        }
      } else {
        dma.error(CH0_DESC, attr, "descriptor with unknown attributes");
        return;
      }
      if (count == 0 || count > COUNT_MASK) {
        dma.error(CH0_DESC, count, "descriptor byte count out of range");
        return;
      }
      if (!check_buffer(dma, CH0_DESC, c.buf, count, "descriptor buffer")) return;
      if (!check_buffer(dma, CH0_DESC, report, 4, "descriptor report address")) return;
      c.desc = true;
      c.count = count;
      c.report = report;
    } else if ((v & OP_MASK) == CH_TO_FLASH || (v & OP_MASK) == CH_FROM_FLASH) {
      // For example, 0x9e800800 arms memory to flash with 2048 bytes. The memory side then comes
      // from CH0_SRC and the flash side from CH0_DST; the other direction swaps the two.
      c.to_flash = (v & OP_MASK) == CH_TO_FLASH;
      c.count = v & COUNT_MASK;
      uint32_t src = dma.reg(CH0_SRC), dst = dma.reg(CH0_DST);
      c.buf = c.to_flash ? src : dst;
      uint32_t peer = c.to_flash ? dst : src;
      if (peer != PORT_BASE) {
        dma.error(c.to_flash ? CH0_DST : CH0_SRC, peer, "channel 0's flash side must be the data port 0x60000000");
        return;
      }
      if (c.count == 0) {
        dma.error(CH0_CTRL, v, "channel 0 started with a byte count of 0");
        return;
      }
      if (!check_buffer(dma, c.to_flash ? CH0_SRC : CH0_DST, c.buf, c.count, "channel 0 buffer")) return;
    } else {
      dma.error(CH0_CTRL, v, "unknown channel 0 control value");
      return;
    }
    c.armed = true;
    ch = c;
  }

  // ------------------------------------------------------------------ addressing
  uint64_t address36(uint32_t low) const { return uint64_t(regs.reg(NAND_CONTROL) >> 28) << 32 | low; }

  bool answers(uint32_t ci) const {
    // NAND_CONTROL can enable up to four chips while fewer are modelled, so an index that passed
    // select_chip may still have no chip behind it.
    if (ci >= chips.size()) return false;
    if (ci == 0) return true;
    // A chip other than 0 needs both the external enable bit and its own pin switched to the
    // hardware function.
    return (ext.reg(0) & EXT_CE_ON) && gpio.hw_function(PIN_CE[ci]);
  }

  // The chip an address selects, or false (with a protocol error) when the chip enables
  // do not reach it.
  bool select_chip(uint32_t off, uint64_t a, uint32_t value, uint32_t &ci) {
    uint32_t field = (regs.reg(NAND_CONTROL) >> 2) & 3;
    if (field == 3) {
      regs.error(off, value, "NAND_CONTROL bank field (bits 3:2) = 11 is reserved");
      return false;
    }
    uint64_t idx = a / chip_main_bytes();
    // Field 0 enables one chip, 1 two and 2 four. With chips of 128 MiB, address 0x08000000 has
    // index 1 and is refused while the field is 0.
    uint32_t enabled = field == 0 ? 1 : field == 1 ? 2 : 4;
    if (idx >= enabled) {
      regs.error(off, value, "address beyond the chips that NAND_CONTROL bits 3:2 enable");
      return false;
    }
    ci = static_cast<uint32_t>(idx);
    return true;
  }

  // Chip, block and page of a page address (for erase also the block's first page).
  bool locate(uint32_t off, uint32_t low, uint32_t value, Pending &p) {
    uint64_t a = address36(low);
    if (!select_chip(off, a, value, p.chip)) return false;
    if (!answers(p.chip)) {
      regs.error(off, value, "no chip answers at this address (chip " + std::to_string(p.chip) + ")");
      return false;
    }
    // Spare transfers use the same main-area page address as page transfers. With 2048-byte pages
    // and 64 pages per block, 0x21000 is page 66, which becomes block 1, page 2.
    uint64_t in_chip = a % chip_main_bytes();
    if (in_chip % geo().main_size) {
      regs.error(off, value, "address is not the start of a page");
      return false;
    }
    uint64_t page = in_chip / geo().main_size;
    p.block = static_cast<uint32_t>(page / geo().pages_per_block);
    p.page = static_cast<uint32_t>(page % geo().pages_per_block);
    return true;
  }

  bool timings_loaded() const {
    for (bool t : timing) {
      if (!t) return false;
    }
    return true;
  }

  // ------------------------------------------------------------------ commands
  void command(uint32_t v) {
    Pending p;
    p.what = Busy::Command;
    // The low four bits carry the code and the rest the address: 0x00020009 is code 9, an erase,
    // at 0x20000, which is block 1 with 2048-byte pages and 64 pages per block.
    p.code = v & 0xf;
    uint32_t addr = v & ~0xfu;
    p.done_at = now();
    // Reports the reason and still puts the command in flight, due now. The next update() sets
    // NAND_DONE, so code polling for it does not wait for ever.
    auto refuse = [&](const std::string &why) {  // why "": already reported
      if (!why.empty()) regs.error(NAND_COMMAND, v, why);
      p.refused = true;
      p.done_at = now();
      schedule(p, false);
      pend = p;
    };
    if (p.code != CMD_ERASE && gpio.output_high(PIN_WP)) {
      return refuse("command with the write-protect pin 39 high (only an erase or program may have it high)");
    }
    switch (p.code) {
      case CMD_RESET:
      case CMD_READ_STATUS:
        if (addr) return refuse("RESET and READ_STATUS take no address");
        p.done_at += p.code == CMD_RESET ? NandChip::T_RESET_PS : NandChip::T_CMD_PS;
        break;
      case CMD_READ_ID:
        // Whether a chip answers is not checked here: the command completes either way, and the ID
        // register reads 0 when there is none.
        if (!select_chip(NAND_COMMAND, address36(addr), v, p.chip)) return refuse("");
        p.done_at += NandChip::T_CMD_PS;
        break;
      case CMD_ERASE: {
        uint32_t fc = regs.reg(FLASH_CTRL), flags = regs.reg(NAND_CONTROL) & NAND_FLAG_MASK;
        // The idle value must be the last one the CPU wrote to FLASH_DMA_CTRL; a finished transfer
        // does not bring it back.
        if (fc != 0x1 || flags != 0 || dma_ctrl_written != DMA_IDLE) {
          return refuse("erase needs FLASH_CTRL 0x1, no NAND_CONTROL operation flags and FLASH_DMA_CTRL "
                        "0x00800000 (have " + hex32(fc) + ", " + hex32(flags) + ", " + hex32(dma_ctrl_written) +
                        ")");
        }
        if (!timings_loaded()) return refuse("erase before the timing registers NAND_TIM0..5 were loaded");
        if (!gpio.output_high(PIN_WP)) return refuse("erase while the write-protect pin 39 is not driven high");
        if (!locate(NAND_COMMAND, addr, v, p)) return refuse("");
        if (p.page != 0) return refuse("erase address is not the first page of a block");
        p.ctrl_error = ctrl_error(CtrlError::Op::Erase, p);
        // RESET and READ_STATUS carry no address, so they act on the chip remembered here.
        selected = p.chip;
        p.done_at += NandChip::T_ERASE_PS;
        stats.busy_ps += NandChip::T_ERASE_PS;
        stats.erases++;
        break;
      }
      default:
        return refuse("unknown NAND command code");
    }
    schedule(p, false);
    pend = p;
  }

  // ------------------------------------------------------------------ transfers
  void start_transfer(uint32_t v) {
    if (busy()) {
      regs.error(FLASH_DMA_CTRL, v, "transfer started while an operation is in progress");
      return;
    }
    // Saved before the start value replaces it, because a page transfer has to be preceded by a
    // write of the idle value.
    uint32_t before = dma_ctrl_written;
    dma_ctrl_written = v;
    regs.store(FLASH_DMA_CTRL, v);
    Pending p;
    p.what = Busy::Transfer;
    p.done_at = now();
    // Taken before any check is made, so a refused transfer uses up the channel set-up too.
    p.ch = ch;
    ch = Channel{};  // the transfer takes the channel's set-up
    // Used only while done_at is still the start time, so all parts of a refused transfer fall due
    // at once.
    auto refuse = [&](const std::string &why) {  // why "": already reported
      if (!why.empty()) regs.error(FLASH_DMA_CTRL, v, why);
      p.refused = true;
      schedule(p, true);
      pend = p;
    };
    uint32_t fc = regs.reg(FLASH_CTRL), flags = regs.reg(NAND_CONTROL) & NAND_FLAG_MASK;
    for (const OpRow &row : OPS) {
      // All three values have to match. Operation 0x86800000 is a read with ECC for FLASH_CTRL
      // 0x15 and flags 0x04080400, but one without for 0x01 and 0x00000400.
      if (row.dma_op == (v & OP_MASK) && row.flash_ctrl == fc && row.nand_flags == flags) p.op = &row;
    }
    if (!p.op) {
      return refuse("unknown operation: FLASH_DMA_CTRL " + hex32(v) + " with FLASH_CTRL " + hex32(fc) +
                    " and NAND_CONTROL flags " + hex32(flags));
    }
    Kind k = p.op->kind;
    if (!spare_op(k) && before != DMA_IDLE) {
      return refuse("page transfer without FLASH_DMA_CTRL = 0x00800000 written before it");
    }
    if (!timings_loaded()) return refuse("transfer before the timing registers NAND_TIM0..5 were loaded");
    if (programs(k) && !gpio.output_high(PIN_WP)) {
      return refuse("program while the write-protect pin 39 is not driven high");
    }
    if (!programs(k) && gpio.output_high(PIN_WP)) {
      return refuse("read with the write-protect pin 39 high (only an erase or program may have it high)");
    }
    uint32_t count = v & COUNT_MASK;
    // The channel has to agree with the operation in mode, direction and byte count. Spare
    // transfers go through a descriptor, page transfers through the plain registers.
    if (!p.ch.armed || p.ch.desc != spare_op(k) || p.ch.to_flash != programs(k) || p.ch.count != count) {
      return refuse(std::string("transfer started without DMA channel 0 set up for it (need ") +
                    (spare_op(k) ? "descriptor mode" : "plain mode") + ", " +
                    (programs(k) ? "memory to flash" : "flash to memory") + ", " + std::to_string(count) +
                    " bytes)");
    }
    uint32_t unit = spare_op(k) ? geo().spare_size : geo().main_size;
    if (count == 0 || count % unit) return refuse("byte count is not a whole number of pages");
    if (!locate(FLASH_DMA_CTRL, regs.reg(FLASH_DMA_ADDR), v, p)) return refuse("");
    p.pages = count / unit;
    // With 64 pages per block, a start at page 62 with 2 pages just fits, while 3 pages give 65
    // and are refused.
    if (p.page + p.pages > geo().pages_per_block) return refuse("transfer crosses a block boundary");
    p.ctrl_error = ctrl_error(ctrl_op(k), p);
    // With ECC the spare bytes cross the bus along with the main data, so such a page takes longer
    // than one without.
    uint64_t bus = spare_op(k) ? geo().spare_size : p.op->ecc ? geo().page_bytes() : geo().main_size;
    uint64_t t_array = programs(k) ? NandChip::T_PROG_PS : NandChip::T_READ_PS;
    p.done_at += p.pages * (t_array + bus * NandChip::T_BYTE_PS);
    // Counted at the start and only after every check has passed: refused transfers leave the
    // statistics alone, while one later cut off by a reset stays counted.
    stats.busy_ps += p.pages * (t_array + bus * NandChip::T_BYTE_PS);
    (spare_op(k) ? (programs(k) ? stats.spare_programs : stats.spare_reads)
                 : (programs(k) ? stats.page_programs : stats.page_reads)) += p.pages;
    selected = p.chip;
    schedule(p, true);
    pend = p;
  }

  // ------------------------------------------------------------------ completion
  void finish_part(Part part) {
    // A reference, since the status computed by the chip part must survive in pend until
    // FLASH_STATUS stores it, up to 4 us later.
    Pending &p = pend;
    if (p.what == Busy::Command) return finish_command(p);
    switch (part) {
      case CHIP:
        p.status = ST_DONE;
        if (p.refused) {
          p.status |= ST_ERROR;
        } else if (p.ctrl_error) {
          // An injected controller error ends the transfer without moving data and leaves the
          // chip's failed flag as it was.
          p.status |= p.ctrl_error;
        } else {
          // The pin must stay high for the whole program, not just at its start. A drop is
          // reported, and the data is still written.
          if (programs(p.op->kind) && !gpio.output_high(PIN_WP)) {
            regs.error(FLASH_DMA_CTRL, p.block, "write-protect pin 39 went low before the program completed");
          }
          p.status |= move_data(p);
        }
        // Set with the chip part, before the DMA's parts are finished, so this bit alone does not
        // mean that the transfer is over.
        regs.store(NAND_DONE, regs.reg(NAND_DONE) | 1);
        break;
      case FLASH_BUSY:
        regs.store(FLASH_DMA_CTRL, regs.reg(FLASH_DMA_CTRL) & ~BUSY);
        break;
      case FLASH_STATUS:
        // Bits are added to what is there. Those of an earlier operation remain until the CPU
        // clears the register by writing 0.
        regs.store(FLASH_DMA_STATUS, regs.reg(FLASH_DMA_STATUS) | p.status);
        break;
      case CHANNEL:
        dma.store(CH0_CTRL, dma.reg(CH0_CTRL) & ~BUSY);
        // Only descriptor mode writes a completion word to memory, at the moment the channel goes
        // idle.
        if (p.ch.armed && p.ch.desc) ctx.mem.write32(p.ch.report, REPORT_DONE);
        break;
      case CHANNEL_IRQ:
        dma.store(INT_STATUS, dma.reg(INT_STATUS) | 1);
        break;
      default:
        break;
    }
  }

  void finish_command(const Pending &p) {
    if (p.refused) {
      // Of the refused commands only an erase sets the error bit; the others just complete.
      if (p.code == CMD_ERASE) regs.store(FLASH_DMA_STATUS, regs.reg(FLASH_DMA_STATUS) | ST_ERROR);
    } else if (p.code == CMD_RESET) {
      failed[selected] = false;
    } else if (p.code == CMD_READ_ID) {
      regs.store(NAND_ID_VALUE, answers(p.chip) ? chips[p.chip]->read_id() : 0);
    } else if (p.code == CMD_READ_STATUS) {
      regs.store(NAND_STATUS, failed[selected] ? 1 : 0);
    } else if (p.code == CMD_ERASE && p.ctrl_error) {
      regs.store(FLASH_DMA_STATUS, regs.reg(FLASH_DMA_STATUS) | p.ctrl_error);
    } else if (p.code == CMD_ERASE) {
      if (!gpio.output_high(PIN_WP)) {
        regs.error(NAND_COMMAND, p.block, "write-protect pin 39 went low before the erase completed");
      }
      // A failed erase shows up only through READ_STATUS; FLASH_DMA_STATUS gets no error bit for
      // it.
      failed[p.chip] = !chips[p.chip]->erase(p.block);
    }
    regs.store(NAND_DONE, regs.reg(NAND_DONE) | 1);
  }

  // Carries out a transfer; returns the error bits it ends with.
  uint32_t move_data(const Pending &p) {
    const NandGeometry &g = geo();
    NandChip &chip = *chips[p.chip];
    std::vector<uint8_t> buf(g.page_bytes());
    uint32_t status = 0;
    bool fail = false;
    for (uint32_t i = 0; i < p.pages; i++) {
      uint32_t pg = p.page + i;
      switch (p.op->kind) {
        case Kind::Program: {
          // Programming 0xff leaves NAND cells unchanged, so the spare bytes that hold no ECC code
          // are not altered by the page program.
          std::fill(buf.begin(), buf.end(), 0xff);
          ctx.mem.read(p.ch.buf + i * g.main_size, buf.data(), g.main_size);
          if (p.op->ecc) {
            // Each 512 bytes get a 3-byte code of their own, so a 2048-byte page has four, placed
            // by ecc_spare_offset and stored inverted.
            for (uint32_t s = 0; s < g.main_size / 512; s++) {
              uint8_t code[3];
              hamming512(buf.data() + 512 * s, code);
              for (int j = 0; j < 3; j++) buf[g.main_size + ecc_spare_offset(g.main_size, s) + j] = uint8_t(~code[j]);
            }
          }
          uint32_t len = p.op->ecc ? uint32_t(g.page_bytes()) : g.main_size;
          // A failed page does not stop the rest, and |= keeps the failure. It is visible through
          // READ_STATUS, not in the returned bits.
          fail |= !chip.program(p.block, pg, 0, buf.data(), len);
          break;
        }
        case Kind::Read: {
          uint32_t len = p.op->ecc ? uint32_t(g.page_bytes()) : g.main_size;
          if (!chip.read(p.block, pg, 0, buf.data(), len)) {
            fail = true;
            status |= ST_ERROR;
            // Leaves the switch but not the loop: this page's part of the buffer stays untouched,
            // and the following pages are still read.
            break;
          }
          // Memory receives the data as read, before the codes are compared. A mismatch only
          // raises the ECC bit; nothing is corrected.
          ctx.mem.write(p.ch.buf + i * g.main_size, buf.data(), g.main_size);
          if (p.op->ecc) {
            for (uint32_t s = 0; s < g.main_size / 512; s++) {
              uint8_t code[3];
              hamming512(buf.data() + 512 * s, code);
              const uint8_t *stored = buf.data() + g.main_size + ecc_spare_offset(g.main_size, s);
              for (int j = 0; j < 3; j++) {
                // The cast matters because ~ works on int: for code 0x0f it gives 0xfffffff0,
                // which would never equal a stored 0xf0.
                if (stored[j] != uint8_t(~code[j])) status |= ST_ECC;
              }
            }
          }
          break;
        }
        case Kind::SpareProgram:
          ctx.mem.read(p.ch.buf + i * g.spare_size, buf.data(), g.spare_size);
          // The main size serves as the column, so the write begins at the first spare byte of the
          // page.
          fail |= !chip.program(p.block, pg, g.main_size, buf.data(), g.spare_size);
          break;
        case Kind::SpareRead:
          if (!chip.read(p.block, pg, g.main_size, buf.data(), g.spare_size)) {
            fail = true;
            status |= ST_ERROR;
            break;
          }
          ctx.mem.write(p.ch.buf + i * g.spare_size, buf.data(), g.spare_size);
          break;
      }
    }
    // Overwritten each time, so a transfer that succeeds clears the failure of an earlier one.
    failed[p.chip] = fail;
    return status;
  }

  // ------------------------------------------------------------------ reset
  void reset(uint32_t mask) {
    // Parts already due at the time of the reset still take effect; only what lies ahead is
    // dropped.
    update();
    // Either bit ends the operation and clears the NAND registers, and bit 3 also resets the flash
    // controller's own. Other masks do nothing further.
    bool nand = mask & 0x1, fio = mask & 0x8;
    if (!nand && !fio) return;
    // The CHANNEL part that normally clears this bit will not come any more, and code polling the
    // channel would otherwise wait for ever.
    if (pend.what == Busy::Transfer) dma.store(CH0_CTRL, dma.reg(CH0_CTRL) & ~BUSY);
    pend = Pending{};
    ch = Channel{};
    if (fio) {
      regs.store(FLASH_CTRL, FLASH_CTRL_RESET);
      regs.store(FLASH_DMA_CTRL, 0);
      regs.store(FLASH_DMA_ADDR, 0);
      regs.store(FLASH_DMA_STATUS, 0);
      dma_ctrl_written = 0;
    }
    for (uint32_t off : {NAND_CONTROL, NAND_COMMAND, NAND_STATUS, NAND_ID_VALUE, NAND_DONE}) regs.store(off, 0);
    for (uint32_t off = NAND_TIM0; off <= NAND_TIM5; off += 4) regs.store(off, 0);
    // The timing registers have to be written again before the next erase or transfer is accepted.
    for (bool &t : timing) t = false;
    failed.assign(chips.size(), false);
    selected = 0;
  }
};

FlashIo::FlashIo(Context &ctx, Gpio &gpio, const NandConfig &cfg) : impl_(std::make_unique<Impl>(ctx, gpio, cfg)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
FlashIo::~FlashIo() = default;
Device &FlashIo::regs() { return impl_->regs; }
Device &FlashIo::data_port() { return impl_->port; }
Device &FlashIo::dma() { return impl_->dma; }
Device &FlashIo::ext_ce() { return impl_->ext; }
const FlashIo::Stats &FlashIo::stats() const { return impl_->stats; }
uint32_t FlashIo::chips() const { return static_cast<uint32_t>(impl_->chips.size()); }

NandChip &FlashIo::chip(uint32_t i) {
  if (i >= impl_->chips.size()) throw std::out_of_range("no NAND chip " + std::to_string(i));
  return *impl_->chips[i];
}

void FlashIo::reset(uint32_t mask) { impl_->reset(mask); }

// Takes an absolute address and returns the stored value without calling update(), so looking at a
// register does not finish any part. An address that is neither the chip-enable register nor in
// the DMA block is taken as an offset from the controller's base.
uint32_t FlashIo::reg(uint32_t addr) const {
  if (addr == EXT_CE_ADDR) return impl_->ext.reg(0);
  if (addr >= DMA_BASE && addr < DMA_BASE + 0x1000) return impl_->dma.reg(addr - DMA_BASE);
  return impl_->regs.reg(addr - CTRL_BASE);
}

}  // namespace sim
