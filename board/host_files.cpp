#include "board/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "board/board.h"
#include "sim/nand_chip.h"

namespace board {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_signals = 0;  // how many have come
// A write that a stop signal ends is under way: the handler jumps back out of it.
volatile std::sig_atomic_t g_waiting = 0;
sigjmp_buf g_wait_end;

extern "C" void on_stop_signal(int sig) {
  g_signal = sig;
  g_signals = g_signals + 1;
  if (g_waiting) {
    g_waiting = 0;
    siglongjmp(g_wait_end, 1);
  }
}

// The writes of write_all for a file whose writes may wait. A signal that comes before
// a write starts is seen by the count; one that comes while it waits (or, for a write
// that does not wait, before the count has been taken back) jumps out of it: none is
// missed between the check and the wait. Only write and poll, which a handler may
// interrupt and leave, run while g_waiting is set.
__attribute__((noinline)) int write_until_signal(int fd, const char *p, size_t len, std::sig_atomic_t signals) {
  while (len) {
    g_waiting = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (g_signals != signals) {
      g_waiting = 0;
      return EINTR;
    }
    ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EAGAIN) {  // a file left non-blocking by whoever opened it
      struct pollfd pf = {fd, POLLOUT, 0};
      (void)::poll(&pf, 1, -1);
      w = 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_waiting = 0;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    p += w;
    len -= static_cast<size_t>(w);
  }
  return 0;
}

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open on `fd`.
bool names(const std::string &path, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && same_file(a, b);
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The largest process id the kernel gives now.
long pid_max() {
  long v = 0;
  if (std::FILE *f = std::fopen("/proc/sys/kernel/pid_max", "re")) {
    if (std::fscanf(f, "%ld", &v) != 1) v = 0;
    std::fclose(f);
  }
  return v > 0 ? v : 4194304;  // the most a kernel allows
}

// A number as the write-back's names write it: decimal digits without a leading zero.
bool number(const std::string &t, size_t max_digits, long &v) {
  if (t.empty() || t.size() > max_digits || t[0] == '0') return false;
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  v = std::stol(t);
  return true;
}

// The pid and N of a name that ends as a write-back's new file does (.tmp-PID or
// .tmp-PID-N, N from 1), whatever comes before.
bool write_back_suffix(const std::string &name, long &pid, unsigned &n) {
  const size_t at = name.rfind(".tmp-");
  if (at == std::string::npos) return false;
  const std::string rest = name.substr(at + 5);
  const size_t dash = rest.find('-');
  long count = 0;
  if (!number(rest.substr(0, dash), 10, pid)) return false;
  if (dash != std::string::npos && (!number(rest.substr(dash + 1), 10, count) || count >= long{sim::WRITE_BACK_TRIES}))
    return false;
  n = static_cast<unsigned>(count);
  return true;
}

}  // namespace

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : STOP_SIGNALS) sigaddset(&set, sig);
  return set;
}

void catch_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sa.sa_mask = stop_signal_set();
  sa.sa_flags = 0;  // no SA_RESTART: a call that waits ends at the signal
  for (int sig : STOP_SIGNALS) sigaction(sig, &sa, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
}

const volatile std::sig_atomic_t *stop_signal() { return &g_signal; }

bool may_wait(int fd) {
  struct stat st;
  return ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
}

int write_all(int fd, const void *data, size_t len, bool wait_ends_at_signal) {
  if (wait_ends_at_signal) {
    // Held in memory, so that the jump back finds them as they were.
    const volatile int vfd = fd;
    const char *const volatile vp = static_cast<const char *>(data);
    const volatile size_t vlen = len;
    const volatile std::sig_atomic_t signals = g_signals;
    if (sigsetjmp(g_wait_end, 1) != 0) return EINTR;
    return write_until_signal(vfd, vp, vlen, signals);
  }
  const char *p = static_cast<const char *>(data);
  while (len) {
    const ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    p += w;
    len -= static_cast<size_t>(w);
  }
  return 0;
}

bool output_kind_ok(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode); }

bool FileLock::acquire(const std::string &path, const std::string &what, std::string &error) {
  for (int attempt = 0; attempt < 10; attempt++) {
    bool created = false;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_EXCL follows no link: a link to no file gets its file made where it points.
    const std::string made = fd < 0 && errno == ENOENT ? sim::link_target(path) : "";
    if (!made.empty()) {
      fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // another run made it first
      created = fd >= 0;
    }
    if (fd < 0) {
      error = "cannot open the " + what + " " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      error = "the " + what + " " + path + (S_ISDIR(st.st_mode) ? " is a directory" : " is no regular file");
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      error = e == EWOULDBLOCK ? "the " + what + " " + path + " is in use by another run"
                               : "cannot lock the " + what + " " + path + ": " + std::strerror(e);
      return false;
    }
    // A run that ended in the meantime may have renamed its new file over the one opened
    // here, or removed the empty file it had made: then the lock guards nothing.
    if (names(path, fd)) {
      fd_ = fd;
      path_ = path;
      if (created) created_ = made;
      return true;
    }
    ::close(fd);
  }
  error = "cannot lock the " + what + " " + path + ": it keeps being replaced";
  return false;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  struct stat st;
  if (!created_.empty() && ::fstat(fd_, &st) == 0 && st.st_size == 0 && names(created_, fd_))
    ::unlink(created_.c_str());
  ::close(fd_);
}

bool check_distinct_outputs(const std::vector<OutputPath> &outputs, const std::vector<OutputPath> &inputs,
                            std::string &error) {
  struct Key {
    std::string canonical;  // "" for an open file
    bool exists;
    struct stat st;
  };
  auto key = [](const OutputPath &o, bool input) {
    Key k;
    if (o.fd >= 0) {
      // Only a regular file can be lost under another output's writes.
      k.exists = ::fstat(o.fd, &k.st) == 0 && S_ISREG(k.st.st_mode);
      return k;
    }
    std::error_code ec;
    // A link to no file names the file it would make.
    std::filesystem::path c = std::filesystem::absolute(sim::link_target(o.path), ec);
    if (!ec) c = std::filesystem::weakly_canonical(c, ec);
    k.canonical = ec ? o.path : c.lexically_normal().string();
    k.exists = input && o.path == "-" ? ::fstat(0, &k.st) == 0 : ::stat(o.path.c_str(), &k.st) == 0;
    return k;
  };
  std::vector<Key> keys, input_keys;
  for (const auto &o : outputs) keys.push_back(key(o, false));
  for (const auto &in : inputs) input_keys.push_back(key(in, true));
  auto label = [](const OutputPath &o) { return o.path.empty() ? o.option : o.option + " " + o.path; };
  auto same = [&](const OutputPath &a, const OutputPath &b, const char *why) {
    error = label(a) + " and " + label(b) + " name the same file; " + why;
    return false;
  };
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i].exists && S_ISCHR(keys[i].st.st_mode)) continue;
    for (size_t j = i + 1; j < keys.size(); j++) {
      if ((!keys[i].canonical.empty() && keys[i].canonical == keys[j].canonical) ||
          (keys[i].exists && keys[j].exists && same_file(keys[i].st, keys[j].st)))
        return same(outputs[i], outputs[j], "each output needs a file of its own");
    }
    // An input that does not exist ends the run before any output is written.
    for (size_t j = 0; j < inputs.size(); j++) {
      if (input_keys[j].exists && keys[i].exists && same_file(input_keys[j].st, keys[i].st))
        return same(outputs[i], inputs[j], "an output may not overwrite an input");
    }
  }
  return true;
}

bool check_writable(const std::string &path, bool renamed, bool &exists, std::string &reason) {
  struct stat st;
  exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    reason = std::strerror(errno);
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    exists = false;  // no file to leave as it was
    reason = std::strerror(EISDIR);
    return false;
  }
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (exists && !renamed) return true;
  // The folder that gets the new file: that of the file a link names, for a rename or a
  // link to no file, which gets its file where it points.
  const std::string target = sim::link_target(path);
  const std::string dir = folder_of(target);
  struct stat dst;
  int err = 0;
  if (::stat(dir.c_str(), &dst) != 0) err = errno;
  else if (!S_ISDIR(dst.st_mode)) err = ENOTDIR;
  else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) err = errno;
  if (err) {
    reason = (exists || target == path ? "" : "it links to " + target + ", and ") + "the folder " + dir + ": " +
             std::strerror(err);
    return false;
  }
  return true;
}

LeftWriteBacks remove_unfinished_write_backs(const std::string &path, uint64_t chip_bytes) {
  LeftWriteBacks left;
  const sim::FlashFilePlace place = sim::flash_file_place(path);
  // Through the folder: the names may be longer than a path the system takes.
  const int dir = ::open(place.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return left;
  const long name_max = sim::folder_name_max(dir), max_pid = pid_max();
  // Only a file with other names is written back in place; one with a single name is
  // replaced by a rename, so that a new file of the chip's size is no more than unfinished.
  struct stat flash_st;
  const bool in_place = ::fstatat(dir, place.name.c_str(), &flash_st, 0) == 0 && flash_st.st_nlink > 1;
  const std::string shown = place.file.substr(0, place.file.size() - place.name.size());
  std::vector<std::string> names;
  if (DIR *d = ::fdopendir(::dup(dir))) {
    while (const dirent *e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto &name : names) {
    long pid = 0;
    unsigned n = 0;
    if (!write_back_suffix(name, pid, n) || pid > max_pid) continue;
    if (name != sim::write_back_name(place.name, name_max, pid, n)) continue;
    if (pid != ::getpid() && !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > chip_bytes) continue;
    if (size == chip_bytes && in_place) left.whole.push_back(shown + name);
    else if (::unlinkat(dir, name.c_str(), 0) == 0) left.removed.push_back(shown + name);
  }
  ::close(dir);
  return left;
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
  // Without waiting: a FIFO put here since the check before the run fails to open while
  // it has no reader, and is refused by its kind when it has one.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat st;
  if (fd_ < 0) {
    errno_ = errno;
    wrong_kind_ = errno_ == ENXIO && ::stat(path.c_str(), &st) == 0 && !output_kind_ok(st);
    return;
  }
  if (::fstat(fd_, &st) != 0 || !output_kind_ok(st)) {
    wrong_kind_ = true;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // A character device's writes may wait (a terminal): write_all ends them at a signal.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  may_wait_ = !S_ISREG(st.st_mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(const void *data, size_t len) {
  if (fd_ < 0 || errno_ || cut_by_ || len == 0) return;
  const int e = write_all(fd_, data, len, may_wait_);
  if (e == EINTR && may_wait_) cut_by_ = g_signal;
  else if (e) errno_ = e;
}

bool OutputFile::close(std::string &error) {
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && !errno_) errno_ = errno;
    fd_ = -1;
  }
  const std::string what = "cannot write " + path_ + ": ";
  if (wrong_kind_) error = what + "it is neither a regular file nor a character device";
  else if (cut_by_) error = what + "interrupted (" + signal_name(cut_by_) + ")";
  else if (errno_) error = what + std::strerror(errno_);
  else return true;
  return false;
}

}  // namespace board
