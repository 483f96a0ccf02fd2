// A card on the emulated board: the probe starts the sector-media layer on it as a
// programming run lays it out, and the sector write loop writes an image into a
// partition; the image is read back through the card model and from its backing file.
// Through ramflasher-board: the --card option, its file and its lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "tests/board/board_support.h"

namespace {

using boardtest::hexarg;
using boardtest::make_board;
using boardtest::observations;
using boardtest::run_board_exe;
using boardtest::slurp;
using boardtest::TempDir;

constexpr uint32_t CARD_SECTORS = 131072;  // 64 MiB
constexpr uint32_t PRI = 5;
constexpr uint32_t PRI_START = 1540;  // behind bst, ptb, bld and hal
constexpr uint32_t PRI_SECTORS = 16384;

std::string q(const std::string &s) { return "'" + s + "'"; }

std::string bytes_of_file(const std::string &path, uint64_t offset, size_t len) {
  std::string all = slurp(path);
  return offset + len <= all.size() ? all.substr(offset, len) : std::string();
}

// The progress lines of the write loop for len bytes in 16 KiB chunks.
std::string progress_lines(uint32_t len) {
  std::string s;
  for (uint32_t done = 0x4000; done < len; done += 0x4000) s += "progress: " + std::to_string(done / (len / 100)) + "%\r";
  return s + "progress: 100%\r";
}

TEST(SectorMediaBoard, SectorWriteLoopWritesAnImageToTheCard) {
  TempDir tmp;
  const std::string file = tmp.file("card.img");
  sim::SocConfig cfg;
  cfg.sysconfig = sim::SYSCONFIG_SDMMC;  // every partition on sector media
  sim::SdCardConfig &c = cfg.sd.card[sim::SD_SLOT_SD0];
  c.kind = sim::SdCardKind::Sdhc;
  c.sectors = CARD_SECTORS;
  c.file = file;
  auto b = make_board(RF_PROBE_ELF, cfg);

  // 256 bytes below a 512 KiB DMA window boundary: the first sector goes through the
  // driver's bounce buffer; the length ends in a partial sector.
  const uint32_t data = 0xc207ff00, len = 100300;
  std::vector<uint8_t> image(len);
  for (uint32_t i = 0; i < len; i++) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + 1);
  ASSERT_TRUE(b->write_mem(data, image.data(), len));
  const uint32_t args[] = {probe::SM_PROG, 3, PRI, data, len};
  for (uint32_t i = 0; i < 5; i++) b->poke32(probe::COMMAND_ADDR + 4 * i, args[i]);

  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what << "\n" << b->soc().errors.format();
  EXPECT_TRUE(b->soc().errors.empty()) << b->soc().errors.format();
  const probe::Observations o = observations(*b);
  EXPECT_EQ(o.magic, probe::OBS_MAGIC);
  EXPECT_EQ(o.sm_init, 0);
  EXPECT_EQ(o.sm_total, CARD_SECTORS);
  EXPECT_EQ(o.sm_start, PRI_START);
  EXPECT_EQ(o.sm_count, PRI_SECTORS);
  EXPECT_EQ(o.sm_prog, 0);
  EXPECT_EQ(b->soc().uart.tx(), progress_lines(len));

  // The loop writes the last chunk rounded up to 8 bytes; the rest of its sector is zeros.
  const uint32_t sectors = (len + 511) / 512, written = (len + 7) & ~7u;
  std::vector<uint8_t> want(image);
  want.resize(written, 0);  // what lay behind the image in DRAM
  want.resize(size_t(sectors) * 512, 0);
  std::vector<uint8_t> on_card(want.size());
  b->soc().sd_card[sim::SD_SLOT_SD0]->read_sectors(PRI_START, sectors, on_card.data());
  EXPECT_EQ(on_card, want);
  const std::string in_file = bytes_of_file(file, uint64_t{PRI_START} * 512, want.size());
  EXPECT_EQ(in_file, std::string(want.begin(), want.end()));
  EXPECT_EQ(std::filesystem::file_size(file), uint64_t{CARD_SECTORS} * 512);
}

// The same through the board program: the card's file keeps the image after the run.
TEST(SectorMediaBoard, CardOptionKeepsTheImageInItsFile) {
  TempDir tmp;
  const std::string card = tmp.file("card.img"), code = tmp.file("code.bin");
  // The probe's own first 5000 bytes are the image.
  const std::string args = "-q --boot sd --card sd0=sdhc,sectors=" + std::to_string(CARD_SECTORS) + ":" + q(card) +
                           " --poke c0d80000=b0329ac3 --poke c0d90000=" + hexarg(probe::SM_PROG) +
                           " --poke c0d90004=3 --poke c0d90008=5 --poke c0d9000c=c0100000 --poke c0d90010=" +
                           hexarg(5000) + " --dump c0100000:5000:" + q(code) + " " + q(RF_PROBE_ELF);
  const auto r = run_board_exe(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress_lines(5000));
  EXPECT_EQ(bytes_of_file(card, uint64_t{PRI_START} * 512, 5000), slurp(code));

  // A second run finds the card as the first left it, and says so when its file is
  // taken by another run.
  const int fd = ::open(card.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto busy = run_board_exe(args);
  EXPECT_EQ(busy.status, 2);
  EXPECT_EQ(busy.err, "ramflasher-board: --card sd0: the card file " + card + " is in use by another run\n");
  ::close(fd);
}

// The card's silent corruption through the option: the one changed byte, the last of the
// chunk, fails the loop's compare, and the file holds what the card stored.
TEST(SectorMediaBoard, CardOptionCorruptsAByteOnlyTheCompareSees) {
  TempDir tmp;
  const std::string card = tmp.file("card.img"), code = tmp.file("code.bin"), obs = tmp.file("obs");
  // 5000 bytes from sector 1540 on: the last is byte 391 of sector 1549.
  const std::string args = "-q --boot sd --card sd0=sdhc,corrupt=1549:391:0x10,sectors=" +
                           std::to_string(CARD_SECTORS) + ":" + q(card) + " --poke c0d80000=b0329ac3 --poke c0d90000=" +
                           hexarg(probe::SM_PROG) + " --poke c0d90004=3 --poke c0d90008=5 --poke c0d9000c=c0100000" +
                           " --poke c0d90010=" + hexarg(5000) + " --dump c0100000:5000:" + q(code) + " --dump " +
                           hexarg(probe::OBS_ADDR) + ":" + std::to_string(sizeof(probe::Observations)) + ":" + q(obs) +
                           " " + q(RF_PROBE_ELF);
  const auto r = run_board_exe(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "writing sector 1540 len 5000 ... failed in verify\r\n" + progress_lines(5000));
  probe::Observations o{};
  const std::string got = slurp(obs);
  ASSERT_EQ(got.size(), sizeof o);
  std::memcpy(&o, got.data(), sizeof o);
  EXPECT_EQ(o.sm_prog, -6);
  std::string want = slurp(code);
  ASSERT_EQ(want.size(), 5000u);
  want[4999] = static_cast<char>(want[4999] ^ 0x10);
  EXPECT_EQ(bytes_of_file(card, uint64_t{PRI_START} * 512, 5000), want);
}

TEST(SectorMediaBoard, CardFilesAreCheckedBeforeTheRun) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash"), card = tmp.file("card.img");
  const auto same = run_board_exe("--flash " + q(flash) + " --card sdhc:" + q(flash) + " " + q(RF_PROBE_ELF));
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(same.err, "ramflasher-board: --flash " + flash + " and --card " + flash +
                          " name the same file; each output needs a file of its own\n");

  // A capacity the card type cannot have: refused, naming the card, before any file is made.
  const auto odd = run_board_exe("--card sdhc --card sd1=sdhc,sectors=1000:" + q(card) + " " + q(RF_PROBE_ELF));
  EXPECT_EQ(odd.status, 2);
  EXPECT_EQ(odd.err, "ramflasher-board: --card sd1: SDHC card: capacity not a multiple of 512 KiB within C_SIZE\n");
  EXPECT_FALSE(std::filesystem::exists(card));

  // A file that is not a card of this size is left as it is.
  {
    std::FILE *f = std::fopen(card.c_str(), "wb");
    std::fputs("not a card", f);
    std::fclose(f);
  }
  const auto wrong = run_board_exe("--card fio=sdhc,sectors=2048:" + q(card) + " " + q(RF_PROBE_ELF));
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "ramflasher-board: --card fio: the card file " + card +
                           " has 10 bytes, but a card of 2048 sectors of 512 bytes needs 1048576; the file was left "
                           "as it is\n");
  EXPECT_EQ(slurp(card), "not a card");
  EXPECT_FALSE(std::filesystem::exists(flash));
}

}  // namespace
