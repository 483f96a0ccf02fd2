// SD/MMC command layer and card initialisation.
#include "sector_media/sdmmc.h"

#include <string.h>

#include "bld/cache.h"
#include "bld/io.h"
#include "bld/timer.h"
#include "bld/uart.h"
#include "clock/util.h"
#include "nand/fio_regs.h"
#include "sector_media/sdmmc_hw.h"
#include "sector_media/sm.h"

// sdmmc_init clears this record once for a card; the attempt count and the lowered clock then
// carry over from one attempt to the next.
sdmmc_card card;
uint32_t sd_base = SD0_BASE;
// 1 when the card takes sector numbers as addresses, 0 when it takes byte addresses; see
// sdmmc_card_address.
uint32_t sector_mode;
// Next relative address to give an MMC card. It starts at 1 because CMD7 with address 0 deselects
// every card, and sdmmc_init does not set it back.
uint32_t G_bld_mmc_rca = 1;

namespace {

// Command words: index << 8 | response and check flags.
constexpr uint32_t CMD0_GO_IDLE = 0x0000;
constexpr uint32_t CMD1_SEND_OP_COND = 0x0102;
constexpr uint32_t CMD2_ALL_SEND_CID = 0x0209;
constexpr uint32_t CMD3_RELATIVE_ADDR = 0x031a;
constexpr uint32_t CMD6_SWITCH = 0x061b;
constexpr uint32_t CMD7_SELECT = 0x071b;
constexpr uint32_t CMD8_SEND_IF_COND = 0x081a;
// Index 8 again, but with the data-present flag 0x20: an MMC card answers it with a 512-byte
// block, an SD card takes index 8 as the interface-condition probe.
constexpr uint32_t CMD8_SEND_EXT_CSD = 0x083a;
constexpr uint32_t CMD9_SEND_CSD = 0x0909;
constexpr uint32_t CMD13_SEND_STATUS = 0x0d1a;
constexpr uint32_t CMD16_SET_BLOCKLEN = 0x101a;
constexpr uint32_t CMD55_APP_CMD = 0x371a;
constexpr uint32_t ACMD6_BUS_WIDTH = 0x061a;
constexpr uint32_t ACMD41_SD_OP_COND = 0x2902;
constexpr uint32_t ACMD42_CARD_DETECT = 0x2a1b;

constexpr uint32_t IF_COND_ARG = 0x000001aa;
constexpr uint32_t SD_OCR_ARG = 0x00ff0000;
// The SD voltage range plus bit 30 (OCR_CAPACITY), which tells the card that the host can address
// by sector.
constexpr uint32_t MMC_OCR_ARG = 0x40ff0000;
constexpr uint32_t OCR_BUSY_DONE = 1u << 31;
constexpr uint32_t OCR_CAPACITY = 1u << 30;
// CMD6 arguments: access mode 3 (write byte) from bit 24, EXT_CSD index from bit 16, value from
// bit 8. 0x03b70200 thus writes 2 to byte 0xb7, the bus width.
constexpr uint32_t SWITCH_HS_TIMING = 0x03b90101;
constexpr uint32_t SWITCH_BUS_8BIT = 0x03b70200;
constexpr uint32_t SWITCH_BUS_4BIT = 0x03b70100;
constexpr uint32_t ACMD6_4BIT = 2;

constexpr uint32_t LIMIT_MS = 1000;
constexpr uint32_t LIMIT_MMC_MS = 12288;
constexpr uint32_t LIMIT_SWITCH_MS = 20480;
constexpr uint32_t LIMIT_DATA_MS = 5000;

constexpr uint32_t IDENT_HZ = 400000;
constexpr uint32_t DATA_HZ = 24000000;
constexpr uint32_t MMC_HZ = 48000000;
// Taken off the data clock after a failed test read: an SD card goes 24, 22, 20, 18 MHz over the
// four attempts.
constexpr uint32_t CLOCK_STEP_HZ = 2000000;
constexpr uint32_t START_WAIT_MS = 3;
// Attempts count from 0, so 3 allows four in all.
constexpr uint8_t LAST_ATTEMPT = 3;
constexpr uint32_t SD_OP_COND_PASSES = 3000;
constexpr uint32_t MMC_OP_COND_PASSES = 1000;
// A card that keeps answering "programming" must not hold the start-up for ever.
constexpr uint32_t PRG_STATUS_PASSES = 1000;
constexpr uint32_t STATE_PRG = 7;

constexpr uint8_t HOST_1BIT = 0x0;
constexpr uint8_t HOST_4BIT = 0x2;
constexpr uint8_t HOST_8BIT = 0x8;
constexpr uint8_t POWER_ON_33V = 0x09;
constexpr uint8_t TIMEOUT_VALUE = 0x0e;
constexpr uint16_t NORMAL_ENABLE = 0x01cf;
constexpr uint16_t ERROR_ENABLE = 0x01ff;
constexpr uint16_t XFR_READ_ONE = 0x0011;
constexpr uint32_t EXT_CSD_SEC_COUNT = 212;
constexpr uint8_t SPEC_VERS_EXT_CSD = 4;

// Timer 3 free-running from 0xffffffff at the APB clock; the start value it reads.
uint32_t stopwatch_start(bool zero_match) {
  // The timer is halted before its count and reload value are changed.
  reg_clear32(TIMER_CTRL, timer_ctrl_field(3));
  reg_write32(timer_count_reg(3), 0xffffffff);
  reg_write32(timer_reload_reg(3), 0xffffffff);
  if (zero_match) {
    reg_write32(timer_match1_reg(3), 0);
    reg_write32(timer_match2_reg(3), 0);
  }
  reg_set32(TIMER_CTRL, timer_ctrl_run(3));
  // There is one stopwatch: a new start reloads timer 3 and makes every earlier start value
  // useless, so two waits cannot be timed at once.
  return reg_read32(timer_count_reg(3));
}

void wait_reset_done(void) {
  while (reg_read8(sd_reg(SD_RESET)) & SD_RESET_ALL) {
  }
}

void wait_clock_stable(void) {
  while (!(reg_read16(sd_reg(SD_CLK)) & SD_CLK_INT_STABLE)) {
  }
}

// Whole-controller reset, bus power and identification clock, interrupt status enables.
void controller_setup(void) {
  // The reset puts the registers back to their defaults, so power, time-out, clock and enables
  // must all be written again after it, never before.
  reg_write8(sd_reg(SD_RESET), SD_RESET_ALL);
  wait_reset_done();
  reg_write8(sd_reg(SD_PWR), POWER_ON_33V);
  reg_write8(sd_reg(SD_TMO), TIMEOUT_VALUE);
  reg_write16(sd_reg(SD_CLK), SD_CLK_IDENT);
  wait_clock_stable();
  // A status bit is latched only while its enable is set; without these writes the polling loops
  // would see neither completion nor error.
  reg_write16(sd_reg(SD_NISEN), NORMAL_ENABLE);
  reg_write16(sd_reg(SD_NIXEN), NORMAL_ENABLE);
  reg_write16(sd_reg(SD_EISEN), ERROR_ENABLE);
  reg_write16(sd_reg(SD_EIXEN), ERROR_ENABLE);
}

uint32_t response(uint32_t i) { return reg_read32(sd_reg(SD_RSP0 + 4 * i)); }

// The response registers hold bits 127:8 of a long response in their bits 119:0.
void store_long_response(void) {
  uint32_t r0 = response(0), r1 = response(1), r2 = response(2), r3 = response(3);
  // Word 0 gets bits 127:96 and word 3 ends with bits 31:8 over a zero byte, as the controller
  // drops the checksum byte. sdmmc_csd_field relies on this order.
  card.reg[0] = r3 << 8 | r2 >> 24;
  card.reg[1] = r2 << 8 | r1 >> 24;
  card.reg[2] = r1 << 8 | r0 >> 24;
  card.reg[3] = r0 << 8;
}

void print_failed(const char *what, uint32_t e) {
  uart_putstr(what);
  uart_puthex(e);
  uart_putstr(")\r\n");
}

// The controller's DMA halts at a window boundary until it is given a new address. A buffer whose
// first and last byte share a window never gets there.
bool same_window(uintptr_t a, uintptr_t b) { return (a >> SD_WINDOW_SHIFT) == (b >> SD_WINDOW_SHIFT); }

// Reads the 512-byte EXT_CSD into card.ext_csd by DMA. It drives the registers itself because
// sdmmc_command has no data stage to wait for; 0 means the record is complete.
int32_t read_ext_csd(void) {
  const uintptr_t buf = reinterpret_cast<uintptr_t>(card.ext_csd);
  if (!same_window(buf, buf + sizeof card.ext_csd - 1)) {
    uart_putstr("WARNING: crosses 512KB DMA boundary!\r\n");
    return -1;
  }
  // The record was just cleared by the CPU: no dirty line may land on the DMA's data.
  clean_flush_d_cache(buf, sizeof card.ext_csd);
  sdmmc_wait_clear(SD_STA_CMD_INHIBIT);
  sdmmc_wait_clear(SD_STA_DAT_INHIBIT);
  reg_write32(sd_reg(SD_DMA_ADDR), bus_addr(buf));
  reg_write32(sd_reg(SD_ARG), 0);
  reg_write16(sd_reg(SD_BLK_SIZE), SD_BLK_SIZE_512_B512K);
  // XFR_READ_ONE leaves block counting off, so the count register plays no part in this
  // single-block read.
  reg_write16(sd_reg(SD_BLK_CNT), 0);
  reg_write16(sd_reg(SD_XFR_MODE), XFR_READ_ONE);
  // Writing the command register starts the transfer, so address, argument, block size and mode
  // have to be in place by now.
  reg_write16(sd_reg(SD_CMD), CMD8_SEND_EXT_CSD);
  while (!(reg_read16(sd_reg(SD_NIS)) & SD_NIS_CMD_DONE) && reg_read16(sd_reg(SD_EIS)) == 0) {
  }
  uint32_t start = sdmmc_stopwatch_start();
  bool timed_out = false;
  for (;;) {
    if (reg_read16(sd_reg(SD_EIS)) != 0 || (reg_read16(sd_reg(SD_NIS)) & SD_NIS_XFR_DONE)) break;
    if (sdmmc_limit_passed(start, LIMIT_DATA_MS)) {
      timed_out = true;
      break;
    }
  }
  uint16_t e = reg_read16(sd_reg(SD_EIS));
  // Status bits are cleared by writing them back as 1; any left set would be taken for the next
  // command's result.
  reg_write16(sd_reg(SD_NIS), reg_read16(sd_reg(SD_NIS)));
  reg_write16(sd_reg(SD_EIS), e);
  // Drops lines cached during the transfer, so that the CPU reads what the DMA put into DRAM.
  flush_d_cache(buf, sizeof card.ext_csd);
  if (e != 0 || timed_out) {
    print_failed("mmc_send_ext_csd() failed (0x", e);
    return -1;
  }
  return 0;
}

// A capacity whose sectors, or whose byte addresses on a byte-addressed card, do not fit
// in 32 bits cannot be addressed by the transfers.
bool capacity_addressable(void) {
  if ((card.capacity >> 9) > 0xffffffffull) return false;
  // Exactly 4 GiB still passes: its last sector, 8388607, starts at byte 4294966784, which fits in
  // 32 bits.
  if (sector_mode == 0 && card.capacity > 0x100000000ull) return false;
  return true;
}

// Where identification enters. SdIfCond is a probe that goes on to one of the other two.
enum class Path { SdIfCond, SdOpCond, Mmc };

// SD operating-conditions loop: 0 when the card is ready, else the failed result.
int32_t sd_op_cond(void) {
  for (uint32_t pass = 0; pass < SD_OP_COND_PASSES; pass++) {
    // Each ACMD41 needs its own CMD55 in front. The card has no address yet, so rca is still 0
    // here.
    sdmmc_command(CMD55_APP_CMD, card.rca << 16, LIMIT_MS);
    int32_t r = sdmmc_command(ACMD41_SD_OP_COND, card.ocr | card.hcs << 30, LIMIT_MS);
    if (r < 0) return r;
    uint32_t ocr = response(0);
    if (ocr & OCR_BUSY_DONE) {
      // The capacity bit is valid only once the card reports that its power-up is done, so it is
      // read inside this test.
      card.block_addressed = (ocr & OCR_CAPACITY) ? 1 : 0;
      sector_mode = card.block_addressed;
      return 0;
    }
  }
  return -1;
}

int32_t mmc_op_cond(void) {
  card.is_mmc = 1;
  // Later attempts must keep the clock that attempt() has lowered, so 48 MHz is set on the first
  // one only.
  if (card.attempt == 0) {
    rct_set_sd_pll(MMC_HZ);
    card.clock_hz = MMC_HZ;
  }
  // Brings the card back to idle, as SD probes may have gone before.
  int32_t r = sdmmc_command(CMD0_GO_IDLE, 0, LIMIT_MMC_MS);
  if (r != 0) return r;
  card.ocr = MMC_OCR_ARG;
  for (uint32_t pass = 0; pass < MMC_OP_COND_PASSES; pass++) {
    r = sdmmc_command(CMD1_SEND_OP_COND, card.ocr, LIMIT_MMC_MS);
    if (r < 0) return r;
    uint32_t ocr = response(0);
    if (ocr & OCR_BUSY_DONE) {
      // The card's access mode decides the addressing, whatever an earlier card left.
      sector_mode = (ocr & OCR_CAPACITY) ? 1 : 0;
      return 0;
    }
  }
  return -1;
}

// From CMD0 to a card in the ready state, by the SD or the MMC path.
int32_t identify_kind(int32_t kind) {
  // The kind chooses the entry path: 1 goes straight to the SD loop, 3 and 4 to the MMC loop, and
  // the rest probe first. The sector_mode set here is provisional: whichever loop finds the card
  // ready overwrites it.
  card.hcs = 0;
  card.rca = 0;
  card.ocr = SD_OCR_ARG;
  int32_t r = sdmmc_command(CMD0_GO_IDLE, 0, LIMIT_MS);
  sdmmc_reset_line(SD_RESET_DAT);
  if (r < 0) return r;

  Path path = Path::SdIfCond;
  switch (kind) {
    case 1:
      sector_mode = 0;
      path = Path::SdOpCond;
      break;
    case 2:
      card.hcs = 1;
      sector_mode = 1;
      break;
    case 3:
      sector_mode = 0;
      path = Path::Mmc;
      break;
    case 4:
      card.ocr = MMC_OCR_ARG;
      sector_mode = 1;
      card.is_mmc = 1;
      path = Path::Mmc;
      break;
    default:
      break;
  }
  if (path == Path::SdIfCond) {
    // Cards older than SD 2.0 and MMC cards do not answer this probe. They get another CMD0, so
    // that the failed command leaves no trace in the next step.
    if (sdmmc_command(CMD8_SEND_IF_COND, IF_COND_ARG, LIMIT_MS) == 0) {
      card.hcs = 1;
      sector_mode = 1;
    } else {
      r = sdmmc_command(CMD0_GO_IDLE, 0, LIMIT_MS);
      if (r < 0) return r;
    }
    // MMC is assumed unless both CMD55 and ACMD41 succeed.
    path = Path::Mmc;
    if (sdmmc_command(CMD55_APP_CMD, card.rca << 16, LIMIT_MS) == 0) {
      r = sdmmc_command(ACMD41_SD_OP_COND, card.ocr | card.hcs << 30, LIMIT_MS);
      store_long_response();
      // The SD loop then offers the voltage range that the card itself reported; the MMC loop
      // replaces this value with its own.
      card.ocr = response(0);
      if (r == 0) path = Path::SdOpCond;
    }
  }
  return path == Path::SdOpCond ? sd_op_cond() : mmc_op_cond();
}

// The CSD and the capacity it gives.
void decode_csd(void) {
  store_long_response();
  card.spec_vers = static_cast<uint8_t>(sdmmc_csd_field(122, 4));
  card.read_bl_len = static_cast<uint8_t>(sdmmc_csd_field(80, 4));
  if (card.block_addressed) {
    card.c_size = sdmmc_csd_field(48, 22);
    // Units of 512 KiB: c_size 15159 gives 15160 * 524288 = 7948206080 bytes, or 15523840 sectors.
    card.capacity = (static_cast<uint64_t>(card.c_size) + 1) * 524288u;
  } else {
    card.c_size = sdmmc_csd_field(62, 12);
    card.c_size_mult = static_cast<uint8_t>(sdmmc_csd_field(47, 3));
    // For example c_size 3751, multiplier 7 and block length 9 give 3752 << 9 << 9 = 983564288
    // bytes. For an MMC card of version 4 or later, attempt() replaces this with the EXT_CSD
    // sector count.
    card.capacity = (static_cast<uint64_t>(card.c_size) + 1) << (card.c_size_mult + 2) << card.read_bl_len;
  }
}

void mmc_bus_width(int32_t sel) {
  if (card.clock_hz >= DATA_HZ) {
    sdmmc_command(CMD6_SWITCH, SWITCH_HS_TIMING, LIMIT_MMC_MS);
    if (sel != 0) return;
  }
  // The first attempt tries eight data lines, later ones four, so a slot where the wide bus fails
  // the test reads gets a narrower one. If the card refuses the 8-bit switch, the host stays at
  // the one line set in attempt().
  if (card.attempt == 0) {
    if (sdmmc_command(CMD6_SWITCH, SWITCH_BUS_8BIT, LIMIT_SWITCH_MS) == 0) reg_write8(sd_reg(SD_HOST), HOST_8BIT);
  } else {
    int32_t r = sdmmc_command(CMD6_SWITCH, SWITCH_BUS_4BIT, LIMIT_SWITCH_MS);
    reg_write8(sd_reg(SD_HOST), r == 0 ? HOST_4BIT : HOST_1BIT);
  }
}

// One initialisation attempt: identification, selection, bus width, data clock, test
// reads and capacity.
int32_t attempt(int32_t kind) {
  int32_t r = identify_kind(kind);
  if (r != 0) return r;

  r = sdmmc_command(CMD2_ALL_SEND_CID, 0, LIMIT_MS);
  if (r != 0) return r;
  uint32_t arg = 0;
  if (card.is_mmc) {
    // The host assigns an MMC card's address through CMD3; an SD card picks its own and returns it
    // in the upper half of the response.
    card.rca = G_bld_mmc_rca++;
    arg = card.rca << 16;
  }
  r = sdmmc_command(CMD3_RELATIVE_ADDR, arg, LIMIT_MS);
  if (r != 0) return r;
  if (!card.is_mmc) card.rca = response(0) >> 16;
  // CMD9 is accepted only in stand-by state, so the CSD has to be read before CMD7 selects the
  // card.
  r = sdmmc_command(CMD9_SEND_CSD, card.rca << 16, LIMIT_MS);
  if (r != 0) return r;
  decode_csd();
  reg_write8(sd_reg(SD_HOST), HOST_1BIT);

  for (uint32_t pass = 0; pass < PRG_STATUS_PASSES; pass++) {
    if (sdmmc_command(CMD13_SEND_STATUS, card.rca << 16, LIMIT_MS) != 0) break;
    // Bits 12:9 of the status hold the card's state: 0xe00 >> 9 is 7, still programming, while
    // 0x700 gives 3, stand-by, and ends the wait.
    if (((response(0) >> 9) & 0xf) != STATE_PRG) break;
  }
  // A failed selection does not end the attempt; the test reads below decide.
  int32_t sel = sdmmc_command(CMD7_SELECT, card.rca << 16, LIMIT_MS);

  if (!card.is_mmc) {
    sdmmc_command(CMD55_APP_CMD, card.rca << 16, LIMIT_MS);
    // Disconnects the card's pull-up on DAT3, which is needed as a data line once the bus is 4
    // bits wide.
    sdmmc_command(ACMD42_CARD_DETECT, 0, LIMIT_MMC_MS);
    sdmmc_command(CMD55_APP_CMD, card.rca << 16, LIMIT_MS);
    sdmmc_command(ACMD6_BUS_WIDTH, ACMD6_4BIT, LIMIT_MMC_MS);
    reg_write8(sd_reg(SD_HOST), HOST_4BIT);
  } else if (card.spec_vers >= SPEC_VERS_EXT_CSD) {
    mmc_bus_width(sel);
  }
  sdmmc_command(CMD16_SET_BLOCKLEN, SD_SECTOR_SIZE, LIMIT_MS);

  // The card's clock is stopped while the PLL changes, so that the card sees no irregular pulses.
  reg_write16(sd_reg(SD_CLK), reg_read16(sd_reg(SD_CLK)) & ~SD_CLK_ON);
  rct_set_sd_pll(card.clock_hz);
  reg_write16(sd_reg(SD_CLK), SD_CLK_ON);
  wait_clock_stable();
  reg_write16(sd_reg(SD_BLK_SIZE), SD_BLK_SIZE_512_B512K);

  // Proves the new clock and bus width with real transfers, of one sector and then two. A failure
  // lowers the clock for the next attempt; later failures leave it alone.
  r = sdmmc_read_sector(0, 1, safe_buf);
  if (r == 0) r = sdmmc_read_sector(0, 2, safe_buf);
  if (r < 0) {
    card.clock_hz -= CLOCK_STEP_HZ;
    return r;
  }
  if (card.is_mmc && card.spec_vers >= SPEC_VERS_EXT_CSD) {
    if (read_ext_csd() != 0) return -1;
    const uint8_t *s = card.ext_csd + EXT_CSD_SEC_COUNT;
    // Little-endian: bytes 00 00 d0 01 give 0x01d00000 = 30408704 sectors. The top byte is cast
    // first because shifting it by 24 as an int could reach the sign bit.
    uint32_t sec_count = s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
    card.capacity = static_cast<uint64_t>(sec_count) * SD_SECTOR_SIZE;
  }
  if (!capacity_addressable()) {
    // With the capacity cleared, sdmmc_get_total_sectors reports 0 for a card that was turned
    // down.
    card.capacity = 0;
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------- shared stages
uint32_t sdmmc_stopwatch_start(void) { return stopwatch_start(false); }

bool sdmmc_limit_passed(uint32_t start, uint32_t limit_ms) {
  // The timer counts down, so elapsed time is start minus now, and the unsigned difference
  // survives one wrap. At 72 MHz, 144000 counts / 72000 are 2 ms. Limits must stay shorter than
  // one full round of the counter.
  const uint32_t cycles = start - reg_read32(timer_count_reg(3));
  const uint32_t per_ms = get_apb_bus_freq_hz() / 1000;
  // Below one count a millisecond (a core PLL powered down, say) the stopwatch measures
  // nothing: the quotient would be 0 by the clock arithmetic's rule and the wait would
  // never end, so every limit counts as passed and the wait ends as a time-out.
  if (per_ms == 0) return true;
  return cycles / per_ms >= limit_ms;
}

void sdmmc_wait_clear(uint32_t present_bits) {
  while (reg_read32(sd_reg(SD_STA)) & present_bits) {
  }
}

// Resets just the command or the data part of the controller, leaving clock and bus settings
// alone. Any value other than SD_RESET_CMD is waited for on the data inhibit bit.
void sdmmc_reset_line(uint8_t line) {
  reg_write8(sd_reg(SD_RESET), line);
  sdmmc_wait_clear(line == SD_RESET_CMD ? SD_STA_CMD_INHIBIT : SD_STA_DAT_INHIBIT);
}

// Sector 8 becomes 8 on a sector-addressed card and 4096 on a byte-addressed one.
// capacity_addressable keeps the product within 32 bits.
uint32_t sdmmc_card_address(uint32_t sector) { return sector_mode ? sector : sector * SD_SECTOR_SIZE; }

bool sdmmc_controller_ready(void) {
  // True does not mean that a card answered: slot_type is set before the first attempt and stays
  // after a failed one.
  return card.slot_type == SM_SLOT_SD0 || card.slot_type == SM_SLOT_SD1 || card.slot_type == SM_SLOT_SD0_FIO;
}

void sdmmc_route(int32_t type) {
  if (type == SM_SLOT_SD0_FIO) {
    reg_set32(FLASH_CTRL, FLASH_CTRL_SD_SLOT);
  } else {
    reg_clear32(FLASH_CTRL, FLASH_CTRL_SD_SLOT);
  }
  reg_set32(FLASH_DMA_CTRL, FLASH_DMA_CTRL_SD_ROUTE);
}

// ---------------------------------------------------------------------- interface
int32_t sdmmc_command(uint32_t cmd, uint32_t arg, uint32_t limit_ms) {
  // A command with busy is done when the card releases DAT0 (transfer complete), so
  // that no later status bit of it is left for the next command or transfer.
  const bool busy = (cmd & SD_CMD_RESP_MASK) == SD_CMD_RESP_BUSY;
  sdmmc_wait_clear(SD_STA_CMD_INHIBIT);
  // The argument goes first, since writing the command register sends the command.
  reg_write32(sd_reg(SD_ARG), arg);
  reg_write16(sd_reg(SD_CMD), static_cast<uint16_t>(cmd));
  uint32_t start = sdmmc_stopwatch_start();
  uint16_t n, e;
  bool timed_out = false;
  for (;;) {
    n = reg_read16(sd_reg(SD_NIS));
    e = reg_read16(sd_reg(SD_EIS));
    // The limit is tested before completion, so a command seen to finish on the very pass that
    // reaches the limit still counts as timed out.
    if (sdmmc_limit_passed(start, limit_ms)) {
      timed_out = true;
      break;
    }
    if (e != 0 || (n & SD_NIS_ERROR)) break;
    if ((n & SD_NIS_CMD_DONE) && (!busy || (n & SD_NIS_XFR_DONE))) break;
  }
  e = reg_read16(sd_reg(SD_EIS));
  // Clears the normal bits seen in the last pass, and the error bits as re-read after it.
  reg_write16(sd_reg(SD_NIS), n);
  reg_write16(sd_reg(SD_EIS), e);
  if (timed_out) {
    uart_putstr("sdmmc_command( 0x");
    uart_puthex(cmd);
    uart_putstr(" ) timeout\r\n");
  }
  if (e != 0 || (n & SD_NIS_ERROR) || timed_out) {
    // Free the lines the command holds, or the next command waits on them for ever.
    sdmmc_reset_line(SD_RESET_CMD);
    if (busy) sdmmc_reset_line(SD_RESET_DAT);
  }
  if (e != 0 || (n & SD_NIS_ERROR)) {
    uart_putstr("sdmmc_command( 0x");
    uart_puthex(cmd);
    uart_putstr(" ) [ 0x");
    uart_puthex(e);
    uart_putstr(" , 0x");
    uart_puthex(n);
    uart_putstr(" ] failed\r\n");
    // An error status wins over a time-out: -2 whenever the controller flagged an error, -1 for a
    // time-out alone.
    return -2;
  }
  return timed_out ? -1 : 0;
}

int32_t sdmmc_init(int32_t type, int32_t kind) {
  // Started this early so that the 3 ms wait below also covers the PLL and routing set-up.
  uint32_t start = stopwatch_start(true);
  switch (type) {
    case SM_SLOT_SD0:
    case SM_SLOT_SD0_FIO:
      sd_base = SD0_BASE;
      break;
    case SM_SLOT_SD1:
      sd_base = SD1_BASE;
      break;
    default:
      // An unknown slot leaves the card record and the controller untouched.
      return -1;
  }
  rct_set_sd_pll(IDENT_HZ);
  sdmmc_route(type);
  while (!sdmmc_limit_passed(start, START_WAIT_MS)) {
  }
  controller_setup();

  memset(&card, 0, sizeof card);
  card.clock_hz = DATA_HZ;
  card.slot_type = type;
  for (;;) {
    int32_t r = attempt(kind);
    if (r == 0) return 0;
    if (card.attempt == LAST_ATTEMPT) {
      uart_putstr("sdmmc init fail\r\n");
      return r;
    }
    card.attempt++;
    // The next attempt starts from a reset controller at the identification clock setting, with
    // whatever data clock the last one left in the record.
    controller_setup();
  }
}

uint32_t sdmmc_csd_field(int32_t start, int32_t size) {
  // For start 62 and size 12, w is 1 and o is 30: card.reg[2] supplies the low 2 bits and
  // card.reg[1], shifted left by 2, the other 10. A field must not reach past bit 127.
  const uint32_t w = static_cast<uint32_t>(start) / 32, o = static_cast<uint32_t>(start) % 32;
  uint32_t v = card.reg[3 - w] >> o;
  // Bits above the word only when the field reaches past it.
  if (o != 0 && o + static_cast<uint32_t>(size) > 32) v |= card.reg[2 - w] << (32 - o);
  // A 32-bit field skips the mask, because shifting a 32-bit value by 32 is undefined.
  return size >= 32 ? v : v & ((1u << size) - 1);
}

// The cast loses nothing after a successful sdmmc_init, which refuses capacities of more than
// 0xffffffff sectors.
uint32_t sdmmc_get_total_sectors(void) { return static_cast<uint32_t>(card.capacity >> 9); }
