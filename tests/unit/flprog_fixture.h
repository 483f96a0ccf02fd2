// Shared pieces of the programming-layer tests: embedded images built in static memory,
// and a NAND fixture with the chip identified and block queries on the spare marks.
#pragma once
#include <cstring>
#include <string>

#include "bld/crc32.h"
#include "nand_fixture.h"
#include "programmer/flprog.h"
#include "programmer/flprog_buffers.h"

// Header fields of a test image; the CRC is computed over the body unless crc_delta
// moves it off.
struct ImageFields {
  uint32_t ver_num = 0x00010003;
  uint32_t ver_date = 0x07e00304;
  uint32_t mem_addr = 0xc0000000;
  uint32_t flag = 0;
  uint32_t magic = IMAGE_HEADER_MAGIC;
  uint32_t crc_delta = 0;
};

// Byte i of a test body: varies along every page and never makes a page all 0xff.
inline uint8_t body_byte(uint32_t i, uint32_t seed = 0) {
  return static_cast<uint8_t>((i * 7u + (i >> 11) * 13u + seed) % 251u);
}
inline void fill_body(uint8_t *dst, uint32_t len, uint32_t seed = 0) {
  for (uint32_t i = 0; i < len; i++) dst[i] = body_byte(i, seed);
}

// A 256-byte header and a body of body_len bytes at `at`; returns the package length.
inline uint32_t build_image(uint8_t *at, uint32_t body_len, const ImageFields &f = {}, uint32_t seed = 0) {
  std::memset(at, 0, IMAGE_HEADER_SIZE);
  fill_body(at + IMAGE_HEADER_SIZE, body_len, seed);
  flprog_put_le32(at + IH_CRC32, crc32(at + IMAGE_HEADER_SIZE, body_len) + f.crc_delta);
  flprog_put_le32(at + IH_VER_NUM, f.ver_num);
  flprog_put_le32(at + IH_VER_DATE, f.ver_date);
  flprog_put_le32(at + IH_IMG_LEN, body_len);
  flprog_put_le32(at + IH_MEM_ADDR, f.mem_addr);
  flprog_put_le32(at + IH_FLAG, f.flag);
  flprog_put_le32(at + IH_MAGIC, f.magic);
  return IMAGE_HEADER_SIZE + body_len;
}

// The default chip identified and reset; queries read the spare marks until a test puts
// a bad-block table in effect.
class FlprogNand : public NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    bring_up();
    BBT_EXIST = 0;
  }
  void with_faults(const sim::NandFaults &f) {
    sim::SocConfig c = cfg;
    c.nand.faults = f;
    rebuild_with(c);
    reset_globals();
    for (auto &d : g_part_dev) d = PART_DEV_NAND;
    bring_up();
    BBT_EXIST = 0;
  }
  // Rebuilds the table from the marks and puts it in effect; its console lines are dropped.
  void use_table() {
    ASSERT_EQ(nand_scan_bbt(), 0);
    take_console();
  }
  bool page_holds(uint32_t block, uint32_t page, const uint8_t *want) {
    return std::memcmp(main_area(block, page), want, chip().geometry().main_size) == 0;
  }
  bool page_erased(uint32_t block, uint32_t page) {
    const uint8_t *m = main_area(block, page);
    for (uint32_t i = 0; i < chip().geometry().page_bytes(); i++)
      if (m[i] != 0xff) return false;
    return true;
  }
  bool late_marked(uint32_t block) { return spare(block, 2)[0] != 0xff && spare(block, 3)[0] != 0xff; }
};
