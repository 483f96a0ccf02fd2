// ramflasher-board under the ways a run ends badly: signals, a write-back that fails or was
// cut short, two runs on one flash file, inputs that must be refused before anything is
// written, and outputs that cannot be written or would overwrite an input.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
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

  // `in`, if given, is the board's standard input; `to`, if given, its standard output
  // instead of the pipe; `err_to`, if given, its standard error instead of the file.
  BoardProcess(const std::vector<std::string> &args, const std::string &err_path, int in = -1, int to = -1,
               int err_to = -1) {
    int p[2] = {-1, -1};
    if (to < 0 && pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (in >= 0) dup2(in, 0);
      dup2(to >= 0 ? to : p[1], 1);
      const int e = err_to >= 0 ? err_to : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, 2);
      if (p[0] >= 0) close(p[0]);
      std::vector<char *> argv{const_cast<char *>(RF_BOARD_EXE)};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(RF_BOARD_EXE, argv.data());
      _exit(127);
    }
    if (p[1] >= 0) close(p[1]);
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

// What /proc tells of a process: its state letter, the signals pending for it and those it
// blocks (bit N-1 for signal N), and the system call it sleeps in with its first argument
// (call -1 while it runs, -2 where /proc does not say).
struct ProcView {
  char state = '?';
  uint64_t pending = 0, blocked = 0;
};
ProcView proc_view(pid_t pid) {
  ProcView v;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    const std::string key = line.substr(0, line.find(':') + 1), value = line.substr(key.size());
    if (key == "State:") std::istringstream(value) >> v.state;
    if (key == "SigPnd:" || key == "ShdPnd:") v.pending |= std::stoull(value, nullptr, 16);
    if (key == "SigBlk:") v.blocked = std::stoull(value, nullptr, 16);
  }
  return v;
}
std::pair<long, long> proc_syscall(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/syscall"));
  std::string call, arg;
  if (!(in >> call)) return {-2, 0};
  if (call == "running") return {-1, 0};
  in >> arg;
  return {std::stol(call), arg.empty() ? 0 : std::stol(arg, nullptr, 16)};
}

// Waits until the board sleeps in a write to `fd` (any for -1; any sleep where /proc does
// not show the call): true; false once it has ended.
bool waits_in_write(const BoardProcess &p, long fd) {
  while (!p.ended()) {
    if (proc_view(p.pid).state == 'S') {
      const auto call = proc_syscall(p.pid);
      if (call.first == -2 || (call.first == SYS_write && (fd < 0 || call.second == fd))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// How a board ends once it has been sent the stop signal `sig`: its exit status, or
// STILL_WAITING (and the board killed) as soon as it is seen in a wait that the signal did
// not end: asleep with the signal blocked, so that it is never taken, or asleep in a write
// or an open after it was taken. A board that is only slow is waited for; PATIENCE is a
// last bound, far above what any machine takes, for a hang that neither shows.
constexpr int STILL_WAITING = -3;
int finish_after_signal(BoardProcess &p, int sig, std::string &why) {
  const uint64_t bit = uint64_t{1} << (sig - 1);
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!p.ended()) {
    // The state first: a signal no longer pending was taken before the call is read.
    const ProcView v = proc_view(p.pid);
    const auto call = v.state == 'S' ? proc_syscall(p.pid) : std::pair<long, long>{-1, 0};
    if (v.state == 'S' && (v.pending & v.blocked & bit)) why = "asleep with the signal blocked";
    else if (v.state == 'S' && !(v.pending & bit) && (call.first == SYS_write || call.first == SYS_openat))
      why = "asleep in system call " + std::to_string(call.first) + " after it took the signal";
    else if (std::chrono::steady_clock::now() > deadline) why = "still running";
    if (!why.empty()) {
      kill(p.pid, SIGKILL);
      p.finish();
      return STILL_WAITING;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p.finish();
}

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
// are the lines under it). One line a file. Without `digests`, the bytes are left out (a
// file whose inode, size and modification time stay has kept them) to spare the reading.
std::string tree(const std::string &dir, bool digests = true) {
  std::map<std::string, std::string> lines;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    const std::string path = e.path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ino " << st.st_ino;
    if (!S_ISDIR(st.st_mode)) line << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode) && !digests) line << " " << st.st_size << " bytes";
    if (S_ISREG(st.st_mode) && digests) {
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
    std::string why;
    const int status = finish_after_signal(p, c.sig, why);
    if (writer >= 0) close(writer);
    // A board that keeps waiting fails the whole test at once: the next cases would wait too.
    ASSERT_EQ(status, 2) << c.name << ": "
                         << (status == STILL_WAITING ? "still waiting for its input, " + why : "killed by the signal");
    EXPECT_EQ(slurp(io.file("err")), "ramflasher-board: interrupted (" + std::string(c.sig_name) + ") before the run\n")
        << c.name;
    EXPECT_EQ(p.rest(), "") << c.name;
    EXPECT_EQ(tree(tmp.path), before) << c.name;
  }
}

// A terminal whose output is stopped (as by ^S): every write to it waits. `path` names
// its device; the end the board writes to is returned, the other end stays in `master`.
int stopped_terminal(int &master, std::string &path) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  path = ptsname(master);
  const int t = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t >= 0 && tcflow(t, TCOOFF) != 0) return -1;
  return t;
}

// A pipe that nobody reads, already full: every write to it waits. Returns the end to
// write to; the other stays open in `reader`.
int full_pipe(int &reader) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  reader = p[0];
  const int flags = fcntl(p[1], F_GETFL);
  fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (write(p[1], block.data(), block.size()) > 0) {
  }
  fcntl(p[1], F_SETFL, flags);
  return p[1];
}

// A stop signal ends a write that waits for its reader, during the run (the console) and
// after it (the record, a --console-times terminal). During the run the board ends as for
// any signal there; after it the write-back is done already, and the signal is reported.
// Either way the status is 2 and the flash file is written back.
TEST(BoardSignals, SignalEndsAWaitForAReader) {
  enum Output { ConsolePipe, ConsoleTerminal, TimesTerminal, RecordPipe };
  const struct {
    const char *name;
    Output output;
    int sig;
    const char *sig_name;
  } cases[] = {
      {"console_on_a_full_pipe", ConsolePipe, SIGTERM, "SIGTERM"},
      {"console_on_a_stopped_terminal", ConsoleTerminal, SIGINT, "SIGINT"},
      {"console_times_on_a_stopped_terminal", TimesTerminal, SIGHUP, "SIGHUP"},
      {"record_on_a_full_pipe", RecordPipe, SIGTERM, "SIGTERM"},
  };
  for (const auto &c : cases) {
    TempDir tmp, io;
    const std::string flash = tmp.file("nand.flash");
    int other_end = -1, to = -1;
    std::string terminal;
    if (c.output == ConsolePipe || c.output == RecordPipe) to = full_pipe(other_end);
    else to = stopped_terminal(other_end, terminal);
    ASSERT_GE(to, 0) << c.name << ": " << strerror(errno);
    std::vector<std::string> args{"--flash", flash};
    if (c.output == RecordPipe) {
      args.insert(args.end(), {"--poke", "c0d90000=0", RF_PROBE_ELF});  // no console, then the record
    } else {
      args.insert(args.begin(), "-q");
      if (c.output == TimesTerminal) args.insert(args.end(), {"--console-times", terminal});
      args.push_back(RF_TARGET_ELF);
    }
    const int out = c.output == TimesTerminal ? open("/dev/null", O_WRONLY | O_CLOEXEC) : to;
    BoardProcess p(args, io.file("err"), -1, out);
    if (out != to) close(out);
    ASSERT_TRUE(waits_in_write(p, c.output == TimesTerminal ? -1 : 1))
        << c.name << ": the board never waited\n" << slurp(io.file("err"));
    kill(p.pid, c.sig);
    std::string why;
    const int status = finish_after_signal(p, c.sig, why);
    close(to);
    close(other_end);
    ASSERT_EQ(status, 2) << c.name << ": " << (status == STILL_WAITING ? "still waiting, " + why : "killed by it");
    const std::string err = slurp(io.file("err")), sig = c.sig_name;
    if (c.output == ConsolePipe || c.output == ConsoleTerminal) {
      EXPECT_TRUE(std::regex_match(err, std::regex("\nramflasher-board: interrupted \\(" + sig +
                                                   "\\) at pc 0x[0-9a-f]{8}, cpsr 0x[0-9a-f]{8}\n")))
          << c.name << ": " << err;
    } else {
      const std::string cut = c.output == TimesTerminal ? "ramflasher-board: cannot write " + terminal +
                                                              ": interrupted (" + sig + ")\n"
                                                        : "";
      EXPECT_EQ(err, cut + "ramflasher-board: interrupted (" + sig + ") after the run\n") << c.name;
    }
    EXPECT_EQ(fs::file_size(flash), CHIP_BYTES) << c.name;
    if (c.output == TimesTerminal) {
      EXPECT_EQ(table_pattern(flash, 2047), "Bbt0") << "the whole run, written back";
    }
    EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"nand.flash"}) << c.name;
  }
}

// A trace on a standard error that nobody reads: the signal ends the wait of its line, no
// trace line follows the signal, and the run's report comes once the pipe is read.
TEST(BoardSignals, SignalEndsATraceThatWaits) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  // All but a kilobyte of the pipe filled: the trace waits in the start-up code's first
  // block, whose thirty-odd register accesses would each print a line after the signal.
  const int room = fcntl(err[1], F_GETPIPE_SZ) - 1024;
  ASSERT_GT(room, 0);
  ASSERT_EQ(write(err[1], std::string(static_cast<size_t>(room), '.').data(), static_cast<size_t>(room)), room);
  BoardProcess p({"-q", "--trace", "--flash", flash, RF_TARGET_ELF}, "", -1, -1, err[1]);
  close(err[1]);
  ASSERT_TRUE(waits_in_write(p, 2)) << "the board never waited";
  int queued = 0;
  ASSERT_EQ(ioctl(err[0], FIONREAD, &queued), 0);
  kill(p.pid, SIGTERM);
  // Nothing is read until the board has taken the signal, so that only the signal can
  // have ended the wait.
  while (!p.ended() && (proc_view(p.pid).pending & (uint64_t{1} << (SIGTERM - 1))))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  close(err[0]);
  ASSERT_EQ(p.finish(), 2);
  ASSERT_GE(text.size(), static_cast<size_t>(queued));
  const std::string after = text.substr(static_cast<size_t>(queued));
  EXPECT_TRUE(std::regex_match(
      after, std::regex("\n?ramflasher-board: interrupted \\(SIGTERM\\) at pc 0x[0-9a-f]{8}, cpsr 0x[0-9a-f]{8}\n")))
      << after.substr(0, 300);
  EXPECT_EQ(fs::file_size(flash), CHIP_BYTES);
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
// one that is no regular file, not a name no write-back makes (a pid above pid_max, such
// as a date, or an N outside 1-99), not a file larger than the chip. One of the chip's
// size beside a flash file with other names may be the only whole copy (a write-back in
// place cut short): it is kept, and said.
// The leftovers of a file that a link names lie beside that file; those of a long name
// carry it cut short, as the write-back cuts it.
TEST(BoardFlashFile, UnfinishedWriteBacksAreRemoved) {
  TempDir tmp;
  const long pid_max = std::stol(slurp("/proc/sys/kernel/pid_max"));
  // Process ids lie below pid_max: no process has this one. Nor has a child that ended.
  const std::string dead = std::to_string(pid_max), live = std::to_string(getpid());
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  const std::string long_name(250, 'n');
  const std::string cut = long_name.substr(0, 255 - (".tmp-" + dead).size());
  fs::create_directory(tmp.file("real"));
  fs::create_symlink("real/t.flash", tmp.file("link.flash"));
  std::vector<std::string> removed = {"nand.flash.tmp-" + dead, "nand.flash.tmp-" + dead + "-1",
                                            "nand.flash.tmp-" + dead + "-99", "nand.flash.tmp-" + gone};
  const std::vector<std::string> removed_elsewhere = {"real/t.flash.tmp-" + dead, cut + ".tmp-" + dead};
  const std::vector<std::string> kept = {"nand.flash.tmp-" + live, "nand.flash.tmp-0",
                                         "nand.flash.tmp-" + dead + "x", "nand.flash.tmp-" + dead + "-",
                                         "nand.flash.tmp-" + dead + ".old", "other.flash.tmp-" + dead,
                                         "link.flash.tmp-" + dead, "nand.flashx.tmp-" + dead,
                                         "nand.flash.tmp-20250101", "nand.flash.tmp-" + std::to_string(pid_max + 1),
                                         "nand.flash.tmp-" + dead + "-100", "nand.flash.tmp-" + dead + "-0",
                                         "nand.flash.tmp-" + dead + "-07", cut.substr(1) + ".tmp-" + dead};
  for (const auto &n : removed) std::ofstream(tmp.file(n)) << n;
  for (const auto &n : removed_elsewhere) std::ofstream(tmp.file(n)) << n;
  for (const auto &n : kept) std::ofstream(tmp.file(n)) << n;
  fs::create_directory(tmp.file("nand.flash.tmp-" + dead + "-2"));
  fs::create_symlink("nand.flash.tmp-0", tmp.file("nand.flash.tmp-" + dead + "-3"));
  // Sparse: no disk space for them.
  const std::string larger = "nand.flash.tmp-" + dead + "-4", whole = "nand.flash.tmp-" + dead + "-5";
  std::ofstream(tmp.file(larger)).close();
  fs::resize_file(tmp.file(larger), CHIP_BYTES + 1);
  std::ofstream(tmp.file(whole)).close();
  fs::resize_file(tmp.file(whole), CHIP_BYTES);
  removed.push_back(whole);  // the flash file has one name: no write-back was in place
  const std::string before = tree(tmp.path);

  const std::string probe = " --poke c0d90000=0 " + q(RF_PROBE_ELF);
  auto says = [](const std::string &name) {
    return "ramflasher-board: removed " + name + ", left by a write-back that did not finish\n";
  };
  std::vector<std::string> in_order = removed;
  std::sort(in_order.begin(), in_order.end());
  std::string expect_err;
  for (const auto &n : in_order) expect_err += says(n);
  auto r = run_board_exe("-q --flash nand.flash" + probe, tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, expect_err);
  r = run_board_exe("-q --flash link.flash" + probe, tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, says(removed_elsewhere[0]));
  r = run_board_exe("-q --flash " + long_name + probe, tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, says(removed_elsewhere[1]));

  for (const auto &n : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file(n)))) << n;
  for (const auto &n : removed_elsewhere) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file(n)))) << n;
  // With a second name, the flash file is written back in place.
  fs::create_hard_link(tmp.file("nand.flash"), tmp.file("second.flash"));
  const std::string in_place = "nand.flash.tmp-" + dead + "-6", short_one = "nand.flash.tmp-" + dead + "-7";
  std::ofstream(tmp.file(in_place)).close();
  fs::resize_file(tmp.file(in_place), CHIP_BYTES);
  std::ofstream(tmp.file(short_one)) << "cut short";
  r = run_board_exe("-q --flash nand.flash" + probe, tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, says(short_one) + "ramflasher-board: kept " + in_place +
                       ", a whole chip left by a write-back that did not finish; the flash file may hold part of it\n");
  EXPECT_EQ(fs::file_size(tmp.file(in_place)), CHIP_BYTES);
  for (const auto &f : {in_place, std::string("second.flash")}) fs::remove(tmp.file(f));

  for (const auto &f : {std::string("nand.flash"), std::string("real/t.flash"), long_name}) {
    EXPECT_EQ(fs::file_size(tmp.file(f)), CHIP_BYTES) << f;
    fs::remove(tmp.file(f));
  }
  std::string expect;  // the tree before, without the files removed
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(": "));
    if (std::find(removed.begin(), removed.end(), name) == removed.end() &&
        std::find(removed_elsewhere.begin(), removed_elsewhere.end(), name) == removed_elsewhere.end())
      expect += line + "\n";
  }
  EXPECT_EQ(tree(tmp.path), expect);
}

// Every name the file system takes works as flash file, card file and output: the
// write-back's new file cuts the name short to fit, and works through the folder, so that
// a path near the longest the system takes still works. A name or a path the system does
// not take is refused before the run.
TEST(BoardFlashFile, LongNamesWork) {
  TempDir tmp;
  const std::string probe = " --poke c0d90000=0 " + q(RF_PROBE_ELF);
  auto name = [](char c) { return std::string(255, c); };
  auto r = run_board_exe("-q --flash " + name('f') + " --card sdhc,sectors=2048:" + name('c') + " --dump c0d80000:4:" +
                             name('d') + " --console-times " + name('t') + probe,
                         tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{name('c'), name('d'), name('f'), name('t')}));
  EXPECT_EQ(fs::file_size(tmp.file(name('f'))), CHIP_BYTES);
  EXPECT_EQ(fs::file_size(tmp.file(name('c'))), 2048u * 512);
  EXPECT_EQ(fs::file_size(tmp.file(name('d'))), 4u);
  fs::remove(tmp.file(name('f')));

  // Folders of 255-byte names and one of 50, and a file of 200: a path of 4091 bytes from
  // the folder the run starts in, 4 short of the longest the system takes; the new file's
  // name, 10 bytes longer, would make it too long. From the root it is too long already.
  std::string deep;
  for (int i = 0; i < 16; i++) {
    deep += (i < 15 ? name('a' + i) : std::string(50, 'a' + i)) + "/";
    ASSERT_EQ(mkdir((tmp.path + "/" + deep).c_str(), 0755), 0) << strerror(errno);
  }
  const std::string flash = deep + std::string(200, 'z');
  ASSERT_EQ(flash.size(), 4091u);
  r = run_board_exe("-q --flash " + flash + probe, tmp.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  const int dir = open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st{};
  EXPECT_EQ(fstatat(dir, flash.c_str(), &st, 0), 0) << strerror(errno);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), CHIP_BYTES);
  std::vector<std::string> there;  // in the deepest folder
  if (DIR *d = fdopendir(openat(dir, deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    while (const dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') there.push_back(e->d_name);
    }
    closedir(d);
  }
  EXPECT_EQ(there, std::vector<std::string>{std::string(200, 'z')}) << "no leftover";
  close(dir);

  const std::string too_long = ": File name too long (the run did not start)\n";
  const std::string over = std::string(256, 'o'), far = deep + std::string(210, 'y');
  const struct {
    std::string args, message;
  } refused[] = {
      {"--flash " + over, "cannot write the flash file " + over + too_long},
      {"--dump c0d80000:4:" + over, "cannot write the --dump file " + over + too_long},
      {"--card sdhc,sectors=2048:" + over, "--card sd0: cannot write the card file " + over + too_long},
      {"--flash " + far, "cannot write the flash file " + far + too_long},
  };
  for (const auto &c : refused) {
    r = run_board_exe("-q " + c.args + probe, tmp.path);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message);
  }
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{name('a'), name('c'), name('d'), name('t')}));
}

// A flash file with other names (hard links) keeps them: the write-back rewrites the file
// in place once its new contents are safe beside it, and removes them from there. A
// write-back that fails there first (a file-size limit) leaves the file as it was.
TEST(BoardFlashFile, HardLinksKeepTheirFile) {
  TempDir tmp, io;
  const std::string a = tmp.file("a.flash"), b = tmp.file("b.flash");
  std::ofstream(a).close();  // a new chip
  fs::create_hard_link(a, b);
  const FileId before = file_id(a);
  const auto r = run_board_exe("-q --flash " + q(a) + " " + q(RF_TARGET_ELF));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_id(b).ino, before.ino);
  EXPECT_EQ(fs::hard_link_count(b), 2u);
  EXPECT_EQ(fs::file_size(b), CHIP_BYTES);
  EXPECT_EQ(table_pattern(b, 2047), "Bbt0") << "the run's table, seen through the other name";
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"a.flash", "b.flash"}));

  const FileId written = file_id(a);
  const std::string limited = "ulimit -f 2048; '" + std::string(RF_BOARD_EXE) + "' -q --flash " + q(a) + " " +
                              q(RF_TARGET_ELF) + " >/dev/null 2>" + q(io.file("err")) + "; echo $? >" + q(io.file("rc"));
  ASSERT_EQ(std::system(limited.c_str()), 0);
  EXPECT_EQ(slurp(io.file("rc")), "2\n");
  EXPECT_EQ(slurp(io.file("err")),
            "ramflasher-board: cannot write the flash file " + a + ": File too large (the file is left as it was)\n");
  EXPECT_TRUE(file_id(b) == written) << "the file was changed";
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"a.flash", "b.flash"}));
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

// A --dump or --console-times file must be a regular file or a character device: a FIFO
// or a socket would hold the board until a reader came. It is refused before the run, and
// a FIFO put in its place during the run is refused when the file is written, without
// waiting for a reader.
TEST(BoardOutputs, OutputsThatWouldWaitAreRefused) {
  TempDir tmp;
  const std::string fifo = tmp.file("fifo"), sock = tmp.file("sock");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  fs::create_symlink("fifo", tmp.file("to_fifo"));
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
  const std::string neither = " is neither a regular file nor a character device (the run did not start)";
  const struct {
    std::string args, message;
  } cases[] = {
      {"--dump c0000000:4:" + q(fifo), "the --dump file " + fifo + neither},
      {"--console-times " + q(sock), "the --console-times file " + sock + neither},
      {"--dump c0000000:4:" + q(tmp.file("to_fifo")), "the --dump file " + tmp.file("to_fifo") + neither},
  };
  const std::string before = tree(tmp.path);
  for (const auto &c : cases) {
    // A reader on the FIFO keeps a board that fails to refuse it from waiting.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto r = run_board_exe("-q --flash " + q(tmp.file("nand.flash")) + " " + c.args + " --max-insns 10000000 " +
                                 q(RF_TARGET_ELF));
    close(reader);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + "\n");
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(tree(tmp.path), before) << c.args;
  }
  close(s);

  // The dump's file is missing as the run starts; a FIFO without a reader takes its place.
  TempDir io;
  const std::string late = tmp.file("late");
  BoardProcess p({"-q", "--flash", tmp.file("nand.flash"), "--dump", "c0000000:4:" + late, "--poke", "c0d90000=4",
                  RF_PROBE_ELF},
                 io.file("err"));
  ASSERT_TRUE(locked_by(p, tmp.file("nand.flash"))) << slurp(io.file("err"));
  ASSERT_EQ(mkfifo(late.c_str(), 0666), 0);
  kill(p.pid, SIGTERM);
  std::string why;
  const int status = finish_after_signal(p, SIGTERM, why);
  ASSERT_EQ(status, 2) << (status == STILL_WAITING ? "still waiting, " + why : "killed by the signal");
  EXPECT_TRUE(std::regex_match(
      slurp(io.file("err")),
      std::regex("\nramflasher-board: interrupted \\(SIGTERM\\) at pc 0x[0-9a-f]{8}, cpsr 0x[0-9a-f]{8}\n"
                 "ramflasher-board: cannot write " + late + ": it is neither a regular file nor a character device\n")))
      << slurp(io.file("err"));
  EXPECT_TRUE(fs::is_fifo(late));
  EXPECT_EQ(fs::file_size(tmp.file("nand.flash")), CHIP_BYTES);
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

// Standard output onto a file of the run, as the shell's `>` or `>>` makes it: the console
// would go into the flash file that the write-back then replaces, into a card, a dump or the
// --console-times file, or onto an input. The run is refused before it starts, naming both,
// and the files are as the shell left them. A flash file that `>` emptied is no new chip.
TEST(BoardInputs, StandardOutputOntoAFileOfTheRunIsRefused) {
  TempDir tmp, io;
  auto run = [&](const std::string &cmd) {
    const std::string line = "cd " + q(tmp.path) + " && '" + RF_BOARD_EXE + "' -q " + cmd + " 2>" + q(io.file("err")) +
                             "; echo $? >" + q(io.file("rc"));
    EXPECT_EQ(std::system(line.c_str()), 0);
    boardtest::ExeResult r;
    r.err = slurp(io.file("err"));
    r.status = std::stoi(slurp(io.file("rc")));
    return r;
  };
  fs::copy_file(RF_PROBE_ELF, tmp.file("prog.elf"));
  ASSERT_EQ(run("--flash bb.flash --bad-block 5 --poke c0d90000=0 prog.elf").status, 1);
  fs::create_hard_link(tmp.file("bb.flash"), tmp.file("other-name.flash"));
  fs::create_symlink("bb.flash", tmp.file("link.flash"));
  ASSERT_EQ(run("--card sdhc,sectors=2048:card.img --poke c0d90000=0 prog.elf").status, 1);
  std::ofstream(tmp.file("keys")) << "ab\r";
  std::ofstream(tmp.file("d.bin")) << "old dump";
  const std::string own = "; each output needs a file of its own", input = "; an output may not overwrite an input";
  const struct {
    std::string cmd, message;
  } cases[] = {
      {"--flash bb.flash prog.elf >>bb.flash", "standard output and --flash bb.flash name the same file" + own},
      {"--flash link.flash prog.elf >>other-name.flash", "standard output and --flash link.flash name the same file" + own},
      {"prog.elf >>prog.elf", "standard output and the program prog.elf name the same file" + input},
      {"--dump c0d80000:88:d.bin prog.elf >>d.bin", "standard output and --dump d.bin name the same file" + own},
      {"--console-times keys prog.elf >>keys", "standard output and --console-times keys name the same file" + own},
      {"--card sd1=sdhc,sectors=2048:card.img prog.elf >>card.img",
       "standard output and --card card.img name the same file" + own},
      {"--console-input keys prog.elf >>keys", "standard output and --console-input keys name the same file" + input},
      {"--console-input - prog.elf <keys >>keys", "standard output and --console-input - name the same file" + input},
  };
  const std::string before = tree(tmp.path), ids = tree(tmp.path, false);
  for (const auto &c : cases) {
    const auto r = run(c.cmd);
    EXPECT_EQ(r.status, 2) << c.cmd;
    EXPECT_EQ(r.err, "ramflasher-board: " + c.message + "\n") << c.cmd;
    EXPECT_EQ(tree(tmp.path, false), ids) << c.cmd;
  }
  EXPECT_EQ(tree(tmp.path), before);

  // `>` empties the file before the board starts: the empty flash file is refused all the
  // same, and stays empty rather than become a new chip without block 5's mark.
  const auto r = run("--flash bb.flash prog.elf >bb.flash");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ramflasher-board: standard output and --flash bb.flash name the same file" + own + "\n");
  EXPECT_EQ(fs::file_size(tmp.file("bb.flash")), 0u);

  // Another file, or a device, takes the console as ever.
  EXPECT_EQ(run("--flash new.flash --poke c0d90000=0 prog.elf >console.txt").status, 1);
  EXPECT_EQ(run("--flash new.flash --poke c0d90000=0 prog.elf >/dev/null").status, 1);
}

// A console that cannot be written fails the run, said once; the run goes on to its end, the
// flash write-back included. A standard output the board was started without is no file
// number for the next file it opens: the record would go into a new card file.
TEST(BoardOutputs, ConsoleThatCannotBeWrittenFailsTheRun) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash"), probe = " --poke c0d90000=0 " + q(RF_PROBE_ELF);
  const std::string card = tmp.file("card.img");
  const std::string full = "ramflasher-board: cannot write the console to standard output: No space left on device\n";
  const struct {
    const char *name;
    std::string args;
    int status;
    std::string err;
    const char *to = ">/dev/full";
  } cases[] = {
      {"console", "--flash " + q(flash) + " " + q(RF_TARGET_ELF), 2, full},
      {"record_only", probe, 2, full},  // the probe writes no console, only its record is printed
      {"nothing_to_write", "-q" + probe, 1, ""},
      {"help", "--help", 2, full},
      {"closed", "--card sdhc,sectors=2048:" + q(card) + probe, 2,
       "ramflasher-board: cannot write the console to standard output: Bad file descriptor\n", ">&-"},
  };
  for (const auto &c : cases) {
    const std::string cmd = "'" + std::string(RF_BOARD_EXE) + "' " + c.args + " " + c.to + " 2>" + q(tmp.file("err")) +
                            "; echo $? >" + q(tmp.file("rc"));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(tmp.file("rc")), std::to_string(c.status) + "\n") << c.name;
    EXPECT_EQ(slurp(tmp.file("err")), c.err) << c.name;
  }
  EXPECT_EQ(fs::file_size(flash), CHIP_BYTES);
  EXPECT_EQ(table_pattern(flash, 2047), "Bbt0") << "the programmer's run was written back";
  EXPECT_EQ(bytes_at(card, 0, 64), std::string(64, '\0')) << "the card as the probe left it";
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
