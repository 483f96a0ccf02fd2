// The image tools run as programs: rfimage's header bytes, its refusals, and rfbody's
// steered CRC.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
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

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rftools.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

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
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return names;
  }

  // Runs exe with args; stderr is captured. file_limit > 0 caps the size of files the
  // program may write (a full disk, as far as the program can tell).
  Result run(const char *exe, const std::vector<std::string> &args, off_t file_limit = 0) const {
    const std::string err_path = dir_ + ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(err_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      dup2(fd, 2);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      if (file_limit > 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{static_cast<rlim_t>(file_limit), static_cast<rlim_t>(file_limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      std::vector<char *> argv{const_cast<char *>(exe)};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe, argv.data());
      _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    std::ifstream f(err_path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(err_path.c_str());
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, ss.str()};
  }

  Result rfimage(const std::vector<std::string> &args, off_t file_limit = 0) const {
    return run(RF_RFIMAGE_EXE, args, file_limit);
  }
  Result rfbody(const std::vector<std::string> &args) const { return run(RF_RFBODY_EXE, args); }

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

// Each refusal: exit status 2, a message naming the fault, and nothing written.
TEST_F(RfImage, RefusesBadInput) {
  write("body", pattern(100));
  mkdir(path("outdir").c_str(), 0755);
  const std::string body = path("body"), out = path("out.img");
  const std::vector<uint8_t> body_bytes = read("body");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", path("none"), out},
       "cannot read body '" + path("none") + "': No such file or directory"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", path("outdir"), out},
       "cannot read body '" + path("outdir") + "': Is a directory"},
      {{"-p", "xyz", "-v", "1.3", "-d", "2016/3/4", body, out}, "unknown partition 'xyz'"},
      {{"-p", "raw", "-v", "1.3", "-d", "2016/3/4", body, out}, "unknown partition 'raw'"},
      {{"-p", "BST", "-v", "1.3", "-d", "2016/3/4", body, out}, "unknown partition 'BST'"},
      {{"-p", "ptb", "-v", "1.3", "-d", "2016/3/4", body, out}, "ptb holds the partition table and never an image"},
      {{"-p", "pri", "-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, out}, "-p/--part given more than once"},
      {{"-p", "bld", "-v", "1.2", "--ver-num=1.3", "-d", "2016/3/4", body, out}, "-v/--ver-num given more than once"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-d", "2016/3/4", body, out}, "-d/--ver-date given more than once"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-a", "0", "--mem-addr", "0", body, out},
       "-a/--mem-addr given more than once"},
      {{"-p", "bst", "-v", "1.3", "-d", "2016/3/4", "--bst-count", "1", "--bst-count", "2", body, out},
       "--bst-count given more than once"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, body},
       "the output '" + body + "' is the body file '" + body + "': the image needs a file of its own"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("outdir/../body")},
       "the output '" + path("outdir/../body") + "' is the body file"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "--bst-count", "1", body, out}, 
       "the --bst-count, --bst0-crc32 and --bst0-img-len fields belong to bst, not bld"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-a", "0xg", body, out}, "invalid number '0xg' for -a/--mem-addr"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-a", "0x100000000", body, out}, "invalid number"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-f", "-1", body, out}, "invalid number"},
      {{"-p", "bld", "-v", "1.3", body, out}, "missing --ver-date"},
      {{"-p", "bld", "-d", "2016/3/4", body, out}, "missing --ver-num"},
      {{"-v", "1.3", "-d", "2016/3/4", body, out}, "missing --part"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body}, "expected BODY and OUTPUT"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", "-x", body, out}, "unknown option"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("nodir/out.img")},
       "cannot create '" + path("nodir/out.img") + "': No such file or directory"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, body + "/out.img"},
       "cannot create '" + body + "/out.img': Not a directory"},
      {{"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("outdir")},
       "cannot write '" + path("outdir") + "': Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = rfimage(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("rfimage: " + c.message), std::string::npos) << r.err;
    auto names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"body", "outdir"})) << "nothing written";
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
                         "': expected MAJOR.MINOR, each 0-65535, not 0.0\n");
    EXPECT_FALSE(exists("out.img"));
  }
  for (const char *d : {"0/3/4", "65536/3/4", "2016/0/4", "2016/13/4", "2016/3/0", "2016/3/32", "2016/3",
                        "2016/3/4/5", "2016-3-4", "2016/3/4x", "2016//4", "/3/4", "2016/3/4/", ""}) {
    SCOPED_TRACE(d);
    const Result r = rfimage({"-p", "bld", "-v", "1.3", "-d", d, body, path("out.img")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("rfimage: invalid date '") + d +
                         "': expected YYYY/M/D with year 1-65535, month 1-12, day 1-31\n");
    EXPECT_FALSE(exists("out.img"));
  }
}

// A write that fails half-way (here: the file-size limit, as a full disk would) leaves
// neither a partial output nor the temporary file, and an older output stays as it was.
TEST_F(RfImage, FailedWriteLeavesNoPartialFile) {
  const std::string body = write("body", pattern(20000));
  write("out.img", {1, 2, 3});
  const Result r = rfimage({"-p", "bld", "-v", "1.3", "-d", "2016/3/4", body, path("out.img")}, 4096);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("rfimage: cannot write '" + path("out.img") + "'"), std::string::npos) << r.err;
  EXPECT_EQ(read("out.img"), (std::vector<uint8_t>{1, 2, 3}));
  auto names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"body", "out.img"}));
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

TEST_F(RfBody, RefusesBadInput) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--crc32", "1", "3", path("body")}, "invalid length '3': the CRC needs at least 4 bytes to steer"},
      {{"--crc32", "1", "12k", path("body")}, "invalid length '12k'"},
      {{"--crc32", "0x1234567890", "8", path("body")}, "invalid CRC-32 '0x1234567890'"},
      {{"--seed", "x", "--crc32", "1", "8", path("body")}, "invalid seed 'x'"},
      {{"8", path("body")}, "missing --crc32"},
      {{"--crc32", "1", "8"}, "expected LEN and OUTPUT"},
      {{"--crc32", "1", "8", path("nodir/body")}, "cannot create '" + path("nodir/body") + "'"},
      {{"--seed", "1", "--seed=2", "--crc32", "1", "8", path("body")}, "--seed given more than once"},
      {{"--crc32", "1", "-c", "2", "8", path("body")}, "--crc32 given more than once"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = rfbody(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("rfbody: " + c.message), std::string::npos) << r.err;
    EXPECT_TRUE(entries().empty());
  }
}

}  // namespace
