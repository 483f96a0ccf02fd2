// The NAND chip's flash image file: created, refused, saved and loaded.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

TEST_F(NandChipFile, MissingFileGivesANewChipSavedErasedWithTheFactoryMarks) {
  sim::NandFaults f;
  f.factory_bad = {{3, 1}, {5, 0}};
  sim::NandChip chip(ctx, geo, f, 0);
  std::string err;
  ASSERT_TRUE(chip.load_file(path, err)) << err;
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file is made by the write-back, not by the load";
  ASSERT_TRUE(chip.save_file(path, err)) << err;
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
  // What the file shows as programmed counts as one program: a page takes NOP - 1 more.
  EXPECT_TRUE(b.main_programmed(6, 2));
  EXPECT_FALSE(b.main_programmed(6, 3));
  EXPECT_EQ(b.program_count(6, 2), 1u);
  EXPECT_EQ(b.program_count(6, 3), 1u);
  EXPECT_TRUE(errors.empty()) << errors.format();
  for (uint32_t i = 1; i < geo.nop; i++) EXPECT_TRUE(b.program(6, 2, 0, data.data(), geo.main_size)) << i;
  EXPECT_TRUE(errors.empty()) << errors.format();
  EXPECT_FALSE(b.program(6, 2, 0, data.data(), geo.main_size));
  EXPECT_NE(errors.format().find("more than 4 programs"), std::string::npos) << errors.format();
  errors.clear();
}

// The file holds what the erases and programs left, as on a sound chip: a stuck bit is a
// defect of the chip of this run, and a later run without the knob must not inherit it.
TEST_F(NandChipFile, StuckBitsStayOutOfTheFile) {
  sim::NandFaults f;
  f.stuck_bits = {{2, 0, 10, 3, 0},                  // stuck at 0 on a page left erased
                  {2, 1, 20, 0, 1},                  // stuck at 1 under a program of zeros
                  {3, 0, geo.main_size + 5, 1, 1}};  // stuck at 1, programmed, then erased
  sim::NandChip a(ctx, geo, f, 0);
  std::vector<uint8_t> zeros(geo.page_bytes(), 0x00);
  ASSERT_TRUE(a.program(2, 1, 0, zeros.data(), geo.main_size));
  ASSERT_TRUE(a.program(3, 0, 0, zeros.data(), static_cast<uint32_t>(geo.page_bytes())));
  ASSERT_TRUE(a.erase(3));
  ASSERT_TRUE(a.program(3, 1, 0, zeros.data(), geo.main_size));
  // The chip shows its defects...
  EXPECT_EQ(a.page(2, 0)[10], 0xf7);
  EXPECT_EQ(a.page(2, 1)[20], 0x01);
  EXPECT_EQ(a.spare(3, 0)[5], 0xff);
  std::string err;
  ASSERT_TRUE(a.save_file(path, err)) << err;

  // ...the file does not.
  auto expect = [&] {
    std::vector<uint8_t> e(geo.chip_bytes(), 0xff);
    const uint64_t block = geo.page_bytes() * geo.pages_per_block;
    std::fill_n(e.begin() + 2 * block + geo.page_bytes(), geo.main_size, 0x00);
    std::fill_n(e.begin() + 3 * block + geo.page_bytes(), geo.main_size, 0x00);
    return e;
  }();
  EXPECT_EQ(file_bytes(), expect);

  sim::NandChip sound(ctx, geo, {}, 0);
  ASSERT_TRUE(sound.load_file(path, err)) << err;
  EXPECT_EQ(sound.storage(), expect);

  // The same knobs on the saved file: the defects are back, and the file comes out as it went in.
  sim::NandChip again(ctx, geo, f, 0);
  ASSERT_TRUE(again.load_file(path, err)) << err;
  EXPECT_EQ(again.page(2, 0)[10], 0xf7);
  EXPECT_EQ(again.page(2, 1)[20], 0x01);
  ASSERT_TRUE(again.save_file(path, err)) << err;
  EXPECT_EQ(file_bytes(), expect);
  EXPECT_TRUE(errors.empty()) << errors.format();
}

// The write-back goes to a new file that replaces the old one only when complete, so a
// file that is open (or read by another run) keeps its old contents, and no temporary
// file stays behind.
TEST_F(NandChipFile, SaveReplacesTheFileWhole) {
  sim::NandChip a(ctx, geo, {}, 0);
  std::string err;
  ASSERT_TRUE(a.save_file(path, err)) << err;
  std::ifstream old_reader(path, std::ios::binary);
  std::vector<uint8_t> data(geo.main_size, 0x5a);
  ASSERT_TRUE(a.program(1, 0, 0, data.data(), geo.main_size));
  ASSERT_TRUE(a.save_file(path, err)) << err;
  EXPECT_EQ(file_bytes(), a.storage());
  const std::vector<uint8_t> old_view{std::istreambuf_iterator<char>(old_reader), std::istreambuf_iterator<char>()};
  EXPECT_EQ(old_view, std::vector<uint8_t>(geo.chip_bytes(), 0xff)) << "the old file was rewritten in place";

  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string base = path.substr(path.rfind('/') + 1);
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name != base && name.rfind(base, 0) == 0) << "left behind: " << name;
  }

  // Into a folder that does not exist: nothing is made.
  const std::string nowhere = dir + "/no-such-folder-" + std::to_string(getpid()) + "/f.bin";
  EXPECT_FALSE(a.save_file(nowhere, err));
  EXPECT_NE(err.find(nowhere), std::string::npos) << err;
}

// The write-back's new file carries the flash file's name, cut short where the suffix
// would not fit in the folder's names.
TEST(NandWriteBackName, FitsTheFolder) {
  const std::string n250(250, 'n'), n255(255, 'n');
  const struct {
    std::string name;
    long name_max, pid;
    unsigned n;
    std::string want;
  } cases[] = {
      {"nand.flash", 255, 1234, 0, "nand.flash.tmp-1234"},
      {"nand.flash", 255, 1234, 7, "nand.flash.tmp-1234-7"},
      {n250, 255, 12345, 0, std::string(245, 'n') + ".tmp-12345"},
      {n255, 255, 4194304, 99, std::string(240, 'n') + ".tmp-4194304-99"},
      {"nand.flash", 14, 1234, 0, "nand..tmp-1234"},
      {"nand.flash", 10, 12345, 0, ""},  // not one byte of the name fits
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::write_back_name(c.name, c.name_max, c.pid, c.n), c.want) << c.name.size() << " " << c.name_max;
  }
}

// The flash file's other names (hard links) see the write-back: it writes the new contents
// into the file itself, once they are whole beside it, and then removes them from there.
TEST_F(NandChipFile, FileWithOtherNamesIsWrittenInPlace) {
  sim::NandChip a(ctx, geo, {}, 0);
  std::string err;
  ASSERT_TRUE(a.save_file(path, err)) << err;
  const std::string other = path + ".other";
  std::remove(other.c_str());
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::vector<uint8_t> data(geo.main_size, 0x5a);
  ASSERT_TRUE(a.program(1, 0, 0, data.data(), geo.main_size));
  ASSERT_TRUE(a.save_file(path, err)) << err;
  ASSERT_EQ(stat(other.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  std::ifstream in(other, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), a.storage());
  const std::string dir = path.substr(0, path.rfind('/')), base = path.substr(path.rfind('/') + 1);
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.rfind(base + ".tmp-", 0), std::string::npos) << "left behind: " << name;
  }
  std::remove(other.c_str());
}

// save_file run as another user (and groups, the first its own) in a child process, or as
// this user where it is not root: the answer and the child's pid.
struct SaveAs {
  bool ok = false;
  std::string error;
  pid_t pid = -1;
};
SaveAs save_as(const sim::NandChip &chip, const std::string &path, uid_t uid, const std::vector<gid_t> &groups) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  SaveAs r;
  r.pid = fork();
  if (r.pid == 0) {
    close(p[0]);
    if (geteuid() == 0 && (setgroups(groups.size(), groups.data()) != 0 || setgid(groups[0]) != 0 || setuid(uid) != 0))
      _exit(3);
    std::string err;
    const std::string answer = (chip.save_file(path, err) ? "1" : "0") + err;
    _exit(write(p[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 4);
  }
  close(p[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(r.pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child could not take the user, or answer";
  r.ok = answer.substr(0, 1) == "1";
  r.error = answer.substr(answer.empty() ? 0 : 1);
  return r;
}

// A user's folder for the tests that run as others, removed at the end.
struct OpenFolder {
  explicit OpenFolder(const std::string &p) : path(p) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
    chmod(path.c_str(), 0777);  // no sticky bit: the rename over another user's file goes
  }
  ~OpenFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

// Where the file itself cannot be written, its new contents stay whole beside it, and the
// message says where; the file is as it was. (A read-only file, written back by a user
// other than root.)
TEST_F(NandChipFile, FailedWriteInPlaceKeepsTheNewContents) {
  OpenFolder dir(path + ".d");
  const std::string file = dir.path + "/f.bin", other = dir.path + "/g.bin";
  sim::NandChip a(ctx, geo, {}, 0);
  std::string err;
  ASSERT_TRUE(a.save_file(file, err)) << err;
  ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  std::vector<uint8_t> data(geo.main_size, 0x5a);
  ASSERT_TRUE(a.program(1, 0, 0, data.data(), geo.main_size));
  const SaveAs r = save_as(a, file, 65534, {65534});
  EXPECT_FALSE(r.ok);
  const std::string tmp = file + ".tmp-" + std::to_string(r.pid);
  EXPECT_EQ(r.error, "cannot write the flash file " + file +
                         " in place (it has other names): Permission denied (the file may be part written; its new "
                         "contents are whole in " +
                         tmp + ")");
  auto bytes = [](const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(bytes(tmp), a.storage());
  EXPECT_EQ(bytes(other), std::vector<uint8_t>(geo.chip_bytes(), 0xff)) << "the file as it was";
}

// The new file keeps the old one's owner, group and mode as far as the user may give them:
// root all of them, another user a group it is in. The mode comes last, as a change of
// owner or group, and a write by a user other than root, clears the set-id bits; a file
// with other names, written in place, gets its mode back after the writes.
TEST_F(NandChipFile, WriteBackKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "the old files belong to other users";
  OpenFolder dir(path + ".d");
  const gid_t other_group = 4321;
  const struct {
    const char *name;
    uid_t runs_as;
    std::vector<gid_t> groups;
    mode_t mode;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
    bool linked = false;
  } cases[] = {
      {"root", 0, {0}, 06750, 65534, other_group, 06750},
      {"owner_in_the_group", 65534, {65534, other_group}, 02750, 65534, other_group, 02750},
      // Not in the group: the file cannot keep it, takes the user's own, and is written all the same.
      {"owner_not_in_the_group", 65534, {65534}, 02750, 65534, 65534, 02750},
      {"owner_of_a_linked_file", 65534, {65534, other_group}, 02750, 65534, other_group, 02750, true},
  };
  sim::NandChip a(ctx, geo, {}, 0);
  for (const auto &c : cases) {
    const std::string file = dir.path + "/" + c.name + ".bin";
    std::string err;
    ASSERT_TRUE(a.save_file(file, err)) << err;
    ASSERT_EQ(chown(file.c_str(), 65534, other_group), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.linked) {
      ASSERT_EQ(link(file.c_str(), (file + ".link").c_str()), 0);
    }
    const SaveAs r = save_as(a, file, c.runs_as, c.groups);
    EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.want_uid) << c.name;
    EXPECT_EQ(st.st_gid, c.want_gid) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << c.name << std::oct << " mode " << (st.st_mode & 07777);
    EXPECT_EQ(st.st_nlink, c.linked ? 2u : 1u) << c.name;
  }
}

// A block that carries the maker's mark when the chip is made (the knobs) or loaded (the
// file's page-0 or page-1 marker) must never be erased or programmed: the chip refuses
// and reports it. The program's own late marks (pages 2 and 3) are no maker's marks.
TEST_F(NandChipFile, MakersMarkedBlocksRefuseEraseAndProgram) {
  sim::NandFaults f;
  f.factory_bad = {{3, 1}};
  sim::NandChip made(ctx, geo, f, 0);
  std::vector<uint8_t> mark(geo.spare_size, 0xff), data(geo.main_size, 0x5a);
  mark[0] = 0x00;
  ASSERT_TRUE(made.program(5, 0, geo.main_size, mark.data(), geo.spare_size));  // a mark made after the start
  ASSERT_TRUE(made.program(6, 2, geo.main_size, mark.data(), geo.spare_size));  // a late mark
  std::string err;
  ASSERT_TRUE(made.save_file(path, err)) << err;

  sim::NandChip loaded(ctx, geo, {}, 0);
  ASSERT_TRUE(loaded.load_file(path, err)) << err;
  struct Case {
    sim::NandChip *chip;
    uint32_t block;
    bool makers;
  };
  for (Case c : {Case{&made, 3, true}, Case{&made, 5, false}, Case{&loaded, 3, true}, Case{&loaded, 5, true},
                 Case{&loaded, 6, false}}) {
    SCOPED_TRACE(::testing::Message() << (c.chip == &made ? "made" : "loaded") << ", block " << c.block);
    EXPECT_EQ(c.chip->factory_bad(c.block), c.makers);
    errors.clear();
    const std::vector<uint8_t> before(c.chip->page(c.block, 0), c.chip->page(c.block, 0) + 4 * geo.page_bytes());
    const bool programmed = c.chip->program(c.block, 1, 0, data.data(), geo.main_size);
    const bool spare = c.chip->program(c.block, 3, geo.main_size, mark.data(), geo.spare_size);
    const bool erased = c.chip->erase(c.block);
    EXPECT_EQ(programmed && spare && erased, !c.makers);
    EXPECT_EQ(errors.list().size(), c.makers ? 3u : 0u) << errors.format();
    if (c.makers) {
      EXPECT_EQ(std::vector<uint8_t>(c.chip->page(c.block, 0), c.chip->page(c.block, 0) + 4 * geo.page_bytes()), before);
      EXPECT_EQ(c.chip->erase_count(c.block), 0u);
      EXPECT_NE(errors.format().find("maker's bad-block mark"), std::string::npos) << errors.format();
    }
  }
  errors.clear();
}

// Every operation is shown to the observer before it counts; cutting the power there
// refuses that very operation.
TEST_F(NandChipFile, ObserverSeesEachOperationAndCanCutThePowerAtIt) {
  sim::NandChip chip(ctx, geo, {}, 0);
  using K = sim::NandChip::Op::Kind;
  std::vector<std::pair<K, uint64_t>> seen;
  chip.on_op = [&](const sim::NandChip::Op &op) {
    seen.push_back({op.kind, chip.ops()});
    if (op.kind == K::Program && op.block == 2 && op.page == 1) chip.faults().cut_after_ops = chip.ops();
  };
  std::vector<uint8_t> data(geo.main_size, 0x5a), out(geo.main_size);
  EXPECT_TRUE(chip.erase(2));
  EXPECT_TRUE(chip.program(2, 0, 0, data.data(), geo.main_size));
  EXPECT_TRUE(chip.read(2, 0, 0, out.data(), geo.main_size));
  EXPECT_FALSE(chip.program(2, 1, 0, data.data(), geo.main_size));
  EXPECT_FALSE(chip.read(2, 0, 0, out.data(), geo.main_size));
  const std::vector<std::pair<K, uint64_t>> want = {
      {K::Erase, 0}, {K::Program, 1}, {K::Read, 2}, {K::Program, 3}, {K::Read, 3}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(chip.ops(), 3u);
  EXPECT_TRUE(chip.cut_seen());
  EXPECT_EQ(chip.page(2, 1)[0], 0xff);
  EXPECT_TRUE(errors.empty()) << errors.format();
}

}  // namespace
