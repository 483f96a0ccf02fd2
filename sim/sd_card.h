// SD and MMC card models, and the narrow bus interface through which an SD host
// controller model talks to a card: a command in, a response out, 512-byte data blocks
// in either direction. The controller owns the bus timing; a card supplies only its own
// latencies (read access, programming and erase busy).
//
// Card kinds (SD physical layer and JEDEC MMC/eMMC behaviour):
// - SdV1: SD version 1, standard capacity, byte addresses; CSD version 1.0; does not
//   know CMD8.
// - SdV2: SD version 2, standard capacity, byte addresses; CSD version 1.0; answers
//   CMD8, and its ACMD41 reports no card capacity status whatever the host offers.
// - Sdhc: SD version 2, high capacity, sector addresses; CSD version 2.0; answers CMD8,
//   and reports card capacity status in ACMD41 when the host offers high capacity
//   support (without it the card stays busy for ever).
// - Mmc: MultiMediaCard (system version 3), byte addresses, no extended CSD.
// - Emmc: embedded MMC (version 4), sector addresses, extended CSD (SEC_COUNT),
//   bus width 1, 4 or 8 and high-speed timing through CMD6 SWITCH.
// An MMC or eMMC gives CMD55 no answer, unless its configuration says that it takes the
// application command of JESD84's class 8: then CMD55 is answered, and the command after
// it is illegal, as the card defines no application command.
//
// Every card has the card state machine (idle, ready, ident, stby, tran, data, rcv, prg,
// dis, ina), a CID and a CSD with their real field encodings and CRC7, a relative card
// address and a card status whose error bits clear once sent. A command that is not
// legal in the card's state gets no response and sets ILLEGAL_COMMAND for the next
// response, as a card does; it is also recorded as a protocol error, except in the idle
// state for the identification probes CMD1, CMD8, CMD55 and, after an answered CMD55,
// ACMD41 (a host tells SD from MMC by them) and when the faults say illegal commands
// are expected. Commands addressed to another relative address are protocol errors too
// (there is one card on the bus).
//
// Storage: 512-byte sectors, erased = 0x00 (erase also writes 0x00), in memory (only
// the parts written take space) or straight in a file of exactly the card's size.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/core.h"

namespace sim {

enum class SdRespKind { None, R1, R1b, R2, R3, R6, R7 };
enum class SdData { None, Read, Write };

struct SdReply {
  SdRespKind kind = SdRespKind::None;  // None: the card does not answer
  uint32_t payload = 0;                // 48-bit responses: the 32 bits after the index
  uint32_t reg[4] = {};                // R2: register bits 127:0, reg[0] = 127:96, CRC7 in reg[3] bits 7:1
  SdData data = SdData::None;          // a data phase follows the response
  uint64_t busy_ps = 0;                // R1b: the card holds DAT0 low this long (UINT64_MAX: for ever)
};

// A block the card sends: not sent at all (the host waits in vain), or sent with a CRC
// that the host checks, after the card's access latency.
struct SdBlockOut {
  bool sent = false;
  bool crc_ok = true;
  uint64_t latency_ps = 0;
};
// The card's CRC status token for a block the host sent, and the busy time after it.
enum class SdToken { None, Accepted, CrcError, WriteError };
struct SdBlockIn {
  SdToken token = SdToken::None;
  uint64_t busy_ps = 0;
};

// What a host controller sees of a card.
class SdBusCard {
 public:
  virtual ~SdBusCard() = default;
  virtual void power(bool on) = 0;
  virtual SdReply command(uint32_t index, uint32_t arg) = 0;
  // One block of the data phase; width is the host's data bus width (1, 4 or 8).
  virtual SdBlockOut read_block(uint8_t *out, unsigned width) = 0;
  virtual SdBlockIn write_block(const uint8_t *in, unsigned width) = 0;
};

enum class SdCardKind { None, SdV1, SdV2, Sdhc, Mmc, Emmc };

// Deterministic fault knobs.
struct SdCardFaults {
  uint64_t silent_after = 0;   // the card answers this many commands, then nothing more: no
                               // data phase of the last one, no response, until it is taken
                               // out; 0: never
  uint32_t busy_polls = 0;     // operating-condition polls (ACMD41, CMD1) answered busy
                               // before the card is ready, counted from insertion, beyond
                               // the first after a reset (which starts the power-up)
  bool write_protect = false;  // temporary write protection (CSD bit 12): writes are
                               // refused with WP_VIOLATION, erases skip (WP_ERASE_SKIP)
  uint32_t failed_writes = 0;  // this many blocks written get a write-error token
  uint32_t failed_reads = 0;   // this many blocks read go out with a bad CRC
  bool stuck_busy = false;     // programming never ends: DAT0 stays low after a write
  bool claims_programming = false;  // every card status says "programming" (state 7)
  bool expect_illegal = false; // illegal commands are provoked on purpose: no protocol error
  uint32_t unanswered_cmd = 0; // commands of this index get no response and change nothing
                               // (the card never heard them); 0: none
  // Silent corruption: every block written to the sector is stored with the bits of
  // `mask` of one byte inverted, single- or multi-block, and reads back with a good CRC,
  // so that only a compare of the data sees it (a torn or misdirected program).
  struct Corruption {
    uint64_t sector;      // card sector number, whatever the addressing
    uint32_t byte;        // 0..511 within it
    uint8_t mask = 0xff;  // not 0
  };
  std::vector<Corruption> corruptions;
};

struct SdCardConfig {
  SdCardKind kind = SdCardKind::None;  // None: no card in the slot
  uint64_t sectors = 0;                // capacity in 512-byte sectors; 0: the kind's default
  std::string file;                    // backing file ("": in memory)
  bool mmc_app_cmd = false;            // an MMC that answers CMD55 (see the card kinds)
  SdCardFaults faults;
  // Registers as the card sends them, in place of the ones built from the capacity
  // (tests of what a driver makes of a card's answers): a CSD of four words, bits
  // 127:96 first, and bytes laid over the built extended CSD.
  std::vector<uint32_t> csd;
  std::vector<std::pair<uint32_t, uint8_t>> ext_csd_bytes;
};

class SdCard : public SdBusCard {
 public:
  enum class State { Idle, Ready, Ident, Stby, Tran, Data, Rcv, Prg, Dis, Ina };
  static constexpr uint32_t SECTOR = 512;
  // Card status bits.
  static constexpr uint32_t OUT_OF_RANGE = 1u << 31, ADDRESS_ERROR = 1u << 30, BLOCK_LEN_ERROR = 1u << 29,
                            ERASE_SEQ_ERROR = 1u << 28, ERASE_PARAM = 1u << 27, WP_VIOLATION = 1u << 26,
                            ILLEGAL_COMMAND = 1u << 22, CARD_ERROR = 1u << 19, WP_ERASE_SKIP = 1u << 15,
                            READY_FOR_DATA = 1u << 8, SWITCH_ERROR = 1u << 7, APP_CMD = 1u << 5;
  // Extended CSD bytes the model gives a meaning.
  static constexpr uint32_t EXT_BUS_WIDTH = 183, EXT_HS_TIMING = 185, EXT_SEC_COUNT = 212;

  // Throws std::invalid_argument for a capacity the kind's CSD cannot express or a
  // corruption outside the card, and std::runtime_error for a backing file that cannot be
  // used (wrong size, no access).
  SdCard(Context &ctx, const SdCardConfig &cfg);
  // The capacity of a kind without sectors= (0 for None).
  static uint64_t default_sectors(SdCardKind k);
  ~SdCard() override;

  void power(bool on) override;
  SdReply command(uint32_t index, uint32_t arg) override;
  SdBlockOut read_block(uint8_t *out, unsigned width) override;
  SdBlockIn write_block(const uint8_t *in, unsigned width) override;

  const SdCardConfig &config() const { return cfg_; }
  // The knobs, live: counts go down as the card uses them.
  SdCardFaults &faults() { return cfg_.faults; }
  SdCardKind kind() const { return cfg_.kind; }
  bool is_mmc() const { return cfg_.kind == SdCardKind::Mmc || cfg_.kind == SdCardKind::Emmc; }
  bool sector_addressed() const { return cfg_.kind == SdCardKind::Sdhc || cfg_.kind == SdCardKind::Emmc; }
  uint64_t sectors() const { return sectors_; }
  State state();
  uint32_t rca() const { return rca_; }
  unsigned bus_width() const { return width_; }
  const uint32_t *cid() const { return cid_; }
  const uint32_t *csd() const { return csd_; }
  const uint8_t *ext_csd() const { return ext_csd_; }

  // Direct access to the storage (tests and the board), sector by sector.
  void read_sectors(uint64_t first, uint32_t count, uint8_t *out) const;
  void write_sectors(uint64_t first, uint32_t count, const uint8_t *in);

  // Every command the card received, in order.
  struct Cmd {
    uint32_t index, arg;
    bool app;       // taken as an application command (after CMD55)
    State state;    // the state it found the card in
    bool answered;
    uint64_t at_ps; // virtual time it arrived
  };
  const std::vector<Cmd> &commands() const { return log_; }
  struct Stats {
    uint64_t blocks_read = 0, blocks_written = 0, erases = 0;
  };
  const Stats &stats() const { return stats_; }

  // Latencies of the card's own work.
  static constexpr uint64_t T_READ_FIRST_PS = 100'000'000, T_READ_NEXT_PS = 10'000'000;  // 100 us, 10 us
  static constexpr uint64_t T_PROG_PS = 100'000'000;                                     // per block
  static constexpr uint64_t T_SWITCH_PS = 50'000'000, T_STOP_PS = 20'000'000;
  static constexpr uint64_t T_ERASE_PS = 250'000'000, T_ERASE_SECTOR_PS = 10'000;

 private:
  struct Store;
  void build_registers();
  void reset_to_idle();
  SdReply respond_r1(uint32_t index, uint32_t errors = 0);
  SdReply illegal(uint32_t index, uint32_t arg, bool probe);
  SdReply app_command(uint32_t index, uint32_t arg, bool &handled);
  SdReply mmc_switch(uint32_t arg);
  SdReply transfer_command(uint32_t index, uint32_t arg);
  SdReply erase_command(uint32_t index, uint32_t arg);
  SdReply op_cond(uint32_t index, uint32_t arg);
  bool addressed(uint32_t index, uint32_t arg);
  bool to_sector(uint32_t arg, uint64_t &sector, uint32_t &errors) const;
  uint32_t status();
  const uint8_t *corrupted(uint64_t sector, const uint8_t *in);
  void report(uint32_t index, uint32_t arg, const std::string &what);
  void settle();

  Context &ctx_;
  SdCardConfig cfg_;
  uint64_t sectors_ = 0;
  std::unique_ptr<Store> store_;
  uint32_t cid_[4] = {}, csd_[4] = {};
  uint8_t ext_csd_[512] = {};

  bool powered_ = false, dead_ = false;
  State state_ = State::Idle;
  uint32_t rca_ = 0;
  uint32_t next_rca_ = 0x4d2b;
  unsigned width_ = 1;
  bool app_ = false;
  bool powering_up_ = false;    // an operating-condition poll has started the power-up
  uint32_t pending_ = 0;        // error bits waiting to go out with the next response
  uint32_t block_len_ = SECTOR;
  uint64_t busy_until_ = 0;     // prg (or dis) ends then
  uint64_t commands_ = 0;
  // Data phase.
  bool multi_ = false, ext_read_ = false, first_block_ = false, ignoring_ = false;
  uint64_t cursor_ = 0;
  uint8_t stored_[SECTOR] = {};  // a block written with a corruption, as stored
  // Erase range (sector numbers), set by CMD32/CMD35 and CMD33/CMD36.
  bool erase_start_set_ = false, erase_end_set_ = false;
  uint64_t erase_start_ = 0, erase_end_ = 0;

  std::vector<Cmd> log_;
  Stats stats_;
};

const char *sd_state_name(SdCard::State s);

}  // namespace sim
