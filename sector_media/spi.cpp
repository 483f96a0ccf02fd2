#include "sector_media/spi.h"

#include "bld/gpio.h"
#include "bld/io.h"
#include "clock/util.h"

spi_ctrl_record spi_ctrl_info[SPI_CHIP_SELECTS];
spi_poll_limits spi_poll_limit = {0x10000000, 0xffffffff};

namespace {

// Serial-port controller 0.
constexpr uint32_t SSI_BASE = 0x70002000;
constexpr uint32_t SSI_CTRL0 = SSI_BASE + 0x00;
constexpr uint32_t SSI_CTRL1 = SSI_BASE + 0x04;  // frames to receive minus one
constexpr uint32_t SSI_ENABLE = SSI_BASE + 0x08;
constexpr uint32_t SSI_MW_CTRL = SSI_BASE + 0x0c;
constexpr uint32_t SSI_SLAVE_ENABLE = SSI_BASE + 0x10;
constexpr uint32_t SSI_BAUD = SSI_BASE + 0x14;
constexpr uint32_t SSI_TX_THRESHOLD = SSI_BASE + 0x18;
constexpr uint32_t SSI_RX_THRESHOLD = SSI_BASE + 0x1c;
constexpr uint32_t SSI_TX_LEVEL = SSI_BASE + 0x20;
constexpr uint32_t SSI_RX_LEVEL = SSI_BASE + 0x24;
constexpr uint32_t SSI_STATUS = SSI_BASE + 0x28;
constexpr uint32_t SSI_INT_MASK = SSI_BASE + 0x2c;
constexpr uint32_t SSI_INT_STATUS = SSI_BASE + 0x30;
constexpr uint32_t SSI_INT_CLEAR = SSI_BASE + 0x48;  // a read clears the interrupt status
constexpr uint32_t SSI_DATA = SSI_BASE + 0x60;

constexpr uint32_t SSI_STATUS_BUSY = 1u << 0;
constexpr uint32_t SSI_STATUS_TX_NOT_FULL = 1u << 1;
constexpr uint32_t SSI_STATUS_RX_NOT_EMPTY = 1u << 3;

constexpr uint32_t CTRL0_FORMAT_SHIFT = 4;
constexpr uint32_t CTRL0_CPHA_SHIFT = 6;
constexpr uint32_t CTRL0_CPOL_SHIFT = 7;
constexpr uint32_t CTRL0_TMOD_SHIFT = 8;
constexpr uint32_t CTRL0_CONTROL_SIZE_SHIFT = 12;
constexpr uint32_t TMOD_WRITE_READ = 0, TMOD_WRITE = 1, TMOD_READ = 2;

constexpr uint32_t DIR_READ = 0, DIR_WRITE = 1;

// Interrupt mask per operation and the status bits that mean the transfer failed.
constexpr uint32_t INT_MASK_TX = 0x03;
constexpr uint32_t INT_MASK_RX = 0x1c;
constexpr uint32_t INT_TX_FAILED = 1u << 1;
constexpr uint32_t INT_RX_FAILED = 0x1c;

constexpr uint32_t FIFO_DEPTH = 16;
constexpr uint32_t TX_THRESHOLD_FULL = 15;
constexpr uint32_t RX_THRESHOLD_WRITE = 7;
constexpr uint8_t MODE_MAX = 8;
constexpr uint8_t MODE_MICROWIRE_FIRST = 5;
constexpr uint8_t FORMAT_TI = 1, FORMAT_MICROWIRE = 2;
constexpr uint32_t NO_DIVIDER_BAUD = 0xffffffff;
constexpr uint32_t DIVIDER_MAX = 0xfffe;  // the largest even divider in 16 bits

const uint8_t spi_frm_format[MODE_MAX + 1] = {0, 0, 0, 0, FORMAT_TI, 2, 2, 2, 2};
const uint8_t spi_gpio_map[SPI_CHIP_SELECTS] = {5, 6, 48, 49, 88, 89, 90, 91};  // chip-select pins

// Only controller 0 has a register block and records here.
bool served(uint8_t controller, uint8_t chip_select) { return controller == 0 && chip_select < SPI_CHIP_SELECTS; }

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// False when the controller is still busy after the bound; transmit words left alone
// do not count as busy.
bool wait_idle() {
  for (uint32_t n = 0; n < spi_poll_limit.idle; n++) {
    if (reg_read32(SSI_TX_LEVEL) == 0 && !(reg_read32(SSI_STATUS) & SSI_STATUS_BUSY)) return true;
  }
  return !(reg_read32(SSI_STATUS) & SSI_STATUS_BUSY);
}

// False when the transmit FIFO stays full for the idle wait's bound: the shifter has
// stopped (no serial clock, for example), and no word would ever leave.
bool wait_tx_room() {
  for (uint32_t n = 0; n < spi_poll_limit.idle; n++) {
    if (reg_read32(SSI_STATUS) & SSI_STATUS_TX_NOT_FULL) return true;
  }
  return false;
}

// Clears the interrupt status, releases the chip select and disables the controller.
void release() {
  (void)reg_read32(SSI_INT_CLEAR);
  reg_write32(SSI_SLAVE_ENABLE, 0);
  reg_write32(SSI_ENABLE, 0);
}

struct Op {
  uint32_t tmod, direction, tx_threshold, rx_threshold, int_mask;
};

// Waits for the controller to be idle and programs it for the operation, enabled; the
// caller then fills the transmit FIFO and selects the chip. False: it stayed busy, and
// is left released and disabled.
bool start(spi_ctrl_record &r, const Op &op) {
  if (!wait_idle()) {
    release();
    return false;
  }
  reg_write32(SSI_ENABLE, 0);
  reg_write32(SSI_CTRL0, r.frame_size | (uint32_t{r.frame_format} << CTRL0_FORMAT_SHIFT) |
                             (uint32_t{r.cpha} << CTRL0_CPHA_SHIFT) | (uint32_t{r.cpol} << CTRL0_CPOL_SHIFT) |
                             (op.tmod << CTRL0_TMOD_SHIFT) |
                             (uint32_t{r.control_frame_size} << CTRL0_CONTROL_SIZE_SHIFT));
  if (r.mode >= MODE_MICROWIRE_FIRST) {
    reg_write32(SSI_MW_CTRL, r.mw_bit0 | (op.direction << 1) | (uint32_t{r.mw_bit2} << 2));
    r.mw_bit1 = static_cast<uint8_t>(op.direction);
  }
  reg_write32(SSI_BAUD, r.divider);
  reg_write32(SSI_TX_THRESHOLD, op.tx_threshold);
  reg_write32(SSI_RX_THRESHOLD, op.rx_threshold);
  reg_write32(SSI_INT_MASK, op.int_mask);
  reg_write32(SSI_ENABLE, 1);
  return true;
}

void select(uint8_t chip_select) { reg_write32(SSI_SLAVE_ENABLE, 1u << chip_select); }

// The end of a transfer whose words stopped leaving the transmit FIFO.
int32_t stalled() {
  release();
  return -1;
}

// -1 when the controller is still busy, reports one of fail_bits, or short is set.
int32_t finish(uint32_t fail_bits, bool short_read) {
  const bool idle = wait_idle();
  const uint32_t s = reg_read32(SSI_INT_STATUS) & fail_bits;
  release();
  return (!idle || s || short_read) ? -1 : 0;
}

// Takes the words that are in (at most `missing`) and returns how many it took; counts
// empty polls in *empty.
uint32_t take_words(uint16_t *dst, uint32_t missing, uint32_t *empty) {
  const uint32_t n = reg_read32(SSI_RX_LEVEL);
  if (n == 0) {
    (*empty)++;
    return 0;
  }
  const uint32_t take = min_u32(n, missing);
  for (uint32_t i = 0; i < take; i++) dst[i] = static_cast<uint16_t>(reg_read32(SSI_DATA));
  return take;
}

// After a frame has gone out: keeps one received word while fewer than `want` are in,
// else reads and drops it.
void keep_or_drop(uint16_t *dst, uint32_t want, uint32_t *received) {
  if (reg_read32(SSI_RX_LEVEL) == 0) return;
  const uint16_t w = static_cast<uint16_t>(reg_read32(SSI_DATA));
  if (*received < want) dst[(*received)++] = w;
}

int32_t read_frames(spi_ctrl_record &r, uint8_t chip_select, uint16_t *buffer, uint16_t count) {
  reg_write32(SSI_CTRL1, static_cast<uint16_t>(count - 1));
  if (!start(r, {TMOD_READ, DIR_READ, TX_THRESHOLD_FULL, 0, INT_MASK_RX})) return -1;
  reg_write32(SSI_DATA, 0);  // starts the receive-only transfer
  select(chip_select);
  uint32_t received = 0, idle = 0;
  bool timed_out = false;
  while (received < count) {
    if (reg_read32(SSI_STATUS) & SSI_STATUS_RX_NOT_EMPTY) {
      if (reg_read32(SSI_RX_LEVEL) != 0) {
        buffer[received++] = static_cast<uint16_t>(reg_read32(SSI_DATA));
        idle = 0;
      }
    } else if (++idle >= spi_poll_limit.rx_idle) {
      timed_out = true;
      break;
    }
  }
  return finish(INT_RX_FAILED, timed_out);
}

// Microwire: each control word (or the one control word, mw_bit0 set) brings data in.
int32_t read_microwire(spi_ctrl_record &r, uint8_t chip_select, uint16_t *buffer, uint16_t count) {
  reg_write32(SSI_CTRL1, static_cast<uint16_t>(count - 1));
  if (!start(r, {TMOD_READ, DIR_READ, TX_THRESHOLD_FULL, 0, INT_MASK_TX})) return -1;
  const uint32_t controls = r.mw_bit0 ? 1 : count;
  const uint32_t prefill = min_u32(controls, FIFO_DEPTH);
  for (uint32_t i = 0; i < prefill; i++) reg_write32(SSI_DATA, buffer[i]);
  select(chip_select);
  // Words come in behind the control words that caused them, so a stored word never
  // overwrites a control word still to be sent.
  uint32_t received = 0;
  for (uint32_t i = prefill; i < controls; i++) {
    if (!wait_tx_room()) return stalled();
    reg_write32(SSI_DATA, buffer[i]);
    keep_or_drop(buffer, count, &received);
  }
  uint32_t empty = 0;
  while (received < count && empty < spi_poll_limit.rx_idle)
    received += take_words(buffer + received, count - received, &empty);
  return finish(INT_TX_FAILED, received < count);
}

}  // namespace

int32_t spi_master_config(uint8_t controller, uint8_t chip_select, uint8_t mode, uint8_t frame_sizes, uint32_t baud) {
  if (!served(controller, chip_select) || mode > MODE_MAX) return -1;
  uint32_t divider = 0;
  if (baud != NO_DIVIDER_BAUD) {
    // An even divider, rounded up from the truncated quotient. A rate it cannot give
    // (above the clock, or so low that 16 bits do not hold the divider) is refused
    // rather than run at a clock nobody asked for.
    if (baud == 0) return -1;
    divider = (get_ssi_freq_hz() / baud + 1) & ~1u;
    if (divider == 0 || divider > DIVIDER_MAX) return -1;
  }
  spi_ctrl_record &r = spi_ctrl_info[chip_select];
  r.mode = mode;
  r.cpol = (mode >> 1) & 1;
  r.cpha = mode & 1;
  r.frame_format = spi_frm_format[mode];
  r.frame_size = frame_sizes & 0xf;
  r.control_frame_size = frame_sizes >> 4;
  r.baud = baud;
  if (mode >= MODE_MICROWIRE_FIRST) {
    r.mw_bit0 = (mode - MODE_MICROWIRE_FIRST) & 1;
    r.mw_bit2 = static_cast<uint8_t>((mode - MODE_MICROWIRE_FIRST) >> 1);
  }
  r.divider = static_cast<uint16_t>(divider);
  gpio_config_hw(spi_gpio_map[chip_select]);
  return 0;
}

int32_t spi_master_write(uint8_t controller, uint8_t chip_select, const uint16_t *data, uint16_t count) {
  if (!served(controller, chip_select)) return -1;
  spi_ctrl_record &r = spi_ctrl_info[chip_select];
  const uint32_t tx_threshold = count <= TX_THRESHOLD_FULL ? static_cast<uint8_t>(count - 1) : TX_THRESHOLD_FULL;
  if (!start(r, {TMOD_WRITE, DIR_WRITE, tx_threshold, RX_THRESHOLD_WRITE, INT_MASK_TX})) return -1;
  const uint32_t prefill = min_u32(count, FIFO_DEPTH);
  for (uint32_t i = 0; i < prefill; i++) reg_write32(SSI_DATA, data[i]);
  select(chip_select);
  for (uint32_t i = prefill; i < count; i++) {
    if (!wait_tx_room()) return stalled();
    reg_write32(SSI_DATA, data[i]);
  }
  return finish(INT_TX_FAILED, false);
}

int32_t spi_master_read(uint8_t controller, uint8_t chip_select, uint16_t *buffer, uint16_t count) {
  if (!served(controller, chip_select)) return -1;
  spi_ctrl_record &r = spi_ctrl_info[chip_select];
  return r.frame_format == FORMAT_MICROWIRE ? read_microwire(r, chip_select, buffer, count)
                                            : read_frames(r, chip_select, buffer, count);
}

int32_t spi_master_write_read(uint8_t controller, uint8_t chip_select, const uint16_t *write_data,
                              uint16_t *read_data, uint16_t write_count, uint16_t read_count) {
  if (!served(controller, chip_select)) return -1;
  spi_ctrl_record &r = spi_ctrl_info[chip_select];
  if (r.frame_format > FORMAT_TI) return -1;
  if (!start(r, {TMOD_WRITE_READ, DIR_READ, TX_THRESHOLD_FULL, 0, INT_MASK_TX})) return -1;
  // Frames: the write words, then zeros until read_count words have come back.
  const uint32_t total = write_count > read_count ? write_count : read_count;
  const uint32_t prefill = min_u32(total, FIFO_DEPTH);
  for (uint32_t i = 0; i < prefill; i++) reg_write32(SSI_DATA, i < write_count ? write_data[i] : 0);
  select(chip_select);
  uint32_t received = 0;
  for (uint32_t i = prefill; i < total; i++) {
    if (!wait_tx_room()) return stalled();
    reg_write32(SSI_DATA, i < write_count ? write_data[i] : 0);
    keep_or_drop(read_data, read_count, &received);
  }
  uint32_t empty = 0;
  while (received < read_count && empty < spi_poll_limit.rx_idle) {
    const uint32_t took = take_words(read_data + received, read_count - received, &empty);
    if (took) empty = 0;
    received += took;
  }
  return finish(INT_TX_FAILED, received < read_count);
}

// The PROM path needs no serial-port set-up in this build.
void spi_init(uint32_t) {}
void spi_slave_handler(void) {}
void spi_config_ena_pin_polarity(void) {}

int32_t nor_read_data(void) { return -1; }
