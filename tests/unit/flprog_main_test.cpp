// The main sequence on the host: which images it hands on, the bootstrap container, and
// the result words, with a package placed in static memory.
#include <gtest/gtest.h>

#include <string>

#include "bld/io.h"
#include "flprog_fixture.h"
#include "images/package.h"
#include "programmer/result.h"

int ramflasher_main(void);

namespace {

alignas(0x800) uint8_t load_area[0x10000];

class MainSequence : public NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    std::memset(load_area, 0, sizeof load_area);
    std::memset(pkg(), 0, sizeof(package_header));
    std::memset(&fw_prog_log, 0, sizeof fw_prog_log);
    firmware_start = bus_addr(load_area);
  }
  void TearDown() override {
    firmware_start = 0;
    NandTest::TearDown();
  }
  static package_header *pkg() { return reinterpret_cast<package_header *>(__END_FIRMWARE_IMAGE__); }
  // Places an image at offset `at` of the load area and enters it for partition id.
  uint8_t *place(uint32_t id, uint32_t at, uint32_t body_len, const ImageFields &f = {}) {
    uint32_t len = build_image(load_area + at, body_len, f, id);
    pkg()->begin[id] = at;
    pkg()->end[id] = at + len;
    return load_area + at;
  }
  std::string run() {
    soc->uart.clear_tx();
    EXPECT_EQ(ramflasher_main(), 0);
    return console();
  }
  static std::string report_of(const std::string &con) {
    size_t at = con.find("\r\n------ Report ------\r\n");
    return at == std::string::npos ? "" : con.substr(at);
  }
};

const std::string CLOSING = "\r\n\t- Program Terminated -\r\n";

// A bootstrap container: image 0 at the start of the body stands in for the whole.
TEST_F(MainSequence, BootstrapContainerImageZeroIsChosen) {
  const struct {
    const char *name;
    bool crc_field, len_field;
    uint32_t status;
  } cases[] = {
      {"both container fields", true, true, 0},
      {"no container CRC", false, true, 2},
      {"no container length", true, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t *img = place(PART_ID_BST, 0x800, 4096);
    const uint32_t img0_crc = crc32(img + IMAGE_HEADER_SIZE, 1024);
    flprog_put_le32(img + IH_BST_COUNT, 2);
    flprog_put_le32(img + IH_BST0_CRC32, c.crc_field ? img0_crc : 0);
    flprog_put_le32(img + IH_BST0_IMG_LEN, c.len_field ? 1024 : 0);
    const std::string con = run();
    const prog_result *rec = flprog_result();
    EXPECT_EQ(rec->magic, RESULT_MAGIC);
    EXPECT_EQ(rec->part_result[PART_ID_BST], (256u + 4096u) | c.status << 24);
    char line[96];
    const uint32_t shown_crc = c.status ? crc32(img + IMAGE_HEADER_SIZE, 4096) : img0_crc;
    std::snprintf(line, sizeof line, "choose target bst image 0 in 2\r\n\tcrc32:\t\t0x%08x\r\n\timg_len:\t%u\r\n",
                  shown_crc, c.status ? 4096u : 1024u);
    EXPECT_NE(con.find(line), std::string::npos) << con;
    if (c.status == 0) {
      EXPECT_EQ(flprog_get_le32(img + IH_CRC32), img0_crc) << "replaced in the embedded image";
      EXPECT_EQ(flprog_get_le32(img + IH_IMG_LEN), 1024u);
      EXPECT_EQ(0, std::memcmp(main_area(0, 0), img + IMAGE_HEADER_SIZE, 1024));
      EXPECT_EQ(report_of(con), "\r\n------ Report ------\r\nbst:\tsuccess\r\n" + CLOSING);
    } else {
      EXPECT_NE(con.find("bst length is bigger than 2048\r\n"), std::string::npos);
      EXPECT_EQ(report_of(con), "\r\n------ Report ------\r\nbst:\t*** FAILED! ***\r\n" + CLOSING);
    }
  }
}

// Lengths from the package header: an image whose end lies below its begin is absent; a
// failed image keeps the low 24 bits of its length and the low byte of its status.
TEST_F(MainSequence, ResultWordsFromThePackage) {
  place(PART_ID_BLD, 0x800, 3000);
  pkg()->begin[PART_ID_HAL] = 0x4000;
  pkg()->end[PART_ID_HAL] = 0x3f00;  // negative length
  ImageFields bad;
  bad.magic = 0x12345678;
  place(PART_ID_PRI, 0x5000, 100, bad);
  const std::string con = run();
  const prog_result *rec = flprog_result();
  EXPECT_EQ(rec->magic, RESULT_MAGIC);
  EXPECT_EQ(rec->part_result[PART_ID_BLD], 3256u);
  EXPECT_EQ(rec->part_result[PART_ID_HAL], 0u);
  EXPECT_EQ(rec->part_result[PART_ID_PRI], 356u | 1u << 24);
  EXPECT_EQ(rec->fail_mask, 0u);
  EXPECT_EQ(con.find("hal code found"), std::string::npos);
  EXPECT_NE(con.find("\r\npri code found in firmware!\r\n"), std::string::npos);
  EXPECT_NE(con.find("wrong magic!\r\n\r\nfailed: (wrong magic number)!\r\n"), std::string::npos) << con;
  EXPECT_EQ(report_of(con),
            "\r\n------ Report ------\r\nbld:\tsuccess\r\npri:\t*** FAILED! ***\r\n" + CLOSING);
  EXPECT_EQ(fw_prog_log.entry[PART_ID_BLD].started, 1u);
  EXPECT_EQ(fw_prog_log.entry[PART_ID_HAL].started, 0u);
}

}  // namespace
