// The image tools run as programs: rfimage's header bytes, its refusals, and rfbody's
// steered CRC.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bld/crc32.h"
#include "nand/partition.h"
#include "programmer/flprog.h"

namespace {

struct Result {
  int status;  // exit status, or -1 when the program did not exit normally
  std::string err;
};

// The exit status of a child that could not become the unprivileged user, or could not
// run the tool as that user.
constexpr int CANNOT_RUN = 77;

// The user without root's powers over files: the tests' own, or 65534 when that is root.
uid_t plain_uid() { return geteuid() == 0 ? 65534 : geteuid(); }
gid_t plain_gid() { return geteuid() == 0 ? 65534 : getegid(); }

// A group that is neither the tests' own nor the plain user's, which the plain user is
// given as a second group where a launch asks for it: 4242 as root, otherwise a second
// group of the tests' user, or 0 when it has none.
gid_t shared_gid() {
  if (geteuid() == 0) return 4242;
  gid_t groups[64];
  const int n = getgroups(64, groups);
  for (int i = 0; i < n; i++) {
    if (groups[i] != getegid()) return groups[i];
  }
  return 0;
}

// How a tool is started. file_limit > 0 caps the size of the files it may write (a full
// disk, as far as the program can tell); plain runs it as plain_uid(), in shared_gid()
// too with shared; ignored is a signal the tool inherits as ignored; umask, where not
// -1, the umask it starts with.
struct Launch {
  off_t file_limit = 0;
  bool plain = false;
  int ignored = 0;
  int umask = -1;
  bool shared = false;
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rftools.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Folders the tests shut are opened again first, for a remover who is not root.
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string write(const std::string &name, const std::vector<uint8_t> &data) const {
    std::ofstream f(path(name), std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return path(name);
  }
  // A file of len zero bytes, without writing them.
  std::string sized(const std::string &name, off_t len) const {
    const int fd = open(path(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, len), 0);
    close(fd);
    return path(name);
  }
  std::vector<uint8_t> read(const std::string &name) const {
    std::ifstream f(path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  bool exists(const std::string &name) const {
    struct stat st;
    return stat(path(name).c_str(), &st) == 0;
  }
  std::vector<std::string> entries(const std::string &sub = "") const {
    std::vector<std::string> names;
    if (DIR *d = opendir(sub.empty() ? dir_.c_str() : path(sub).c_str())) {
      while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts exe with args, stderr captured for finish().
  pid_t start(const char *exe, const std::vector<std::string> &args, const Launch &how = {}) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(err_path().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      dup2(fd, 2);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      // As from an interactive shell, whatever the test runner left.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (how.ignored) signal(how.ignored, SIG_IGN);
      if (how.file_limit > 0) {
        rlimit lim{static_cast<rlim_t>(how.file_limit), static_cast<rlim_t>(how.file_limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      if (how.umask >= 0) umask(static_cast<mode_t>(how.umask));
      const gid_t shared = shared_gid();
      if (how.plain && geteuid() == 0 &&
          (setgroups(how.shared ? 1 : 0, &shared) != 0 || setgid(plain_gid()) != 0 || setuid(plain_uid()) != 0)) {
        _exit(CANNOT_RUN);
      }
      if (access(exe, X_OK) != 0) _exit(CANNOT_RUN);
      std::vector<char *> argv{const_cast<char *>(exe)};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe, argv.data());
      _exit(CANNOT_RUN);
    }
    return pid;
  }
  Result finish(pid_t pid) const {
    int ws = 0;
    waitpid(pid, &ws, 0);
    std::ifstream f(err_path());
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(err_path().c_str());
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, ss.str()};
  }
  Result run(const char *exe, const std::vector<std::string> &args, const Launch &how = {}) const {
    return finish(start(exe, args, how));
  }

  Result rfimage(const std::vector<std::string> &args, const Launch &how = {}) const {
    return run(RF_RFIMAGE_EXE, args, how);
  }
  Result rfbody(const std::vector<std::string> &args) const { return run(RF_RFBODY_EXE, args); }

  std::string err_path() const { return dir_ + ".stderr"; }

  std::string dir_;
};

uint32_t le32(const std::vector<uint8_t> &d, size_t off) {
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | static_cast<uint32_t>(d[off + 3]) << 24;
}

std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> d(len);
  for (size_t i = 0; i < len; i++) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}

using RfImage = ToolTest;
using RfBody = ToolTest;
using RfTools = ToolTest;

TEST_F(RfImage, HeaderFieldsOverTheBody) {
  const struct {
    std::vector<std::string> opts;
    size_t body_len;
    uint32_t ver_num, ver_date, mem_addr, flag, bst_count, bst0_crc32, bst0_img_len;
  } cases[] = {
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-a", "0xc0000000"}, 1001, 0x00010003, 0x07e00304, 0xc0000000, 0,
       0, 0, 0},
      {{"--part", "pri", "--ver-num", "0.1", "--ver-date", "2016/03/04", "--flag", "0x18"}, 4096, 0x00000001,
       0x07e00304, 0, 0x18, 0, 0, 0},
      {{"-p", "bst", "-v", "65535.65535", "-d", "65535/12/31", "-f", "1", "--bst-count", "1", "--bst0-crc32",
        "0x12345678", "--bst0-img-len", "2000"},
       2048, 0xffffffff, 0xffff0c1f, 0, 1, 1, 0x12345678, 2000},
      {{"-p", "hal", "-v", "1.0", "-d", "1/1/1", "-a", "3221880832"}, 1, 0x00010000, 0x00010101, 0xc00a0000, 0, 0, 0,
       0},
      {{"-p", "pba", "-v", "0.1", "-d", "2016/3/4"}, 0, 1, 0x07e00304, 0, 0, 0, 0, 0},  // pba takes no bytes
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts[1] + " " + c.opts[3]);
    const auto body = pattern(c.body_len);
    auto args = c.opts;
    args.push_back(write("body", body));
    args.push_back(path("out.img"));
    const Result r = rfimage(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto img = read("out.img");
    ASSERT_EQ(img.size(), IMAGE_HEADER_SIZE + body.size());
    EXPECT_EQ(le32(img, IH_CRC32), crc32(body.data(), static_cast<uint32_t>(body.size())));
    EXPECT_EQ(le32(img, IH_VER_NUM), c.ver_num);
    EXPECT_EQ(le32(img, IH_VER_DATE), c.ver_date);
    EXPECT_EQ(le32(img, IH_IMG_LEN), body.size());
    EXPECT_EQ(le32(img, IH_MEM_ADDR), c.mem_addr);
    EXPECT_EQ(le32(img, IH_FLAG), c.flag);
    EXPECT_EQ(le32(img, IH_MAGIC), IMAGE_HEADER_MAGIC);
    EXPECT_EQ(le32(img, IH_BST_COUNT), c.bst_count);
    EXPECT_EQ(le32(img, IH_BST0_CRC32), c.bst0_crc32);
    EXPECT_EQ(le32(img, IH_BST0_IMG_LEN), c.bst0_img_len);
    for (uint32_t i = IH_BST0_IMG_LEN + 4; i < IMAGE_HEADER_SIZE; i++) ASSERT_EQ(img[i], 0) << "reserved byte " << i;
    EXPECT_TRUE(std::equal(body.begin(), body.end(), img.begin() + IMAGE_HEADER_SIZE));
  }
}

// --set writes its value over what the tool put into the field, whatever the field; the
// checks of the version and date options still apply to them.
TEST_F(RfImage, SetStoresAValueOfItsOwn) {
  const auto body = pattern(300);
  const std::string b = write("body", body);
  const struct {
    const char *field;
    uint32_t offset;
  } fields[] = {{"crc32", IH_CRC32},     {"ver_num", IH_VER_NUM},     {"ver_date", IH_VER_DATE},
                {"img_len", IH_IMG_LEN}, {"mem_addr", IH_MEM_ADDR},   {"flag", IH_FLAG},
                {"magic", IH_MAGIC},     {"bst_count", IH_BST_COUNT}, {"bst0_crc32", IH_BST0_CRC32},
                {"bst0_img_len", IH_BST0_IMG_LEN}};
  for (const auto &f : fields) {
    SCOPED_TRACE(f.field);
    const Result r = rfimage({"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "--set", std::string(f.field) + "=0",
                              "--set=magic=0x12345678", b, path("out.img")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto img = read("out.img");
    ASSERT_EQ(img.size(), IMAGE_HEADER_SIZE + body.size());
    EXPECT_EQ(le32(img, f.offset), f.offset == IH_MAGIC ? 0x12345678u : 0u);
    // The other fields as the tool makes them.
    if (f.offset != IH_CRC32) {
      EXPECT_EQ(le32(img, IH_CRC32), crc32(body.data(), 300));
    }
    if (f.offset != IH_IMG_LEN) {
      EXPECT_EQ(le32(img, IH_IMG_LEN), 300u);
    }
    if (f.offset != IH_VER_NUM) {
      EXPECT_EQ(le32(img, IH_VER_NUM), 0x00010003u);
    }
  }
  unlink(path("out.img").c_str());
  for (const char *bad : {"nofield=1", "crc32", "crc32=", "crc32=0xg", "=1", "magic=4294967296"}) {
    SCOPED_TRACE(bad);
    const Result r = rfimage({"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "--set", bad, b, path("out.img")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("rfimage: invalid --set '") + bad + "'"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("out.img"));
  }
}

// Every image partition takes a body of exactly its size and refuses one byte more: the
// tool checks against the firmware's own table.
TEST_F(RfImage, BodyFitsThePartition) {
  uint32_t sizes[PART_IMAGE_COUNT];
  get_part_size(sizes);
  for (uint32_t id = 0; id < PART_IMAGE_COUNT; id++) {
    if (id == PART_ID_PTB) continue;  // never an image (RefusesBadInput)
    const std::string name = g_part_str[id];
    const uint32_t limit = id == PART_ID_BST ? BST_MAX_LEN : sizes[id];
    SCOPED_TRACE(name);
    Result r = rfimage({"-p", name, "-v", "1.0", "-d", "2016/3/4", sized("fits", limit), path("out.img")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(le32(read("out.img"), IH_IMG_LEN), limit);
    unlink(path("out.img").c_str());
    r = rfimage({"-p", name, "-v", "1.0", "-d", "2016/3/4", sized("over", limit + 1), path("out.img")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "rfimage: body '" + path("over") + "' is larger than the " + std::to_string(limit) +
                         " bytes that partition " + name + " takes\n");
    EXPECT_FALSE(exists("out.img"));
  }
}

// Each refusal: exit status 2, a message naming the fault, and nothing written. A mistake
// on the command line, found without looking at a file, also says where the usage is.
TEST_F(RfImage, RefusesBadInput) {
  write("body", pattern(100));
  mkdir(path("outdir").c_str(), 0755);
  symlink("body", path("link").c_str());
  const std::string body = path("body"), out = path("out.img");
  const std::vector<uint8_t> body_bytes = read("body");
  const bool USAGE = true, FILES = false;
  const struct {
    std::vector<std::string> args;
    std::string message;
    bool usage;
  } cases[] = {
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", path("none"), out},
       "cannot read body '" + path("none") + "': No such file or directory", FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", path("outdir"), out},
       "cannot read body '" + path("outdir") + "': Is a directory", FILES},
      {{"-p", "xyz", "-v", "1.3", "-d", "2016/3/4", body, out}, "unknown partition 'xyz'", USAGE},
      {{"-p", "raw", "-v", "1.3", "-d", "2016/3/4", body, out}, "unknown partition 'raw'", USAGE},
      {{"-p", "BST", "-v", "1.3", "-d", "2016/3/4", body, out}, "unknown partition 'BST'", USAGE},
      {{"-p", "ptb", "-v", "1.3", "-d", "2016/3/4", body, out}, "ptb holds the partition table and never an image",
       USAGE},
      {{"-p", "pri", "-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, out}, "-p/--part given more than once", USAGE},
      {{"-p", "bld", "-v", "1.2", "--ver-num=1.3", "-d", "2016/3/4", body, out}, "-v/--ver-num given more than once",
       USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-d", "2016/3/4", body, out}, "-d/--ver-date given more than once",
       USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-a", "0", "--mem-addr", "0", body, out},
       "-a/--mem-addr given more than once", USAGE},
      {{"-p", "bst", "-v", "1.3", "-d", "2016/3/4", "--bst-count", "1", "--bst-count", "2", body, out},
       "--bst-count given more than once", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, body},
       "the output '" + body + "' is the body file '" + body + "': the image needs a file of its own", FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("outdir/../body")},
       "the output '" + path("outdir/../body") + "' is the body file", FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("link")},
       "the output '" + path("link") + "' is the body file", FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", path("link"), body}, "the output '" + body + "' is the body file",
       FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "--bst-count", "1", body, out},
       "the --bst-count, --bst0-crc32 and --bst0-img-len fields belong to bst, not bld", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-a", "0xg", body, out}, "invalid number '0xg' for -a/--mem-addr",
       USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-a", "0x100000000", body, out}, "invalid number", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-f", "-1", body, out}, "invalid number", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "--set", "flag", body, out}, "invalid --set 'flag'", USAGE},
      {{"-p", "bld", "-v", "1.3", body, out}, "missing --ver-date", USAGE},
      {{"-p", "bld", "-d", "2016/3/4", body, out}, "missing --ver-num", USAGE},
      {{"-v", "1.3", "-d", "2016/3/4", body, out}, "missing --part", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body}, "expected BODY and OUTPUT", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-x", body, out}, "unknown option", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "--part"}, "unknown option or missing value: --part", USAGE},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("nodir/out.img")},
       "cannot create '" + path("nodir/out.img") + "': the folder " + path("nodir") + ": No such file or directory",
       FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, body + "/out.img"},
       "cannot create '" + body + "/out.img': the folder " + body + ": Not a directory", FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("outdir")},
       "cannot write '" + path("outdir") + "': it is a directory, not a regular file; it is left as it was", FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("outdir") + "/"},
       "cannot write '" + path("outdir") + "/': it is a directory, not a regular file; it is left as it was", FILES},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("new/")},
       "cannot create '" + path("new/") + "': no file name after the last '/'", FILES},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = rfimage(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("rfimage: " + c.message), std::string::npos) << r.err;
    const std::string help = "\ntry --help\n";
    EXPECT_EQ(r.err.size() > help.size() && r.err.compare(r.err.size() - help.size(), help.size(), help) == 0,
              c.usage)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.usage ? 2 : 1) << "one line, and the pointer to --help";
    EXPECT_EQ(entries(), (std::vector<std::string>{"body", "link", "outdir"})) << "nothing written";
    EXPECT_TRUE(entries("outdir").empty());
    EXPECT_EQ(read("body"), body_bytes);
  }
  // A mistake on the command line says where the usage is, and not the whole of it.
  const Result r = rfimage({"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-x", body, out});
  EXPECT_EQ(r.err, "rfimage: unknown option or missing value: -x\ntry --help\n");
}

TEST_F(RfImage, RefusesMalformedVersionAndDate) {
  const std::string body = write("body", pattern(16));
  for (const char *v : {"0.0", "00.000", "0", "1", "1.", ".1", "1.3a", "1.3.0", "65536.0", "0.65536",
                        "99999999999.1", "-1.3", "+1.3", " 1.3", "1,3", "0x1.3", ""}) {
    SCOPED_TRACE(v);
    const Result r = rfimage({"-p", "bld", "-v", v, "-d", "2016/3/4", body, path("out.img")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("rfimage: invalid version '") + v +
                         "': expected MAJOR.MINOR, each 0-65535, not 0.0\ntry --help\n");
    EXPECT_FALSE(exists("out.img"));
  }
  for (const char *d : {"0/3/4", "65536/3/4", "2016/0/4", "2016/13/4", "2016/3/0", "2016/3/32", "2016/3",
                        "2016/3/4/5", "2016-3-4", "2016/3/4x", "2016//4", "/3/4", "2016/3/4/", ""}) {
    SCOPED_TRACE(d);
    const Result r = rfimage({"-p", "bld", "-v", "1.3", "-d", d, body, path("out.img")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("rfimage: invalid date '") + d +
                         "': expected YYYY/M/D with year 1-65535, month 1-12, day 1-31\ntry --help\n");
    EXPECT_FALSE(exists("out.img"));
  }
}

TEST_F(RfBody, CrcComesOutAsAsked) {
  const struct {
    uint32_t len, crc, seed;
  } cases[] = {
      {4, 0, 0},          {5, 0xffffffff, 1},      {2048, 0x61d63dce, 0},  {65539, 0x2d3f20fc, 7},
      {65540, 0x5a5a5a5a, 7}, {65541, 0x80000001, 9}, {1000003, 0xab722dd9, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " " + std::to_string(c.crc));
    const Result r = rfbody({"--seed", std::to_string(c.seed), "--crc32", std::to_string(c.crc),
                             std::to_string(c.len), path("body")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto d = read("body");
    ASSERT_EQ(d.size(), c.len);
    EXPECT_EQ(crc32(d.data(), c.len), c.crc);
  }
}

// The same arguments give the same bytes; another seed gives other data.
TEST_F(RfBody, DataFollowsTheSeed) {
  auto make = [&](const char *seed, const char *name) {
    EXPECT_EQ(rfbody({"--seed", seed, "--crc32", "0x15230afe", "0x1ed94", path(name)}).status, 0);
    return read(name);
  };
  const auto a = make("2", "a"), b = make("2", "b"), c = make("3", "c");
  ASSERT_EQ(a.size(), 0x1ed94u);
  EXPECT_EQ(a, b);
  ASSERT_EQ(c.size(), a.size());
  size_t same = 0;
  for (size_t i = 0; i + 4 < a.size(); i++) same += a[i] == c[i];
  EXPECT_LT(same, a.size() / 64) << "the seed hardly changes the data";
  // Not a run of one value: the body is meant to look like data.
  size_t zero = 0;
  for (uint8_t v : a) zero += v == 0;
  EXPECT_LT(zero, a.size() / 64);
}

// As rfimage's: every command-line mistake, LEN's too, says where the usage is.
TEST_F(RfBody, RefusesBadInput) {
  const bool USAGE = true, FILES = false;
  const struct {
    std::vector<std::string> args;
    std::string message;
    bool usage;
  } cases[] = {
      {{"--crc32", "1", "3", path("body")}, "invalid length '3': the CRC needs at least 4 bytes to steer", USAGE},
      {{"--crc32", "1", "12k", path("body")},
       "invalid length '12k': expected a number of bytes, decimal or 0x-hexadecimal", USAGE},
      {{"--crc32", "0x1234", "0x100000000", path("body")},
       "invalid length '0x100000000': it does not fit in 32 bits (at most 4294967295 bytes)", USAGE},
      {{"--crc32", "1", "99999999999", path("body")}, "invalid length '99999999999': it does not fit in 32 bits",
       USAGE},
      {{"--crc32", "1", "99999999999x", path("body")}, "invalid length '99999999999x': expected a number", USAGE},
      {{"--crc32", "0x1234567890", "8", path("body")}, "invalid CRC-32 '0x1234567890'", USAGE},
      {{"--seed", "x", "--crc32", "1", "8", path("body")}, "invalid seed 'x'", USAGE},
      {{"8", path("body")}, "missing --crc32", USAGE},
      {{"--crc32", "1", "8"}, "expected LEN and OUTPUT", USAGE},
      {{"--crc32", "1", "8", path("body"), "more"}, "expected LEN and OUTPUT", USAGE},
      {{"--crc32"}, "unknown option or missing value: --crc32", USAGE},
      {{"--crc32", "1", "-z", "8", path("body")}, "unknown option or missing value: -z", USAGE},
      {{"--crc32", "1", "8", path("nodir/body")},
       "cannot create '" + path("nodir/body") + "': the folder " + path("nodir") + ": No such file or directory",
       FILES},
      {{"--seed", "1", "--seed=2", "--crc32", "1", "8", path("body")}, "--seed given more than once", USAGE},
      {{"--crc32", "1", "-c", "2", "8", path("body")}, "--crc32 given more than once", USAGE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = rfbody(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("rfbody: " + c.message), std::string::npos) << r.err;
    const std::string help = "\ntry --help\n";
    EXPECT_EQ(r.err.size() > help.size() && r.err.compare(r.err.size() - help.size(), help.size(), help) == 0,
              c.usage)
        << r.err;
    EXPECT_TRUE(entries().empty());
  }
}

// ---------------------------------------------------------------- what an output may be

// What a replacement of a file would change: its kind and mode, owner, inode, and bytes
// (a link's text).
struct FileState {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
  std::string bytes;
  bool operator==(const FileState &o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid && ino == o.ino && bytes == o.bytes;
  }
};

std::ostream &operator<<(std::ostream &os, const FileState &s) {
  return os << "mode " << std::oct << s.mode << std::dec << " owner " << s.uid << ":" << s.gid << " inode " << s.ino
            << " " << s.bytes.size() << " bytes";
}

FileState state_of(const std::string &p) {
  struct stat st;
  FileState s;
  if (lstat(p.c_str(), &st) != 0) return s;
  s.mode = st.st_mode, s.uid = st.st_uid, s.gid = st.st_gid, s.ino = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    std::ifstream f(p, std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(f), {});
  } else if (S_ISLNK(st.st_mode)) {
    char to[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), to, sizeof to);
    s.bytes.assign(to, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return s;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The two tools, each with a command that writes a small output.
struct Tool {
  const char *name, *exe;
  std::vector<std::string> args;  // "{body}" and "{out}" stand for the files
};
const Tool TOOLS[] = {
    {"rfimage", RF_RFIMAGE_EXE, {"-p", "pri", "-v", "1.0", "-d", "2016/3/4", "{body}", "{out}"}},
    {"rfbody", RF_RFBODY_EXE, {"--seed", "1", "--crc32", "0", "100", "{out}"}},
};

// What stands at the output's place before the run. h is a folder of the plain user, c a
// folder no plain user may write.
enum class Out {
  Nothing,
  PlainUsersFile,       // mode 0640, of the plain user
  PlainUsersSetIdFile,  // mode 06750, of the plain user
  OwnFileOfSharedGroup, // mode 0640, of the tests' user and shared_gid()
  SharedGroupFile,      // mode 0660, of the tests' user and shared_gid()
  HardLinked,           // h/out and h/other name one file, mode 06750, of the plain user
  LinkToHardLinked,     // h/out -> file, the plain user's h/file, also named h/other
  ReadOnly,             // mode 0444, of the tests' user (root, where they run as root)
  Fifo,
  CharDevice,
  Directory,
  LinkToFile,  // h/out -> file, the plain user's h/file
  LinkToFifo,
  Dangling,  // h/out -> missing
  FileInClosed,
  LinkIntoClosed,  // h/out -> ../c/file, mode 0666
  LinkFromClosed,  // c/out -> ../h/file, the plain user's
  ShutFolder,      // nothing, and c of mode 000
};

struct OutputRow {
  const char *name;
  Out before;
  const char *out;      // the output as given, below the test folder
  bool plain;           // run by the plain user
  bool root_only;       // what the row expects holds for root only
  const char *message;  // empty: success; {tool}, {out}, {h}, {c} and {real c} stand for names
  const char *written;  // on success, the file made or replaced
  int umask = -1;       // the tool's umask, where not the one the tests have
  bool shared = false;  // the plain user is also in shared_gid()
  bool plain_owns = false;        // the replaced file is the plain user's, who may not give it away
  const char *linked = nullptr;   // another name of the file written, which must keep naming it
};

const OutputRow OUTPUT_ROWS[] = {
    {"NewFile", Out::Nothing, "h/out", false, false, "", "h/out"},
    {"NewFileUnderUmask077", Out::Nothing, "h/out", false, false, "", "h/out", 077},
    {"AnotherUsersFileKeepsItsOwnerAndMode", Out::PlainUsersFile, "h/out", false, false, "", "h/out"},
    {"AnotherUsersSetIdFileKeepsItsMode", Out::PlainUsersSetIdFile, "h/out", false, false, "", "h/out"},
    {"OwnFileKeepsItsGroup", Out::OwnFileOfSharedGroup, "h/out", false, false, "", "h/out"},
    {"FileWithTwoNamesIsWrittenInPlace", Out::HardLinked, "h/out", false, false, "", "h/out", -1, false, false,
     "h/other"},
    {"LinkToAFileWithTwoNames", Out::LinkToHardLinked, "h/out", false, false, "", "h/file", -1, false, false,
     "h/other"},
    {"RootReplacesAReadOnlyFile", Out::ReadOnly, "h/out", false, true, "", "h/out"},
    {"Fifo", Out::Fifo, "h/out", false, false,
     "{tool}: cannot write '{out}': it is a FIFO, not a regular file; it is left as it was\n", ""},
    {"CharacterDevice", Out::CharDevice, "h/out", false, false,
     "{tool}: cannot write '{out}': it is a character device, not a regular file; it is left as it was\n", ""},
    {"Directory", Out::Directory, "h/out", false, false,
     "{tool}: cannot write '{out}': it is a directory, not a regular file; it is left as it was\n", ""},
    {"LinkToAFileWritesThatFile", Out::LinkToFile, "h/out", false, false, "", "h/file"},
    {"LinkToAFifo", Out::LinkToFifo, "h/out", false, false,
     "{tool}: cannot write '{out}': it is a FIFO, not a regular file; it is left as it was\n", ""},
    {"DanglingLink", Out::Dangling, "h/out", false, false,
     "{tool}: cannot write '{out}': it is a symbolic link to 'missing', which does not exist; it is left as it was\n",
     ""},
    {"MissingFolder", Out::Nothing, "h/none/out", false, false,
     "{tool}: cannot create '{out}': the folder {h}/none: No such file or directory\n", ""},
    {"PlainUserNewFile", Out::Nothing, "h/out", true, false, "", "h/out"},
    {"PlainUserNewFileUnderUmask027", Out::Nothing, "h/out", true, false, "", "h/out", 027},
    {"PlainUserOwnFile", Out::PlainUsersFile, "h/out", true, false, "", "h/out"},
    {"PlainUserOwnSetIdFile", Out::PlainUsersSetIdFile, "h/out", true, false, "", "h/out"},
    {"PlainUserKeepsAGroupOfItsOwn", Out::SharedGroupFile, "h/out", true, false, "", "h/out", -1, true, true},
    {"PlainUserFileWithTwoNames", Out::HardLinked, "h/out", true, false, "", "h/out", -1, false, false, "h/other"},
    {"PlainUserReadOnlyFile", Out::ReadOnly, "h/out", true, false,
     "{tool}: cannot write '{out}': Permission denied; it is left as it was\n", ""},
    {"PlainUserFileInClosedFolder", Out::FileInClosed, "c/out", true, false,
     "{tool}: cannot write '{out}': the folder {c}: Permission denied; it is left as it was\n", ""},
    {"PlainUserNewFileInClosedFolder", Out::Nothing, "c/out", true, false,
     "{tool}: cannot create '{out}': the folder {c}: Permission denied\n", ""},
    {"PlainUserNewFileInShutFolder", Out::ShutFolder, "c/out", true, false,
     "{tool}: cannot create '{out}': the folder {c}: Permission denied\n", ""},
    {"PlainUserLinkIntoClosedFolder", Out::LinkIntoClosed, "h/out", true, false,
     "{tool}: cannot write '{out}': the folder {real c}: Permission denied; it is left as it was\n", ""},
    {"PlainUserLinkFromClosedFolder", Out::LinkFromClosed, "c/out", true, false, "", "h/file"},
};

void PrintTo(const OutputRow &row, std::ostream *os) { *os << row.name; }

class Output : public ToolTest, public ::testing::WithParamInterface<OutputRow> {
 protected:
  // A file with the old bytes, of the given mode and owner.
  // The owner first: a change of owner clears the set-id bits.
  void old_file(const std::string &name, mode_t mode, uid_t uid, gid_t gid) const {
    write(name, {'o', 'l', 'd'});
    ASSERT_EQ(chown(path(name).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }

  // Makes h and c anew, and what the row puts at the output's place.
  void lay_out(Out before) {
    chmod(path("c").c_str(), 0755);
    std::system(("rm -rf '" + path("h") + "' '" + path("c") + "'").c_str());
    ASSERT_EQ(mkdir(path("h").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("h").c_str(), plain_uid(), plain_gid()), 0);
    ASSERT_EQ(mkdir(path("c").c_str(), 0755), 0);
    const std::string out = path("h/out");
    switch (before) {
      case Out::Nothing: break;
      case Out::PlainUsersFile: old_file("h/out", 0640, plain_uid(), plain_gid()); break;
      case Out::PlainUsersSetIdFile: old_file("h/out", 06750, plain_uid(), plain_gid()); break;
      case Out::OwnFileOfSharedGroup:
      case Out::SharedGroupFile:
        if (shared_gid() == 0) GTEST_SKIP() << "the tests' user has no second group";
        old_file("h/out", before == Out::SharedGroupFile ? 0660 : 0640, geteuid(), shared_gid());
        break;
      case Out::HardLinked:
        old_file("h/out", 06750, plain_uid(), plain_gid());
        ASSERT_EQ(link(out.c_str(), path("h/other").c_str()), 0);
        break;
      case Out::LinkToHardLinked:
        old_file("h/file", 0640, plain_uid(), plain_gid());
        ASSERT_EQ(link(path("h/file").c_str(), path("h/other").c_str()), 0);
        ASSERT_EQ(symlink("file", out.c_str()), 0);
        break;
      case Out::ShutFolder: break;
      case Out::ReadOnly: old_file("h/out", 0444, geteuid(), getegid()); break;
      case Out::Fifo: ASSERT_EQ(mkfifo(out.c_str(), 0644), 0); break;
      case Out::CharDevice:
        if (mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          GTEST_SKIP() << "cannot make a character device here (" << strerror(errno) << "): needs root";
        }
        break;
      case Out::Directory: ASSERT_EQ(mkdir(out.c_str(), 0755), 0); break;
      case Out::LinkToFile:
        old_file("h/file", 0640, plain_uid(), plain_gid());
        ASSERT_EQ(symlink("file", out.c_str()), 0);
        break;
      case Out::LinkToFifo:
        ASSERT_EQ(mkfifo(path("h/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("fifo", out.c_str()), 0);
        break;
      case Out::Dangling: ASSERT_EQ(symlink("missing", out.c_str()), 0); break;
      case Out::FileInClosed: old_file("c/out", 0666, geteuid(), getegid()); break;
      case Out::LinkIntoClosed:
        old_file("c/file", 0666, geteuid(), getegid());
        ASSERT_EQ(symlink("../c/file", out.c_str()), 0);
        break;
      case Out::LinkFromClosed:
        old_file("h/file", 0640, plain_uid(), plain_gid());
        ASSERT_EQ(symlink("../h/file", path("c/out").c_str()), 0);
        break;
    }
    ASSERT_EQ(chmod(path("c").c_str(), before == Out::ShutFolder ? 0 : 0555), 0);
  }

  // Every file in h and c.
  std::map<std::string, FileState> files() const {
    std::map<std::string, FileState> all;
    for (const char *sub : {"h", "c"}) {
      for (const auto &n : entries(sub)) all[std::string(sub) + "/" + n] = state_of(path(std::string(sub) + "/" + n));
    }
    return all;
  }
};

// An output is only ever a regular file this user may write, in a folder this user may
// write; a link's file is written in its place. Whatever is refused is left as it was,
// and no temporary file stays behind.
TEST_P(Output, ReplacesOnlyWhatItMay) {
  const OutputRow &row = GetParam();
  if (row.root_only && geteuid() != 0) GTEST_SKIP() << "holds for root only";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string body = write("body", pattern(100));
  char real_c[PATH_MAX];
  for (const Tool &tool : TOOLS) {
    SCOPED_TRACE(tool.name);
    auto args_for = [&](const std::string &out) {
      std::vector<std::string> args;
      for (const auto &a : tool.args) args.push_back(a == "{body}" ? body : a == "{out}" ? out : a);
      return args;
    };
    const Result made = run(tool.exe, args_for(path("expected")));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string expected = state_of(path("expected")).bytes;

    lay_out(row.before);
    if (IsSkipped()) return;
    ASSERT_NE(realpath(path("c").c_str(), real_c), nullptr);
    auto before = files();
    Launch how;
    how.plain = row.plain;
    how.umask = row.umask;
    how.shared = row.shared;
    const Result r = run(tool.exe, args_for(path(row.out)), how);
    if (r.status == CANNOT_RUN) GTEST_SKIP() << "user " << plain_uid() << " cannot run " << tool.exe;
    auto after = files();

    if (*row.message) {
      std::string message = replace_all(row.message, "{tool}", tool.name);
      message = replace_all(message, "{out}", path(row.out));
      message = replace_all(message, "{h}", path("h"));
      message = replace_all(message, "{real c}", real_c);
      message = replace_all(message, "{c}", path("c"));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, message);
      EXPECT_EQ(after, before) << "the files are as they were";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto old = before.find(row.written);
    ASSERT_TRUE(after.count(row.written)) << row.written;
    const FileState now = after[row.written];
    EXPECT_TRUE(S_ISREG(now.mode));
    EXPECT_EQ(now.bytes, expected);
    if (old != before.end()) {
      EXPECT_EQ(now.mode, old->second.mode) << "the mode is kept";
      EXPECT_EQ(now.uid, row.plain_owns ? plain_uid() : old->second.uid) << "the owner is kept";
      EXPECT_EQ(now.gid, old->second.gid) << "the group is kept";
    } else {
      mode_t mask = umask(0);
      umask(mask);
      if (row.umask >= 0) mask = static_cast<mode_t>(row.umask);
      EXPECT_EQ(now.mode, S_IFREG | (0666 & ~mask));
      EXPECT_EQ(now.uid, row.plain ? plain_uid() : geteuid());
    }
    if (row.linked) {
      EXPECT_EQ(now.ino, old->second.ino) << "a file with another name is written in place";
      EXPECT_EQ(after[row.linked], now) << "the other name still names the file written";
      after.erase(row.linked);
      before.erase(row.linked);
    }
    // Everything else, a link included, is as it was: no temporary file is left.
    after.erase(row.written);
    before.erase(row.written);
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Output, ::testing::ValuesIn(OUTPUT_ROWS),
                         [](const ::testing::TestParamInfo<OutputRow> &i) { return std::string(i.param.name); });

// Every name the folder takes, however long, and a path just short of PATH_MAX: made,
// then replaced with its mode kept, with no temporary file left behind. The temporary
// name is cut short where the output's name leaves no room for its suffix.
TEST_F(RfTools, TakesEveryNameTheFileSystemTakes) {
  const std::string body = write("body", pattern(100));
  ASSERT_EQ(mkdir(path("n").c_str(), 0755), 0);
  const long name_max = pathconf(path("n").c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 20);
  // Folders of 200 letters down to a path of PATH_MAX - 6 characters with its file name.
  std::string deep = "d";
  while (path(deep).size() + 201 + 40 < PATH_MAX - 6) deep += "/" + std::string(200, 'd');
  std::string at;
  for (size_t from = 0; from != std::string::npos;) {
    const size_t to = deep.find('/', from + 1);
    at = deep.substr(0, to);
    ASSERT_EQ(mkdir(path(at).c_str(), 0755), 0) << strerror(errno);
    from = to;
  }
  const size_t deep_name = PATH_MAX - 6 - path(deep).size() - 1;
  const struct {
    std::string folder;
    size_t len;
  } cases[] = {{"n", static_cast<size_t>(name_max) - 10}, {"n", static_cast<size_t>(name_max) - 9},
               {"n", static_cast<size_t>(name_max) - 5}, {"n", static_cast<size_t>(name_max)},
               {deep, deep_name}};
  mode_t mask = umask(0);
  umask(mask);
  for (const Tool &tool : TOOLS) {
    auto args_for = [&](const std::string &out) {
      std::vector<std::string> args;
      for (const auto &a : tool.args) args.push_back(a == "{body}" ? body : a == "{out}" ? out : a);
      return args;
    };
    ASSERT_EQ(run(tool.exe, args_for(path("expected"))).status, 0);
    const std::string expected = state_of(path("expected")).bytes;
    for (const auto &c : cases) {
      const std::string name = std::string(c.len, 'o');
      const std::string rel = c.folder + "/" + name;
      SCOPED_TRACE(std::string(tool.name) + ", a name of " + std::to_string(c.len) + " in a path of " +
                   std::to_string(path(rel).size()));
      Result r = run(tool.exe, args_for(path(rel)));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      FileState made = state_of(path(rel));
      EXPECT_EQ(made.bytes, expected);
      EXPECT_EQ(made.mode, S_IFREG | (0666 & ~mask));
      EXPECT_EQ(entries(c.folder), std::vector<std::string>{name});

      ASSERT_EQ(chmod(path(rel).c_str(), 0604), 0);
      r = run(tool.exe, args_for(path(rel)));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      made = state_of(path(rel));
      EXPECT_EQ(made.bytes, expected);
      EXPECT_EQ(made.mode, S_IFREG | 0604);
      EXPECT_EQ(entries(c.folder), std::vector<std::string>{name});
      unlink(path(rel).c_str());
    }
  }
}

// ---------------------------------------------------------------- limits and signals

// How a row stops the tool: by the file-size limit of its launch alone, by signals sent
// once its temporary file is there, or by a signal sent while it waits for its body.
enum class Stop { Limit, SignalsOnTempFile, SignalOnBody };

struct StopRow {
  const char *name;
  const char *exe;
  std::vector<std::string> args;  // "{out}" and "{body}" stand for the files
  Launch how;
  Stop stop;
  std::vector<int> signals;
  bool old_output;      // an older output stands there
  const char *message;  // {out} stands for the output
  bool linked = false;  // the older output also has the name "other"
};

// The limit keeps a run whose signal comes late from filling the disk: it then fails
// with "File too large" rather than "interrupted".
constexpr off_t SAFETY_LIMIT = 1 << 30;
const char *const BIG = "0xffffffff";

const StopRow STOP_ROWS[] = {
    {"rfbody over the file-size limit", RF_RFBODY_EXE, {"--crc32", "0", "1000000", "{out}"}, {100 << 10}, Stop::Limit,
     {}, true, "rfbody: cannot write '{out}': File too large; it is left as it was\n"},
    {"rfbody over the file-size limit, new file", RF_RFBODY_EXE, {"--crc32", "0", "1000000", "{out}"}, {100 << 10},
     Stop::Limit, {}, false, "rfbody: cannot write '{out}': File too large\n"},
    {"rfbody over the file-size limit, a file with two names", RF_RFBODY_EXE, {"--crc32", "0", "1000000", "{out}"},
     {100 << 10}, Stop::Limit, {}, true, "rfbody: cannot write '{out}': File too large; it is left as it was\n",
     true},
    {"rfimage over the file-size limit", RF_RFIMAGE_EXE,
     {"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "{body}", "{out}"}, {4096}, Stop::Limit, {}, true, "rfimage: cannot write '{out}': File too large; it is left as it was\n"},
    {"rfbody SIGINT", RF_RFBODY_EXE, {"--crc32", "0", BIG, "{out}"}, {SAFETY_LIMIT}, Stop::SignalsOnTempFile,
     {SIGINT}, true, "rfbody: interrupted (SIGINT); nothing was written\n"},
    {"rfbody SIGTERM", RF_RFBODY_EXE, {"--crc32", "0", BIG, "{out}"}, {SAFETY_LIMIT}, Stop::SignalsOnTempFile,
     {SIGTERM}, true, "rfbody: interrupted (SIGTERM); nothing was written\n"},
    {"rfbody SIGHUP, new file", RF_RFBODY_EXE, {"--crc32", "0", BIG, "{out}"}, {SAFETY_LIMIT},
     Stop::SignalsOnTempFile, {SIGHUP}, false, "rfbody: interrupted (SIGHUP); nothing was written\n"},
    // nohup: the hangup passes, the SIGTERM behind it ends the run.
    {"rfbody SIGHUP ignored from the start", RF_RFBODY_EXE, {"--crc32", "0", BIG, "{out}"},
     {SAFETY_LIMIT, false, SIGHUP}, Stop::SignalsOnTempFile, {SIGHUP, SIGTERM}, true,
     "rfbody: interrupted (SIGTERM); nothing was written\n"},
    {"rfimage SIGTERM while it reads its body", RF_RFIMAGE_EXE,
     {"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "{body}", "{out}"}, {}, Stop::SignalOnBody, {SIGTERM}, true,
     "rfimage: interrupted (SIGTERM); nothing was written\n"},
};

// Whether the child has ended, without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Polls until ready() or the child's end, for a minute at most: far longer than the
// tools take to get there.
template <typename F>
bool wait_until(pid_t pid, F ready) {
  for (int i = 0; i < 60000; i++) {
    if (ready()) return true;
    if (ended(pid)) return false;
    usleep(1000);
  }
  return false;
}

// A write the file-size limit cuts, or a signal, ends the tool with a message and status
// 2: the temporary file is gone, and an older output is as it was.
TEST_F(RfTools, StoppedRunLeavesTheOutputAsItWas) {
  for (const StopRow &row : STOP_ROWS) {
    SCOPED_TRACE(row.name);
    std::system(("rm -rf '" + dir_ + "'/*").c_str());
    const std::string out = path("out");
    std::string body = write("body", pattern(20000));
    if (row.stop == Stop::SignalOnBody) {
      body = path("fifo");
      ASSERT_EQ(mkfifo(body.c_str(), 0644), 0);
    }
    if (row.old_output) write("out", {1, 2, 3});
    if (row.linked) {
      ASSERT_EQ(link(out.c_str(), path("other").c_str()), 0);
    }
    const FileState old = state_of(out);
    const auto names = entries();
    std::vector<std::string> args;
    for (const auto &a : row.args) args.push_back(a == "{body}" ? body : a == "{out}" ? out : a);

    const pid_t pid = start(row.exe, args, row.how);
    int writer = -1;
    if (row.stop == Stop::SignalsOnTempFile) {
      ASSERT_TRUE(wait_until(pid, [&] {
        for (const auto &n : entries()) {
          if (n.rfind("out.tmp", 0) == 0) return true;
        }
        return false;
      })) << "no temporary file came: "
          << finish(pid).err;
    } else if (row.stop == Stop::SignalOnBody) {
      // A writer may open a FIFO only once its reader has: the tool is then past its start.
      ASSERT_TRUE(wait_until(pid, [&] { return (writer = open(body.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
          << finish(pid).err;
    }
    for (int sig : row.signals) kill(pid, sig);
    const Result r = finish(pid);
    if (writer >= 0) close(writer);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, replace_all(row.message, "{out}", out));
    EXPECT_EQ(entries(), names) << "no temporary file left, no new output";
    EXPECT_EQ(state_of(out), old);
    if (row.linked) {
      EXPECT_EQ(state_of(path("other")), old);
    }
  }
}

// A file with two names whose in-place write fails half-way: here the file system has
// room for the whole new copy beside the file, and not for the file to grow as well. The
// tool says so, and leaves the copy, whole, where the message says. The file system is a
// small tmpfs, in a mount namespace of the test's own.
TEST_F(RfTools, InPlaceWriteThatFailsKeepsTheNewContents) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here (" << strerror(errno) << "): needs root";
  }
  const std::string small = path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  // 40 KiB of new bytes over 4 KiB: 44 KiB fit, 80 would not.
  const std::vector<std::string> args{"--crc32", "0", "40960"};
  auto with = [&](const std::string &out) {
    auto a = args;
    a.push_back(out);
    return a;
  };
  ASSERT_EQ(rfbody(with(path("expected"))).status, 0);
  const std::string expected = state_of(path("expected")).bytes;
  write("small/out", std::vector<uint8_t>(4096, 'o'));
  ASSERT_EQ(link(path("small/out").c_str(), path("small/other").c_str()), 0);
  const FileState old = state_of(path("small/out"));

  const Result r = rfbody(with(path("small/out")));
  EXPECT_EQ(r.status, 2);
  const auto names = entries("small");
  ASSERT_EQ(names.size(), 3u) << r.err;
  EXPECT_EQ(names[0], "other");
  EXPECT_EQ(names[1], "out");
  const std::string copy = names[2];
  EXPECT_EQ(copy.rfind("out.tmp", 0), 0u) << copy;
  EXPECT_EQ(r.err, "rfbody: cannot write '" + path("small/out") +
                       "' in place: No space left on device; it may be partly rewritten, and its new contents are "
                       "whole in '" + path("small/" + copy) + "'\n");
  EXPECT_EQ(state_of(path("small/" + copy)).bytes, expected);
  const FileState now = state_of(path("small/out"));
  EXPECT_EQ(now.ino, old.ino);
  EXPECT_EQ(state_of(path("small/other")), now) << "both names still name the one file";
}

}  // namespace
