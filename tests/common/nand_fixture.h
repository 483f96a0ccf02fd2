// Fixture for the NAND driver tests: a fresh SoC with the console open, every partition
// on NAND, the driver's globals back at their load values, and helpers to look at the
// flash controller's register writes and the chip's storage.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bld/io.h"
#include "bld/uart.h"
#include "nand/bbt.h"
#include "nand/fio_regs.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "sd_fixture.h"
#include "sim/nand_ecc.h"
#include "soc_fixture.h"

class NandTest : public SocTest {
 protected:
  bool checks_dma_cache() const override { return true; }
  void SetUp() override {
    SocTest::SetUp();
    reset_globals();
    start();
  }

  // Console and partition map as main leaves them before the NAND starts.
  void start() {
    uart_init();
    for (auto &d : g_part_dev) d = PART_DEV_NAND;
  }
  void rebuild_with(const sim::SocConfig &c) {
    rebuild(c);
    start();
  }

  // Every NAND operation ends with the write-protect pin low; and no test leaves the
  // driver holding a device list of its own.
  void TearDown() override {
    EXPECT_FALSE(soc->gpio.output_high(GPIO_NAND_WP)) << "write-protect pin 39 left high";
    nand_init_db_reset();
    SocTest::TearDown();
  }

  static void reset_globals() {
    std::memset(&flnand, 0, sizeof flnand);
    nand_init_db_reset();  // no device row until nand_init chooses one
    flag_flnand_init = 0;
    std::memset(g_part_dev, 0, sizeof g_part_dev);
    std::memset(bbt, 0, sizeof bbt);
    BBT_EXIST = -1;
    for (bbt_descr *d : {&bbt_main_descr, &bbt_mirror_descr}) {
      d->table_block = -1;
      d->version = 0;
    }
    // The programming layer reaches the sector-media layer: no card, as main leaves it.
    sd_driver_reset();
    sm_layer_reset();
  }

  // Identification and controller set-up, without the bad-block table.
  void bring_up() {
    nand_init();
    nand_reset();
  }


  // The record nand_init leaves for the default chip, without running it.
  static void default_geometry() {
    flnand.control = 0x03e00150;
    flnand.banks = 1;
    flnand.blocks_per_bank = 2048;
    flnand.main_size = 2048;
    flnand.spare_size = 64;
    flnand.pages_per_block = 64;
    flnand.block_size = 2048 * 64;
    nand_db_id = -1;
  }

  // Core PLL at 100 MHz: 24 MHz x 25 / (2 x 3).
  void core_100mhz() {
    soc->rct.poke(0x000, 24u << 24);
    soc->rct.poke(0x118, 3);
  }

  // Every later write to the flash controller and the DMA engine, in order.
  void record_writes() {
    writes.clear();
    soc->bus.observe_write = [this](uint32_t a, uint32_t v, unsigned) {
      const bool fio = a >= 0x60000000 && a < 0x60002000;
      const bool dma = a >= 0x60012000 && a < 0x60013000;
      if (fio || dma) writes.push_back({a, v});
    };
  }
  // The values written to one register, in order.
  std::vector<uint32_t> writes_to(uint32_t addr) const {
    std::vector<uint32_t> v;
    for (auto &w : writes)
      if (w.first == addr) v.push_back(w.second);
    return v;
  }

  sim::NandChip &chip() { return soc->fio.chip(0); }
  uint8_t *main_area(uint32_t block, uint32_t page) { return chip().page(block, page); }
  uint8_t *spare(uint32_t block, uint32_t page) { return chip().spare(block, page); }

  // Word j of a test page: block, page and j, so that every page differs.
  static void pattern_page(uint8_t *dst, uint32_t block, uint32_t page, uint32_t size = 2048) {
    for (uint32_t j = 0; j < size / 4; j++) {
      uint32_t w = block << 20 | page << 12 | j;
      std::memcpy(dst + 4 * j, &w, 4);
    }
  }
  // Stores a page as a program with the controller's ECC would leave it.
  void put_page(uint32_t block, uint32_t page, const uint8_t *data) {
    const uint32_t main = chip().geometry().main_size;
    std::memcpy(main_area(block, page), data, main);
    for (uint32_t s = 0; s < main / 512; s++) {
      uint8_t code[3];
      sim::hamming512(data + 512 * s, code);
      for (uint32_t j = 0; j < 3; j++) spare(block, page)[sim::ecc_spare_offset(main, s) + j] = uint8_t(~code[j]);
    }
  }
  void put_pattern_page(uint32_t block, uint32_t page) {
    uint8_t d[2048];
    pattern_page(d, block, page, chip().geometry().main_size);
    put_page(block, page, d);
  }

  std::string take_console() {
    std::string s = console();
    soc->uart.clear_tx();
    return s;
  }

  std::vector<std::pair<uint32_t, uint32_t>> writes;

 private:
};

// Tests that drive the flash controller need its model.
