// SD/MMC card initialisation: card kinds on every slot, the capacity from the card's
// registers (and what is refused), the identification paths, retries and failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clock/util.h"
#include "sd_fixture.h"

using sim::SdCard;
using sim::SdCardKind;

namespace {

constexpr uint32_t SD_DIV = 0x00c;  // the clock controller's SD divider (432 MHz / d)

// A CSD as the card sends it (bits 127:96 first); the controller drops the CRC byte.
struct Csd {
  uint32_t w[4] = {};
  Csd &set(unsigned start, unsigned size, uint64_t v) {
    for (unsigned i = 0; i < size; i++) {
      unsigned bit = start + i;
      uint32_t m = 1u << (bit % 32);
      w[3 - bit / 32] = (v >> i) & 1 ? (w[3 - bit / 32] | m) : (w[3 - bit / 32] & ~m);
    }
    return *this;
  }
  std::vector<uint32_t> words() const { return {w[0], w[1], w[2], w[3]}; }
};
Csd csd_v2(uint32_t c_size) { return Csd().set(126, 2, 1).set(80, 4, 9).set(48, 22, c_size); }
Csd csd_v1(uint32_t c_size, uint32_t mult, uint32_t bl_len) {
  return Csd().set(80, 4, bl_len).set(62, 12, c_size).set(47, 3, mult);
}

// The card's commands as "CMDn" or "ACMDn", with their arguments.
std::vector<std::string> command_list(const SdCard &k) {
  std::vector<std::string> out;
  for (const auto &c : k.commands()) {
    out.push_back(std::string(c.app ? "ACMD" : "CMD") + std::to_string(c.index) + " " + sim::hex32(c.arg) +
                  (c.answered ? "" : " -"));
  }
  return out;
}

}  // namespace

// Every kind on every slot: the card in that slot comes up (and no other card hears a
// thing), with the capacity, addressing, bus width and data clock of its kind. An MMC
// that answers CMD55 but not the ACMD41 after it takes the MMC path all the same.
TEST_F(SdTest, EveryCardKindComesUpOnEverySlot) {
  sim::SdCardConfig mmc_app = kind(SdCardKind::Mmc);
  mmc_app.mmc_app_cmd = true;
  const struct {
    const char *name;
    sim::SdCardConfig config;
    uint32_t sectors, mode, is_mmc, width, clock_hz;
  } kinds[] = {
      {"SD 1.0", kind(SdCardKind::SdV1), 2097152, 0, 0, 4, 24000000},
      {"SD 2.0, standard capacity", kind(SdCardKind::SdV2), 4194304, 0, 0, 4, 24000000},
      {"SDHC", kind(SdCardKind::Sdhc), 8388608, 1, 0, 4, 24000000},
      {"MMC", kind(SdCardKind::Mmc), 262144, 0, 1, 1, 48000000},
      {"MMC answering CMD55", mmc_app, 262144, 0, 1, 1, 48000000},
      {"eMMC", kind(SdCardKind::Emmc), 8388608, 1, 1, 8, 48000000},
  };
  const struct {
    int32_t type;
    unsigned slot;
  } slots[] = {{SM_SLOT_SD0, sim::SD_SLOT_SD0}, {SM_SLOT_SD1, sim::SD_SLOT_SD1}, {SM_SLOT_SD0_FIO, sim::SD_SLOT_SD0_FIO}};
  for (const auto &k : kinds) {
    for (const auto &s : slots) {
      SCOPED_TRACE(std::string(k.name) + " in slot " + std::to_string(s.slot));
      restart();
      for (unsigned other = 0; other < sim::SD_SLOTS; other++) insert(other, kind(SdCardKind::Sdhc));
      SdCard &c = insert(s.slot, k.config);
      ASSERT_EQ(sdmmc_init(s.type, 0), 0) << console();
      for (unsigned other = 0; other < sim::SD_SLOTS; other++) {
        if (other == s.slot) continue;
        EXPECT_TRUE(soc->sd_card[other]->commands().empty()) << "slot " << other;
      }
      sim::SdHost &host = s.slot == sim::SD_SLOT_SD1 ? soc->sd1 : soc->sd0;
      EXPECT_EQ(sdmmc_get_total_sectors(), k.sectors);
      EXPECT_EQ(card.capacity, uint64_t(k.sectors) * 512);
      EXPECT_EQ(sector_mode, k.mode);
      EXPECT_EQ(card.is_mmc, k.is_mmc);
      EXPECT_EQ(card.slot_type, s.type);
      EXPECT_EQ(c.state(), SdCard::State::Tran);
      EXPECT_EQ(c.bus_width(), k.width);
      EXPECT_EQ(host.bus_width(), k.width);
      EXPECT_EQ(host.card_clock_hz(), k.clock_hz);
      EXPECT_EQ(card.clock_hz, k.clock_hz);
      EXPECT_EQ(sd_base, s.slot == sim::SD_SLOT_SD1 ? 0x6000c000u : 0x60002000u);
      EXPECT_EQ(card.rca, k.is_mmc ? 1u : c.rca());
    }
  }
}

TEST_F(SdTest, CapacityComesFromTheCardsRegisters) {
  const struct {
    const char *what;
    SdCardKind kind;
    uint64_t sectors;
    uint64_t capacity;
    uint32_t c_size, c_size_mult, read_bl_len, spec_vers;
  } cases[] = {
      {"SDHC, C_SIZE 0x3B37", SdCardKind::Sdhc, 15160 * 1024, 7948206080ull, 0x3b37, 0, 9, 0},
      {"SDXC-sized C_SIZE keeps its upper bits", SdCardKind::Sdhc, 0x1d1c0ull * 1024, 0x1d1c0ull * 524288, 0x1d1bf,
       0, 9, 0},
      {"CSD 1.0: C_SIZE 4095, MULT 7, READ_BL_LEN 10", SdCardKind::SdV1, 4194304, 2147483648ull, 4095, 7, 10, 0},
      {"CSD 1.0, small card", SdCardKind::SdV1, 1000, 512000, 249, 0, 9, 0},
      {"MMC from its CSD", SdCardKind::Mmc, 262144, 134217728, 4095, 4, 9, 3},
      {"eMMC from SEC_COUNT, not from its CSD", SdCardKind::Emmc, 8388608, 4294967296ull, 4095, 7, 9, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    bring_up(kind(c.kind, c.sectors));
    EXPECT_EQ(card.capacity, c.capacity);
    EXPECT_EQ(sdmmc_get_total_sectors(), c.capacity / 512);
    EXPECT_EQ(card.c_size, c.c_size);
    EXPECT_EQ(card.c_size_mult, c.c_size_mult);
    EXPECT_EQ(card.read_bl_len, c.read_bl_len);
    EXPECT_EQ(card.spec_vers, c.spec_vers);
  }
}

// What a card reports is outside input: a capacity whose sector count, or whose byte
// addresses on a byte-addressed card, do not fit in 32 bits is refused.
TEST_F(SdTest, CapacityThatTheTransfersCannotAddressIsRefused) {
  const struct {
    const char *what;
    SdCardKind kind;
    Csd csd;
    int32_t result;
    uint32_t sectors;
  } cases[] = {
      {"SDHC, C_SIZE 0x3FFFFE: 2^32 - 1024 sectors", SdCardKind::Sdhc, csd_v2(0x3ffffe), 0, 0xfffffc00u},
      {"SDHC, C_SIZE 0x3FFFFF: 2^32 sectors", SdCardKind::Sdhc, csd_v2(0x3fffff), -1, 0},
      {"byte-addressed, 4 GiB", SdCardKind::SdV1, csd_v1(4095, 7, 11), 0, 8388608},
      {"byte-addressed, 8 GiB", SdCardKind::SdV1, csd_v1(4095, 7, 12), -1, 0},
      {"byte-addressed MMC, 2^36 bytes", SdCardKind::Mmc, csd_v1(4095, 7, 15).set(122, 4, 3), -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    sim::SdCardConfig k = kind(c.kind);
    k.csd = c.csd.words();
    insert(sim::SD_SLOT_SD0, k);
    EXPECT_EQ(sdmmc_init(SM_SLOT_SD0, 0), c.result);
    EXPECT_EQ(sdmmc_get_total_sectors(), c.sectors);
    const std::string fail = "sdmmc init fail\r\n";
    const std::string &out = console();
    EXPECT_EQ(out.size() >= fail.size() && out.compare(out.size() - fail.size(), fail.size(), fail) == 0,
              c.result != 0)
        << out;
  }
}

// Kinds 1 to 4 skip the detection and take one path straight away.
TEST_F(SdTest, ForcedKindsTakeTheirPath) {
  const struct {
    int32_t kind;
    SdCardKind card;
    uint32_t mode, is_mmc;
    uint32_t first;  // the command after the first CMD0
  } cases[] = {
      {1, SdCardKind::SdV1, 0, 0, 55},
      {2, SdCardKind::Sdhc, 1, 0, 8},
      {3, SdCardKind::Mmc, 0, 1, 0},
      {4, SdCardKind::Emmc, 1, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    restart();
    SdCard &k = insert(sim::SD_SLOT_SD0, kind(c.card));
    ASSERT_EQ(sdmmc_init(SM_SLOT_SD0, c.kind), 0) << console();
    EXPECT_EQ(console(), "") << "no probe went unanswered";
    EXPECT_EQ(sector_mode, c.mode);
    EXPECT_EQ(card.is_mmc, c.is_mmc);
    EXPECT_EQ(k.commands().at(1).index, c.first);
  }
}

TEST_F(SdTest, RefusedSlotTypeTouchesNothing) {
  insert(sim::SD_SLOT_SD0, kind(SdCardKind::Sdhc));
  card.rca = 0x1234;
  sd_base = 0x6000c000;
  std::vector<uint32_t> sd_writes;
  soc->bus.observe_write = [&](uint32_t a, uint32_t, unsigned) {
    if ((a >> 12) == 0x60002 || (a >> 12) == 0x6000c || (a >> 12) == 0x60001) sd_writes.push_back(a);
  };
  for (int32_t type : {5, 0, -1, 2, 12}) {
    EXPECT_EQ(sdmmc_init(type, 0), -1) << type;
  }
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(sd_writes.empty());
  EXPECT_EQ(card.rca, 0x1234u);
  EXPECT_EQ(sd_base, 0x6000c000u);
  EXPECT_TRUE(soc->sd_card[sim::SD_SLOT_SD0]->commands().empty());
}

// Without an answer to CMD8 the card is SD version 1: ACMD41 then carries the card's own
// operating conditions without high capacity support, and the card is byte-addressed.
// A card that answers CMD8 gets bit 30 offered, and its ready answer decides: SDHC takes
// sector numbers, an SD 2.0 card of standard capacity byte addresses.
TEST_F(SdTest, SdIdentificationFollowsTheAnswerToCmd8) {
  const struct {
    SdCardKind kind;
    uint32_t hcs, mode;
    std::vector<std::string> head;
  } cases[] = {
      {SdCardKind::SdV1,
       0,
       0,
       {"CMD0 0x00000000 -", "CMD8 0x000001aa -", "CMD0 0x00000000 -", "CMD55 0x00000000", "ACMD41 0x00ff0000",
        "CMD55 0x00000000", "ACMD41 0x00ff8000"}},
      {SdCardKind::Sdhc,
       1,
       1,
       {"CMD0 0x00000000 -", "CMD8 0x000001aa", "CMD55 0x00000000", "ACMD41 0x40ff0000", "CMD55 0x00000000",
        "ACMD41 0x40ff8000"}},
      {SdCardKind::SdV2,
       1,
       0,
       {"CMD0 0x00000000 -", "CMD8 0x000001aa", "CMD55 0x00000000", "ACMD41 0x40ff0000", "CMD55 0x00000000",
        "ACMD41 0x40ff8000"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.kind));
    restart();
    SdCard &k = bring_up(kind(c.kind));
    EXPECT_EQ(card.hcs, c.hcs);
    EXPECT_EQ(sector_mode, c.mode);
    EXPECT_EQ(card.block_addressed, c.mode);
    std::vector<std::string> head = command_list(k);
    head.resize(c.head.size());
    EXPECT_EQ(head, c.head);
  }
}

// A card that does not answer CMD55 takes the MMC path: in attempt 0 the SD clock goes up
// to 48 MHz before its CMD0; relative addresses count up over the run.
TEST_F(SdTest, MmcPathRaisesTheClockAndNumbersTheCards) {
  SdCard &m = bring_up(kind(SdCardKind::Mmc));
  EXPECT_EQ(card.rca, 1u);
  EXPECT_EQ(m.rca(), 1u);
  // The CMD0 after the unanswered CMD55, and the clock controller's writes before it.
  const auto &log = m.commands();
  size_t cmd0 = 0;
  for (size_t i = 1; i < log.size(); i++) {
    if (log[i].index == 0 && log[i - 1].index == 55) cmd0 = i;
  }
  ASSERT_NE(cmd0, 0u);
  uint32_t div = 0;
  for (const auto &w : soc->rct.writes()) {
    if (w.offset == SD_DIV && w.at_ps < log[cmd0].at_ps) div = w.value;
  }
  EXPECT_EQ(div, 9u) << "48 MHz from 432 MHz";
  EXPECT_EQ(soc->rct.reg(SD_DIV), 9u) << "and it stays there for the data phase";

  ASSERT_EQ(sdmmc_init(SM_SLOT_SD0, 0), 0);
  EXPECT_EQ(card.rca, 2u);
  EXPECT_EQ(G_bld_mmc_rca, 3u);
}

// An SD card that is still busy after 3000 ACMD41 passes, or an MMC after 1000 CMD1
// passes, fails that attempt with -1; the next attempt runs.
TEST_F(SdTest, CardStillBusyFailsTheAttempt) {
  const struct {
    SdCardKind kind;
    uint32_t busy_polls;
    uint8_t attempt;
    uint64_t step_ps;
  } cases[] = {
      // The card answers its first poll busy in any case, then busy_polls more.
      {SdCardKind::Mmc, 998, 0, STEP_PS},
      {SdCardKind::Mmc, 999, 1, STEP_PS},
      // The first ACMD41 comes before the loop. At 1.5 kHz a coarser step keeps it short.
      {SdCardKind::SdV1, 2999, 0, 200 * STEP_PS},
      {SdCardKind::SdV1, 3000, 1, 200 * STEP_PS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(int(c.kind)) + " busy " + std::to_string(c.busy_polls));
    restart();
    host_set_step_ps(c.step_ps);
    sim::SdCardConfig k = kind(c.kind);
    k.faults.busy_polls = c.busy_polls;
    insert(sim::SD_SLOT_SD0, k);
    EXPECT_EQ(sdmmc_init(SM_SLOT_SD0, 0), 0);
    EXPECT_EQ(card.attempt, c.attempt);
    EXPECT_EQ(console().find("sdmmc init fail"), std::string::npos);
    host_set_step_ps(STEP_PS);
  }
}

// A card whose status says "programming" for ever holds the start-up for a bounded
// number of status polls only.
TEST_F(SdTest, CardStuckInProgrammingDoesNotHoldTheStartUp) {
  host_set_step_ps(100 * STEP_PS);  // a thousand status polls at 1.5 kHz
  sim::SdCardConfig k = kind(SdCardKind::SdV1);
  k.faults.claims_programming = true;
  SdCard &c = insert(sim::SD_SLOT_SD0, k);
  EXPECT_EQ(sdmmc_init(SM_SLOT_SD0, 0), 0);
  size_t polls = 0;
  for (const auto &cmd : c.commands()) polls += cmd.index == 13;
  EXPECT_EQ(polls, 1000u);
}

// A failed test read lowers the data clock by 2 MHz for the next attempt. The MMC path
// raises the clock to 48 MHz in attempt 0 only, so the lowered clock holds in attempt 1.
TEST_F(SdTest, FailedTestReadRetriesAtALowerClock) {
  const std::string probes = "sdmmc_command( 0x0000081a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
                             "sdmmc_command( 0x0000371a ) [ 0x00000001 , 0x00008000 ] failed\r\n";
  const std::string read_failed = "sdmmc_read_sector() failed (0x00000020)\r\n";
  const struct {
    SdCardKind kind;
    uint32_t clock_hz, divider;
    std::string console;
  } cases[] = {
      {SdCardKind::Sdhc, 22000000, 19, read_failed},  // 432 MHz / 19, the nearest to 22 MHz from above
      {SdCardKind::Mmc, 46000000, 9, probes + read_failed + probes},  // 48 MHz, the nearest from above
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.kind));
    restart();
    sim::SdCardConfig k = kind(c.kind);
    k.faults.failed_reads = 1;
    insert(sim::SD_SLOT_SD0, k);
    EXPECT_EQ(sdmmc_init(SM_SLOT_SD0, 0), 0);
    EXPECT_EQ(console(), c.console);
    EXPECT_EQ(card.attempt, 1);
    EXPECT_EQ(card.clock_hz, c.clock_hz);
    EXPECT_EQ(soc->rct.reg(SD_DIV), c.divider);
  }
}

// Attempts after the first ask an eMMC for four bits, not eight.
TEST_F(SdTest, EmmcRetryTakesTheFourBitBus) {
  sim::SdCardConfig k = kind(SdCardKind::Emmc);
  k.faults.failed_reads = 1;
  SdCard &m = insert(sim::SD_SLOT_SD0, k);
  EXPECT_EQ(sdmmc_init(SM_SLOT_SD0, 0), 0);
  EXPECT_EQ(card.attempt, 1);
  EXPECT_EQ(m.bus_width(), 4u);
  EXPECT_EQ(soc->sd0.bus_width(), 4u);
  EXPECT_EQ(m.ext_csd()[SdCard::EXT_HS_TIMING], 1);
  EXPECT_EQ(card.rca, 2u) << "every attempt hands out a new relative address";
}

// No card: every attempt ends with a command time-out from the controller; after the
// fourth the driver says so once.
TEST_F(SdTest, EmptySlotFailsFourAttempts) {
  EXPECT_EQ(sdmmc_init(SM_SLOT_SD0, 0), -2);
  std::string attempt = "sdmmc_command( 0x0000081a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
                        "sdmmc_command( 0x0000371a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
                        "sdmmc_command( 0x00000102 ) [ 0x00000001 , 0x00008000 ] failed\r\n";
  EXPECT_EQ(console(), attempt + attempt + attempt + attempt + "sdmmc init fail\r\n");
  EXPECT_EQ(card.attempt, 3);
  EXPECT_EQ(card.slot_type, SM_SLOT_SD0) << "the controller stays set up";
}

// A card that stops answering at any point of its initialisation ends the call through
// the time-outs: a negative result, never a hang.
TEST_F(SdTest, CardThatStopsAnsweringEndsInTimeOuts) {
  for (SdCardKind k : {SdCardKind::Emmc, SdCardKind::Sdhc}) {
    restart();
    const size_t total = bring_up(kind(k)).commands().size();
    for (size_t n = 1; n < total; n++) {
      SCOPED_TRACE(std::to_string(int(k)) + ": silent after " + std::to_string(n) + " of " + std::to_string(total));
      restart();
      sim::SdCardConfig c = kind(k);
      c.faults.silent_after = n;
      insert(sim::SD_SLOT_SD0, c);
      EXPECT_LT(sdmmc_init(SM_SLOT_SD0, 0), 0);
      const std::string fail = "sdmmc init fail\r\n";
      EXPECT_EQ(console().substr(console().size() - fail.size()), fail);
    }
  }
}

// sdmmc_command on a card that has gone: the controller's time-out error gives -2 and the
// failed line only; a command the controller never ends gives -1 after its limit, and
// leaves the controller ready for the next command.
TEST_F(SdTest, CommandEndsByErrorOrByItsLimit) {
  bring_up(kind(SdCardKind::Sdhc));
  const uint32_t rca = card.rca << 16;
  ASSERT_EQ(sdmmc_command(0x0d1a, rca, 1000), 0);
  EXPECT_EQ(console(), "");
  soc->insert_card(sim::SD_SLOT_SD0, kind(SdCardKind::None));

  EXPECT_EQ(sdmmc_command(0x0d1a, rca, 1000), -2);
  EXPECT_EQ(console(), "sdmmc_command( 0x00000d1a ) [ 0x00000001 , 0x00008000 ] failed\r\n");

  soc->uart.clear_tx();
  soc->sd0.faults.no_cmd_timeout = true;
  uint64_t t0 = soc->clock.now_ps();
  EXPECT_EQ(sdmmc_command(0x0d1a, rca, 1000), -1);
  EXPECT_EQ(console(), "sdmmc_command( 0x00000d1a ) timeout\r\n");
  EXPECT_GE(soc->clock.now_ps() - t0, 1'000'000'000'000ull);
  EXPECT_LT(soc->clock.now_ps() - t0, 1'010'000'000'000ull) << "the limit, the line resets and the message";
  EXPECT_EQ(sdmmc_command(0x0000, 0, 1000), 0) << "the next command is not held up";
}

// A stopwatch that gains less than one count a millisecond (an APB clock below 1 kHz, or
// none) measures no limit: every wait of the driver counts as run out at once, and each
// operation ends with its time-out result, never waiting for ever.
TEST_F(SdTest, StopwatchWithoutAMillisecondRateEndsEveryWait) {
  alignas(512) static uint8_t buf[512];
  const std::string cmd0_timeout = "sdmmc_command( 0x00000000 ) timeout\r\n";
  const struct {
    const char *what;
    std::function<int32_t()> run;
    int32_t result;
    std::string console;
  } cases[] = {
      {"command", [] { return sdmmc_command(0x0d1a, card.rca << 16, 1000); }, -1,
       "sdmmc_command( 0x00000d1a ) timeout\r\n"},
      {"read", [] { return sdmmc_read_sector(8, 1, buf); }, -1, "sdmmc_read_sector() failed (0x00000000)\r\n"},
      {"write", [] { return sdmmc_write_sector(8, 1, buf); }, -1, "sdmmc_write_sector() failed (0x00000000)\r\n"},
      {"erase", [] { return sdmmc_erase_sector(8, 1); }, -1, "sdmmc_command( 0x0000201a ) timeout\r\n"},
      {"initialisation", [] { return sdmmc_init(SM_SLOT_SD0, 0); }, -1,
       cmd0_timeout + cmd0_timeout + cmd0_timeout + cmd0_timeout + "sdmmc init fail\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    bring_up(kind(SdCardKind::Sdhc));
    // Core PLL output divider 4 and post-scaler 0x7fff: the APB clock runs at some 800 Hz,
    // the SD clock still runs.
    soc->rct.poke(sim::Rct::CORE_CTRL, (soc->rct.reg(sim::Rct::CORE_CTRL) & ~0xf0000u) | 3u << 16);
    soc->rct.poke(sim::Rct::CORE_POST, 0x7fff);
    ASSERT_LT(get_apb_bus_freq_hz(), 1000u);
    ASSERT_GT(soc->rct.sd_clock_hz(), 0u);
    const uint64_t accesses = host_access_count();
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(console(), c.console);
    EXPECT_LT(host_access_count() - accesses, 20000u);
  }
}

TEST_F(SdTest, CsdFieldsAcrossWordBoundaries) {
  card.reg[0] = 0x90abcdef;
  card.reg[1] = 0x12345678;
  card.reg[2] = 0x9abcdef0;
  card.reg[3] = 0xcfedcba8;
  const struct {
    int32_t start, size;
    uint32_t value;
  } cases[] = {
      {122, 4, 0x4},          // the top byte 0x90: SPEC_VERS 4
      {120, 8, 0x90},         // the very top, nothing above it
      {0, 8, 0xa8},
      {96, 32, 0x90abcdef},   // one whole word
      {16, 32, 0xdef0cfed},   // a whole word's width over two words
      {48, 22, 0x389abc},     // bits 69:48, over words 1 and 2
      {62, 12, 0x9e2},        // bits 73:62
      {28, 8, 0x0c},
      {24, 16, 0xf0cf},
      {95, 2, 0x2},           // one bit either side of a word boundary
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sdmmc_csd_field(c.start, c.size), c.value) << c.start << "," << c.size;
  }
}
