// The NAND chip's flash image file: created, refused, saved and loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/soc.h"

namespace {

class NandChipFile : public ::testing::Test {
 protected:
  NandChipFile() {
    geo.blocks = 8;
    geo.pages_per_block = 4;
    path = ::testing::TempDir() + "nandsim-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
    std::remove(path.c_str());
  }
  ~NandChipFile() override { std::remove(path.c_str()); }

  std::vector<uint8_t> file_bytes() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_file(const std::vector<uint8_t> &v) const {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(v.data()), v.size());
  }

  sim::VirtualClock clock;
  sim::ErrorLog errors;
  sim::HostMemPort mem;
  sim::Context ctx{clock, errors, mem};
  sim::NandGeometry geo;
  std::string path;
};

TEST_F(NandChipFile, MissingFileIsCreatedErasedWithTheFactoryMarks) {
  sim::NandFaults f;
  f.factory_bad = {{3, 1}, {5, 0}};
  sim::NandChip chip(ctx, geo, f, 0);
  std::string err;
  ASSERT_TRUE(chip.load_file(path, err)) << err;
  auto bytes = file_bytes();
  ASSERT_EQ(bytes.size(), geo.chip_bytes());
  auto at = [&](uint32_t block, uint32_t page) {
    return (uint64_t(block) * geo.pages_per_block + page) * geo.page_bytes() + geo.main_size;
  };
  for (uint64_t i = 0; i < bytes.size(); i++) {
    bool mark = i == at(3, 1) || i == at(5, 0);
    ASSERT_EQ(bytes[i], mark ? 0x00 : 0xff) << "byte " << i;
  }
  EXPECT_EQ(bytes, chip.storage());
  EXPECT_TRUE(errors.empty()) << errors.format();
}

TEST_F(NandChipFile, FileOfTheWrongSizeIsRefusedAndLeftAlone) {
  for (uint64_t size : {uint64_t(1000), geo.chip_bytes() + 1}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> junk(size, 0xab);
    write_file(junk);
    sim::NandChip chip(ctx, geo, {}, 0);
    std::string err;
    EXPECT_FALSE(chip.load_file(path, err));
    EXPECT_NE(err.find(std::to_string(size)), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(geo.chip_bytes())), std::string::npos) << err;
    EXPECT_EQ(file_bytes(), junk);
  }
  // The controller model, given the file in its configuration, refuses to start.
  sim::SocConfig sc;
  sc.nand.geometry = geo;
  sc.nand.file = path;
  EXPECT_THROW(sim::Soc(sc, mem), std::runtime_error);
  EXPECT_EQ(file_bytes().size(), geo.chip_bytes() + 1);
}

TEST_F(NandChipFile, SavedChipLoadsBackAsItWas) {
  sim::NandChip a(ctx, geo, {}, 0);
  std::vector<uint8_t> data(geo.main_size, 0x5a), marks(geo.spare_size, 0xff);
  marks[0] = 0x00;
  ASSERT_TRUE(a.program(6, 2, 0, data.data(), geo.main_size));
  ASSERT_TRUE(a.program(6, 3, geo.main_size, marks.data(), geo.spare_size));
  std::string err;
  ASSERT_TRUE(a.save_file(path, err)) << err;

  // An existing file keeps its contents: the knobs' factory marks are not applied to it.
  sim::NandFaults f;
  f.factory_bad = {{1, 0}};
  sim::NandChip b(ctx, geo, f, 0);
  ASSERT_TRUE(b.load_file(path, err)) << err;
  EXPECT_EQ(b.storage(), a.storage());
  EXPECT_EQ(b.spare(1, 0)[0], 0xff);
  // What the file shows as programmed counts as programmed.
  EXPECT_TRUE(b.main_programmed(6, 2));
  EXPECT_FALSE(b.main_programmed(6, 3));
  EXPECT_EQ(b.program_count(6, 3), 1u);
  EXPECT_TRUE(errors.empty()) << errors.format();
  EXPECT_FALSE(b.program(6, 2, 0, data.data(), geo.main_size));
  EXPECT_FALSE(errors.empty());
}

}  // namespace
