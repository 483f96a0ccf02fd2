// SD/MMC sector transfers by SDMA, kept inside 512 KiB DMA windows, and the card's erase.
#include <string.h>

#include "bld/cache.h"
#include "bld/io.h"
#include "bld/timer.h"
#include "bld/uart.h"
#include "sector_media/sdmmc.h"
#include "sector_media/sdmmc_hw.h"

alignas(1024) uint8_t safe_buf[1024];

namespace {

constexpr uint32_t CMD17_READ_ONE = 0x113a;
constexpr uint32_t CMD18_READ_MANY = 0x123a;
constexpr uint32_t CMD24_WRITE_ONE = 0x183a;
constexpr uint32_t CMD25_WRITE_MANY = 0x193a;
constexpr uint32_t CMD32_ERASE_START = 0x201a;
constexpr uint32_t CMD33_ERASE_END = 0x211a;
constexpr uint32_t CMD35_ERASE_GROUP_START = 0x231a;
constexpr uint32_t CMD36_ERASE_GROUP_END = 0x241a;
constexpr uint32_t CMD38_ERASE = 0x261b;

// Transfer mode: DMA, block count, auto CMD12, read, multi-block.
constexpr uint16_t XFR_WRITE_ONE = 0x0001;
constexpr uint16_t XFR_WRITE_MANY = 0x0027;
constexpr uint16_t XFR_READ_ONE = 0x0011;
constexpr uint16_t XFR_READ_MANY = 0x0037;

constexpr uint32_t LIMIT_DATA_MS = 5000;
constexpr uint32_t READ_POLL_PAUSE_MS = 2;

bool same_window(uintptr_t a, uintptr_t b) { return (a >> SD_WINDOW_SHIFT) == (b >> SD_WINDOW_SHIFT); }

bool straddles(uintptr_t sector_start) { return !same_window(sector_start, sector_start + SD_SECTOR_SIZE - 1); }

// A pause on the running stopwatch, which it does not restart.
void pause_ms(uint32_t ms) {
  uint32_t from = reg_read32(timer_count_reg(3));
  while (!sdmmc_limit_passed(from, ms)) {
  }
}

// The start of one transfer: both lines free, then address, count, mode, command.
void start_transfer(uint32_t sector, uint32_t count, uintptr_t buf, bool read) {
  sdmmc_wait_clear(SD_STA_CMD_INHIBIT);
  sdmmc_wait_clear(SD_STA_DAT_INHIBIT);
  reg_write32(sd_reg(SD_DMA_ADDR), bus_addr(buf));
  reg_write32(sd_reg(SD_ARG), sdmmc_card_address(sector));
  const bool one = count == 1;
  reg_write16(sd_reg(SD_BLK_CNT), static_cast<uint16_t>(one ? 0 : count));
  if (read) {
    reg_write16(sd_reg(SD_XFR_MODE), one ? XFR_READ_ONE : XFR_READ_MANY);
    reg_write16(sd_reg(SD_CMD), one ? CMD17_READ_ONE : CMD18_READ_MANY);
  } else {
    reg_write16(sd_reg(SD_XFR_MODE), one ? XFR_WRITE_ONE : XFR_WRITE_MANY);
    reg_write16(sd_reg(SD_CMD), one ? CMD24_WRITE_ONE : CMD25_WRITE_MANY);
  }
}

void wait_command_done(void) {
  while (!(reg_read16(sd_reg(SD_NIS)) & SD_NIS_CMD_DONE) && reg_read16(sd_reg(SD_EIS)) == 0) {
  }
}

// The end of one transfer: the status cleared, and after a failure the message and the
// line resets.
int32_t end_transfer(bool timed_out, const char *what) {
  uint16_t e = reg_read16(sd_reg(SD_EIS));
  reg_write16(sd_reg(SD_NIS), reg_read16(sd_reg(SD_NIS)));
  reg_write16(sd_reg(SD_EIS), e);
  if (e == 0 && !timed_out) return 0;
  uart_putstr(what);
  uart_puthex(e);
  uart_putstr(")\r\n");
  sdmmc_reset_line(SD_RESET_CMD);
  sdmmc_reset_line(SD_RESET_DAT);
  return -1;
}

int32_t refuse_crossing(void) {
  uart_putstr("WARNING: crosses 512KB DMA boundary!\r\n");
  return -1;
}

}  // namespace

int32_t _sdmmc_write_sector_DMA(uint32_t sector, uint32_t count, const uint8_t *buf) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(buf);
  const uint32_t len = SD_SECTOR_SIZE * count;
  if (!same_window(a, a + len - 1)) return refuse_crossing();
  clean_d_cache(a, len);
  start_transfer(sector, count, a, false);
  wait_command_done();
  bool timed_out = false;
  if (reg_read16(sd_reg(SD_EIS)) == 0) {
    uint32_t start = sdmmc_stopwatch_start();
    while (reg_read16(sd_reg(SD_EIS)) == 0 && !(reg_read16(sd_reg(SD_NIS)) & SD_NIS_XFR_DONE)) {
      if (sdmmc_limit_passed(start, LIMIT_DATA_MS)) {
        timed_out = true;
        break;
      }
    }
  }
  return end_transfer(timed_out, "sdmmc_write_sector() failed (0x");
}

int32_t _sdmmc_read_sector_DMA(uint32_t sector, uint32_t count, uint8_t *buf) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(buf);
  const uint32_t len = SD_SECTOR_SIZE * count;
  if (!same_window(a, a + len - 1)) return refuse_crossing();
  clean_flush_d_cache(a, len);
  start_transfer(sector, count, a, true);
  wait_command_done();
  uint32_t start = sdmmc_stopwatch_start();
  bool timed_out = false;
  for (;;) {
    uint16_t n = reg_read16(sd_reg(SD_NIS));
    uint16_t e = reg_read16(sd_reg(SD_EIS));
    reg_write16(sd_reg(SD_NIS), n);
    // Stopped at a buffer boundary: the address register names the next byte; writing
    // it back lets the DMA go on.
    if (n & SD_NIS_DMA) reg_write32(sd_reg(SD_DMA_ADDR), reg_read32(sd_reg(SD_DMA_ADDR)));
    pause_ms(READ_POLL_PAUSE_MS);
    if (e != 0 || (n & SD_NIS_XFR_DONE)) break;
    if (sdmmc_limit_passed(start, LIMIT_DATA_MS)) {
      timed_out = true;
      break;
    }
  }
  return end_transfer(timed_out, "sdmmc_read_sector() failed (0x");
}

namespace {

// One transfer in the given direction; a write only reads from buf.
int32_t transfer(bool read, uint32_t sector, uint32_t count, uint8_t *buf) {
  return read ? _sdmmc_read_sector_DMA(sector, count, buf) : _sdmmc_write_sector_DMA(sector, count, buf);
}

// A sector that straddles a window goes through safe_buf: copied in before a write, out
// after a read (in the single-sector case whatever the result).
int32_t bounced(bool read, uint32_t sector, uint8_t *at, bool copy_failed) {
  if (!read) memcpy(safe_buf, at, SD_SECTOR_SIZE);
  int32_t r = transfer(read, sector, 1, safe_buf);
  if (read && (r >= 0 || copy_failed)) memcpy(at, safe_buf, SD_SECTOR_SIZE);
  return r;
}

// Splits a run of sectors into transfers that each stay inside one DMA window.
int32_t split(bool read, uint32_t sector, uint32_t count, uint8_t *buf) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(buf);
  if (count == 1) return straddles(a) ? bounced(read, sector, buf, true) : transfer(read, sector, 1, buf);
  if (count == 0) return 0;
  uint32_t i = 0;
  for (;;) {
    int32_t r;
    if (straddles(a + SD_SECTOR_SIZE * i)) {
      r = bounced(read, sector + i, buf + SD_SECTOR_SIZE * i, false);
      if (r < 0) return r;
      if (++i == count) return r;
    }
    uint32_t j = i + 1;
    while (j < count && same_window(a + SD_SECTOR_SIZE * j + SD_SECTOR_SIZE - 1, a + SD_SECTOR_SIZE * i)) j++;
    r = transfer(read, sector + i, j - i, buf + SD_SECTOR_SIZE * i);
    if (r < 0 || j == count) return r;
    i = j;
  }
}

// The entry points: nothing before a controller is set up; requests of 512 KiB at most.
int32_t entry(bool read, uint32_t sector, uint32_t count, uint8_t *buf) {
  if (!sdmmc_controller_ready()) return -1;
  sdmmc_route(card.slot_type);
  for (; count > SD_MAX_SECTORS; count -= SD_MAX_SECTORS, sector += SD_MAX_SECTORS) {
    int32_t r = split(read, sector, SD_MAX_SECTORS, buf);
    buf += SD_MAX_SECTORS * SD_SECTOR_SIZE;
    if (r < 0) return r;
  }
  return split(read, sector, count, buf);
}

}  // namespace

int32_t sdmmc_write_sector_DMA(uint32_t sector, uint32_t count, const uint8_t *buf) {
  return split(false, sector, count, const_cast<uint8_t *>(buf));
}

int32_t sdmmc_read_sector_DMA(uint32_t sector, uint32_t count, uint8_t *buf) { return split(true, sector, count, buf); }

int32_t sdmmc_write_sector(uint32_t sector, uint32_t count, const uint8_t *buf) {
  return entry(false, sector, count, const_cast<uint8_t *>(buf));
}

int32_t sdmmc_read_sector(uint32_t sector, uint32_t count, uint8_t *buf) { return entry(true, sector, count, buf); }

int32_t __sdmmc_erase_sector(uint32_t sector, uint32_t count) {
  if (!sdmmc_controller_ready()) return -1;
  if (static_cast<uint64_t>(sector) + count > (card.capacity >> 9)) {
    uart_putstr("sdmmc_erase_sector() wrong argument");
    return -1;
  }
  // An empty range has no last sector: nothing to erase.
  if (count == 0) return 0;
  const uint32_t first = sdmmc_card_address(sector), last = sdmmc_card_address(sector + count - 1);
  sdmmc_route(card.slot_type);
  int32_t r = sdmmc_command(card.is_mmc ? CMD35_ERASE_GROUP_START : CMD32_ERASE_START, first, LIMIT_DATA_MS);
  if (r < 0) return r;
  r = sdmmc_command(card.is_mmc ? CMD36_ERASE_GROUP_END : CMD33_ERASE_END, last, LIMIT_DATA_MS);
  if (r < 0) return r;
  // sdmmc_command waits for the end of the erase busy itself.
  return sdmmc_command(CMD38_ERASE, 0, LIMIT_DATA_MS);
}

int32_t sdmmc_erase_sector(uint32_t sector, uint32_t count) { return __sdmmc_erase_sector(sector, count); }
