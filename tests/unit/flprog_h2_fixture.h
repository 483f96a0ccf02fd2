// Fixture of the partition-table, meta-record and erase tests: the NAND device brought
// up as the main sequence leaves it (partitions placed, bad-block table in effect), the
// run's records cleared, and helpers to read what landed on the flash.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nand/db.h"
#include "nand_fixture.h"
#include "programmer/flprog.h"
#include "programmer/result.h"

class PtbNand : public NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    device_up();
  }

  // A new chip with these faults, brought up from scratch.
  void with_faults(const sim::NandFaults &f) {
    sim::SocConfig c = cfg;
    c.nand.faults = f;
    rebuild(c);
    reset_globals();
    start();
    device_up();
  }
  // 512-byte pages, 32 a block, 4096 blocks: too large for the bad-block table, so every
  // block test reads the spare marks. The image partitions use 1457 blocks.
  void small_page_device() {
    static nand_db_entry row = k9f4g08u0a;
    row.id_maker = 0xec;
    row.id_device = 0x76;
    row.main_size = 512;
    row.spare_size = 16;
    row.pages_per_block = 32;
    row.blocks_per_bank = 4096;
    static const nand_db_entry *const list[] = {&row, nullptr};
    sim::SocConfig c = cfg;
    c.nand.geometry = {0xec765a3f, 512, 16, 32, 4096};
    rebuild(c);
    reset_globals();
    start();
    ASSERT_EQ(nand_init_db(list), 0);
    nand_reset();
    nand_scan_bbt();
    nand_update_bb_info();
    take_console();
    ASSERT_EQ(nand_has_bbt(), 0);
  }
  void device_up() {
    nand_dev_init();
    take_console();
    std::memset(&fw_prog_log, 0, sizeof fw_prog_log);
    std::memset(flprog_result(), 0, sizeof(prog_result));
  }

  // Another boot device: a fresh SoC, the NAND record cleared, every partition on dev.
  void boot_from(uint32_t sysconfig, uint32_t dev) {
    sim::SocConfig c = cfg;
    c.sysconfig = sysconfig;
    rebuild(c);
    reset_globals();
    uart_init();
    for (auto &d : g_part_dev) d = dev;
  }

  // A bad-block-table entry in RAM, without writing the copies.
  static void set_bbt_entry(uint32_t b, uint32_t e) {
    const uint32_t sh = 2 * (b % 4);
    bbt[b / 4] = static_cast<uint8_t>((bbt[b / 4] & ~(3u << sh)) | e << sh);
  }
  void late_marks(uint32_t b) { spare(b, 2)[0] = spare(b, 3)[0] = 0x00; }

  // len bytes of main data from a page on, page after page.
  std::vector<uint8_t> flash(uint32_t block, uint32_t page, uint32_t len) {
    const uint32_t ps = chip().geometry().main_size;
    std::vector<uint8_t> v(len);
    for (uint32_t off = 0; off < len; off += ps)
      std::memcpy(v.data() + off, main_area(block, page + off / ps), std::min(ps, len - off));
    return v;
  }
  bool page_erased(uint32_t block, uint32_t page) {
    const uint8_t *m = main_area(block, page);
    for (uint64_t i = 0; i < chip().geometry().page_bytes(); i++)
      if (m[i] != 0xff) return false;
    return true;
  }
  bool block_erased(uint32_t block) {
    for (uint32_t p = 0; p < chip().geometry().pages_per_block; p++)
      if (!page_erased(block, p)) return false;
    return true;
  }
  // Rewrites the meta record in place on the flash (page-aligned, ECC kept valid).
  void put_meta(uint32_t block, uint32_t first_page, const meta_record &m) {
    const uint32_t ps = chip().geometry().main_size;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(&m);
    for (uint32_t off = 0; off < META_SIZE; off += ps) put_page(block, first_page + off / ps, src + off);
  }
  meta_record meta_on_flash(uint32_t block, uint32_t first_page) {
    meta_record m;
    std::vector<uint8_t> v = flash(block, first_page, META_SIZE);
    std::memcpy(&m, v.data(), META_SIZE);
    return m;
  }

  // A table as the programming sequence would hand it over: valid device area, image
  // slots written, the rest distinct bytes.
  static std::vector<uint8_t> sample_table() {
    std::vector<uint8_t> t(PTB_SIZE);
    for (uint32_t i = 0; i < PTB_SIZE; i++) t[i] = static_cast<uint8_t>(i * 13 + 5);
    for (uint32_t s = 0; s < PART_IMAGE_COUNT; s++) flprog_put_le32(&t[PTB_ENTRY_SIZE * s + PTB_ENTRY_MAGIC], PTB_MAGIC);
    flprog_put_le32(&t[PTB_DEV_MAGIC], PTB_MAGIC);
    return t;
  }
  // Writes the sample table (and so the meta record); the console is dropped.
  void write_table() {
    std::vector<uint8_t> t = sample_table();
    ASSERT_EQ(flprog_set_part_table(t.data()), 0) << take_console();
    take_console();
  }
};
