// SD/MMC sector transfers and erase: the split at 512 KiB DMA windows, card addressing,
// failures and time-outs of the data phase, and the erase range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sd_fixture.h"
#include "sector_media/sdmmc_hw.h"

using sim::SdCard;
using sim::SdCardKind;

namespace {

constexpr uint32_t WINDOW = 512 * 1024;
// DMA buffers: static, so that the modelled bus reaches them, and window-aligned, so that
// a test can place a buffer anywhere relative to a window boundary.
alignas(WINDOW) uint8_t src_area[4 * WINDOW];
alignas(WINDOW) uint8_t dst_area[4 * WINDOW];

constexpr uint32_t W24 = 0x183a, W25 = 0x193a, R17 = 0x113a, R18 = 0x123a;

void pattern(uint8_t *p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>((i * 7 + seed + (i >> 9)) ^ (i >> 13));
}

}  // namespace

class SdTransferTest : public SdTest {
 protected:
  // One expected transfer: the command, its first sector (relative), its sectors and
  // where the DMA points (bytes from the buffer, or safe_buf).
  struct Want {
    bool multi;
    uint32_t sector, count;
    int32_t at;  // byte offset in the buffer; -1: safe_buf
  };
  std::vector<SdTransfer> expected(const std::vector<Want> &w, bool read, uint32_t first, const uint8_t *buf,
                                   bool bytes) {
    std::vector<SdTransfer> out;
    for (const Want &x : w) {
      uint32_t cmd = read ? (x.multi ? R18 : R17) : (x.multi ? W25 : W24);
      uint32_t s = first + x.sector;
      out.push_back({cmd, bytes ? s * 512 : s, x.at < 0 ? bus(safe_buf) : bus(buf + x.at), x.multi ? x.count : 0});
    }
    return out;
  }
};

// Runs split at window boundaries: a straddling sector goes through safe_buf, the rest
// go straight; the data arrives whole on the card and back in memory.
TEST_F(SdTransferTest, TransfersSplitAtDmaWindows) {
  const struct {
    const char *what;
    int32_t offset;  // of the buffer from a window boundary
    uint32_t count;
    std::vector<Want> want;
  } cases[] = {
      {"nothing", 0, 0, {}},
      {"one sector", 512, 1, {{false, 0, 1, 0}}},
      {"one straddling sector", -256, 1, {{false, 0, 1, -1}}},
      {"1024 sectors on a window", 0, 1024, {{true, 0, 1024, 0}}},
      {"1025 sectors", 0, 1025, {{true, 0, 1024, 0}, {false, 1024, 1, 512 * 1024}}},
      {"256 bytes below a boundary", -256, 4, {{false, 0, 1, -1}, {true, 1, 3, 512}}},
      {"1024 bytes below a boundary", -1024, 4, {{true, 0, 2, 0}, {true, 2, 2, 1024}}},
      {"1280 bytes below a boundary", -1280, 4, {{true, 0, 2, 0}, {false, 2, 1, -1}, {false, 3, 1, 3 * 512}}},
      {"1030 sectors, 256 bytes below",
       -256,
       1030,
       {{false, 0, 1, -1}, {true, 1, 1023, 512}, {false, 1024, 1, -1}, {true, 1025, 5, 1025 * 512}}},
  };
  for (SdCardKind k : {SdCardKind::Sdhc, SdCardKind::SdV1}) {
    restart();
    SdCard &c = bring_up(kind(k));
    const bool bytes = k == SdCardKind::SdV1;
    uint32_t first = 3;
    for (const auto &t : cases) {
      SCOPED_TRACE(std::string(t.what) + (bytes ? ", byte addresses" : ", sector numbers"));
      uint8_t *src = src_area + WINDOW + t.offset;
      uint8_t *dst = dst_area + WINDOW + t.offset;
      const size_t len = size_t(t.count) * 512;
      pattern(src, len, first);
      std::memset(dst_area, 0xa5, sizeof dst_area);

      record_transfers();
      EXPECT_EQ(sdmmc_write_sector(first, t.count, src), 0);
      EXPECT_EQ(transfers, expected(t.want, false, first, src, bytes));
      std::vector<uint8_t> on_card(len);
      c.read_sectors(first, t.count, on_card.data());
      EXPECT_TRUE(std::equal(on_card.begin(), on_card.end(), src)) << "the card holds what was written";

      record_transfers();
      EXPECT_EQ(sdmmc_read_sector(first, t.count, dst), 0);
      EXPECT_EQ(transfers, expected(t.want, true, first, dst, bytes));
      EXPECT_EQ(std::memcmp(dst, src, len), 0) << "read back";
      EXPECT_EQ(dst[-1], 0xa5);
      EXPECT_EQ(dst[len], 0xa5) << "nothing beyond the buffer";
      first += t.count + 5;
    }
    EXPECT_EQ(console(), "");
  }
}

// The first transfer that fails ends the request with its result: nothing is sent after
// it. A straddling sector read on its own is copied out of safe_buf whatever the result;
// one bounced inside a run only after a good read.
TEST_F(SdTransferTest, FailedTransferEndsTheRequest) {
  const struct {
    const char *what;
    int32_t offset;  // of the buffer from a window boundary
    uint32_t count;
    std::vector<Want> want;  // the transfers up to the failing one, which is the last
    int32_t copied_out;      // read: the sector that holds safe_buf's old bytes; -1 none
  } cases[] = {
      {"one straddling sector", -256, 1, {{false, 0, 1, -1}}, 0},
      {"first run of three", -1280, 4, {{true, 0, 2, 0}}, -1},
      {"bounced sector after a run", -1280, 4, {{true, 0, 2, 0}, {false, 2, 1, -1}}, -1},
      {"first 1024 of 1025 sectors", 0, 1025, {{true, 0, 1024, 0}}, -1},
  };
  for (bool read : {false, true}) {
    for (const auto &t : cases) {
      SCOPED_TRACE(std::string(t.what) + (read ? ", read" : ", write"));
      restart();
      SdCard &c = bring_up(kind(SdCardKind::Sdhc));
      uint8_t *buf = (read ? dst_area : src_area) + WINDOW + t.offset;
      pattern(src_area, sizeof src_area, 5);
      std::memset(dst_area, 0xa5, sizeof dst_area);
      std::memset(safe_buf, 0x3c, sizeof safe_buf);
      record_transfers();
      // The card refuses the first block of the last transfer expected.
      auto record = soc->bus.observe_write;
      const size_t failing = t.want.size();
      soc->bus.observe_write = [&, record, failing](uint32_t a, uint32_t v, unsigned n) {
        record(a, v, n);
        if (a == 0x6000200e && (v & 0x20) && transfers.size() == failing) {
          (read ? c.faults().failed_reads : c.faults().failed_writes) = 1;
        }
      };
      EXPECT_EQ(read ? sdmmc_read_sector(7, t.count, buf) : sdmmc_write_sector(7, t.count, buf), -1);
      EXPECT_EQ(transfers, expected(t.want, read, 7, buf, false));
      EXPECT_EQ(console(), std::string(read ? "sdmmc_read_sector" : "sdmmc_write_sector") +
                               "() failed (0x00000020)\r\n");
      if (!read) continue;
      for (uint32_t s = 0; s < t.count; s++) {
        const uint8_t want = static_cast<int32_t>(s) == t.copied_out ? 0x3c : 0xa5;
        if (s < t.want.back().sector) continue;  // read before the failure
        ASSERT_EQ(buf[512 * s], want) << "sector " << s;
        ASSERT_EQ(buf[512 * s + 511], want) << "sector " << s;
      }
    }
  }
}

// Each poll of a read pauses 2 ms, and writes the SDMA address back when the DMA stopped at
// a buffer boundary, so that it goes on. (The driver's transfers never reach the 512 KiB
// boundary; a controller with smaller boundaries shows the resume.)
TEST_F(SdTransferTest, ReadPollPausesAndResumesTheDma) {
  const struct {
    uint32_t boundary;  // 0: the block size register's
    uint32_t count, stops;
  } cases[] = {{0, 1, 0}, {0, 16, 0}, {4096, 16, 1}, {1024, 8, 3}};
  uint32_t resumes = 0;
  for (const auto &t : cases) {
    SCOPED_TRACE(std::to_string(t.count) + " sectors, boundary " + std::to_string(t.boundary));
    restart();
    SdCard &c = bring_up(kind(SdCardKind::Sdhc));
    pattern(src_area, 512 * t.count, t.count);
    c.write_sectors(40, t.count, src_area);
    std::memset(dst_area, 0xa5, 512 * t.count + 1);
    soc->sd0.faults.sdma_boundary = t.boundary;
    resumes = 0;
    soc->bus.observe_write = [&](uint32_t a, uint32_t, unsigned) { resumes += a == 0x60002000; };
    const uint64_t t0 = soc->clock.now_ps();
    EXPECT_EQ(sdmmc_read_sector(40, t.count, dst_area), 0);
    const uint64_t us = (soc->clock.now_ps() - t0) / 1'000'000;
    EXPECT_EQ(resumes, 1 + t.stops) << "the transfer's address, then one write-back a stop";
    EXPECT_EQ(std::memcmp(dst_area, src_area, 512 * t.count), 0);
    EXPECT_EQ(dst_area[512 * t.count], 0xa5);
    // 2 ms a poll: the first finds the data on its way, one finds each stop, and the one
    // that finds the transfer complete still pauses before the read ends.
    EXPECT_GE(us, 2000 * (t.stops + 2));
    EXPECT_LT(us, 2000 * (t.stops + 2) + 1000);
  }
}

TEST_F(SdTransferTest, NothingMovesBeforeAControllerIsSetUp) {
  insert(sim::SD_SLOT_SD0, kind(SdCardKind::Sdhc));
  const uint64_t accesses = host_access_count();
  EXPECT_EQ(sdmmc_write_sector(0, 1, src_area), -1);
  EXPECT_EQ(sdmmc_read_sector(0, 1, dst_area), -1);
  EXPECT_EQ(sdmmc_erase_sector(0, 1), -1);
  EXPECT_EQ(sdmmc_init(7, 0), -1);  // a refused slot sets nothing up either
  EXPECT_EQ(sdmmc_write_sector(0, 2, src_area), -1);
  EXPECT_EQ(host_access_count() - accesses, 9u) << "only the stopwatch start of the refused init";
  EXPECT_EQ(console(), "");
}

// A transfer that would cross a window is refused before anything starts (the splitters
// never ask for one).
TEST_F(SdTransferTest, SingleTransferAcrossAWindowIsRefused) {
  bring_up(kind(SdCardKind::Sdhc));
  record_transfers();
  EXPECT_EQ(_sdmmc_read_sector_DMA(0, 2, dst_area + WINDOW - 512 * 1), -1);
  EXPECT_EQ(_sdmmc_write_sector_DMA(0, 2, src_area + WINDOW - 256), -1);
  EXPECT_EQ(console(), "WARNING: crosses 512KB DMA boundary!\r\nWARNING: crosses 512KB DMA boundary!\r\n");
  EXPECT_TRUE(transfers.empty());
}

// A failed data phase reports the error status (0 after the driver's own 5000 ms limit),
// resets both lines and returns -1; the card and controller serve the next transfer.
TEST_F(SdTransferTest, DataPhaseFailuresAndTimeOuts) {
  enum Fault { StuckBusy, SilentRead, FailedWrite, Protected };
  const struct {
    const char *what;
    Fault fault;
    bool read;
    bool controller_timeout;
    const char *line;
    uint64_t min_ms, max_ms;
    bool recovers;
  } cases[] = {
      {"write busy for ever, no controller time-out", StuckBusy, false, false,
       "sdmmc_write_sector() failed (0x00000000)\r\n", 5000, 5010, false},
      {"write busy for ever", StuckBusy, false, true, "sdmmc_write_sector() failed (0x00000010)\r\n", 2790, 2810,
       false},
      {"read that never comes, no controller time-out", SilentRead, true, false,
       "sdmmc_read_sector() failed (0x00000000)\r\n", 5000, 5010, false},
      {"read that never comes", SilentRead, true, true, "sdmmc_read_sector() failed (0x00000010)\r\n", 2790, 2810,
       false},
      {"write refused by the card", FailedWrite, false, true, "sdmmc_write_sector() failed (0x00000020)\r\n", 0, 5,
       true},
      {"write-protected card", Protected, false, true, "sdmmc_write_sector() failed (0x00000010)\r\n", 2790, 2810,
       true},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    restart();
    SdCard &c = bring_up(kind(SdCardKind::Sdhc));
    soc->sd0.faults.no_data_timeout = !t.controller_timeout;
    switch (t.fault) {
      case StuckBusy: c.faults().stuck_busy = true; break;
      case SilentRead: c.faults().silent_after = c.commands().size() + 1; break;
      case FailedWrite: c.faults().failed_writes = 1; break;
      case Protected: c.faults().write_protect = true; break;
    }
    pattern(src_area, 512, 1);
    const uint64_t t0 = soc->clock.now_ps();
    EXPECT_EQ(t.read ? sdmmc_read_sector(8, 1, dst_area) : sdmmc_write_sector(8, 1, src_area), -1);
    const uint64_t ms = (soc->clock.now_ps() - t0) / 1'000'000'000;
    EXPECT_GE(ms, t.min_ms);
    EXPECT_LE(ms, t.max_ms);
    EXPECT_EQ(console(), t.line);
    EXPECT_EQ(soc->sd0.normal_status() | soc->sd0.error_status(), 0u) << "status left cleared";
    if (t.recovers) {
      c.faults().write_protect = false;
      EXPECT_EQ(sdmmc_write_sector(8, 1, src_area), 0);
      EXPECT_EQ(sdmmc_read_sector(8, 1, dst_area), 0);
      EXPECT_EQ(std::memcmp(dst_area, src_area, 512), 0);
    }
  }
}

// The erase range includes its last sector; a range beyond the card is refused; a command
// of the erase that fails ends it with that command's result, and nothing follows it.
TEST_F(SdTransferTest, EraseCoversTheRangeWithItsLastSector) {
  const std::string wrong = "sdmmc_erase_sector() wrong argument";
  auto failed = [](uint32_t word) {
    return "sdmmc_command( 0x" + sim::hex32(word).substr(2) + " ) [ 0x00000001 , 0x00008000 ] failed\r\n";
  };
  const struct {
    SdCardKind kind;
    uint32_t sectors, first, count;
    uint32_t unanswered;  // the card does not answer this command
    int32_t result;
    std::vector<std::string> commands;  // after the erase's start
    std::string console;
  } cases[] = {
      {SdCardKind::Emmc, 1000, 990, 10, 0, 0, {"35:990", "36:999", "38:0"}, ""},
      {SdCardKind::Sdhc, 1024, 990, 10, 0, 0, {"32:990", "33:999", "38:0"}, ""},
      {SdCardKind::SdV1, 1000, 990, 10, 0, 0, {"32:506880", "33:511488", "38:0"}, ""},
      {SdCardKind::Emmc, 1000, 0, 1000, 0, 0, {"35:0", "36:999", "38:0"}, ""},
      {SdCardKind::Emmc, 1000, 995, 10, 0, -1, {}, wrong},
      {SdCardKind::Emmc, 1000, 1000, 0, 0, 0, {}, ""},
      {SdCardKind::Emmc, 1000, 1001, 0, 0, -1, {}, wrong},
      {SdCardKind::Emmc, 1000, 0xffffffff, 2, 0, -1, {}, wrong},
      {SdCardKind::Emmc, 1000, 5, 0, 0, 0, {}, ""},
      {SdCardKind::Sdhc, 1024, 990, 10, 32, -2, {"32:990"}, failed(0x201a)},
      {SdCardKind::Sdhc, 1024, 990, 10, 33, -2, {"32:990", "33:999"}, failed(0x211a)},
      {SdCardKind::Sdhc, 1024, 990, 10, 38, -2, {"32:990", "33:999", "38:0"}, failed(0x261b)},
      {SdCardKind::Emmc, 1000, 990, 10, 35, -2, {"35:990"}, failed(0x231a)},
      {SdCardKind::Emmc, 1000, 990, 10, 36, -2, {"35:990", "36:999"}, failed(0x241a)},
      {SdCardKind::Emmc, 1000, 990, 10, 38, -2, {"35:990", "36:999", "38:0"}, failed(0x261b)},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(std::to_string(int(t.kind)) + ": " + std::to_string(t.first) + "+" + std::to_string(t.count) +
                 (t.unanswered ? ", CMD" + std::to_string(t.unanswered) + " unanswered" : ""));
    restart();
    SdCard &c = bring_up(kind(t.kind, t.sectors));
    std::vector<uint8_t> ones(size_t(t.sectors) * 512, 0x5a);
    c.write_sectors(0, t.sectors, ones.data());
    c.faults().unanswered_cmd = t.unanswered;
    const size_t before = c.commands().size();
    EXPECT_EQ(sdmmc_erase_sector(t.first, t.count), t.result);
    std::vector<std::string> sent;
    for (size_t i = before; i < c.commands().size(); i++) {
      sent.push_back(std::to_string(c.commands()[i].index) + ":" + std::to_string(c.commands()[i].arg));
    }
    EXPECT_EQ(sent, t.commands);
    EXPECT_EQ(console(), t.console);
    std::vector<uint8_t> now(ones.size());
    c.read_sectors(0, t.sectors, now.data());
    for (uint32_t s = 0; s < t.sectors; s++) {
      const bool erased = t.result == 0 && s >= t.first && s - t.first < t.count;
      ASSERT_EQ(now[size_t(s) * 512 + 17], erased ? 0x00 : 0x5a) << "sector " << s;
    }
    // The erase's busy ends inside it: the next transfer starts cleanly.
    pattern(src_area, 512, 9);
    EXPECT_EQ(sdmmc_write_sector(1, 1, src_area), 0);
  }
}

// Addressing follows the card in use: an MMC, or an SD 2.0 card of standard capacity
// (which answers CMD8 as a high-capacity card does), brought up after a high-capacity SD
// card takes byte addresses.
TEST_F(SdTransferTest, AddressingFollowsEachCard) {
  for (SdCardKind second : {SdCardKind::Mmc, SdCardKind::SdV2}) {
    SCOPED_TRACE(int(second));
    restart();
    bring_up(kind(SdCardKind::Sdhc));
    ASSERT_EQ(sector_mode, 1u);
    SdCard &m = insert(sim::SD_SLOT_SD1, kind(second));
    ASSERT_EQ(sdmmc_init(SM_SLOT_SD1, 0), 0);
    EXPECT_EQ(sector_mode, 0u);
    pattern(src_area, 512, 3);
    const size_t before = m.commands().size();
    ASSERT_EQ(sdmmc_write_sector(3, 1, src_area), 0);
    EXPECT_EQ(m.commands()[before].arg, 1536u);
    std::vector<uint8_t> s3(512);
    m.read_sectors(3, 1, s3.data());
    EXPECT_TRUE(std::equal(s3.begin(), s3.end(), src_area));
  }
}
