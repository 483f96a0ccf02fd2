/*
 * Answers a host's commands and data blocks from a card state machine backed by sector storage.
 * The constructor checks the configuration, builds the registers and only then opens the store;
 * power() puts the card in idle. command() decides whether a command is legal in the current state
 * and sets up a data phase by choosing the state, cursor_ and the multi-block flag, on which
 * read_block() and write_block() then rely, one block per call. Busy phases only record their end
 * in busy_until_, and settle() leaves them at the next command or state query. Error bits gather
 * in pending_ until a status carries them out.
 */
#include "sim/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sim {

namespace {

using State = SdCard::State;

// Counts of 512-byte sectors. A default must pass the capacity check of its kind in
// build_registers(): 2 GiB fits a version 1.0 CSD only as 4096 units of 512 KiB, which takes
// 1024-byte read blocks.
constexpr uint64_t DEFAULT_SECTORS_SDV1 = 2 * 1024 * 1024;   // 1 GiB
constexpr uint64_t DEFAULT_SECTORS_SDV2 = 4 * 1024 * 1024;   // 2 GiB
constexpr uint64_t DEFAULT_SECTORS_SDHC = 8 * 1024 * 1024;   // 4 GiB
constexpr uint64_t DEFAULT_SECTORS_MMC = 256 * 1024;         // 128 MiB
constexpr uint64_t DEFAULT_SECTORS_EMMC = 8 * 1024 * 1024;   // 4 GiB

// Operating conditions: 2.7-3.6 V. MMC cards add the dual-voltage bit 7.
constexpr uint32_t SD_OCR_VOLTAGES = 0x00ff8000, MMC_OCR_VOLTAGES = 0x00ff8080;
// The voltage mask covers bits 23:8, so the dual-voltage bit 7 alone does not count as a window: a
// poll with just that bit is treated as an inquiry.
constexpr uint32_t OCR_READY = 1u << 31, OCR_CCS = 1u << 30, OCR_VOLTAGE_MASK = 0x00ffff00;

// 128-bit registers as four words, bits 127:96 first.
void set_field(uint32_t reg[4], unsigned start, unsigned size, uint64_t value) {
  // Going bit by bit lets a field straddle two words: 12 bits from bit 62 put two in reg[2] and
  // ten in reg[1]. Bits of value above size are dropped, and zeros are written too, so a field can
  // be set again. start + size must not pass 128.
  for (unsigned i = 0; i < size; i++) {
    unsigned bit = start + i;
    uint32_t &w = reg[3 - bit / 32];
    uint32_t m = 1u << (bit % 32);
    w = (value >> i) & 1 ? (w | m) : (w & ~m);
  }
}

uint8_t reg_byte(const uint32_t reg[4], unsigned i) {  // i = 0: bits 127:120
  return static_cast<uint8_t>(reg[i / 4] >> (24 - 8 * (i % 4)));
}

// CRC7 (x^7 + x^3 + 1) over bits 127:8, placed in bits 7:1 with the end bit 0 set.
void seal(uint32_t reg[4]) {
  uint8_t crc = 0;
  // Fifteen bytes cover bits 127:8; the sixteenth holds the CRC itself. Any field set after
  // sealing would leave the CRC stale.
  for (unsigned i = 0; i < 15; i++) {
    uint8_t b = reg_byte(reg, i);
    for (int k = 7; k >= 0; k--) {
      // The bit about to leave the CRC is combined with the next message bit, highest first. If
      // the result is 1 the polynomial is applied: 0x09 is x^3 + 1, and x^7 is the bit shifted
      // out.
      bool in = ((b >> k) & 1) ^ ((crc >> 6) & 1);
      crc = static_cast<uint8_t>((crc << 1) & 0x7f);
      if (in) crc ^= 0x09;
    }
  }
  set_field(reg, 0, 8, (uint32_t(crc) << 1) | 1);
}

// top is the highest bit of the first character, and later ones go downwards: from 103, the first
// takes bits 103:96 and a sixth ends at bit 56. Only the string's end stops the loop, so the
// caller must keep the length within the field.
void set_chars(uint32_t reg[4], unsigned top, const char *s) {
  for (unsigned i = 0; s[i]; i++) set_field(reg, top - 8 * (i + 1) + 1, 8, static_cast<uint8_t>(s[i]));
}

// C_SIZE, C_SIZE_MULT and READ_BL_LEN of a CSD version 1.0 register for a capacity.
bool csd_v1_fields(uint64_t bytes, uint32_t &c_size, uint32_t &mult, uint32_t &bl_len) {
  // The smallest block length that works wins, then the smallest multiplier. For 128 MiB that is
  // bl_len 9 and mult 4: units of 32 KiB, 4096 of them, so c_size is 4095. The outputs mean
  // something only when the result is true.
  for (bl_len = 9; bl_len <= 11; bl_len++) {
    for (mult = 0; mult <= 7; mult++) {
      uint64_t unit = uint64_t(1) << (mult + 2 + bl_len);
      // C_SIZE has 12 bits and holds the unit count minus one, hence 1 to 4096 units and no
      // remainder.
      if (bytes % unit == 0 && bytes / unit >= 1 && bytes / unit <= 4096) {
        c_size = static_cast<uint32_t>(bytes / unit - 1);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The table follows the order of SdCard::State. That order is also the state number status()
// sends, so the enum cannot be rearranged for the sake of the names.
const char *sd_state_name(SdCard::State s) {
  static const char *const names[] = {"idle", "ready", "ident", "stby", "tran", "data", "rcv", "prg", "dis", "ina"};
  return names[static_cast<int>(s)];
}

// ---------------------------------------------------------------------- storage
struct SdCard::Store {
  // The first write to a sector allocates its whole chunk. A missing chunk reads as zeros, so
  // dropping one is the same as erasing it.
  static constexpr uint64_t CHUNK_SECTORS = 128;  // 64 KiB
  uint64_t sectors;
  // A negative descriptor selects the in-memory store; read, write and erase all branch on it.
  int fd = -1;
  std::map<uint64_t, std::vector<uint8_t>> chunks;  // in memory: only what was written

  Store(uint64_t n, const std::string &file) : sectors(n) {
    if (file.empty()) return;
    fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) throw std::runtime_error("SD card: cannot open " + file);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw std::runtime_error("SD card: cannot read the size of " + file);
    uint64_t want = n * SECTOR;
    if (st.st_size == 0) {
      // A new card: all erased. Sparse, as cards of gigabytes would otherwise cost that.
      if (::ftruncate(fd, static_cast<off_t>(want)) != 0) throw std::runtime_error("SD card: cannot size " + file);
    } else if (static_cast<uint64_t>(st.st_size) != want) {
      ::close(fd);
      fd = -1;
      throw std::runtime_error("SD card: " + file + " holds " + std::to_string(st.st_size) + " bytes, the card " +
                               std::to_string(want));
    }
  }
  ~Store() {
    if (fd >= 0) ::close(fd);
  }

  void read(uint64_t s, uint8_t *out) const {
    if (fd >= 0) {
      // A short transfer counts as a failure as well. The offset goes with the call, so no file
      // position is shared between reads and writes.
      if (::pread(fd, out, SECTOR, static_cast<off_t>(s * SECTOR)) != static_cast<ssize_t>(SECTOR)) {
        throw std::runtime_error("SD card: read of its backing file failed");
      }
      return;
    }
    // Looked up with find, not the index operator, so that reading an unwritten sector allocates
    // nothing.
    auto it = chunks.find(s / CHUNK_SECTORS);
    if (it == chunks.end()) {
      std::memset(out, 0, SECTOR);
    } else {
      std::memcpy(out, it->second.data() + (s % CHUNK_SECTORS) * SECTOR, SECTOR);
    }
  }
  void write(uint64_t s, const uint8_t *in) {
    if (fd >= 0) {
      if (::pwrite(fd, in, SECTOR, static_cast<off_t>(s * SECTOR)) != static_cast<ssize_t>(SECTOR)) {
        throw std::runtime_error("SD card: write of its backing file failed");
      }
      return;
    }
    auto &c = chunks[s / CHUNK_SECTORS];
    // A chunk just created by the index operator is empty. Zeroing all of it makes its 127 other
    // sectors read as erased.
    if (c.empty()) c.assign(CHUNK_SECTORS * SECTOR, 0);
    std::memcpy(c.data() + (s % CHUNK_SECTORS) * SECTOR, in, SECTOR);
  }
  void erase(uint64_t first, uint64_t last) {
    static const uint8_t zero[SECTOR] = {};
    if (fd >= 0) {
      for (uint64_t s = first; s <= last; s++) write(s, zero);
      return;
    }
    // Both ends are inclusive, and the walk goes chunk by chunk. Erasing 100 to 300 clears 100-127
    // in chunk 0, drops chunk 1 (128-255) and clears 256-300 in chunk 2. Chunks that were never
    // written are skipped.
    for (uint64_t s = first; s <= last;) {
      uint64_t c = s / CHUNK_SECTORS;
      auto it = chunks.find(c);
      uint64_t chunk_end = (c + 1) * CHUNK_SECTORS - 1;
      uint64_t end = std::min(chunk_end, last);
      if (it != chunks.end()) {
        // Only a chunk covered from its first to its last sector may go; otherwise the data beside
        // the range would be lost.
        if (s == c * CHUNK_SECTORS && end == chunk_end) {
          chunks.erase(it);
        } else {
          std::memset(it->second.data() + (s % CHUNK_SECTORS) * SECTOR, 0, (end - s + 1) * SECTOR);
        }
      }
      s = end + 1;
    }
  }
};

// ---------------------------------------------------------------------- set-up
uint64_t SdCard::default_sectors(SdCardKind k) {
  switch (k) {
    case SdCardKind::SdV1: return DEFAULT_SECTORS_SDV1;
    case SdCardKind::SdV2: return DEFAULT_SECTORS_SDV2;
    case SdCardKind::Sdhc: return DEFAULT_SECTORS_SDHC;
    case SdCardKind::Mmc: return DEFAULT_SECTORS_MMC;
    case SdCardKind::Emmc: return DEFAULT_SECTORS_EMMC;
    case SdCardKind::None: break;
  }
  return 0;
}

// Everything that can refuse the configuration, build_registers() included, runs before the store
// is made, so a rejected configuration neither creates nor sizes a backing file. The card starts
// unpowered and ignores commands until power(true).
SdCard::SdCard(Context &ctx, const SdCardConfig &cfg) : ctx_(ctx), cfg_(cfg) {
  if (cfg.kind == SdCardKind::None) throw std::invalid_argument("SD card: no card kind");
  sectors_ = cfg.sectors ? cfg.sectors : default_sectors(cfg.kind);
  if (!cfg.csd.empty() && cfg.csd.size() != 4) throw std::invalid_argument("SD card: a CSD is four words");
  const auto &cs = cfg.faults.corruptions;
  for (auto c = cs.begin(); c != cs.end(); ++c) {
    if (c->sector >= sectors_ || c->byte >= SECTOR || c->mask == 0) {
      throw std::invalid_argument("SD card fault knob corrupt: sector " + std::to_string(c->sector) + " byte " +
                                  std::to_string(c->byte) + " outside the card, or no bit to change");
    }
    // A second knob on the byte would invert its bits back.
    auto same = [&](const SdCardFaults::Corruption &o) { return o.sector == c->sector && o.byte == c->byte; };
    // The search stops short of c, so an entry is compared only with those before it and never
    // with itself.
    if (std::any_of(cs.begin(), c, same)) {
      throw std::invalid_argument("SD card fault knob corrupt: sector " + std::to_string(c->sector) + " byte " +
                                  std::to_string(c->byte) + " given twice");
    }
  }
  build_registers();
  store_ = std::make_unique<Store>(sectors_, cfg.file);
}

SdCard::~SdCard() = default;

// Called once, with the registers still zero: fields not set here stay 0. Each register is sealed
// after its last field because the CRC covers them all. The configured overrides come last, so
// they replace what was built.
void SdCard::build_registers() {
  const SdCardKind k = cfg_.kind;
  // The CSD bit is fixed at construction, whereas the write and erase commands look at the knob
  // each time they run.
  const bool wp = cfg_.faults.write_protect;
  if (is_mmc()) {
    const bool e = k == SdCardKind::Emmc;
    set_field(cid_, 120, 8, 0x7e);                  // MID
    set_field(cid_, 112, 2, e ? 1 : 0);             // CBX: BGA for the embedded device
    set_field(cid_, 104, 8, 0x52);                  // OID
    set_chars(cid_, 103, e ? "SIMEMC" : "SIMMMC");  // PNM, 6 characters
    set_field(cid_, 48, 8, 0x10);                   // PRV 1.0
    set_field(cid_, 16, 32, e ? 0x0e3a1234 : 0x0a3a1234);  // PSN
    set_field(cid_, 8, 8, 0x5b);                    // MDT: May, year code 11
    seal(cid_);

    // These values stay for the embedded device, whose real capacity goes into SEC_COUNT below.
    // For the plain MMC they are replaced by the computed ones.
    uint32_t c_size = 0xfff, mult = 7, bl_len = 9;
    if (!e) {
      // With 512-byte blocks only, the largest capacity is 4096 units of 256 KiB, which is 1 GiB.
      if (!csd_v1_fields(sectors_ * SECTOR, c_size, mult, bl_len) || bl_len != 9) {
        throw std::invalid_argument("MMC card: capacity not expressible in its CSD");
      }
    } else if (sectors_ > 0xffffffffull) {
      throw std::invalid_argument("eMMC card: more sectors than SEC_COUNT holds");
    }
    set_field(csd_, 126, 2, 2);                // CSD_STRUCTURE 1.2
    set_field(csd_, 122, 4, e ? 4 : 3);        // SPEC_VERS
    set_field(csd_, 112, 8, 0x27);             // TAAC
    set_field(csd_, 104, 8, 0x01);             // NSAC
    set_field(csd_, 96, 8, e ? 0x32 : 0x2a);   // TRAN_SPEED: 26 or 20 MHz
    set_field(csd_, 84, 12, 0x0f5);            // CCC
    set_field(csd_, 80, 4, bl_len);            // READ_BL_LEN
    set_field(csd_, 62, 12, c_size);
    set_field(csd_, 50, 12, 0xb6d);            // VDD currents
    set_field(csd_, 47, 3, mult);              // C_SIZE_MULT
    set_field(csd_, 42, 5, 0);                 // ERASE_GRP_SIZE, ERASE_GRP_MULT: one block
    set_field(csd_, 37, 5, 0);
    set_field(csd_, 26, 3, 2);                 // R2W_FACTOR
    set_field(csd_, 22, 4, 9);                 // WRITE_BL_LEN
    set_field(csd_, 12, 1, wp ? 1 : 0);        // TMP_WRITE_PROTECT
    seal(csd_);

    if (e) {
      // Lowest byte first: 8388608 sectors (0x00800000) become 00 00 80 00 in bytes 212 to 215.
      ext_csd_[EXT_SEC_COUNT] = static_cast<uint8_t>(sectors_);
      ext_csd_[EXT_SEC_COUNT + 1] = static_cast<uint8_t>(sectors_ >> 8);
      ext_csd_[EXT_SEC_COUNT + 2] = static_cast<uint8_t>(sectors_ >> 16);
      ext_csd_[EXT_SEC_COUNT + 3] = static_cast<uint8_t>(sectors_ >> 24);
      ext_csd_[192] = 5;     // EXT_CSD_REV
      ext_csd_[194] = 2;     // CSD_STRUCTURE
      ext_csd_[196] = 0x03;  // DEVICE_TYPE: 26 and 52 MHz
      ext_csd_[221] = 1;     // HC_WP_GRP_SIZE
      ext_csd_[224] = 1;     // HC_ERASE_GRP_SIZE
      ext_csd_[504] = 1;     // S_CMD_SET
    }
  } else {
    const bool hc = k == SdCardKind::Sdhc, v2 = k == SdCardKind::SdV2;
    set_field(cid_, 120, 8, 0x7e);                   // MID
    set_chars(cid_, 119, "RF");                      // OID
    set_chars(cid_, 103, hc ? "SIMHC" : v2 ? "SIMV2" : "SIMV1");  // PNM, 5 characters
    set_field(cid_, 56, 8, 0x10);                    // PRV 1.0
    set_field(cid_, 24, 32, hc ? 0x5dc0ffee : v2 ? 0x52c0ffee : 0x51c0ffee);  // PSN
    // The year counts from 2000 and sits above the four month bits, so this is 0x185.
    set_field(cid_, 8, 12, (24u << 4) | 5);          // MDT: May 2024
    seal(cid_);

    set_field(csd_, 96, 8, 0x32);    // TRAN_SPEED 25 MHz
    set_field(csd_, 84, 12, 0x5b5);  // CCC
    set_field(csd_, 46, 1, 1);       // ERASE_BLK_EN
    set_field(csd_, 39, 7, 0x7f);    // SECTOR_SIZE
    set_field(csd_, 26, 3, 2);       // R2W_FACTOR
    set_field(csd_, 12, 1, wp ? 1 : 0);
    if (hc) {
      // C_SIZE counts units of 1024 sectors, minus one, in 22 bits: 8388608 sectors give 8192
      // units and the value 8191. The check also guarantees at least one unit, so the subtraction
      // below cannot wrap.
      if (sectors_ % 1024 || sectors_ / 1024 > (1u << 22)) {
        throw std::invalid_argument("SDHC card: capacity not a multiple of 512 KiB within C_SIZE");
      }
      set_field(csd_, 126, 2, 1);    // CSD version 2.0
      set_field(csd_, 112, 8, 0x0e);  // TAAC
      set_field(csd_, 80, 4, 9);
      set_field(csd_, 48, 22, sectors_ / 1024 - 1);
      set_field(csd_, 22, 4, 9);
    } else {
      uint32_t c_size, mult, bl_len;
      if (!csd_v1_fields(sectors_ * SECTOR, c_size, mult, bl_len)) {
        throw std::invalid_argument("SD card: capacity not expressible in a version 1.0 CSD");
      }
      set_field(csd_, 112, 8, 0x26);  // TAAC
      // The block length may exceed 512 here: a 2 GiB card reports 10, meaning 1024 bytes. It only
      // scales the capacity, as data blocks still move as 512 bytes.
      set_field(csd_, 80, 4, bl_len);
      set_field(csd_, 79, 1, 1);      // READ_BL_PARTIAL
      set_field(csd_, 62, 12, c_size);
      set_field(csd_, 50, 12, 0xb6d);
      set_field(csd_, 47, 3, mult);
      set_field(csd_, 22, 4, bl_len);
    }
    seal(csd_);
  }
  // Copied after sealing and not sealed again, so the given words go out with whatever CRC they
  // contain. sectors_ keeps the real capacity, whatever this CSD says.
  if (!cfg_.csd.empty()) std::copy(cfg_.csd.begin(), cfg_.csd.end(), csd_);
  for (const auto &b : cfg_.ext_csd_bytes) {
    if (b.first >= sizeof ext_csd_) throw std::invalid_argument("SD card: extended CSD byte beyond 511");
    ext_csd_[b.first] = b.second;
  }
}

// Shared by CMD0 and power-up. The stored data, the log, the statistics, the fault counters and
// next_rca_ survive it, and so do commands_ and dead_: a card that has gone silent stays silent
// through a power cycle.
void SdCard::reset_to_idle() {
  state_ = State::Idle;
  powering_up_ = false;
  // An MMC starts with relative address 1, while an SD card has none until CMD3 gives it one.
  rca_ = is_mmc() ? 1 : 0;
  width_ = 1;
  app_ = false;
  pending_ = 0;
  block_len_ = SECTOR;
  busy_until_ = 0;
  multi_ = ext_read_ = ignoring_ = false;
  erase_start_set_ = erase_end_set_ = false;
  if (cfg_.kind == SdCardKind::Emmc) {
    ext_csd_[EXT_BUS_WIDTH] = 0;
    ext_csd_[EXT_HS_TIMING] = 0;
  }
}

// Only the change from off to on resets the card; a repeated power(true) leaves a running card
// alone.
void SdCard::power(bool on) {
  if (on && !powered_) reset_to_idle();
  powered_ = on;
}

// ---------------------------------------------------------------------- helpers
void SdCard::report(uint32_t index, uint32_t arg, const std::string &what) {
  ctx_.errors.report("sd-card", index, arg, "CMD" + std::to_string(index) + ": " + what);
}

// Ends a busy phase whose time has passed: prg returns to tran, and dis goes to stby because the
// card was deselected meanwhile. The data calls need not settle first, as data and rcv do not end
// with time.
void SdCard::settle() {
  if ((state_ == State::Prg || state_ == State::Dis) && ctx_.clock.now_ps() >= busy_until_) {
    state_ = state_ == State::Prg ? State::Tran : State::Stby;
  }
}

SdCard::State SdCard::state() {
  settle();
  return state_;
}

// Reading the status consumes pending_, so it must be called once per response or the error bits
// are lost. An error-free card in tran gives 4 << 9 plus the ready bit, 0x900.
uint32_t SdCard::status() {
  uint32_t s = pending_ | ((cfg_.faults.claims_programming ? 7u : uint32_t(state_)) << 9);
  // The ready bit follows the real state even when the fault knob makes the state field claim 7.
  if (state_ != State::Prg) s |= READY_FOR_DATA;
  if (app_) s |= APP_CMD;
  pending_ = 0;
  return s;
}

// The status is taken at the moment of the call. Callers change state_ afterwards, so that the
// response shows the state the command found: selecting a card in stby answers 0x700.
SdReply SdCard::respond_r1(uint32_t, uint32_t errors) {
  SdReply r;
  r.kind = SdRespKind::R1;
  pending_ |= errors;
  r.payload = status();
  return r;
}

// probe silences only the protocol error; the status bit is set either way. app_ is cleared last
// because the message needs it.
SdReply SdCard::illegal(uint32_t index, uint32_t arg, bool probe) {
  pending_ |= ILLEGAL_COMMAND;
  if (!probe && !cfg_.faults.expect_illegal) {
    report(index, arg, std::string(app_ ? "application command " : "") + "illegal in state " + sd_state_name(state_));
  }
  app_ = false;
  return SdReply{};
}

// On a mismatch the caller leaves its reply empty, so the card stays mute. Unlike illegal(), this
// sets no status bit.
bool SdCard::addressed(uint32_t index, uint32_t arg) {
  if ((arg >> 16) == rca_) return true;
  report(index, arg, "addressed to relative address " + hex32(arg >> 16) + ", the card has " + hex32(rca_));
  return false;
}

// On a byte-addressed card 0x400 is sector 2, and 0x401 is refused with ADDRESS_ERROR. Bits are
// added to errors, so callers can gather several; sector is valid only when the result is true.
bool SdCard::to_sector(uint32_t arg, uint64_t &sector, uint32_t &errors) const {
  if (sector_addressed()) {
    sector = arg;
  } else {
    if (arg % SECTOR) {
      errors |= ADDRESS_ERROR;
      return false;
    }
    sector = arg / SECTOR;
  }
  if (sector >= sectors_) {
    errors |= OUT_OF_RANGE;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------- commands
SdReply SdCard::command(uint32_t index, uint32_t arg) {
  if (!powered_ || dead_) return SdReply{};
  commands_++;
  // The last command it answers still gets its response, but no data phase.
  if (cfg_.faults.silent_after && commands_ >= cfg_.faults.silent_after) dead_ = true;
  // Must come before the state is looked at: a command arriving after the busy time has to be
  // judged, and logged, in tran and not in prg.
  settle();
  const State before = state_;
  const bool app = app_;
  // app_ is left as it was, so after an unheard command the card still waits for the application
  // command that CMD55 announced.
  if (cfg_.faults.unanswered_cmd != 0 && index == cfg_.faults.unanswered_cmd) {
    log_.push_back({index, arg, app, before, false, ctx_.clock.now_ps()});
    return SdReply{};
  }
  SdReply r;
  bool handled = false;
  if (app && !is_mmc()) r = app_command(index, arg, handled);
  if (app && is_mmc()) {
    // No application command is defined for this card.
    r = illegal(index, arg, state_ == State::Idle && index == 41);
    handled = true;
  }
  if (!handled) {
    // The CMD55 prefix lasts for one command. Clearing it before the switch lets CMD55 itself set
    // it again.
    app_ = false;
    switch (index) {
      case 0:
        // CMD0 has no response. An inactive card ignores it, and only a power cycle brings it
        // back.
        if (state_ != State::Ina) reset_to_idle();
        break;
      case 1:
        r = is_mmc() ? op_cond(index, arg) : illegal(index, arg, state_ == State::Idle);
        break;
      case 2:
        if (state_ != State::Ready) {
          r = illegal(index, arg, false);
          break;
        }
        state_ = State::Ident;
        r.kind = SdRespKind::R2;
        std::copy(cid_, cid_ + 4, r.reg);
        break;
      case 3:
        if (is_mmc()) {
          // The host chooses an MMC's address. Zero is refused, as CMD7 uses it to deselect.
          if (state_ != State::Ident || (arg >> 16) == 0) {
            r = illegal(index, arg, false);
            break;
          }
          r = respond_r1(index);
          rca_ = arg >> 16;
          state_ = State::Stby;
        } else {
          if (state_ != State::Ident && state_ != State::Stby) {
            r = illegal(index, arg, false);
            break;
          }
          // An SD card picks its own address, a new one for each CMD3: 0x4d2b, then 0x5e3c. CMD3
          // is therefore also accepted in stby.
          rca_ = next_rca_;
          next_rca_ += 0x1111;
          uint32_t s = status();
          r.kind = SdRespKind::R6;
          // R6 has room for only 16 status bits: bits 23, 22 and 19 move to 15, 14 and 13, and
          // bits 12:0 stay. A pending ILLEGAL_COMMAND, bit 22, shows up as bit 14.
          r.payload = (rca_ << 16) | ((s >> 8) & 0xc000) | ((s >> 6) & 0x2000) | (s & 0x1fff);
          state_ = State::Stby;
        }
        break;
      case 6:
        r = cfg_.kind == SdCardKind::Emmc && state_ == State::Tran ? mmc_switch(arg) : illegal(index, arg, false);
        break;
      case 7: {
        uint32_t to = arg >> 16;
        if (to != rca_) {
          // Another card (or none) selected: this one steps back without answering.
          if (state_ == State::Tran || state_ == State::Data) state_ = State::Stby;
          // Programming goes on while deselected: busy_until_ is kept, and settle() later turns
          // dis into stby.
          if (state_ == State::Prg) state_ = State::Dis;
          if (to != 0) report(index, arg, "selects relative address " + hex32(to) + ", the card has " + hex32(rca_));
          break;
        }
        if (state_ == State::Stby || state_ == State::Tran) {
          r = respond_r1(index);
          r.kind = SdRespKind::R1b;
          state_ = State::Tran;
        } else if (state_ == State::Dis) {
          r = respond_r1(index);
          r.kind = SdRespKind::R1b;
          // The rest of the busy time. settle() has just run, so a card still in dis has
          // busy_until_ ahead of the clock and the difference cannot wrap.
          r.busy_ps = busy_until_ - ctx_.clock.now_ps();
          state_ = State::Prg;
        } else {
          r = illegal(index, arg, false);
        }
        break;
      }
      case 8:
        if ((cfg_.kind == SdCardKind::Sdhc || cfg_.kind == SdCardKind::SdV2) && state_ == State::Idle) {
          if (((arg >> 8) & 0xf) != 1) break;  // a voltage the card cannot take: no answer
          r.kind = SdRespKind::R7;
          // Echoes the voltage code and the check pattern: 0x1aa comes back as 0x1aa.
          r.payload = arg & 0xfff;
        } else if (cfg_.kind == SdCardKind::Emmc && state_ == State::Tran) {
          // On an eMMC this index reads the extended CSD, as a single block that read_block()
          // takes from ext_csd_ and not from the store.
          r = respond_r1(index);
          r.data = SdData::Read;
          state_ = State::Data;
          ext_read_ = true;
          multi_ = false;
          first_block_ = true;
        } else {
          r = illegal(index, arg, state_ == State::Idle);
        }
        break;
      case 9:
      case 10:
        if (state_ != State::Stby) {
          r = illegal(index, arg, false);
        } else if (addressed(index, arg)) {
          // R2 carries no status, so pending error bits wait for a later response.
          r.kind = SdRespKind::R2;
          std::copy(index == 9 ? csd_ : cid_, (index == 9 ? csd_ : cid_) + 4, r.reg);
        }
        break;
      case 12:
        if (state_ == State::Data) {
          r = respond_r1(index);
          r.kind = SdRespKind::R1b;
          // Stopping a read frees the card at once, whereas stopping a write below goes through
          // prg with a busy time.
          state_ = State::Tran;
        } else if (state_ == State::Rcv) {
          r = respond_r1(index);
          r.kind = SdRespKind::R1b;
          r.busy_ps = cfg_.faults.stuck_busy ? UINT64_MAX : T_STOP_PS;
          state_ = State::Prg;
          busy_until_ = cfg_.faults.stuck_busy ? UINT64_MAX : ctx_.clock.now_ps() + T_STOP_PS;
        } else {
          r = illegal(index, arg, false);
        }
        ext_read_ = multi_ = ignoring_ = false;
        break;
      case 13:
        if (state_ == State::Idle || state_ == State::Ready || state_ == State::Ident || state_ == State::Ina) {
          r = illegal(index, arg, false);
        } else if (addressed(index, arg)) {
          r = respond_r1(index);
        }
        break;
      case 16:
        if (state_ != State::Tran) {
          r = illegal(index, arg, false);
        } else if (sector_addressed()) {
          r = respond_r1(index);  // high capacity: always 512-byte blocks
        } else if (arg == 0 || arg > SECTOR) {
          r = respond_r1(index, BLOCK_LEN_ERROR);
        } else {
          // Shorter lengths are accepted here, but transfer_command() then refuses reads and
          // writes until 512 is set again.
          block_len_ = arg;
          r = respond_r1(index);
        }
        break;
      case 17:
      case 18:
      case 24:
      case 25:
        r = state_ == State::Tran ? transfer_command(index, arg) : illegal(index, arg, false);
        break;
      case 32:
      case 33:
      case 35:
      case 36:
      case 38:
        r = state_ == State::Tran ? erase_command(index, arg) : illegal(index, arg, false);
        break;
      case 55:
        if (is_mmc() && !cfg_.mmc_app_cmd) {
          r = illegal(index, arg, state_ == State::Idle);
        } else if (state_ == State::Ready || state_ == State::Ident || state_ == State::Ina) {
          // In idle the card has no address assigned yet, so the argument is not compared there.
          r = illegal(index, arg, false);
        } else if (state_ == State::Idle || addressed(index, arg)) {
          // Set before the response is built, so that APP_CMD shows in it.
          app_ = true;
          r = respond_r1(index);
        }
        break;
      default:
        r = illegal(index, arg, false);
        break;
    }
  }
  // Logged with the state and the prefix found on arrival, not those left behind. Commands to an
  // unpowered or dead card never get here.
  log_.push_back({index, arg, app, before, r.kind != SdRespKind::None, ctx_.clock.now_ps()});
  return r;
}

// Sets handled to false for an index it does not know, and command() then runs the standard
// command of that number.
SdReply SdCard::app_command(uint32_t index, uint32_t arg, bool &handled) {
  handled = true;
  switch (index) {
    case 6:
      // Only 0 (one line) and 2 (four lines) are valid width codes.
      if (state_ != State::Tran || ((arg & 3) != 0 && (arg & 3) != 2)) return illegal(index, arg, false);
      app_ = false;
      width_ = (arg & 3) == 2 ? 4 : 1;
      return respond_r1(index);
    case 41:
      if (state_ != State::Idle) return illegal(index, arg, false);
      app_ = false;
      return op_cond(index, arg);
    case 42:
      if (state_ != State::Tran) return illegal(index, arg, false);
      app_ = false;
      return respond_r1(index);
    default:
      handled = false;  // not an application command: taken as the standard one
      return SdReply{};
  }
}

// ACMD41 (SD) and CMD1 (MMC): the card starts its power-up on the first poll with a
// voltage window, and is ready once its busy polls are used up.
SdReply SdCard::op_cond(uint32_t index, uint32_t arg) {
  if (state_ != State::Idle) return illegal(index, arg, false);
  const uint32_t voltages = is_mmc() ? MMC_OCR_VOLTAGES : SD_OCR_VOLTAGES;
  SdReply r;
  r.kind = SdRespKind::R3;
  r.payload = voltages;
  // With busy_polls at 2, the first poll with a window starts the power-up, the second and third
  // use up the count and the fourth reports ready. Inquiries return here and do not count.
  if ((arg & OCR_VOLTAGE_MASK) == 0) return r;  // an inquiry: the OCR, nothing starts
  if (!(arg & voltages & OCR_VOLTAGE_MASK)) {
    report(index, arg, "voltage window the card cannot work in: it goes inactive");
    state_ = State::Ina;
    return SdReply{};
  }
  // A high-capacity SD card never finishes its power-up for a host without HCS. The
  // first poll starts the power-up, so it is answered busy.
  bool hc_refused = cfg_.kind == SdCardKind::Sdhc && !(arg & OCR_CCS);
  if (!powering_up_) {
    powering_up_ = true;
    return r;
  }
  if (cfg_.faults.busy_polls > 0 || hc_refused) {
    if (cfg_.faults.busy_polls > 0) cfg_.faults.busy_polls--;
    return r;
  }
  r.payload |= OCR_READY;
  if (sector_addressed()) r.payload |= OCR_CCS;  // card capacity status / sector access mode
  state_ = State::Ready;
  return r;
}

SdReply SdCard::mmc_switch(uint32_t arg) {
  // Example: 0x03b70200 is access 3 (write byte), index 183 and value 2, which selects eight
  // lines.
  const uint32_t access = (arg >> 24) & 3, index = (arg >> 16) & 0xff, value = (arg >> 8) & 0xff;
  bool ok = access == 3 && ((index == EXT_BUS_WIDTH && value <= 2) || (index == EXT_HS_TIMING && value <= 1) ||
                            (index == 175 && value <= 1));
  SdReply r = respond_r1(6);
  r.kind = SdRespKind::R1b;
  if (!ok) {
    // Set after the response was built, hence the delay. The card stays in tran, without a busy
    // time.
    pending_ |= SWITCH_ERROR;  // shows in the next status
    return r;
  }
  ext_csd_[index] = static_cast<uint8_t>(value);
  if (index == EXT_BUS_WIDTH) width_ = value == 0 ? 1 : value == 1 ? 4 : 8;
  r.busy_ps = T_SWITCH_PS;
  state_ = State::Prg;
  busy_until_ = ctx_.clock.now_ps() + T_SWITCH_PS;
  return r;
}

SdReply SdCard::transfer_command(uint32_t index, uint32_t arg) {
  const bool write = index == 24 || index == 25;
  uint32_t errors = 0;
  uint64_t sector = 0;
  bool ok = to_sector(arg, sector, errors);
  if (!sector_addressed() && block_len_ != SECTOR) {
    errors |= BLOCK_LEN_ERROR;
    ok = false;
  }
  if (write && cfg_.faults.write_protect) {
    errors |= WP_VIOLATION;
    ok = false;
  }
  // All checks run first, so one response can report several errors together.
  SdReply r = respond_r1(index, errors);
  if (!ok) return r;  // refused: the card stays in tran and moves no data
  r.data = write ? SdData::Write : SdData::Read;
  state_ = write ? State::Rcv : State::Data;
  cursor_ = sector;
  multi_ = index == 18 || index == 25;
  ext_read_ = false;
  ignoring_ = false;
  // Makes the first block of the transfer take the longer access latency.
  first_block_ = true;
  return r;
}

SdReply SdCard::erase_command(uint32_t index, uint32_t arg) {
  const bool mmc = is_mmc();
  // CMD32 and CMD33 belong to SD, CMD35 and CMD36 to MMC; the other family's pair is illegal.
  // CMD38 serves both.
  if ((index == 32 || index == 33) == mmc && index != 38) return illegal(index, arg, false);
  if (index == 38) {
    SdReply r;
    uint32_t errors = 0;
    if (!erase_start_set_ || !erase_end_set_) {
      errors |= ERASE_SEQ_ERROR;
    } else if (erase_end_ < erase_start_) {
      errors |= ERASE_PARAM;
    } else if (cfg_.faults.write_protect) {
      errors |= WP_ERASE_SKIP;
    }
    r = respond_r1(index, errors);
    r.kind = SdRespKind::R1b;
    if (errors == 0) {
      // The sectors read as zero at once; only the busy time is simulated. Eight sectors take
      // 250,000,000 + 8 * 10,000 = 250,080,000 ps.
      store_->erase(erase_start_, erase_end_);
      stats_.erases++;
      uint64_t busy = T_ERASE_PS + (erase_end_ - erase_start_ + 1) * T_ERASE_SECTOR_PS;
      r.busy_ps = busy;
      state_ = State::Prg;
      busy_until_ = ctx_.clock.now_ps() + busy;
    }
    // The range is used up even when the erase was refused, so a retry must send both addresses
    // again.
    erase_start_set_ = erase_end_set_ = false;
    return r;
  }
  uint32_t errors = 0;
  uint64_t sector = 0;
  bool start = index == 32 || index == 35;
  if (!start && !erase_start_set_) {
    errors |= ERASE_SEQ_ERROR;
  } else if (to_sector(arg, sector, errors)) {
    if (start) {
      erase_start_ = sector;
      erase_start_set_ = true;
      // A new start makes an earlier end invalid, which forces the order start, end, erase.
      erase_end_set_ = false;
    } else {
      erase_end_ = sector;
      erase_end_set_ = true;
    }
  }
  return respond_r1(index, errors);
}

// ---------------------------------------------------------------------- data
SdBlockOut SdCard::read_block(uint8_t *out, unsigned width) {
  SdBlockOut b;
  if (!powered_ || dead_ || state_ != State::Data) return b;
  b.latency_ps = first_block_ ? T_READ_FIRST_PS : T_READ_NEXT_PS;
  first_block_ = false;
  if (ext_read_) {
    // out must have room for 512 bytes here, as for a sector.
    std::memcpy(out, ext_csd_, sizeof ext_csd_);
    state_ = State::Tran;
    ext_read_ = false;
  } else {
    if (cursor_ >= sectors_) {
      pending_ |= OUT_OF_RANGE;  // a multi-block read ran off the end: the card stops sending
      // The state stays data, so the host still has to send CMD12.
      return b;
    }
    store_->read(cursor_++, out);
    stats_.blocks_read++;
    if (!multi_) state_ = State::Tran;
  }
  b.sent = true;
  // The data is delivered and the cursor has moved on; only the CRC is marked bad. A retry needs a
  // new read command.
  if (width != width_) b.crc_ok = false;  // sampled on the wrong number of lines
  if (cfg_.faults.failed_reads > 0) {
    cfg_.faults.failed_reads--;
    b.crc_ok = false;
  }
  return b;
}

SdBlockIn SdCard::write_block(const uint8_t *in, unsigned width) {
  SdBlockIn b;
  if (!powered_ || dead_ || state_ != State::Rcv || ignoring_) return b;
  // A refused block is not stored and does not advance cursor_. A single-block write ends here, in
  // tran.
  auto reject = [&](SdToken t) {
    b.token = t;
    if (multi_) {
      ignoring_ = true;  // the rest of the blocks are ignored until CMD12
    } else {
      state_ = State::Tran;
    }
    return b;
  };
  // Checked first, so a block sent on the wrong width does not use up a failed_writes count.
  if (width != width_) return reject(SdToken::CrcError);
  if (cursor_ >= sectors_) {
    pending_ |= OUT_OF_RANGE;
    return reject(SdToken::WriteError);
  }
  if (cfg_.faults.failed_writes > 0) {
    cfg_.faults.failed_writes--;
    pending_ |= CARD_ERROR;
    return reject(SdToken::WriteError);
  }
  // The pointer is either the caller's buffer or stored_, which the next corrupted block
  // overwrites, so it is used at once.
  store_->write(cursor_, corrupted(cursor_, in));
  cursor_++;
  stats_.blocks_written++;
  b.token = SdToken::Accepted;
  b.busy_ps = cfg_.faults.stuck_busy ? UINT64_MAX : T_PROG_PS;
  // In a multi-block write the card stays in rcv, and the busy time is only reported to the host.
  // The card enters prg at CMD12.
  if (!multi_) {
    state_ = State::Prg;
    busy_until_ = cfg_.faults.stuck_busy ? UINT64_MAX : ctx_.clock.now_ps() + T_PROG_PS;
  }
  return b;
}

// The block as the cells take it: the bytes the corruption knobs name changed.
const uint8_t *SdCard::corrupted(uint64_t sector, const uint8_t *in) {
  const uint8_t *out = in;
  for (const auto &c : cfg_.faults.corruptions) {
    if (c.sector != sector) continue;
    // The first match copies the block, so the host's buffer is never changed; further matches
    // alter the same copy. With mask 0xff, a byte 0x5a is stored as 0xa5.
    if (out == in) out = static_cast<const uint8_t *>(std::memcpy(stored_, in, SECTOR));
    stored_[c.byte] ^= c.mask;
  }
  return out;
}

// ---------------------------------------------------------------------- direct access
void SdCard::read_sectors(uint64_t first, uint32_t count, uint8_t *out) const {
  // Checked before anything moves, so a refused call leaves out untouched. Access goes straight to
  // the store, whatever the power or card state, and is not counted in the statistics.
  if (first + count > sectors_) throw std::out_of_range("SD card: read beyond the card");
  for (uint32_t i = 0; i < count; i++) store_->read(first + i, out + uint64_t(i) * SECTOR);
}

void SdCard::write_sectors(uint64_t first, uint32_t count, const uint8_t *in) {
  if (first + count > sectors_) throw std::out_of_range("SD card: write beyond the card");
  // Bypasses write protection and the corruption knobs: the data is stored exactly as given.
  for (uint32_t i = 0; i < count; i++) store_->write(first + i, in + uint64_t(i) * SECTOR);
}

}  // namespace sim
