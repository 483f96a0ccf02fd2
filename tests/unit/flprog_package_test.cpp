// Whole-package programming: the check of the package's offset tables, the runs on a NAND
// and an SD/MMC boot, and the card's boot parameter block.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flprog_card.h"
#include "flprog_fixture.h"
#include "flprog_h2_fixture.h"
#include "sector_media/sm.h"
#include "sim/soc.h"

namespace {

constexpr uint32_t PKG_ALIGN = 0x800;
constexpr uint32_t PKG_HEADER_BYTES = 0x624;
// The write loops take the rest of a last page from the bytes behind the body, so the
// buffer reaches a page past the largest package.
alignas(32) uint8_t pkg[0x60000];

// Body lengths of ids 0-14 (id 1 has no image): this program's six images, and header-only
// images for the partitions of size 0.
constexpr uint32_t BODY[PART_IMAGE_COUNT] = {1000, 0, 5000, 3000, 0, 9000, 0, 0, 0, 2100, 4096, 0, 0, 0, 0};

void set_span(uint32_t id, uint32_t begin, uint32_t end) {
  flprog_put_le32(pkg + 4 * id, begin);
  flprog_put_le32(pkg + 0x80 + 4 * id, end);
}

// The header's tables, then every image at the next multiple of 0x800; the package's size
// ends with the last image (adc).
uint32_t build_package() {
  std::memset(pkg, 0, sizeof pkg);
  flprog_put_le32(pkg + 0x100, META_MAGIC);
  uint32_t at = (PKG_HEADER_BYTES + PKG_ALIGN - 1) & ~(PKG_ALIGN - 1);
  uint32_t end = 0;
  for (uint32_t id = 0; id < PART_IMAGE_COUNT; id++) {
    if (id == PART_ID_PTB) continue;
    end = at + build_image(pkg + at, BODY[id], {}, id);
    set_span(id, at, end);
    at = (end + PKG_ALIGN - 1) & ~(PKG_ALIGN - 1);
  }
  return end;
}
uint32_t begin_of(uint32_t id) { return flprog_get_le32(pkg + 4 * id); }
uint32_t end_of(uint32_t id) { return flprog_get_le32(pkg + 0x80 + 4 * id); }

const uint32_t IDS[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// What the check prints, with the lines of the images that fail it.
std::string check_lines(const std::set<uint32_t> &bad) {
  std::string s = "\x1b[4l";
  for (uint32_t id : IDS) {
    s += std::string(g_part_str[id]) + " code found in firmware!\r\n";
    if (bad.count(id) != 0) s += std::string(g_part_str[id]) + " code is not correct!\r\n";
  }
  return s;
}

// The seven header lines of a test image at pkg + offset.
std::string header_lines(uint32_t offset) {
  char crc[9];
  snprintf(crc, sizeof crc, "%08x", flprog_get_le32(pkg + offset + IH_CRC32));
  return std::string("\tcrc32:\t\t0x") + crc + "\r\n\tver_num:\t1.3\r\n\tver_date:\t2016/3/4\r\n\timg_len:\t" +
         std::to_string(flprog_get_le32(pkg + offset + IH_IMG_LEN)) +
         "\r\n\tmem_addr:\t0xc0000000\r\n\tflag:\t\t0x00000000\r\n\tmagic:\t\t0xa324eb90\r\n";
}

const std::string ok = "\r\nprogram ok\r\n";
const std::string bad_length = "\r\nfailed: (invalid length)!\r\n";
const std::string closing = "\r\n\t- Program Terminated -\r\n";

// The report of a package that passed the check: a line for every image, ids 0-14 but 1.
std::string report(const std::set<uint32_t> &failed) {
  std::string s = "\r\n------ Report ------\r\n";
  for (uint32_t id : IDS) s += std::string(g_part_str[id]) + ":\t" + (failed.count(id) ? "*** FAILED! ***\r\n" : "success\r\n");
  return s;
}
const std::set<uint32_t> UNSIZED = {4, 6, 7, 8, 11, 12, 13, 14};

// A NAND-boot run up to its report: the check, the table scan, and every image's lines,
// the defaults replaced by seg.
std::string nand_run(const std::map<uint32_t, std::string> &seg = {}) {
  std::string s = check_lines({}) + "Scanning device for bad blocks\r\n";
  for (uint32_t id : IDS) {
    if (seg.count(id) != 0) {
      s += seg.at(id);
    } else if (UNSIZED.count(id) != 0) {
      s += bad_length;
    } else {
      // The first table read finds the erased block and starts the table afresh.
      s += header_lines(begin_of(id)) + "program " + g_part_str[id] +
           " to NAND flash ...\r\nverifying image crc ... done\r\nprogress: 100%\r" +
           (id == 0 ? "PTB on flash is outdated, sanitizing ...\r\n" : "") + ok;
    }
  }
  return s;
}

}  // namespace

class ProgPackage : public PtbNand {
 protected:
  // A failed check writes nothing: no flash operation at all.
  void expect_check(uint32_t size, int32_t want, const std::set<uint32_t> &bad) {
    const uint64_t ops = chip().ops();
    EXPECT_EQ(prog_firmware(pkg, size), want);
    EXPECT_EQ(take_console(), check_lines(bad));
    EXPECT_EQ(chip().ops(), ops);
  }
  void with_boot(uint32_t sysconfig, uint32_t dev) {
    cfg.sysconfig = sysconfig;
    with_faults({});
    for (auto &d : g_part_dev) d = dev;
  }
};

TEST_F(ProgPackage, OnlyTheSixImagesOfThisBuildFailTheCheck) {
  const uint32_t size = build_package();
  for (uint32_t id : UNSIZED) set_span(id, 0, 0);
  expect_check(size, -8, UNSIZED);
}

TEST_F(ProgPackage, EveryImageMustLieWhollyInsideThePackage) {
  // pba stays absent throughout, so that no case gets past the check.
  for (uint32_t short_by : {0u, 1u}) {
    SCOPED_TRACE(short_by);
    const uint32_t size = build_package();
    set_span(4, 0, 0);
    // adc is the last image: its end equal to the size passes, one more fails.
    std::set<uint32_t> bad = {4};
    if (short_by != 0) bad.insert(14);
    expect_check(size - short_by, -static_cast<int32_t>(bad.size()), bad);
  }

  const struct {
    const char *what;
    uint32_t begin, end;
    bool hal_bad;
  } spans[] = {
      {"header only", 0x800, 0x900, false},
      {"one byte short of a header", 0x800, 0x8ff, true},
      {"end below begin", 0x900, 0x800, true},
      {"begin far above the package, length wrapping to 0x200", 0xffffff00, 0x100, true},
      {"absent", 0, 0, true},
  };
  for (const auto &s : spans) {
    SCOPED_TRACE(s.what);
    const uint32_t size = build_package();
    set_span(4, 0, 0);
    set_span(3, s.begin, s.end);
    std::set<uint32_t> bad = {4};
    if (s.hal_bad) bad.insert(3);
    expect_check(size, -static_cast<int32_t>(bad.size()), bad);
  }

  // Too short for its own offset tables: nothing is read beyond the size (the sanitizer
  // build sees a read past this buffer).
  static uint8_t tiny[0x40];
  const uint64_t ops = chip().ops();
  EXPECT_EQ(prog_firmware(tiny, sizeof tiny), -14);
  EXPECT_EQ(take_console(), check_lines(std::set<uint32_t>(std::begin(IDS), std::end(IDS))));
  EXPECT_EQ(chip().ops(), ops);
}

TEST_F(ProgPackage, NandBootWritesTheImagesAndReports) {
  const uint32_t size = build_package();
  // Entries from before the call count for the closing check: the first failed one.
  fw_prog_log.entry[PART_ID_PRF].status = FLPROG_ERR_PRF_LAYOUT;
  fw_prog_log.entry[PART_ID_CAL].status = FLPROG_ERR_CAL_LAYOUT;

  EXPECT_EQ(prog_firmware(pkg, size), 0);
  EXPECT_EQ(take_console(), nand_run() + report(UNSIZED) + "\r\nprf:\tfailed!!\n" + closing);

  for (uint32_t id = 0; id < PART_IMAGE_COUNT; id++) {
    if (id == PART_ID_PTB || UNSIZED.count(id) != 0) {
      EXPECT_EQ(fw_prog_log.entry[id].started, 0u) << id;
      continue;
    }
    EXPECT_EQ(fw_prog_log.entry[id].started, 1u) << id;
    EXPECT_EQ(flash(flnand.sblk[id], 0, BODY[id]), std::vector<uint8_t>(pkg + begin_of(id) + 256, pkg + end_of(id)))
        << g_part_str[id];
  }
  // The host's record is not this routine's.
  for (uint32_t w : flprog_result()->part_result) EXPECT_EQ(w, 0u);
  EXPECT_EQ(flprog_result()->magic, 0u);
}

TEST_F(ProgPackage, ImageAgainstItsPartitionSize) {
  // hal's package length (header included) against its 0x40000-byte partition.
  for (uint32_t len : {0x40000u, 0x40001u}) {
    SCOPED_TRACE(len);
    with_faults({});
    const uint32_t at = (build_package() + PKG_ALIGN - 1) & ~(PKG_ALIGN - 1);
    build_image(pkg + at, len - 256, {}, 3);
    set_span(3, at, at + len);
    EXPECT_EQ(prog_firmware(pkg, at + len), 0);
    std::set<uint32_t> failed = UNSIZED;
    std::string hal = bad_length;
    if (len == 0x40000) {
      hal = header_lines(at) + "program hal to NAND flash ...\r\nverifying image crc ... done\r\n"
            "progress: 50%\rprogress: 100%\r" + ok;
    } else {
      failed.insert(3);
    }
    EXPECT_EQ(take_console(), nand_run({{3, hal}}) + report(failed) + closing);
    EXPECT_EQ(fw_prog_log.entry[3].started, len == 0x40000 ? 1u : 0u);
  }
}

TEST_F(ProgPackage, SdBootWithoutACard) {
  with_boot(sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA);
  G_smdev = sm_device{{}, 0, 0, SM_SECTOR_SIZE, 0};  // started without a card
  const uint32_t size = build_package();
  EXPECT_EQ(prog_firmware(pkg, size), 0);

  std::string want = check_lines({}) + "Scanning device for bad blocks\r\n";
  // The bootstrap is not written: its place is taken by the parameter block, whose write
  // to sector 1 finds no card.
  want += "program sm boot parameters\r\nfailed\r\n\r\nfailed: (wrong magic number)!\r\n";
  std::set<uint32_t> failed = UNSIZED;
  for (uint32_t id = 2; id < PART_IMAGE_COUNT; id++) {
    if (UNSIZED.count(id) != 0) {
      want += bad_length;
      continue;
    }
    failed.insert(id);
    want += header_lines(begin_of(id)) + "program " + g_part_str[id] +
            " to SDMMC ...\r\nverifying image crc ... done\r\n"
            "Not enough space for programming this partition!\r\nGet ptb failed\r\n"
            "\r\nfailed: (get ptb failed)!\r\n";
  }
  failed.insert(0);
  want += report(failed) + closing;
  EXPECT_EQ(take_console(), want);
  EXPECT_EQ(fw_prog_log.entry[0].started, 0u);
}

// With a card laid out by the sector-media layer: sector 1 takes the boot parameter block
// in the bootstrap's place, and every image goes to its partition on the card.
TEST_F(ProgPackage, SdBootWithACard) {
  with_boot(sim::SYSCONFIG_SDMMC, PART_DEV_SECTOR_MEDIA);
  sim::SdCard &sd = flprog_card_up(*soc);
  auto on_card = [&](uint32_t first, uint32_t len) { return card_bytes(sd, first, len); };

  const uint32_t size = build_package();
  EXPECT_EQ(prog_firmware(pkg, size), 0);

  std::string want = check_lines({}) + "Scanning device for bad blocks\r\n" +
                     "program sm boot parameters\r\ndone\r\n" + ok;
  for (uint32_t id = 2; id < PART_IMAGE_COUNT; id++) {
    if (UNSIZED.count(id) != 0) {
      want += bad_length;
      continue;
    }
    // The first table read finds the new card's zeros and starts the table afresh.
    want += header_lines(begin_of(id)) + "program " + g_part_str[id] +
            " to SDMMC ...\r\nverifying image crc ... done\r\nprogress: 100%\r" +
            (id == 2 ? "PTB on flash is outdated, sanitizing ...\r\n" : "") + ok;
  }
  want += report(UNSIZED) + closing;
  EXPECT_EQ(take_console(), want);

  std::vector<uint8_t> sector1(512, 0);
  flprog_put_le32(&sector1[0x00], 0x90abc314);
  flprog_put_le32(&sector1[0x08], 0x100);
  flprog_put_le32(&sector1[0x70], 516);  // bld's first sector and count
  flprog_put_le32(&sector1[0x74], 512);
  flprog_put_le32(&sector1[0x78], 0xc0000000);
  EXPECT_EQ(on_card(1, 512), sector1);
  EXPECT_EQ(on_card(0, 512), std::vector<uint8_t>(512, 0)) << "the bootstrap is not written";
  EXPECT_EQ(fw_prog_log.entry[0].started, 0u);

  const std::vector<uint8_t> table = on_card(G_smdev.part[PART_ID_PTB].start, PTB_SIZE);
  for (uint32_t id = 2; id < PART_IMAGE_COUNT; id++) {
    if (UNSIZED.count(id) != 0) continue;
    SCOPED_TRACE(g_part_str[id]);
    EXPECT_EQ(on_card(G_smdev.part[id].start, BODY[id]),
              std::vector<uint8_t>(pkg + begin_of(id) + 256, pkg + end_of(id)));
    EXPECT_EQ(flprog_get_le32(&table[PTB_ENTRY_SIZE * id + 12]), BODY[id]) << "the table's img_len";
  }
}

TEST_F(ProgPackage, BootDeviceWithoutABootstrapTarget) {
  const std::string refused = "\r\nfailed: (wrong magic number)!\r\n";
  const struct {
    uint32_t sysconfig;
    std::string bst;  // the bootstrap's lines
  } cases[] = {
      // Neither a bootstrap device nor sector media: not written, status 1.
      {sim::SYSCONFIG_UNKNOWN, refused},
      // A PROM is validated and then refused by the per-image programming.
      {sim::SYSCONFIG_PROM, "program bst to PROM ...\r\nverifying image crc ... done\r\n" + refused},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sysconfig);
    with_boot(c.sysconfig, PART_DEV_NAND);
    const uint32_t size = build_package();
    std::map<uint32_t, std::string> seg;
    seg[0] = c.sysconfig == sim::SYSCONFIG_PROM ? header_lines(begin_of(0)) + c.bst : c.bst;
    std::set<uint32_t> failed = UNSIZED;
    failed.insert(0);
    for (uint32_t id = 2; id < PART_IMAGE_COUNT; id++) {
      if (UNSIZED.count(id) != 0) continue;
      seg[id] = header_lines(begin_of(id)) + "program " + g_part_str[id] + refused;
      failed.insert(id);
    }
    EXPECT_EQ(prog_firmware(pkg, size), 0);
    EXPECT_EQ(take_console(), nand_run(seg) + report(failed) + closing);
    EXPECT_TRUE(block_erased(flnand.sblk[0]));
  }
}

TEST(BootParam, BlockOfEachLoadablePartition) {
  const sm_device saved = G_smdev;
  for (uint32_t i = 0; i < SM_PARTS; i++) G_smdev.part[i] = {1000 * i + 7, 10 * i + 3};
  const struct {
    int32_t type;
    int32_t result;
    uint32_t load_addr;
  } cases[] = {
      {2, 0, 0xc0000000}, {4, 0, 0xc0100000}, {5, 0, 0xc0100000},
      {3, -1, 0},         {0, -1, 0},         {1, -1, 0},
      {6, -1, 0},         {19, -1, 0},        {20, -1, 0},
      {-1, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    uint8_t buf[SM_BOOT_PARAM_SIZE + 2];
    std::memset(buf, 0xa5, sizeof buf);
    uint8_t *out = buf + 1;  // any alignment
    EXPECT_EQ(create_parameter(c.type, out), c.result);

    std::vector<uint8_t> want(SM_BOOT_PARAM_SIZE, 0);
    flprog_put_le32(&want[0x00], 0x90abc314);
    flprog_put_le32(&want[0x08], 0x100);
    if (c.result == 0) {
      flprog_put_le32(&want[0x70], 1000 * c.type + 7);
      flprog_put_le32(&want[0x74], 10 * c.type + 3);
      flprog_put_le32(&want[0x78], c.load_addr);
    }
    EXPECT_EQ(std::vector<uint8_t>(out, out + SM_BOOT_PARAM_SIZE), want);
    EXPECT_EQ(buf[0], 0xa5);
    EXPECT_EQ(buf[SM_BOOT_PARAM_SIZE + 1], 0xa5);
  }
  G_smdev = saved;
}
