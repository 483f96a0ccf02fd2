// ramflasher-board under the ways a run ends badly: signals, a write-back that fails or was
// cut short, two runs on one flash file, inputs that must be refused before anything is
// written, and outputs that cannot be written or would overwrite an input.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "tests/board/board_support.h"

namespace {

using boardtest::hexarg;
using boardtest::run_board_exe;
using boardtest::slurp;
using boardtest::TempDir;

namespace fs = std::filesystem;

constexpr uint64_t CHIP_BYTES = 2048ull * 64 * (2048 + 64);
const std::string CLOSING = "\r\n\t- Program Terminated -\r\n";

std::string q(const std::string &s) { return "'" + s + "'"; }

// ramflasher-board in the background: the console on a pipe, stderr in a file.
struct BoardProcess {
  pid_t pid = -1;
  int out = -1;
  std::string console;

  // `in`, if given, is the board's standard input.
  BoardProcess(const std::vector<std::string> &args, const std::string &err_path, int in = -1) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (in >= 0) dup2(in, 0);
      dup2(p[1], 1);
      const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, 2);
      close(p[0]);
      std::vector<char *> argv{const_cast<char *>(RF_BOARD_EXE)};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(RF_BOARD_EXE, argv.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  ~BoardProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // Reads the console until `text` has come (true) or the console has closed (false):
  // however slow the machine, the board's own instruction limit ends every run.
  bool wait_for(const std::string &text) {
    while (console.find(text) == std::string::npos) {
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      console.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // All the console, once the board has ended.
  const std::string &rest() {
    wait_for(std::string(1, '\0') + "never");
    return console;
  }

  // Whether the process has ended; it stays to be waited for.
  bool ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
  }

  // The exit status once it has ended (-1 if a signal ended it).
  int finish() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The same, waiting at most `limit`: -2 if it still runs then, and it is killed.
  int finish_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        finish();
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return finish();
  }
};

// Far above what a board that answers at once takes, on any machine.
constexpr std::chrono::seconds PATIENCE{120};

// Waits until the board process holds the lock on the file (true), or has ended (false).
bool locked_by(const BoardProcess &p, const std::string &path) {
  while (!p.ended()) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      close(fd);  // also lets go of the lock, should this test have got it
      if (busy) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string bytes_at(const std::string &path, uint64_t off, size_t n) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string s(n, '\0');
  std::fseek(f, static_cast<long>(off), SEEK_SET);
  s.resize(std::fread(&s[0], 1, n, f));
  std::fclose(f);
  return s;
}

// The pattern of a bad-block table copy in page 0 of a block.
std::string table_pattern(const std::string &flash, uint32_t block) {
  return bytes_at(flash, uint64_t{block} * 64 * 2112 + 2048 + 1, 4);
}

// The file itself, not only its contents: a file rewritten in place or replaced differs.
struct FileId {
  ino_t ino = 0;
  int64_t mtime_ns = 0, size = 0;
  bool operator==(const FileId &o) const { return ino == o.ino && mtime_ns == o.mtime_ns && size == o.size; }
};
FileId file_id(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t{st.st_size}};
}

// Everything about the files under a folder that a run must leave as it was: each one's
// kind, owner, mode, bytes (a digest), where a link points, and its inode and
// modification time, which a rewrite or a replacement changes (a folder's own entries
// are the lines under it). One line a file.
std::string tree(const std::string &dir) {
  std::map<std::string, std::string> lines;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    const std::string path = e.path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ino " << st.st_ino;
    if (!S_ISDIR(st.st_mode)) line << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      const auto d = boardtest::file_digest(path);
      line << " " << d.size << " bytes, digest " << std::hex << d.hash;
    }
    if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(path).string();
    lines[path.substr(dir.size() + 1)] = line.str();
  }
  std::string out;
  for (const auto &l : lines) out += l.first + ": " + l.second + "\n";
  return out;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- signals

// The programmer, made to spin at its closing breakpoint, is stopped by SIGTERM once it has
// written its bad-block table: the flash file holds the table and is whole, and the next
// run starts from it.
TEST(BoardSignals, SigtermKeepsTheRunsFlashChanges) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  const uint32_t done = boardtest::sym(boardtest::target_elf(), "done");
  BoardProcess p({"-q", "--flash", flash, "--poke", hexarg(done) + "=eafffffe", RF_TARGET_ELF}, tmp.file("err"));
  ASSERT_TRUE(p.wait_for(CLOSING)) << p.console;
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.finish(), 2);
  const std::string err = slurp(tmp.file("err"));
  EXPECT_EQ(err.substr(0, 49), "\nramflasher-board: interrupted (SIGTERM) at pc 0x") << err;
  EXPECT_EQ(err.find('\n', 1), err.size() - 1) << "one line: " << err;

  ASSERT_EQ(fs::file_size(flash), CHIP_BYTES);
  EXPECT_EQ(table_pattern(flash, 2047), "Bbt0");
  EXPECT_EQ(table_pattern(flash, 2046), "1tbB");
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"err", "nand.flash"}));

  const auto next = run_board_exe("-q --flash " + q(flash) + " " + q(RF_TARGET_ELF));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(fs::file_size(flash), CHIP_BYTES);
  EXPECT_EQ(table_pattern(flash, 2047), "Bbt0");
}

// A console reader that goes away stops the run the same way.
TEST(BoardSignals, SigpipeStopsTheRunAndKeepsTheFlash) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  const std::string cmd = "( '" + std::string(RF_BOARD_EXE) + "' --flash " + q(flash) + " " + q(RF_TARGET_ELF) +
                          "; echo $? >" + q(tmp.file("rc")) + " ) 2>" + q(tmp.file("err")) + " | head -1 >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(tmp.file("rc")), "2\n");
  const std::string err = slurp(tmp.file("err"));
  EXPECT_NE(err.find("\nramflasher-board: interrupted (SIGPIPE) at pc 0x"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot write the console"), std::string::npos) << "the interruption says it all\n" << err;
  EXPECT_EQ(fs::file_size(flash), CHIP_BYTES);
}

// Whether process `pid` has `path` open.
bool has_open(pid_t pid, const std::string &path) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// A signal while the board waits for its console input ends it there, before the run:
// nothing is made or changed. The board is known to wait, with its handlers in place, once
// it has taken the first byte from its pipe, or has its FIFO open (with no writer yet, or
// with one that sends nothing); the writer stays until the board has ended.
TEST(BoardSignals, SignalWhileTheInputIsReadEndsTheBoard) {
  enum Input { Pipe, Fifo, FifoWithWriter };
  const struct {
    const char *name;
    Input input;
    int sig;
    const char *sig_name;
    bool old_flash;  // a flash file there before, else none
  } cases[] = {
      {"stdin_pipe", Pipe, SIGINT, "SIGINT", false},
      {"fifo_without_writer", Fifo, SIGTERM, "SIGTERM", true},
      {"fifo_with_writer", FifoWithWriter, SIGHUP, "SIGHUP", false},
  };
  for (const auto &c : cases) {
    TempDir tmp, io;
    const std::string flash = tmp.file("nand.flash"), keys = tmp.file("keys");
    if (c.old_flash) std::ofstream(flash) << "the old chip";
    int in[2] = {-1, -1};
    if (c.input == Pipe) ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    else ASSERT_EQ(mkfifo(keys.c_str(), 0666), 0);
    const std::string before = tree(tmp.path);
    BoardProcess p({"-q", "--flash", flash, "--dump", "c0d80000:64:" + tmp.file("dump"), "--console-times",
                    tmp.file("times"), "--console-input", c.input == Pipe ? "-" : keys, RF_TARGET_ELF},
                   io.file("err"), in[0]);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    auto waiting = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return !p.ended() && std::chrono::steady_clock::now() < deadline;
    };
    int writer = -1;
    if (c.input == Pipe) {
      close(in[0]);
      writer = in[1];
      ASSERT_EQ(write(writer, "x", 1), 1);
      int queued = 1;
      while (ioctl(writer, FIONREAD, &queued) == 0 && queued > 0 && waiting()) {
      }
      EXPECT_EQ(queued, 0) << c.name << ": the board did not read its input\n" << slurp(io.file("err"));
    } else {
      while (!has_open(p.pid, keys) && waiting()) {
      }
      EXPECT_TRUE(has_open(p.pid, keys)) << c.name << ": the board did not open its input\n" << slurp(io.file("err"));
      if (c.input == FifoWithWriter) {
        writer = open(keys.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(writer, 0) << strerror(errno);
      }
    }
    kill(p.pid, c.sig);
    EXPECT_EQ(p.finish_within(PATIENCE), 2) << c.name << ": still waiting for its input, or killed by the signal";
    if (writer >= 0) close(writer);
    EXPECT_EQ(slurp(io.file("err")), "ramflasher-board: interrupted (" + std::string(c.sig_name) + ") before the run\n")
        << c.name;
    EXPECT_EQ(p.rest(), "") << c.name;
    EXPECT_EQ(tree(tmp.path), before) << c.name;
  }
}

// ---------------------------------------------------------------- the flash file

TEST(BoardFlashFile, FailedWriteBackLeavesTheOldFile) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  ASSERT_EQ(run_board_exe("-q --flash " + q(flash) + " --poke c0d90000=0 " + q(RF_PROBE_ELF)).status, 1);
  {
    std::FILE *f = std::fopen(flash.c_str(), "r+b");
    std::fseek(f, 5 * 2112 + 100, SEEK_SET);
    std::fputc(0x42, f);
    std::fclose(f);
  }
  const FileId before = file_id(flash);
  const std::string exe = "'" + std::string(RF_BOARD_EXE) + "' -q ";

  // The programmer writes its table, but the file may not grow past 1 MiB.
  const std::string limited = "ulimit -f 2048; " + exe + "--flash " + q(flash) + " " + q(RF_TARGET_ELF) +
                              " >/dev/null 2>" + q(tmp.file("err")) + "; echo $? >" + q(tmp.file("rc"));
  ASSERT_EQ(std::system(limited.c_str()), 0);
  EXPECT_EQ(slurp(tmp.file("rc")), "2\n");
  EXPECT_EQ(slurp(tmp.file("err")), "ramflasher-board: cannot write the flash file " + flash +
                                        ": File too large (the file is left as it was)\n");
  EXPECT_TRUE(file_id(flash) == before) << "the old file was changed or replaced";
  EXPECT_EQ(bytes_at(flash, 5 * 2112 + 100, 1), "\x42");
  EXPECT_EQ(table_pattern(flash, 2047), "\xff\xff\xff\xff") << "no table of the failed run";
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"err", "nand.flash", "rc"}));

  // A new file that cannot be written leaves nothing behind.
  const std::string fresh = tmp.file("new.flash");
  const std::string limited_new = "ulimit -f 2048; " + exe + "--flash " + q(fresh) + " " + q(RF_TARGET_ELF) +
                                  " >/dev/null 2>" + q(tmp.file("err")) + "; echo $? >" + q(tmp.file("rc"));
  ASSERT_EQ(std::system(limited_new.c_str()), 0);
  EXPECT_EQ(slurp(tmp.file("rc")), "2\n");
  EXPECT_EQ(slurp(tmp.file("err")),
            "ramflasher-board: cannot write the flash file " + fresh + ": File too large (nothing was written)\n");
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"err", "nand.flash", "rc"}));
}

// ramflasher-board run by a user without root's powers over files: the user the tests
// run as, or user and group 65534 when that is root. CANNOT_RUN when that user cannot run
// the board from this build tree.
constexpr int CANNOT_RUN = 77;
boardtest::ExeResult run_unprivileged(const std::vector<std::string> &args) {
  TempDir io;
  const std::string out = io.file("out"), err = io.file("err");
  std::vector<char *> argv{const_cast<char *>(RF_BOARD_EXE)};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(CANNOT_RUN);
    if (access(RF_BOARD_EXE, X_OK) != 0 || access(RF_PROBE_ELF, R_OK) != 0) _exit(CANNOT_RUN);
    execv(RF_BOARD_EXE, argv.data());
    _exit(CANNOT_RUN);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  boardtest::ExeResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// A file the user may not write is refused before the run, and nothing changes. The
// write-back renames a new file over the flash file, which would otherwise replace a
// read-only file, or fail only after the whole run in a folder the user may not write.
TEST(BoardFlashFile, FilesTheUserMayNotWriteAreRefused) {
  TempDir tmp;
  const std::string open_dir = tmp.file("open"), closed = tmp.file("closed");
  ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  auto make = [](const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  // Empty flash files: new chips, which a run would write back in full.
  const std::string ro_flash = make(open_dir + "/ro.flash", "", 0444);
  const std::string ro_card = make(open_dir + "/ro.card", "", 0444);
  const std::string rw_card = make(open_dir + "/rw.card", "", 0666);
  const std::string shut_flash = make(closed + "/rw.flash", "", 0666);
  ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
  struct Restore {  // so that the folder can be removed by a user who is not root
    std::string dir;
    ~Restore() { chmod(dir.c_str(), 0755); }
  } restore{closed};

  const auto ok = run_unprivileged({"-q", "--card", "sdhc,sectors=2048:" + rw_card, RF_PROBE_ELF});
  if (ok.status == CANNOT_RUN) GTEST_SKIP() << "user 65534 cannot run " << RF_BOARD_EXE << " on " << RF_PROBE_ELF;
  ASSERT_EQ(ok.status, 1) << "a card the user may write, and the probe's missing record\n" << ok.err;
  EXPECT_EQ(fs::file_size(rw_card), 2048u * 512);

  const std::string denied = ": Permission denied (the run did not start";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--flash", ro_flash}, "cannot write the flash file " + ro_flash + denied + "; the file is left as it was)"},
      {{"--flash", shut_flash},
       "cannot write the flash file " + shut_flash + ": the folder " + closed + denied + "; the file is left as it was)"},
      {{"--flash", closed + "/new.flash"},
       "cannot write the flash file " + closed + "/new.flash: the folder " + closed + denied + ")"},
      {{"--card", "sd1=sdhc,sectors=2048:" + ro_card},
       "--card sd1: cannot write the card file " + ro_card + denied + "; the file is left as it was)"},
  };
  const FileId before[] = {file_id(ro_flash), file_id(ro_card), file_id(shut_flash)};
  for (const auto &c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "-q");
    args.push_back(RF_PROBE_ELF);
    const auto r = run_unprivileged(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + "\n");
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_TRUE(file_id(ro_flash) == before[0] && file_id(ro_card) == before[1] && file_id(shut_flash) == before[2])
        << c.message;
    EXPECT_EQ(names_in(closed), std::vector<std::string>{"rw.flash"});
    EXPECT_EQ(names_in(open_dir), (std::vector<std::string>{"ro.card", "ro.flash", "rw.card"}));
  }

  // Root may write a read-only file, and the board lets it, as the kernel does.
  if (geteuid() != 0) return;
  const std::string root_flash = make(open_dir + "/root.flash", "", 0444);
  const auto r = run_board_exe("-q --flash " + q(root_flash) + " --card sdhc,sectors=2048:" + q(ro_card) + " " +
                               q(RF_PROBE_ELF));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(fs::file_size(root_flash), CHIP_BYTES);
  EXPECT_EQ(fs::file_size(ro_card), 2048u * 512);
  EXPECT_EQ(fs::status(root_flash).permissions(), fs::perms(0444)) << "the new file keeps the old one's mode";
}

TEST(BoardFlashFile, SecondRunOnTheSameFileIsRefused) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  // The probe spins until the instruction limit, far longer than a refusal takes.
  BoardProcess first({"-q", "--flash", flash, "--poke", "c0d90000=4", RF_PROBE_ELF}, tmp.file("err"));
  ASSERT_TRUE(locked_by(first, flash)) << slurp(tmp.file("err"));

  const auto second = run_board_exe("-q --flash " + q(flash) + " " + q(RF_TARGET_ELF));
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, "ramflasher-board: the flash file " + flash + " is in use by another run\n");
  EXPECT_EQ(second.out, "") << "the second run did not start";
  EXPECT_FALSE(first.ended()) << "refused at once, not once the lock came free";

  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.finish(), 2);
  EXPECT_EQ(fs::file_size(flash), CHIP_BYTES) << "the first run kept its file";
}

// A symbolic link to no file is a new chip, made where the link points (a relative link
// from the link's folder), and the link stays a link. Where the file cannot be made, the
// refusal names the link and its target.
TEST(BoardFlashFile, LinkToNoFileGetsTheFileItNames) {
  TempDir tmp;
  const std::string probe = " --poke c0d90000=0 " + q(RF_PROBE_ELF);
  fs::create_directory(tmp.file("sub"));
  fs::create_directory(tmp.file("deep"));
  fs::create_symlink("t.flash", tmp.file("l.flash"));
  fs::create_symlink("../deep/t.flash", tmp.file("sub/l.flash"));
  fs::create_symlink("sub/c.flash", tmp.file("chain.flash"));
  fs::create_symlink("../deep/c.flash", tmp.file("sub/c.flash"));
  const struct {
    std::string link, target;
  } made[] = {{"l.flash", "t.flash"}, {"sub/l.flash", "deep/t.flash"}, {"chain.flash", "deep/c.flash"}};
  for (const auto &m : made) {
    const auto r = run_board_exe("-q --flash " + m.link + probe, tmp.path);
    EXPECT_EQ(r.status, 1) << m.link << "\n" << r.err;
    EXPECT_EQ(r.err, "") << m.link;
    EXPECT_TRUE(fs::is_symlink(tmp.file(m.link))) << m.link;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp.file(m.target)))) << m.target;
    EXPECT_EQ(fs::file_size(tmp.file(m.target)), CHIP_BYTES) << m.target;
    fs::remove(tmp.file(m.target));
  }

  fs::create_symlink("nodir/t.flash", tmp.file("nodir.flash"));
  std::ofstream(tmp.file("short.card")) << "short";
  const struct {
    std::string args, message;
  } refused[] = {
      {"--flash nodir.flash", "cannot write the flash file nodir.flash: it links to nodir/t.flash, and the folder "
                              "nodir: No such file or directory (the run did not start)"},
      // Refused once it holds the lock: the file made for the lock goes, the link stays.
      {"--flash l.flash --card sdhc,sectors=2048:short.card",
       "--card sd0: the card file short.card has 5 bytes, but a card of 2048 sectors of 512 bytes needs 1048576; the "
       "file was left as it is"},
  };
  const std::string before = tree(tmp.path);
  for (const auto &c : refused) {
    const auto r = run_board_exe("-q " + c.args + probe, tmp.path);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + "\n");
    EXPECT_EQ(tree(tmp.path), before) << c.args;
  }
}

// A run as root keeps the flash file's owner: the write-back's new file would otherwise be
// root's, and the owner's next run refused.
TEST(BoardFlashFile, RunAsRootKeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  std::ofstream(flash).close();  // a new chip
  ASSERT_EQ(chown(flash.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(flash.c_str(), 0640), 0);
  const auto r = run_board_exe("-q --flash " + q(flash) + " --poke c0d90000=0 " + q(RF_PROBE_ELF));
  EXPECT_EQ(r.status, 1) << r.err;
  struct stat st;
  ASSERT_EQ(stat(flash.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), CHIP_BYTES) << "written back";
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A write-back ended by SIGKILL leaves its new file, FILE.tmp-PID; the next run on the file
// removes it, and nothing else: not another file's, not one of a process that lives, not
// one that is no regular file, not a name of another pattern. The leftovers of a file that
// a link names lie beside that file.
TEST(BoardFlashFile, UnfinishedWriteBacksAreRemoved) {
  TempDir tmp;
  // Process ids lie below pid_max: no process has this one.
  const std::string dead = std::to_string(std::stol(slurp("/proc/sys/kernel/pid_max")));
  const std::string live = std::to_string(getpid());
  fs::create_directory(tmp.file("real"));
  fs::create_symlink("real/t.flash", tmp.file("link.flash"));
  const std::vector<std::string> removed = {"nand.flash.tmp-" + dead, "nand.flash.tmp-" + dead + "-1",
                                            "real/t.flash.tmp-" + dead};
  const std::vector<std::string> kept = {"nand.flash.tmp-" + live, "nand.flash.tmp-0",
                                         "nand.flash.tmp-" + dead + "x", "nand.flash.tmp-" + dead + "-",
                                         "nand.flash.tmp-" + dead + ".old", "other.flash.tmp-" + dead,
                                         "link.flash.tmp-" + dead, "nand.flashx.tmp-" + dead};
  for (const auto &n : removed) std::ofstream(tmp.file(n)) << n;
  for (const auto &n : kept) std::ofstream(tmp.file(n)) << n;
  fs::create_directory(tmp.file("nand.flash.tmp-" + dead + "-2"));
  fs::create_symlink("nand.flash.tmp-0", tmp.file("nand.flash.tmp-" + dead + "-3"));
  const std::string before = tree(tmp.path);

  const std::string probe = " --poke c0d90000=0 " + q(RF_PROBE_ELF);
  auto says = [](const std::string &name) {
    return "ramflasher-board: removed " + name + ", left by a write-back that did not finish\n";
  };
  auto r = run_board_exe("-q --flash nand.flash" + probe, tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, says(removed[0]) + says(removed[1]));
  r = run_board_exe("-q --flash link.flash" + probe, tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, says(removed[2]));

  for (const auto &n : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file(n)))) << n;
  EXPECT_EQ(fs::file_size(tmp.file("nand.flash")), CHIP_BYTES);
  EXPECT_EQ(fs::file_size(tmp.file("real/t.flash")), CHIP_BYTES);
  fs::remove(tmp.file("nand.flash"));
  fs::remove(tmp.file("real/t.flash"));
  std::string expect;  // the tree before, without the files removed
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(": "));
    if (std::find(removed.begin(), removed.end(), name) == removed.end()) expect += line + "\n";
  }
  EXPECT_EQ(tree(tmp.path), expect);
}

// A run that cannot start writes nothing: no flash file, no output, no crash.
TEST(BoardFlashFile, RunThatCannotStartMakesNoFile) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  const std::string probe = " " + q(RF_PROBE_ELF);
  struct Case {
    const char *name;
    std::string args, message;
  } cases[] = {
      {"directory_program", q(tmp.path), "cannot read " + tmp.path + ": Is a directory"},
      {"device_program", "/dev/zero", "cannot read /dev/zero: it is no regular file"},
      {"missing_program", q(tmp.file("none.elf")), "cannot open " + tmp.file("none.elf") + ": No such file or directory"},
      {"huge_dump", "--dump c0000000:0xffffffff:" + q(tmp.file("d")) + probe,
       "--dump 'c0000000:0xffffffff:" + tmp.file("d") + "': the range is not in DRAM or the high pages"},
      {"dump_past_dram", "--dump cffffffc:8:" + q(tmp.file("d")) + probe,
       "--dump 'cffffffc:8:" + tmp.file("d") + "': the range is not in DRAM or the high pages"},
      {"poke_outside", "--poke 60000000=1" + probe, "--poke 0x60000000: not in DRAM or the high pages"},
  };
  for (const auto &c : cases) {
    const auto r = run_board_exe("--flash " + q(flash) + " " + c.args);
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + "\n") << c.name;
    EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{}) << c.name;
  }
}

// A program that is no regular file is refused at once: a FIFO would hold the board until a
// writer came.
TEST(BoardInputs, ProgramThatIsAFifoIsRefused) {
  TempDir tmp, io;
  const std::string fifo = tmp.file("prog.elf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  BoardProcess p({"--flash", tmp.file("nand.flash"), fifo}, io.file("err"));
  EXPECT_EQ(p.finish_within(PATIENCE), 2) << "waiting for a writer";
  EXPECT_EQ(slurp(io.file("err")), "ramflasher-board: cannot read " + fifo + ": it is no regular file\n");
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"prog.elf"});
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// ---------------------------------------------------------------- outputs

TEST(BoardOutputs, TwoOutputsOnOneFileAreRefused) {
  TempDir tmp;
  const std::string x = tmp.file("x"), probe = " " + q(RF_PROBE_ELF);
  fs::create_directory(tmp.file("dir"));
  fs::create_directory_symlink("dir", tmp.file("link"));
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--flash " + q(x) + " --console-times " + q(x), "--flash " + x + " and --console-times " + x},
      {"--flash " + q(x) + " --dump c0000000:4:" + q(tmp.path + "/./x"), "--flash " + x + " and --dump " + tmp.path + "/./x"},
      {"--dump c0000000:4:" + q(tmp.file("dir/y")) + " --dump c0000004:4:" + q(tmp.file("link/y")),
       "--dump " + tmp.file("dir/y") + " and --dump " + tmp.file("link/y")},
  };
  for (const auto &c : cases) {
    const auto r = run_board_exe(c.args + probe);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + " name the same file; each output needs a file of its own\n");
    EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"dir", "link"})) << c.args;
    EXPECT_TRUE(fs::is_empty(tmp.file("dir")));
  }
  // Character devices are no files to lose.
  const auto r = run_board_exe("-q --console-times /dev/null --dump c0000000:4:/dev/null" + probe);
  EXPECT_EQ(r.status, 1) << r.err;
}

// Every output is checked before the run starts: a run of many seconds must not end in an
// output it cannot write.
TEST(BoardOutputs, UnwritableOutputsAreRefusedBeforeTheRun) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash"), dir = tmp.file("dir"), fifo = tmp.file("fifo");
  fs::create_directory(dir);
  // The chip and the card live in regular files: a write-back would replace a FIFO (or a
  // device such as /dev/null). A writer kept open lets a run that fails to refuse it go
  // through rather than block on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const int writer = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  const std::string missing = ": the folder /missing/dir: No such file or directory (the run did not start)";
  const struct {
    std::string args, message;
  } cases[] = {
      {"--flash " + q(flash) + " --dump c0000000:4:/missing/dir/f", "cannot write the --dump file /missing/dir/f" + missing},
      {"--flash " + q(flash) + " --console-times /missing/dir/f",
       "cannot write the --console-times file /missing/dir/f" + missing},
      {"--flash " + q(flash) + " --dump c0000000:4:" + q(dir),
       "cannot write the --dump file " + dir + ": Is a directory (the run did not start)"},
      {"--flash " + q(flash) + " --card sd1=mmc:" + q(tmp.file("none/card.img")),
       "--card sd1: cannot write the card file " + tmp.file("none/card.img") + ": the folder " + tmp.file("none") +
           ": No such file or directory (the run did not start)"},
      {"--flash " + q(fifo), "the flash file " + fifo + " is no regular file (the run did not start)"},
      {"--flash " + q(flash) + " --card mmc:" + q(fifo),
       "--card sd0: the card file " + fifo + " is no regular file (the run did not start)"},
  };
  for (const auto &c : cases) {
    // The programmer's banner would reach the console at once, were the run to start.
    const auto r = run_board_exe("-q " + c.args + " --max-insns 10000000 " + q(RF_TARGET_ELF));
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + "\n");
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"dir", "fifo"})) << c.args;
    EXPECT_TRUE(fs::is_empty(dir)) << c.args;
    EXPECT_TRUE(fs::is_fifo(fifo)) << c.args;
  }
  close(writer);
}

TEST(BoardOutputs, WriteErrorsAreReported) {
  // The programmer's banner gives the console lines some bytes to write.
  const std::string banner = " --max-insns 10000000 " + q(RF_TARGET_ELF);
  for (const std::string &args : {"--console-times /dev/full" + banner, "--dump c0d90000:16:/dev/full" + banner}) {
    const auto r = run_board_exe("-q " + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("\nramflasher-board: cannot write /dev/full: No space left on device\n"), std::string::npos)
        << args << ": " << r.err;
  }
}

// An output may not be an input under any name: a dump over the program, the flash file
// through a link to it. The files are as they were, and the run did not start.
TEST(BoardInputs, OutputThatIsAnInputIsRefused) {
  TempDir tmp;
  fs::copy_file(RF_PROBE_ELF, tmp.file("prog.elf"));
  fs::create_hard_link(tmp.file("prog.elf"), tmp.file("hard.elf"));
  fs::create_symlink("prog.elf", tmp.file("link.elf"));
  fs::create_symlink("new.flash", tmp.file("dangling.flash"));
  fs::create_directory(tmp.file("sub"));
  std::ofstream(tmp.file("keys")) << "ab\r";
  const std::string input = " name the same file; an output may not overwrite an input";
  const struct {
    std::string args, message;
  } cases[] = {
      {"--flash f --dump 0xc0d80000:64:prog.elf prog.elf", "--dump prog.elf and the program prog.elf" + input},
      {"--dump c0d80000:64:sub/../prog.elf prog.elf", "--dump sub/../prog.elf and the program prog.elf" + input},
      {"--console-times hard.elf prog.elf", "--console-times hard.elf and the program prog.elf" + input},
      {"--flash link.elf prog.elf", "--flash link.elf and the program prog.elf" + input},
      {"--dump c0d80000:4:prog.elf link.elf", "--dump prog.elf and the program link.elf" + input},
      {"--card sdhc:keys --console-input keys prog.elf", "--card keys and --console-input keys" + input},
      {"--console-input - --dump c0d80000:4:keys prog.elf <keys", "--dump keys and --console-input -" + input},
      // Both would make the same new file.
      {"--flash dangling.flash --dump c0d80000:4:new.flash prog.elf",
       "--flash dangling.flash and --dump new.flash name the same file; each output needs a file of its own"},
  };
  const std::string before = tree(tmp.path);
  for (const auto &c : cases) {
    const auto r = run_board_exe("-q " + c.args, tmp.path);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + "\n");
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(tree(tmp.path), before) << c.args;
  }
  // Character devices are no files to lose, for inputs as for outputs.
  const auto r = run_board_exe("-q --console-input /dev/null --dump c0000000:4:/dev/null prog.elf", tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
}

// A console that cannot be written fails the run, said once; the run goes on to its end, the
// flash write-back included.
TEST(BoardOutputs, ConsoleThatCannotBeWrittenFailsTheRun) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash"), probe = " --poke c0d90000=0 " + q(RF_PROBE_ELF);
  const std::string full = "ramflasher-board: cannot write the console to standard output: No space left on device\n";
  const struct {
    const char *name;
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"console", "--flash " + q(flash) + " " + q(RF_TARGET_ELF), 2, full},
      {"record_only", probe, 2, full},  // the probe writes no console, only its record is printed
      {"nothing_to_write", "-q" + probe, 1, ""},
      {"help", "--help", 2, full},
  };
  for (const auto &c : cases) {
    const std::string cmd = "'" + std::string(RF_BOARD_EXE) + "' " + c.args + " >/dev/full 2>" + q(tmp.file("err")) +
                            "; echo $? >" + q(tmp.file("rc"));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(tmp.file("rc")), std::to_string(c.status) + "\n") << c.name;
    EXPECT_EQ(slurp(tmp.file("err")), c.err) << c.name;
  }
  EXPECT_EQ(fs::file_size(flash), CHIP_BYTES);
  EXPECT_EQ(table_pattern(flash, 2047), "Bbt0") << "the programmer's run was written back";
}

// ---------------------------------------------------------------- the run's report

TEST(BoardReport, SmallLimitCountsExactly) {
  for (int n : {1, 3}) {
    const auto r = run_board_exe("--stats --max-insns " + std::to_string(n) + " " + q(RF_PROBE_ELF));
    EXPECT_EQ(r.status, 2);
    const uint32_t reset = boardtest::sym(boardtest::probe_elf(), "reset") + 4 * (n - 1);
    const std::string expect = "\nramflasher-board: instruction limit of " + std::to_string(n) + " reached at pc 0x" +
                               hexarg(reset) + ", cpsr 0x000001d3\ninstructions:   " + std::to_string(n) + "\n";
    EXPECT_EQ(r.err.substr(0, expect.size()), expect);
  }
}

TEST(BoardReport, PowerCutIsReported) {
  // The programmer goes on to report every block of the dead chip: the limit ends it early.
  auto r = run_board_exe("-q --max-insns 10000000 --cut-after 3 " + q(RF_TARGET_ELF));
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("reached at pc 0x[0-9a-f]{8}, cpsr 0x[0-9a-f]{8}\nramflasher-board: power cut after 3 flash "
                        "operations: chip 0 failed every operation from [1-9][0-9]* ns on\n$")))
      << r.err;
  r = run_board_exe("-q --cut-after 1000000 " + q(RF_TARGET_ELF));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("ramflasher-board: no power cut: the run made [1-9][0-9]* of the 1000000 flash operations "
                        "before it\n")))
      << r.err;
}

}  // namespace
