/*
 * Models an SD host controller as registers over a timeline of phases in virtual time. A write to
 * the command register passes the command to the card at once; phase_ and at_ then hold what the
 * firmware is waiting for and when it ends. Nothing here runs by itself: each register access
 * first calls advance(), which steps through the phases already due, so status is brought up to
 * date before it is read or changed. A data command goes from the response through blocks copied
 * by dma_move(), with a pause at each DMA boundary until the firmware writes the SDMA address,
 * then an optional automatic CMD12. Results collect in normal_, error_ and acmd12_.
 */
#include "sim/sd_host.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint64_t PS_PER_S = 1'000'000'000'000ull;
// Used as a deadline that virtual time does not reach: a phase with at_ at this value ends only
// through a reset.
constexpr uint64_t NEVER = UINT64_MAX;
constexpr uint32_t BLOCK = 512;

// Normal and error status bits.
constexpr uint16_t N_CMD_DONE = 1u << 0, N_XFER_DONE = 1u << 1, N_DMA = 1u << 3, N_ERROR = 1u << 15;
// Bit 15 is left out because on_read derives it from error_; it goes away once the error status
// has been cleared.
constexpr uint16_t N_CLEARABLE = 0x01ff;
constexpr uint16_t E_CMD_TIMEOUT = 1u << 0, E_CMD_CRC = 1u << 1, E_CMD_END = 1u << 2, E_CMD_INDEX = 1u << 3,
                   E_DATA_TIMEOUT = 1u << 4, E_DATA_CRC = 1u << 5, E_ACMD12 = 1u << 8;
constexpr uint16_t ACMD12_TIMEOUT = 1u << 1;

// Command word fields.
constexpr uint32_t RESP_MASK = 0x3, RESP_NONE = 0, RESP_136 = 1, RESP_48 = 2, RESP_48_BUSY = 3;
constexpr uint32_t CMD_CRC_CHECK = 1u << 3, CMD_INDEX_CHECK = 1u << 4, CMD_DATA = 1u << 5;
// Transfer mode bits.
constexpr uint32_t TM_DMA = 1u << 0, TM_BLOCK_COUNT = 1u << 1, TM_AUTO_CMD12 = 1u << 2, TM_READ = 1u << 4,
                   TM_MULTI = 1u << 5, TM_VALID = 0x37;
// Present state bits.
constexpr uint32_t PS_CMD_INHIBIT = 1u << 0, PS_DAT_INHIBIT = 1u << 1, PS_DAT_ACTIVE = 1u << 2,
                   PS_WRITE_ACTIVE = 1u << 8, PS_READ_ACTIVE = 1u << 9, PS_CARD_IN = 0x7u << 16, PS_WP = 1u << 19,
                   PS_DAT_HIGH = 0xfu << 20, PS_DAT0 = 1u << 20, PS_CMD_HIGH = 1u << 24;
constexpr uint32_t CLK_INTERNAL = 1u << 0, CLK_STABLE = 1u << 1, CLK_SD = 1u << 2;

// Clocks on the bus.
constexpr uint64_t CMD_BITS = 48, NCR = 8, NRC = 8, CMD_TIMEOUT_CLOCKS = 64, TOKEN_CLOCKS = 8;

// Saturates instead of wrapping, so a busy time or timeout of NEVER stays NEVER; a wrapped sum
// would be a deadline in the past and end the phase at once.
uint64_t add(uint64_t a, uint64_t b) { return b > NEVER - a ? NEVER : a + b; }

uint32_t response_bits(SdRespKind k) {
  switch (k) {
    case SdRespKind::None: return 0;
    case SdRespKind::R2: return 136;
    default: return 48;
  }
}

}  // namespace

SdHost::SdHost(Context &ctx, const char *name, uint32_t base, uint32_t dram_base, uint32_t dram_size)
    : RegBlock(ctx, name, base), dram_base_(dram_base), dram_size_(dram_size) {
  // on_read answers the SDMA address and the status registers from sdma_, normal_, error_ and
  // acmd12_, so the value stored behind them is not what the firmware sees.
  declare(SDMA, 0, RW, 4);
  declare(BLOCK_SIZE, 0, RW, 2);
  declare(BLOCK_COUNT, 0, RW, 2);
  declare(ARGUMENT, 0, RW, 4);
  declare(TRANSFER_MODE, 0, RW, 2);
  declare(COMMAND, 0, RW, 2);
  for (uint32_t r = 0; r < 4; r++) declare(RESPONSE + 4 * r, 0, R, 4);
  declare(PRESENT, 0, R, 4);
  declare(HOST_CTRL, 0, RW, 1);
  declare(POWER, 0, RW, 1);
  declare(CLOCK, 0, RW, 2);
  declare(TIMEOUT, 0, RW, 1);
  declare(RESET, 0, RW, 1);
  declare(NORMAL_STATUS, 0, RW, 2);
  declare(ERROR_STATUS, 0, RW, 2);
  for (uint32_t off : {NORMAL_ENABLE, ERROR_ENABLE, NORMAL_SIGNAL, ERROR_SIGNAL}) declare(off, 0, RW, 2);
  declare(ACMD12_STATUS, 0, R, 2);
  // Time-out clock 48 MHz, high speed, SDMA, 3.3 V; the base clock is not given here.
  declare(CAPABILITIES, 0x016000b0, R, 4);
  declare(VERSION, 0x0001, R, 2);
  // Holds one block between card and memory; it must keep its contents over a DMA pause, when only
  // part of the block has been copied.
  block_.resize(BLOCK);
}

// ---------------------------------------------------------------------- wiring
void SdHost::attach(unsigned s, SdBusCard *c) {
  slots_[s & 1] = c;
  // A card put in while the bus is already powered gets its power-on here, since set_power() runs
  // only when the power register changes. A null pointer empties the slot.
  if (c && powered()) c->power(true);
}

// Without a slot callback, slot 0 is the selected one.
SdBusCard *SdHost::card() { return slots_[(slot ? slot() : 0) & 1]; }

uint32_t SdHost::card_clock_hz() const {
  uint32_t base = base_clock_hz ? base_clock_hz() : 0;
  uint32_t sel = (reg(CLOCK) >> 8) & 0xff;
  // Select 0 passes the base clock undivided; otherwise the divisor is twice the select value: a
  // 100 MHz base with select 2 gives 25 MHz.
  return sel ? base / (2 * sel) : base;
}

unsigned SdHost::bus_width() const {
  uint32_t h = reg(HOST_CTRL);
  return (h & 0x8) ? 8 : (h & 0x2) ? 4 : 1;
}

uint64_t SdHost::clocks_ps(uint64_t n) const {
  uint64_t hz = card_clock_hz();
  // A stopped clock never finishes any number of bits; this also keeps the division below from
  // dividing by zero.
  if (hz == 0) return NEVER;
  // The 128-bit product is needed because n times 10^12 overflows 64 bits above about 18.4 million
  // clocks. Example: 112 clocks at 25 MHz are 4,480,000 ps.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(n) * PS_PER_S / hz);
}

uint64_t SdHost::data_timeout_ps() const {
  if (faults.no_data_timeout) return NEVER;
  // The register value is an exponent: 0 gives 2^13 timeout clock cycles, 0x0e, the highest value
  // on_write accepts, gives 2^27.
  uint64_t cycles = uint64_t(1) << (13 + (reg(TIMEOUT) & 0xf));
  return cycles * (PS_PER_S / TIMEOUT_CLOCK_HZ);
}

bool SdHost::in_dram(uint32_t addr, uint32_t len) const {
  // The end is computed in 64 bits so that a buffer running past the 4 GiB limit is refused rather
  // than wrapping to a low address.
  uint64_t end = uint64_t(addr) + len;
  if (end > 0x100000000ull) return false;
  if (dram_size_) return addr >= dram_base_ && end <= uint64_t(dram_base_) + dram_size_;
  return addr >= 0x10000 && (end <= 0x60000000ull || addr >= 0x80000000u);
}

// The enable mask applies when the event happens: an event whose bit is disabled at that moment is
// lost, and enabling the bit later does not bring it back. set_error() works the same way.
void SdHost::set_normal(uint32_t bits) { normal_ |= static_cast<uint16_t>(bits & reg(NORMAL_ENABLE)); }
void SdHost::set_error(uint32_t bits) { error_ |= static_cast<uint16_t>(bits & reg(ERROR_ENABLE)); }

void SdHost::set_power(bool on) {
  for (SdBusCard *c : slots_) {
    if (c) c->power(on);
  }
}

// ---------------------------------------------------------------------- registers
uint32_t SdHost::on_read(uint32_t offset, uint32_t stored) {
  advance();
  switch (offset) {
    case SDMA:
      // This is the live DMA pointer: after a stop at a boundary it reads as the address where the
      // transfer would go on.
      return sdma_;
    case NORMAL_STATUS:
      return normal_ | (error_ ? N_ERROR : 0);
    case ERROR_STATUS:
      return error_;
    case ACMD12_STATUS:
      return acmd12_;
    case RESET:
      return ctx_.clock.now_ps() < reset_until_ ? 1 : 0;
    case CLOCK:
      return (stored & ~CLK_STABLE) | ((stored & CLK_INTERNAL) && ctx_.clock.now_ps() >= stable_at_ ? CLK_STABLE : 0);
    case PRESENT: {
      uint32_t v = PS_WP | PS_CMD_HIGH | PS_DAT_HIGH;
      if (card()) v |= PS_CARD_IN;
      if (cmd_active_) v |= PS_CMD_INHIBIT;
      if (dat_active_) v |= PS_DAT_INHIBIT | PS_DAT_ACTIVE;
      if (phase_ == Phase::Busy || phase_ == Phase::WriteBusy || phase_ == Phase::StopBusy) v &= ~PS_DAT0;
      if (dat_active_ && reply_.data == SdData::Read) v |= PS_READ_ACTIVE;
      if (dat_active_ && reply_.data == SdData::Write) v |= PS_WRITE_ACTIVE;
      return v;
    }
    default:
      return stored;
  }
}

void SdHost::on_write(uint32_t offset, uint32_t value) {
  advance();
  const bool resetting = ctx_.clock.now_ps() < reset_until_;
  // Only the reset register can be written until reset_until_ has passed; other writes are
  // reported and dropped, not delayed.
  if (resetting && offset != RESET) {
    error(offset, value, "written while the software reset for all is in progress");
    return;
  }
  switch (offset) {
    case SDMA:
      // At a boundary stop this write is the restart signal, even if the address is unchanged. In
      // any other phase it only sets the start address for a later transfer.
      if (phase_ == Phase::Pause) {
        sdma_ = value;
        store(offset, value);
        resume();
        return;
      }
      if (dat_active_) {
        error(offset, value, "SDMA address written during a transfer that is not stopped at a boundary");
        return;
      }
      sdma_ = value;
      break;
    case BLOCK_SIZE:
    case BLOCK_COUNT:
    case TRANSFER_MODE:
      if (dat_active_) {
        error(offset, value, "transfer set-up written during a transfer");
        return;
      }
      if (offset == TRANSFER_MODE && (value & ~TM_VALID)) {
        error(offset, value, "transfer mode bits outside DMA, block count, auto CMD12, read and multi-block");
        return;
      }
      break;
    case COMMAND:
      store(offset, value);
      issue(value);
      return;
    case HOST_CTRL:
      if ((value & ~0x0eu) || ((value & 0x2) && (value & 0x8))) {
        error(offset, value, "host control takes 0 (1-bit), 2 (4-bit) or 8 (8-bit bus), with bit 2 high speed");
        return;
      }
      break;
    case POWER:
      if (value != 0 && value != POWER_ON) {
        error(offset, value, "power control takes 0x09 (bus power on, 3.3 V) or 0");
        return;
      }
      // Cards are told only about a real change; writing the same value again must not power them
      // a second time.
      if ((value == POWER_ON) != powered()) {
        store(offset, value);
        set_power(value == POWER_ON);
        return;
      }
      break;
    case CLOCK: {
      uint32_t sel = (value >> 8) & 0xff;
      // Clears the lowest set bit, so anything left means more than one bit was set: 0x04 passes,
      // 0x06 leaves 0x04 and is refused.
      if (sel & (sel - 1)) {
        error(offset, value, "clock divisor select must be 0 or a single bit");
        return;
      }
      // The current deadline was computed from the present clock, so the clock must hold until the
      // phase ends. The stable bit is ignored in the comparison because firmware that reads,
      // modifies and writes the register sends it back.
      if ((cmd_active_ || dat_active_) && ((value ^ reg(CLOCK)) & ~CLK_STABLE)) {
        error(offset, value, "SD clock changed during a command or transfer");
        return;
      }
      // Only switching the internal clock on starts the settling time; a new divisor with the
      // clock already running does not restart it.
      if ((value & CLK_INTERNAL) && !(reg(CLOCK) & CLK_INTERNAL)) stable_at_ = ctx_.clock.now_ps() + T_CLOCK_STABLE_PS;
      value &= ~CLK_STABLE;
      break;
    }
    case TIMEOUT:
      if (value > 0x0e) {
        error(offset, value, "timeout control above 0x0e");
        return;
      }
      break;
    case RESET:
      if (value & ~0x7u) {
        error(offset, value, "software reset takes bits 0 (all), 1 (CMD line) and 2 (DAT line)");
        return;
      }
      reset(value);
      return;
    case NORMAL_STATUS:
      // Writing 1 clears a bit and writing 0 leaves it. The function returns without storing, as
      // the status lives in normal_.
      normal_ &= static_cast<uint16_t>(~(value & N_CLEARABLE));
      return;
    case ERROR_STATUS:
      error_ &= static_cast<uint16_t>(~value);
      return;
    default:
      break;
  }
  store(offset, value);
}

void SdHost::reset(uint32_t mask) {
  // A reset for all covers the CMD and DAT resets too, hence the early return. It also cuts the
  // power of the cards in both slots, so firmware has to set up power and clock again.
  if (mask & 1) {
    phase_ = Phase::Idle;
    cmd_active_ = dat_active_ = false;
    normal_ = error_ = acmd12_ = 0;
    sdma_ = 0;
    for (uint32_t off : {SDMA, BLOCK_SIZE, BLOCK_COUNT, ARGUMENT, TRANSFER_MODE, COMMAND, RESPONSE, RESPONSE + 4,
                         RESPONSE + 8, RESPONSE + 12, HOST_CTRL, CLOCK, TIMEOUT, NORMAL_ENABLE, ERROR_ENABLE,
                         NORMAL_SIGNAL, ERROR_SIGNAL}) {
      store(off, 0);
    }
    if (powered()) {
      store(POWER, 0);
      set_power(false);
    }
    reset_until_ = ctx_.clock.now_ps() + T_RESET_PS;
    return;
  }
  // The card acted on the command when it was issued, so this drops only the host's side of it;
  // the card keeps whatever state the command put it in.
  if ((mask & 2) && cmd_active_) {
    // The command is dropped; a data part it would have started goes with it.
    cmd_active_ = false;
    if (phase_ == Phase::Response) {
      phase_ = Phase::Idle;
      dat_active_ = false;
    }
  }
  if (mask & 2) normal_ &= static_cast<uint16_t>(~N_CMD_DONE);
  if ((mask & 4) && dat_active_) {
    dat_active_ = false;
    // With the response still to come, the phase stays: the command completes normally and step()
    // then goes idle because dat_active_ is false. In other phases, a DMA pause included, the
    // transfer is abandoned here.
    if (phase_ != Phase::Response) phase_ = Phase::Idle;
  }
  // Clears bits 1 to 5, among them transfer complete and the DMA interrupt; error bits already set
  // stay until the firmware clears them.
  if (mask & 4) normal_ &= static_cast<uint16_t>(~0x3e);
}

// ---------------------------------------------------------------------- commands
void SdHost::fail_command(uint32_t offset, uint32_t value, const std::string &why) {
  // Plays the failure as a command that timed out: the card is not called, and with the deadline
  // at the present time the next register access delivers the error, so firmware waiting for an
  // interrupt bit does not hang.
  error(offset, value, why);
  cmd_active_ = true;
  dat_active_ = false;
  phase_ = Phase::Response;
  at_ = ctx_.clock.now_ps();
  target_ = nullptr;
  reply_ = SdReply{};
  cmd_error_ = E_CMD_TIMEOUT;
}

void SdHost::issue(uint32_t w) {
  const uint32_t index = (w >> 8) & 0x3f, type = w & RESP_MASK;
  const bool data = w & CMD_DATA, busy = type == RESP_48_BUSY;
  const uint64_t now = ctx_.clock.now_ps();
  if (cmd_active_ || dat_active_) {
    // The command is not sent; the error bit ends the firmware's wait for it.
    error(COMMAND, w, cmd_active_ ? "command written while the CMD line is inhibited"
                                  : "command written during a data or busy phase (not modelled)");
    set_error(E_CMD_TIMEOUT);
    return;
  }
  if (!powered()) return fail_command(COMMAND, w, "command with the bus power off");
  if (!(reg(CLOCK) & CLK_SD) || !(reg(CLOCK) & CLK_INTERNAL) || now < stable_at_ || card_clock_hz() == 0) {
    return fail_command(COMMAND, w, "command without a stable, running SD clock");
  }
  stats_.commands++;
  word_ = w;
  refused_ = false;
  cmd_error_ = 0;
  cmd_active_ = true;
  // A command with a busy response holds the DAT line as well, even though it moves no data.
  dat_active_ = data || busy;
  // The card is fixed for the whole command: a slot switch during the transfer must not send later
  // blocks or the automatic CMD12 to the other card.
  target_ = card();
  const uint32_t arg = reg(ARGUMENT);
  reply_ = target_ ? target_->command(index, arg) : SdReply{};
  phase_ = Phase::Response;

  // Compares lengths in bits. A 48-bit response takes 48 + 8 + 48 + 8 = 112 clocks in all, a
  // 136-bit one 200. If the firmware expects no response, none is checked and no command error can
  // arise.
  const uint32_t want = type == RESP_NONE ? 0 : type == RESP_136 ? 136 : 48;
  const uint32_t got = response_bits(reply_.kind);
  if (want == 0) {
    at_ = now + clocks_ps(CMD_BITS + NRC);
  } else if (got == 0) {
    at_ = faults.no_cmd_timeout ? NEVER : now + clocks_ps(CMD_BITS + CMD_TIMEOUT_CLOCKS);
    cmd_error_ = E_CMD_TIMEOUT;
  } else {
    at_ = now + clocks_ps(CMD_BITS + NCR + got + NRC);
    if (want != got) {
      error(COMMAND, w, "response type " + std::to_string(want) + " bits, the card sends " + std::to_string(got) +
                            " for CMD" + std::to_string(index));
      cmd_error_ = E_CMD_END;
    } else if ((w & CMD_CRC_CHECK) && reply_.kind == SdRespKind::R3) {
      // R3 carries no valid CRC, so a command word that asks for the check fails on a perfectly
      // good answer.
      cmd_error_ = E_CMD_CRC;
    } else if ((w & CMD_INDEX_CHECK) && (reply_.kind == SdRespKind::R2 || reply_.kind == SdRespKind::R3)) {
      // R2 and R3 do not repeat the command index, so the index check cannot succeed on them.
      cmd_error_ = E_CMD_INDEX;
    }
  }
  if (reply_.data != SdData::None && !data) {
    error(COMMAND, w, "CMD" + std::to_string(index) + " starts a data phase, the command word says none");
  }
  if (!data) return;

  // The data phase, as the transfer registers set it up.
  const uint32_t tm = reg(TRANSFER_MODE), bs = reg(BLOCK_SIZE), bc = reg(BLOCK_COUNT);
  read_ = tm & TM_READ;
  multi_ = tm & TM_MULTI;
  auto_stop_ = multi_ && (tm & TM_AUTO_CMD12);
  // A single-block command moves one block whatever the block count register says.
  blocks_left_ = multi_ ? bc : 1;
  // Field values 0 to 7 select boundaries from 4 KiB to 512 KiB; the fault knob replaces this with
  // its own size.
  boundary_ = faults.sdma_boundary ? faults.sdma_boundary : 4096u << ((bs >> 12) & 7);
  std::string why;
  if (!(tm & TM_DMA)) {
    why = "data command without DMA (the model has no buffer data port)";
  } else if ((bs & 0xfff) != BLOCK) {
    why = "data command with a block size other than 512";
  } else if (multi_ && (!(tm & TM_BLOCK_COUNT) || bc == 0)) {
    why = "multi-block transfer without a block count";
  } else if (dma_routed && !dma_routed()) {
    why = "SDMA while FLASH_DMA_CTRL bits 28 and 29 do not route the DMA to the SD controllers";
  } else if (reply_.data != SdData::None && (reply_.data == SdData::Read) != read_) {
    why = std::string("transfer mode ") + (read_ ? "reads" : "writes") + ", the card's CMD" + std::to_string(index) +
          (read_ ? " takes data" : " sends data");
  }
  // The card has already taken the command, so its response is still delivered; start_data() then
  // ends the data phase with a timeout error and moves nothing.
  refused_ = !why.empty();
  if (refused_) error(TRANSFER_MODE, tm, why);
}

// ---------------------------------------------------------------------- the timeline
void SdHost::advance() {
  // One access can complete many phases. Each step starts the next one from its own deadline
  // rather than from the present time, so the timing does not depend on how often firmware polls.
  const uint64_t now = ctx_.clock.now_ps();
  while (phase_ != Phase::Idle && phase_ != Phase::Pause && at_ <= now) step();
}

void SdHost::step() {
  const uint64_t t = at_;
  switch (phase_) {
    case Phase::Response: {
      cmd_active_ = false;
      stats_.busy_ps += clocks_ps(CMD_BITS + NCR + response_bits(reply_.kind) + NRC);
      // On a command error the response registers keep their old contents, command complete stays
      // unset and no data phase starts.
      if (cmd_error_) {
        set_error(cmd_error_);
        phase_ = Phase::Idle;
        dat_active_ = false;
        return;
      }
      const uint32_t type = word_ & RESP_MASK;
      if (type == RESP_136) {
        const uint32_t *r = reply_.reg;
        // The registers hold bits 127:8 of the response, without the CRC byte, so each word is
        // shifted by 8 and filled from its neighbour. With r[2] = 0x89abcdef and r[3] = 0x01234567
        // the first register becomes 0xef012345.
        store(RESPONSE, (r[3] >> 8) | (r[2] << 24));
        store(RESPONSE + 4, (r[2] >> 8) | (r[1] << 24));
        store(RESPONSE + 8, (r[1] >> 8) | (r[0] << 24));
        store(RESPONSE + 12, r[0] >> 8);
      } else if (type != RESP_NONE) {
        store(RESPONSE, reply_.payload);
      }
      set_normal(N_CMD_DONE);
      if (!dat_active_) {
        phase_ = Phase::Idle;  // no data or busy part, or the DAT line was reset meanwhile
      } else if (word_ & CMD_DATA) {
        start_data(t);
      } else if (type == RESP_48_BUSY) {
        // A card that answers with plain R1 where busy was expected counts as ready at once, so
        // the transfer completes without a wait.
        busy_ = reply_.kind == SdRespKind::R1b ? reply_.busy_ps : 0;
        phase_ = Phase::Busy;
        at_ = add(t, busy_);
        // A busy time longer than the timeout is decided here: the phase becomes Timeout and ends
        // at the timeout, not when the card is ready.
        if (busy_ > data_timeout_ps()) wait_timeout(t);
      } else {
        phase_ = Phase::Idle;
      }
      return;
    }
    case Phase::Busy:
      stats_.busy_ps += busy_;
      end_transfer(0);
      return;
    case Phase::Timeout:
      end_transfer(E_DATA_TIMEOUT);
      return;
    case Phase::ReadBlock:
      // A block with a bad CRC is dropped before the DMA, so memory keeps what it held.
      if (!crc_ok_) return end_transfer(E_DATA_CRC);
      stats_.blocks_read++;
      dma_off_ = 0;
      // If the DMA stops within or right after this block, resume() calls block_done() later
      // instead.
      if (dma_move()) block_done(t);
      return;
    case Phase::WriteBlock:
      stats_.blocks_written++;
      {
        SdBlockIn in = target_->write_block(block_.data(), bus_width());
        token_ = in.token;
        busy_ = in.busy_ps;
      }
      if (token_ == SdToken::None) return wait_timeout(t);
      // A CRC error and a write error token look the same to firmware: both end the transfer with
      // the data CRC error bit.
      if (token_ != SdToken::Accepted) return end_transfer(E_DATA_CRC);
      phase_ = Phase::WriteBusy;
      at_ = add(t, busy_);
      if (busy_ > data_timeout_ps()) wait_timeout(t);
      return;
    case Phase::WriteBusy:
      block_done(t);
      return;
    case Phase::StopResponse:
      if (reply_.kind == SdRespKind::None) {
        acmd12_ |= ACMD12_TIMEOUT;
        return end_transfer(E_ACMD12);
      }
      // The response to the automatic CMD12 goes into the last response word, so the data
      // command's own response in the first word survives.
      store(RESPONSE + 12, reply_.payload);
      busy_ = reply_.busy_ps;
      phase_ = Phase::StopBusy;
      at_ = add(t, busy_);
      if (busy_ > data_timeout_ps()) wait_timeout(t);
      return;
    case Phase::StopBusy:
      end_transfer(0);
      return;
    case Phase::Idle:
    case Phase::Pause:
      return;
  }
}

void SdHost::wait_timeout(uint64_t t) {
  phase_ = Phase::Timeout;
  // Counted from t, the moment the wait began. With the no_data_timeout fault the deadline is
  // NEVER and the transfer hangs until a reset.
  at_ = add(t, data_timeout_ps());
}

void SdHost::end_transfer(uint32_t error) {
  // Either the error or transfer complete is set, not both. Going idle is also what lets the next
  // command be issued.
  if (error) {
    set_error(error);
  } else {
    set_normal(N_XFER_DONE);
  }
  phase_ = Phase::Idle;
  dat_active_ = false;
}

void SdHost::start_data(uint64_t t) {
  // The order matters: both checks come before target_ is used. An empty slot leaves reply_.data
  // at None, so a null card is not asked for a block.
  if (refused_) return end_transfer(E_DATA_TIMEOUT);
  if (reply_.data == SdData::None) return wait_timeout(t);  // the card refused: no data comes
  if (read_) {
    begin_read_block(t);
  } else {
    begin_write_block(t);
  }
}

void SdHost::begin_read_block(uint64_t t) {
  SdBlockOut out = target_->read_block(block_.data(), bus_width());
  if (!out.sent) return wait_timeout(t);
  crc_ok_ = out.crc_ok;
  phase_ = Phase::ReadBlock;
  // The block is fetched now but reaches memory only at this time. On a 4-bit bus it takes 4096 /
  // 4 + 18 = 1042 clocks after the card's latency.
  at_ = add(add(t, out.latency_ps), clocks_ps(4096 / bus_width() + 18));
}

void SdHost::begin_write_block(uint64_t t) {
  dma_off_ = 0;
  at_ = t;
  // On false, dma_move() has already set the phase to Pause or Idle, which must not be
  // overwritten.
  if (!dma_move()) return;
  phase_ = Phase::WriteBlock;
  at_ = add(t, clocks_ps(4096 / bus_width() + 18 + TOKEN_CLOCKS));
}

// Moves the rest of the current block between the block buffer and memory. False when
// the DMA stopped at a buffer boundary (or refused the address).
bool SdHost::dma_move() {
  while (dma_off_ < BLOCK) {
    // Bytes up to the next boundary. With a 4 KiB boundary and address 0x1f00 that is 256: half
    // the block is copied, the DMA stops at 0x2000, and resume() copies the rest.
    uint32_t room = boundary_ - sdma_ % boundary_;
    uint32_t n = std::min(BLOCK - dma_off_, room);
    if (!in_dram(sdma_, n)) {
      error(SDMA, sdma_, "SDMA buffer outside DRAM (" + std::to_string(n) + " bytes)");
      end_transfer(E_DATA_TIMEOUT);
      return false;
    }
    if (read_) {
      ctx_.mem.write(sdma_, block_.data() + dma_off_, n);
    } else {
      ctx_.mem.read(sdma_, block_.data() + dma_off_, n);
    }
    sdma_ += n;
    dma_off_ += n;
    // The current block is still counted in blocks_left_, so more than 1 means another follows. A
    // transfer whose last byte ends on a boundary therefore finishes without a DMA interrupt.
    bool more = dma_off_ < BLOCK || blocks_left_ > 1;
    if (sdma_ % boundary_ == 0 && more) {
      set_normal(N_DMA);
      phase_ = Phase::Pause;
      return false;
    }
  }
  return true;
}

void SdHost::resume() {
  // The time spent paused belongs to the firmware, so the timeline restarts from the present time,
  // not from the old deadline.
  const uint64_t now = ctx_.clock.now_ps();
  // After a stop exactly at the end of a block nothing is left to copy and this returns true at
  // once; with a boundary under 512 bytes it can stop again.
  if (!dma_move()) return;
  if (read_) {
    block_done(now);
  } else {
    phase_ = Phase::WriteBlock;
    at_ = add(now, clocks_ps(4096 / bus_width() + 18 + TOKEN_CLOCKS));
  }
}

void SdHost::block_done(uint64_t t) {
  blocks_left_--;
  // For multi-block transfers firmware can read the number of blocks still to go; a single-block
  // command leaves the register alone.
  if (multi_) store(BLOCK_COUNT, blocks_left_);
  if (blocks_left_ == 0) return finish_data(t);
  if (read_) {
    begin_read_block(t);
  } else {
    begin_write_block(t);
  }
}

void SdHost::finish_data(uint64_t t) {
  // Without auto CMD12 the transfer is complete now. With it, completion waits for the stop
  // response and the busy time after it.
  if (!auto_stop_) return end_transfer(0);
  reply_ = target_->command(12, 0);
  phase_ = Phase::StopResponse;
  at_ = add(t, clocks_ps(CMD_BITS + NCR + 48 + NRC));
}

}  // namespace sim
