// The embedded images and the linker-built package header of the built program.
#include <cstring>

#include "images/package.h"
#include "nand/part_table.h"
#include "programmer/flprog.h"
#include "tests/board/board_support.h"
#include "tests/common/reference.h"

namespace {

using boardtest::sym;
using boardtest::target_elf;

constexpr uint32_t LOAD = 0xc0100000;
constexpr uint32_t IMAGES_OFFSET = 0x15800;

// The image symbols' names, by partition id.
const char *const TAG[PART_TABLE_COUNT] = {"bst",    "ptb",   "bld", "hal", "pba", "kernel", "secondary", "backup",
                                           "ramdisk", "romfs", "dsp", "lnx", "swp", "add",    "adc"};

const std::vector<uint8_t> &bin() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d;
    std::string error;
    EXPECT_TRUE(board::read_file(std::string(RF_TARGET_DIR) + "/ramflasher.bin", d, error)) << error;
    return d;
  }();
  return data;
}

uint32_t word(uint32_t off) {
  const auto &d = bin();
  if (off + 4 > d.size()) {
    ADD_FAILURE() << "image too short for offset " << off;
    return 0;
  }
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | static_cast<uint32_t>(d[off + 3]) << 24;
}

uint32_t header_off() { return sym(target_elf(), "__END_FIRMWARE_IMAGE__") - LOAD; }

// The package header as the program carries it.
package_header header() {
  package_header h{};
  const uint32_t off = header_off();
  if (off + sizeof h <= bin().size()) std::memcpy(&h, bin().data() + off, sizeof h);
  else ADD_FAILURE() << "no package header in the image";
  return h;
}

std::optional<uint32_t> image_sym(const char *edge, uint32_t id) {
  return target_elf().symbol(std::string(edge) + "_" + TAG[id] + "_image");
}

TEST(PackageHeader, ConfigurationWords) {
  const package_header h = header();
  EXPECT_EQ(h.magic, PACKAGE_MAGIC);
  const uint32_t media[5] = {0x600000, 0, 0, 0x40000, 0x80000};  // raw stg2 stg prf cal
  for (uint32_t i = 0; i < PACKAGE_SLOTS; i++) {
    const uint32_t expect = i < PART_TABLE_COUNT ? PART_TABLE_SIZE[i] : i < 20 ? media[i - 15] : 0;
    EXPECT_EQ(h.size[i], expect) << "size slot " << i;
  }
  const struct {
    const char *name;
    const uint32_t *slots;
    uint32_t expect[5];
  } params[] = {
      {"zonet", h.zonet, {1000, 1000, 1000, 1000, 1000}},  // prf cal raw stg stg2
      {"rb_pzt", h.rb_pzt, {24, 24, 24, 24, 24}},          // raw stg2 stg prf cal
      {"mrb_pz", h.mrb_pz, {24, 24, 24, 5, 5}},
      {"trlb", h.trlb, {16, 16, 16, 0, 0}},
  };
  for (const auto &p : params) {
    for (uint32_t i = 0; i < PACKAGE_MP_SLOTS; i++) EXPECT_EQ(p.slots[i], i < 5 ? p.expect[i] : 0) << p.name << " " << i;
  }
  char cmdline[PACKAGE_CMDLINE_SIZE] = "dcf_itm=disable";
  EXPECT_EQ(std::memcmp(h.cmdline, cmdline, sizeof cmdline), 0) << "command line, NUL-padded";
}

// Whatever the build links: the header's offsets are those of the image symbols, the
// images lie in id order from the fixed offset on 0x800 boundaries with zero filler, and
// the header follows the last one on the next boundary.
TEST(PackageHeader, OffsetsLocateTheImages) {
  const package_header h = header();
  uint32_t next = IMAGES_OFFSET;  // where the next image may begin at the earliest
  for (uint32_t id = 0; id < PART_TABLE_COUNT; id++) {
    SCOPED_TRACE(PART_TABLE_NAME[id]);
    const auto b = image_sym("begin", id), e = image_sym("end", id);
    ASSERT_EQ(b.has_value(), e.has_value());
    if (!b) {
      EXPECT_EQ(h.begin[id], 0u);
      EXPECT_EQ(h.end[id], 0u);
      continue;
    }
    EXPECT_EQ(h.begin[id], *b - LOAD);
    EXPECT_EQ(h.end[id], *e - LOAD);
    EXPECT_EQ(h.begin[id] % 0x800, 0u);
    if (next == IMAGES_OFFSET) EXPECT_EQ(h.begin[id], IMAGES_OFFSET) << "the first image";
    else EXPECT_EQ(h.begin[id], (next + 0x7ff) & ~0x7ffu) << "directly on the next boundary";
    ASSERT_GE(h.end[id], h.begin[id] + IMAGE_HEADER_SIZE);
    // The whole image file went in: its header's body length reaches exactly to its end.
    EXPECT_EQ(word(h.begin[id] + IH_IMG_LEN), h.end[id] - h.begin[id] - IMAGE_HEADER_SIZE);
    for (uint32_t off = next; off < h.begin[id]; off++) ASSERT_EQ(bin()[off], 0) << "filler at " << off;
    next = h.end[id];
  }
  for (uint32_t i = PART_TABLE_COUNT; i < PACKAGE_SLOTS; i++) {
    EXPECT_EQ(h.begin[i], 0u) << i;
    EXPECT_EQ(h.end[i], 0u) << i;
  }
  EXPECT_EQ(header_off(), (next + 0x7ff) & ~0x7ffu);
  for (uint32_t off = next; off < header_off(); off++) ASSERT_EQ(bin()[off], 0) << "filler at " << off;
  EXPECT_EQ(sym(target_elf(), "__package_header_end") - LOAD, header_off() + PACKAGE_HEADER_SIZE);
  EXPECT_GE(sym(target_elf(), "__data_start"), sym(target_elf(), "__package_header_end"));
}

#if !RF_DEFAULT_PACKAGE
#define SKIP_UNLESS_DEFAULT() GTEST_SKIP() << "this build links another package than the default"
#else
#define SKIP_UNLESS_DEFAULT() (void)0
#endif

TEST(DefaultPackage, Offsets) {
  SKIP_UNLESS_DEFAULT();
  const package_header h = header();
  const uint32_t begin[PART_TABLE_COUNT] = {0x15800, 0, 0x16800, 0x35800, 0, 0x44800, 0, 0, 0, 0x63f000, 0x862000};
  const uint32_t end[PART_TABLE_COUNT] = {0x16100, 0, 0x35694, 0x442dc, 0, 0x63e904, 0, 0, 0, 0x861900, 0xc5b100};
  for (uint32_t id = 0; id < PART_TABLE_COUNT; id++) {
    EXPECT_EQ(h.begin[id], begin[id]) << id;
    EXPECT_EQ(h.end[id], end[id]) << id;
  }
  EXPECT_EQ(sym(target_elf(), "__END_FIRMWARE_IMAGE__"), 0xc0d5b800u);
}

// The header of every default image, and a body whose CRC-32 really is the header's.
TEST(DefaultPackage, ImageHeaders) {
  SKIP_UNLESS_DEFAULT();
  const package_header h = header();
  const struct {
    uint32_t id, crc32, ver_num, ver_date, img_len, mem_addr, flag, bst_count;
  } images[] = {
      {0, 0x61d63dce, 0x00010003, 0x07e00304, 0x800, 0, 0x1, 1},
      {2, 0x15230afe, 0x00010003, 0x07e00304, 0x1ed94, 0xc0000000, 0, 0},
      {3, 0xc2fae769, 0x00050001, 0x07e00304, 0xe9dc, 0xc00a0000, 0, 0},
      {5, 0xab722dd9, 0x00000001, 0x07e00304, 0x5fa004, 0xc0100000, 0, 0},
      {9, 0x48bebfdb, 0x00020000, 0x07e00304, 0x222800, 0, 0x1, 0},
      {10, 0x2d3f20fc, 0x00000001, 0x07e00304, 0x3f9000, 0xc66fffb0, 0, 0},
  };
  for (const auto &im : images) {
    SCOPED_TRACE(PART_TABLE_NAME[im.id]);
    const uint32_t at = h.begin[im.id];
    ASSERT_LE(at + IMAGE_HEADER_SIZE + im.img_len, bin().size());
    EXPECT_EQ(word(at + IH_CRC32), im.crc32);
    EXPECT_EQ(word(at + IH_VER_NUM), im.ver_num);
    EXPECT_EQ(word(at + IH_VER_DATE), im.ver_date);
    EXPECT_EQ(word(at + IH_IMG_LEN), im.img_len);
    EXPECT_EQ(word(at + IH_MEM_ADDR), im.mem_addr);
    EXPECT_EQ(word(at + IH_FLAG), im.flag);
    EXPECT_EQ(word(at + IH_MAGIC), IMAGE_HEADER_MAGIC);
    EXPECT_EQ(word(at + IH_BST_COUNT), im.bst_count);
    EXPECT_EQ(word(at + IH_BST0_CRC32), 0u);
    EXPECT_EQ(word(at + IH_BST0_IMG_LEN), 0u);
    for (uint32_t i = IH_BST0_IMG_LEN + 4; i < IMAGE_HEADER_SIZE; i++) ASSERT_EQ(bin()[at + i], 0) << i;
    EXPECT_EQ(reference::crc32_bitwise(bin().data() + at + IMAGE_HEADER_SIZE, im.img_len), im.crc32);
  }
}

}  // namespace
