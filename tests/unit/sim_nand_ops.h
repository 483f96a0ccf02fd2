// Model tests of the flash controller: a fixture with a small NAND chip, and helpers
// that drive the controller's registers in the order the NAND driver does, one operation
// each. They talk to the registers only (reg_read32/reg_write32), never to the firmware.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bld/io.h"
#include "sim/nand_ecc.h"
#include "soc_fixture.h"

namespace nandsim {

constexpr uint32_t FLASH_CTRL = 0x60001000, FLASH_DMA_CTRL = 0x60001080, FLASH_DMA_ADDR = 0x60001084,
                   FLASH_DMA_STATUS = 0x6000108c, NAND_CONTROL = 0x60001120, NAND_COMMAND = 0x60001124,
                   NAND_TIM0 = 0x60001128, NAND_STATUS = 0x60001140, NAND_ID_VALUE = 0x60001144,
                   NAND_DONE = 0x60001150, DATA_PORT = 0x60000000, CH0_CTRL = 0x60012300, CH0_SRC = 0x60012304,
                   CH0_DST = 0x60012308, CH0_STATUS = 0x6001230c, CH0_DESC = 0x60012380, INT_STATUS = 0x600123f0,
                   EXT_CE = 0x6000b04c;
// GPIO bank 1 (pins 32-63): write-protect pin 39 and the chip enables 47, 52, 53.
constexpr uint32_t GPIO1 = 0x7000a000, GPIO_DATA = 0x00, GPIO_DIR = 0x04, GPIO_AFSEL = 0x18, GPIO_MASK = 0x28;
constexpr uint32_t WP_BIT = 1u << (39 - 32);
constexpr uint32_t CE_BIT[4] = {0, 1u << (47 - 32), 1u << (52 - 32), 1u << (53 - 32)};

constexpr uint32_t CONTROL = 0x03e00150;  // the device's control word, one bank
constexpr uint32_t DONE = 1u << 24, ERROR = 1u << 25, ECC_FLAG = 1u << 26;
constexpr uint32_t CMD_RESET = 0x2, CMD_ERASE = 0x9, CMD_READ_ID = 0xa, CMD_READ_STATUS = 0xc;

inline uint32_t addr_of(void *p) { return bus_addr(p); }

// The DMA engine reaches only static memory (below 4 GiB on the host): the helpers bounce
// the tests' buffers, which may live on the heap, through these.
constexpr uint32_t DMA_BOUNCE_BYTES = 1u << 20;
alignas(32) inline uint8_t dma_bounce[DMA_BOUNCE_BYTES];
alignas(32) inline volatile uint32_t dma_desc[12];

class NandSim : public SocTest {
 protected:
  // 16 blocks of 64 pages of 2048 + 64 bytes: small enough to make real in every test.
  void configure(sim::SocConfig &c) override {
    c.nand.geometry.blocks = 16;
    c.nand.faults.seed = 7;
  }
  const sim::NandGeometry &geo() const { return cfg.nand.geometry; }
  sim::NandChip &chip(uint32_t i = 0) { return soc->fio.chip(i); }
  uint32_t page_addr(uint32_t block, uint32_t page) const {
    return (block * geo().pages_per_block + page) * geo().main_size;
  }

  template <typename F>
  void poll(F done) {
    for (int i = 0; i < 10'000'000; i++) {
      if (done()) return;
    }
    FAIL() << "poll never ended";
  }

  void wp(bool high) {
    uint32_t d = reg_read32(GPIO1 + GPIO_DATA);
    reg_write32(GPIO1 + GPIO_DATA, high ? d | WP_BIT : d & ~WP_BIT);
  }

  // The controller's operating state, as the driver's reset leaves it: timings loaded, the
  // write-protect pin a low software output.
  void init(uint32_t control = CONTROL) {
    control_ = control;
    reg_write32(FLASH_DMA_STATUS, 0);
    reg_write32(FLASH_DMA_CTRL, 0x00800000);
    reg_write32(GPIO1 + GPIO_AFSEL, reg_read32(GPIO1 + GPIO_AFSEL) & ~WP_BIT);
    reg_write32(GPIO1 + GPIO_DIR, reg_read32(GPIO1 + GPIO_DIR) | WP_BIT);
    reg_write32(GPIO1 + GPIO_MASK, reg_read32(GPIO1 + GPIO_MASK) | WP_BIT);
    wp(false);
    reg_write32(NAND_CONTROL, control);
    reg_write32(NAND_DONE, 0);
    for (uint32_t i = 0; i < 6; i++) reg_write32(NAND_TIM0 + 4 * i, 0x01010101);
  }

  // Chips 1..3 on their enables (what the bank probe and the reset do for several banks).
  void enable_chips(uint32_t n) {
    reg_write32(EXT_CE, reg_read32(EXT_CE) | 4);
    for (uint32_t i = 1; i < n; i++) {
      reg_write32(GPIO1 + GPIO_AFSEL, reg_read32(GPIO1 + GPIO_AFSEL) | CE_BIT[i]);
      reg_write32(GPIO1 + GPIO_MASK, reg_read32(GPIO1 + GPIO_MASK) & ~CE_BIT[i]);
    }
  }

  void command(uint32_t word) {
    reg_write32(NAND_COMMAND, word);
    poll([] { return reg_read32(NAND_DONE) & 1; });
    reg_write32(NAND_DONE, 0);
  }
  int status_check() {
    reg_write32(NAND_STATUS, 0);
    command(CMD_READ_STATUS);
    return reg_read32(NAND_STATUS) & 1 ? -1 : 0;
  }

  int erase(uint32_t block, bool set_wp = true) {
    if (set_wp) wp(true);
    reg_write32(FLASH_DMA_CTRL, 0x00800000);
    reg_write32(FLASH_CTRL, 0x1);
    reg_write32(NAND_CONTROL, control_);
    reg_write32(NAND_DONE, 0);
    reg_write32(NAND_COMMAND, page_addr(block, 0) | CMD_ERASE);
    poll([] { return reg_read32(NAND_DONE) & 1; });
    last_status = reg_read32(FLASH_DMA_STATUS);
    reg_write32(NAND_DONE, 0);
    reg_write32(FLASH_DMA_STATUS, 0);
    wp(false);
    if (last_status & (ERROR | ECC_FLAG)) return -1;
    command(CMD_READ_STATUS);
    if (reg_read32(NAND_STATUS) & 1) {
      command(CMD_RESET);
      return -1;
    }
    return 0;
  }

  // Main-area program of `pages` pages from buf.
  int program(uint32_t block, uint32_t page, uint32_t pages, const void *buf, bool ecc = true, bool set_wp = true) {
    uint32_t bytes = pages * geo().main_size;
    return program_with(block, page, buf, ecc ? 0x11 : 0x1, ecc ? 0x04020000 : 0, bytes | 0xc6800000,
                        bytes | 0x9e800000, set_wp);
  }
  // The same with the mode values given: FLASH_CTRL, the NAND_CONTROL flags, the
  // FLASH_DMA_CTRL trigger and channel 0's control word.
  int program_with(uint32_t block, uint32_t page, const void *buf, uint32_t flash_ctrl, uint32_t flags,
                   uint32_t trigger, uint32_t ch_ctrl, bool set_wp = true, bool idle_first = true) {
    start_program(block, page, buf, flash_ctrl, flags, trigger, ch_ctrl, set_wp, idle_first);
    poll([] {
      return (reg_read32(NAND_DONE) & 1) && (reg_read32(INT_STATUS) & 1) && !(reg_read32(CH0_CTRL) >> 31) &&
             (reg_read32(FLASH_DMA_STATUS) & DONE) && !(reg_read32(FLASH_DMA_CTRL) >> 31);
    });
    last_status = reg_read32(FLASH_DMA_STATUS);
    clear_transfer();
    wp(false);
    if (last_status & (ERROR | ECC_FLAG)) return -1;
    return status_check();
  }

  // The set-up and the trigger of a main-area program, without the wait.
  void start_program(uint32_t block, uint32_t page, const void *buf, uint32_t flash_ctrl = 0x11,
                     uint32_t flags = 0x04020000, uint32_t trigger = 2048 | 0xc6800000,
                     uint32_t ch_ctrl = 2048 | 0x9e800000, bool set_wp = true, bool idle_first = true) {
    if (idle_first) reg_write32(FLASH_DMA_CTRL, 0x00800000);
    if (set_wp) wp(true);
    reg_write32(FLASH_CTRL, flash_ctrl);
    reg_write32(NAND_CONTROL, control_ | flags);
    channel(dma_src(buf, trigger & 0x3fffff), DATA_PORT, ch_ctrl);
    reg_write32(FLASH_DMA_ADDR, page_addr(block, page));
    reg_write32(FLASH_DMA_CTRL, trigger);
  }

  // Pulse of the flash I/O reset lines in the clock controller (RCT+0x74).
  void fio_reset() {
    reg_write32(0x70170074, 0xf);
    reg_write32(0x70170074, 0);
  }

  // Main-area read; an ECC flag is left in last_status (no software re-check here).
  int read(uint32_t block, uint32_t page, uint32_t pages, void *buf, bool ecc = true) {
    uint32_t bytes = pages * geo().main_size;
    start_read(block, page, pages, buf, ecc);
    poll([] { return reg_read32(INT_STATUS) & 1; });
    reg_write32(INT_STATUS, 0);
    reg_write32(CH0_STATUS, 0);
    last_status = reg_read32(FLASH_DMA_STATUS);
    reg_write32(FLASH_DMA_STATUS, 0);
    if (last_status & ERROR) return -1;
    poll([] { return reg_read32(NAND_DONE) & 1; });
    reg_write32(NAND_DONE, 0);
    bounce_out(buf, bytes);
    return status_check();
  }

  void start_read(uint32_t block, uint32_t page, uint32_t pages, void *buf, bool ecc = true) {
    uint32_t bytes = pages * geo().main_size;
    reg_write32(FLASH_DMA_CTRL, 0x00800000);
    reg_write32(FLASH_CTRL, ecc ? 0x15 : 0x1);
    reg_write32(NAND_CONTROL, control_ | (ecc ? 0x04080400 : 0x400));
    channel(DATA_PORT, dma_dst(buf, bytes), bytes | 0xae800000);
    reg_write32(FLASH_DMA_ADDR, page_addr(block, page));
    reg_write32(FLASH_DMA_CTRL, bytes | 0x86800000);
  }

  // Spare areas of `pages` pages by descriptor, back to back in buf.
  int program_spare(uint32_t block, uint32_t page, uint32_t pages, const void *buf) {
    return spare(block, page, pages, dma_src(buf, pages * geo().spare_size), true);
  }
  int read_spare(uint32_t block, uint32_t page, uint32_t pages, void *buf) {
    int r = spare(block, page, pages, dma_dst(buf, pages * geo().spare_size), false);
    bounce_out(buf, pages * geo().spare_size);
    return r;
  }
  // A buffer the bus reaches is used as it is (so that the tests of misaligned and
  // unmapped addresses see those addresses); any other goes through the bounce buffer.
  static bool reachable(const void *buf) { return reinterpret_cast<uintptr_t>(buf) <= UINT32_MAX; }
  static uint32_t dma_src(const void *buf, uint32_t bytes) {
    if (reachable(buf)) return addr_of(const_cast<void *>(buf));
    if (bytes > DMA_BOUNCE_BYTES) throw std::length_error("transfer larger than the DMA bounce buffer");
    std::memcpy(dma_bounce, buf, bytes);
    return addr_of(dma_bounce);
  }
  static uint32_t dma_dst(void *buf, uint32_t bytes) {
    if (reachable(buf)) return addr_of(buf);
    if (bytes > DMA_BOUNCE_BYTES) throw std::length_error("transfer larger than the DMA bounce buffer");
    return addr_of(dma_bounce);
  }
  static void bounce_out(void *buf, uint32_t bytes) {
    if (!reachable(buf)) std::memcpy(buf, dma_bounce, bytes);
  }

  void channel(uint32_t src, uint32_t dst, uint32_t ctrl) {
    reg_write32(CH0_STATUS, 0);
    reg_write32(CH0_SRC, src);
    reg_write32(CH0_DST, dst);
    reg_write32(CH0_CTRL, ctrl);
  }
  void clear_transfer() {
    reg_write32(NAND_DONE, 0);
    reg_write32(FLASH_DMA_STATUS, 0);
    reg_write32(INT_STATUS, 0);
    reg_write32(CH0_STATUS, 0);
  }

  // The set-up and the trigger of a spare transfer (buf: a bus address), without the wait.
  void start_spare(uint32_t block, uint32_t page, uint32_t pages, uint32_t buf, bool prog) {
    uint32_t count = pages * geo().spare_size;
    desc[0] = prog ? buf : DATA_PORT;
    desc[1] = prog ? DATA_PORT : buf;
    desc[2] = 0;
    desc[3] = addr_of(const_cast<uint32_t *>(&desc[8]));
    desc[4] = count;
    desc[5] = prog ? 0x01710003 : 0x01b10003;
    desc[8] = 0;
    if (prog) wp(true);
    reg_write32(FLASH_CTRL, prog ? 0x10 : 0x11);
    reg_write32(NAND_CONTROL, control_ | 0x0c000000);
    reg_write32(CH0_DESC, addr_of(const_cast<uint32_t *>(desc)));
    reg_write32(CH0_CTRL, 0xc0000000);
    reg_write32(FLASH_DMA_ADDR, page_addr(block, page));
    reg_write32(FLASH_DMA_CTRL, count | (prog ? 0xc1800000 : 0x81800000));
  }

  // The descriptor: src, dst, next, report_addr, count, attr, two reserved, report, three
  // reserved.
  volatile uint32_t *const desc = clear_desc();
  uint32_t last_status = 0;
  uint32_t control_ = CONTROL;

 private:
  static volatile uint32_t *clear_desc() {
    for (auto &w : dma_desc) w = 0;
    return dma_desc;
  }
  int spare(uint32_t block, uint32_t page, uint32_t pages, uint32_t buf, bool prog) {
    start_spare(block, page, pages, buf, prog);
    poll([&] {
      return (reg_read32(NAND_DONE) & 1) && reg_read32(FLASH_DMA_STATUS) != 0 && (desc[8] & (1u << 22)) &&
             (reg_read32(INT_STATUS) & 1);
    });
    last_status = reg_read32(FLASH_DMA_STATUS);
    clear_transfer();
    if (prog) wp(false);
    if (last_status & (ERROR | ECC_FLAG)) return -1;
    return status_check();
  }

};

// A page's worth of a byte pattern that differs from page to page.
inline std::vector<uint8_t> pattern(uint32_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  for (uint32_t i = 0; i < bytes; i++) v[i] = static_cast<uint8_t>(i * 7 + seed * 13 + (i >> 8));
  return v;
}

}  // namespace nandsim
