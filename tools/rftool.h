// Helpers shared by the host tools: strict number parsing, bounded file reads, and an
// output file that appears only when it is complete and never replaces what it must not.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rftool {

// The exit status of every refusal and failure, a command-line mistake or not.
constexpr int EXIT_REFUSED = 2;

// A command-line mistake: the message and where the usage is, exit status 2.
inline int usage_error(const char *tool, const std::string &msg) {
  fprintf(stderr, "%s: %s\ntry --help\n", tool, msg.c_str());
  return EXIT_REFUSED;
}

// Any other refusal or failure: the message, exit status 2.
inline int fail(const char *tool, const std::string &msg) {
  fprintf(stderr, "%s: %s\n", tool, msg.c_str());
  return EXIT_REFUSED;
}

// An option that takes a value once: false when it was given before.
inline bool first_time(bool &given) {
  const bool first = !given;
  given = true;
  return first;
}

// Whether two paths name one existing file (the same inode, under any name).
inline bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

inline void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 32-bit number, decimal or 0x-hexadecimal; nothing else in the text (no sign, no
// blanks), no overflow. too_wide, where given, tells a well-formed number that needs more
// than 32 bits from a malformed text.
inline bool parse_u32(const char *s, uint32_t &out, bool *too_wide = nullptr) {
  if (too_wide) *too_wide = false;
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == '\0') return false;
  uint64_t v = 0;
  bool wide = false;
  for (; *s; s++) {
    unsigned d;
    if (*s >= '0' && *s <= '9') d = static_cast<unsigned>(*s - '0');
    else if (base == 16 && *s >= 'a' && *s <= 'f') d = static_cast<unsigned>(*s - 'a' + 10);
    else if (base == 16 && *s >= 'A' && *s <= 'F') d = static_cast<unsigned>(*s - 'A' + 10);
    else return false;
    v = v * base + d;
    if (v > 0xffffffffu) wide = true, v = 0xffffffffu;
  }
  if (wide) {
    if (too_wide) *too_wide = true;
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// What getopt refused, after it returned '?'.
inline std::string bad_option(char **argv) {
  const std::string last = argv[optind - 1];
  if (last.compare(0, 2, "--") == 0) return "unknown option or missing value: " + last.substr(0, last.find('='));
  return std::string("unknown option or missing value: -") + static_cast<char>(optopt);
}

// Exactly n decimal fields separated by sep, each non-empty and at most max.
inline bool parse_fields(const char *s, char sep, int n, uint32_t max, uint32_t *out) {
  for (int i = 0; i < n; i++) {
    if (*s < '0' || *s > '9') return false;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
      v = v * 10 + static_cast<unsigned>(*s++ - '0');
      if (v > max) return false;
    }
    out[i] = static_cast<uint32_t>(v);
    if (i + 1 < n) {
      if (*s != sep) return false;
      s++;
    }
  }
  return *s == '\0';
}

// Reads at most limit bytes of a file. too_big is set (and false returned) when the file
// holds more; a message is given for every other failure. Streams and devices are read
// the same way, so an endless one stops at the limit.
inline bool read_limited(const std::string &path, size_t limit, std::vector<uint8_t> &out, bool &too_big,
                         std::string &error) {
  too_big = false;
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = strerror(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = strerror(EISDIR);
    ::close(fd);
    return false;
  }
  out.resize(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (got > limit) {
    too_big = true;
    return false;
  }
  return true;
}

// The temporary output of the process (one at a time), for the signal handler: its
// folder and name, or an empty name. Changed only while the signals below are held.
inline int g_tmp_dir = -1;
inline char g_tmp_name[PATH_MAX];
inline char g_interrupted[3][128];  // the message for SIGINT, SIGTERM, SIGHUP
constexpr int CAUGHT[3] = {SIGINT, SIGTERM, SIGHUP};

inline sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CAUGHT) sigaddset(&set, sig);
  return set;
}

// Holds off SIGINT, SIGTERM and SIGHUP while the temporary file and its record change.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = caught_set();
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t old_;
};

// Only async-signal-safe calls: the temporary file goes, the prepared message is written.
inline void on_signal(int sig) {
  if (g_tmp_name[0]) unlinkat(g_tmp_dir, g_tmp_name, 0);
  for (int i = 0; i < 3; i++) {
    if (CAUGHT[i] == sig) {
      const ssize_t n = ::write(2, g_interrupted[i], strlen(g_interrupted[i]));
      (void)n;
    }
  }
  _exit(EXIT_REFUSED);
}

// Called first thing. SIGINT, SIGTERM and SIGHUP remove the temporary output and end the
// tool with a message and status 2; the output is left as it was. A signal ignored when
// the tool starts (nohup, a background job) stays ignored. A file-size limit makes a
// write fail with a message instead of killing the tool half-way.
inline void catch_signals(const char *tool) {
  static const char *const names[3] = {"SIGINT", "SIGTERM", "SIGHUP"};
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sa.sa_mask = caught_set();
  for (int i = 0; i < 3; i++) {
    snprintf(g_interrupted[i], sizeof g_interrupted[i], "%s: interrupted (%s); nothing was written\n", tool, names[i]);
    struct sigaction old;
    if (sigaction(CAUGHT[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(CAUGHT[i], &sa, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

inline const char *file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

// Six letters or digits, different in every call and every process.
inline void random_suffix(char out[6]) {
  static const char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t state = 0;
  if (state == 0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    state = static_cast<uint64_t>(getpid()) << 40 ^ static_cast<uint64_t>(ts.tv_sec) << 20 ^
            static_cast<uint64_t>(ts.tv_nsec) ^ reinterpret_cast<uintptr_t>(&state);
  }
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  for (int i = 0; i < 6; i++, z /= 62) out[i] = ALNUM[z % 62];
}

// The output is written to a temporary file beside it (its name, cut short where the
// folder takes no longer name, then ".tmp" and six random letters), and renamed over it
// by commit(), so that a failed or interrupted run leaves no partial file under the
// output's name. A file with more than one name (hard links) is written in place
// instead, once the temporary file holds the whole of it, so that every name keeps
// naming it. A symbolic link keeps its place: the file it names is the one written. Only
// a regular file is ever replaced, and only one this process may write, in a folder it
// may write; a replaced file keeps its mode, and its owner and group where the process
// may give them. The folder is used through a descriptor, so a path near PATH_MAX works.
// Every message names the output as it was given.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;
  ~AtomicFile() {
    discard();
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  bool open(const std::string &path, std::string &error) {
    path_ = path;
    target_ = path;
    existed_ = false;
    struct stat st;
    int unseen = 0;  // why lstat could not tell whether the output exists
    if (lstat(path.c_str(), &st) == 0) {
      existed_ = true;
      if (S_ISLNK(st.st_mode) && !follow_link(st, error)) return false;
      if (!S_ISREG(st.st_mode)) {
        error = "cannot write '" + path + "': it is " + file_kind(st.st_mode) + ", not a regular file" + kept();
        return false;
      }
      // The rename needs only the folder: without this, a file the user may not write
      // would be replaced.
      if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return refused(strerror(errno), error);
    } else if (errno == EACCES || errno == ENOTDIR) {
      unseen = errno;  // a folder on the way: the folder check below names it
    } else if (errno != ENOENT) {
      return refused(strerror(errno), error);
    }
    const size_t slash = target_.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (name_.empty()) return refused("no file name after the last '/'", error);
    struct stat dst;
    int err = 0;
    if (stat(dir_.c_str(), &dst) != 0) err = errno;
    else if (!S_ISDIR(dst.st_mode)) err = ENOTDIR;
    else if (faccessat(AT_FDCWD, dir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) err = errno;
    else if ((dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) err = errno;
    if (err) return refused("the folder " + dir_ + ": " + strerror(err), error);
    if (unseen) return refused(strerror(unseen), error);

    if (existed_ && st.st_nlink > 1) {
      // Opened now, so that a file that cannot be written in place is refused before
      // anything is written.
      in_place_fd_ = openat(dir_fd_, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (in_place_fd_ < 0) return refused(strerror(errno), error);
    }
    long name_max = fpathconf(dir_fd_, _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    const size_t keep = std::min(name_.size(), static_cast<size_t>(std::max(name_max - 10, 1L)));
    std::string tmp = name_.substr(0, keep) + ".tmpXXXXXX";
    if (tmp.size() >= sizeof g_tmp_name) return refused(strerror(ENAMETOOLONG), error);
    // A new output gets the mode a plain create gives (the umask, a default ACL); a
    // replacement stays private until it has the old file's owner and mode.
    const mode_t create_mode = existed_ ? 0600 : 0666;
    for (int tries = 0;; tries++) {
      random_suffix(&tmp[tmp.size() - 6]);
      SignalsHeld held;
      fd_ = openat(dir_fd_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
      if (fd_ >= 0) {
        g_tmp_dir = dir_fd_;
        memcpy(g_tmp_name, tmp.c_str(), tmp.size() + 1);
        break;
      }
      if (errno != EEXIST || tries == 100) return refused(strerror(errno), error);
    }
    old_ = st;
    return true;
  }

  bool write(const void *data, size_t len, std::string &error) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
      const ssize_t n = ::write(fd_, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(n < 0 ? strerror(errno) : "short write", error);
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  // Once the output is being written in place or has its name, it is complete or on its
  // way to be: the signals stay held until the tool exits, so that none reports as lost
  // an output that was written, and none removes the only whole copy of the new bytes.
  bool commit(std::string &error) {
    // Only now: a write by a process without root's powers clears the set-id bits.
    if (existed_ && in_place_fd_ < 0) keep_owner_and_mode(fd_);
    if (fsync(fd_) != 0) {
      failed(strerror(errno), error);
      discard();
      return false;
    }
    const sigset_t set = caught_set();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    if (in_place_fd_ >= 0) return commit_in_place(error);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || renameat(dir_fd_, g_tmp_name, dir_fd_, name_.c_str()) != 0) {
      failed(strerror(errno), error);
      discard();
      sigprocmask(SIG_SETMASK, &old, nullptr);
      return false;
    }
    g_tmp_name[0] = '\0';
    return true;
  }

 private:
  // The file a symbolic link names becomes the target. A dangling link is refused rather
  // than followed: a file made where it points may well be a surprise.
  bool follow_link(struct stat &st, std::string &error) {
    char real[PATH_MAX];
    if (realpath(path_.c_str(), real) == nullptr) {
      if (errno != ENOENT) return refused(strerror(errno), error);
      char to[PATH_MAX];
      const ssize_t n = readlink(path_.c_str(), to, sizeof to - 1);
      to[n < 0 ? 0 : n] = '\0';
      return refused(std::string("it is a symbolic link to '") + to + "', which does not exist", error);
    }
    target_ = real;
    if (stat(real, &st) != 0) return refused(strerror(errno), error);
    return true;
  }

  // The old file's owner, group and mode for the file fd, once it is written: the owner
  // first, then the mode, as a change of owner clears the set-id bits. Root may give any
  // owner; a plain user may still give a group of its own. What may not be given is
  // left as it is.
  void keep_owner_and_mode(int fd) const {
    const struct stat &old = old_;
    struct stat now;
    if (fstat(fd, &now) != 0) return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
      const uid_t uid = now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
      const gid_t gid = now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
      if (fchown(fd, uid, gid) != 0 && gid != static_cast<gid_t>(-1)) (void)fchown(fd, static_cast<uid_t>(-1), gid);
    }
    if ((now.st_mode & 07777) != (old.st_mode & 07777) || now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
      (void)fchmod(fd, old.st_mode & 07777);
    }
  }

  // The temporary file, complete and on the disk, is copied into the output's own file.
  // Should that fail, the output may be partly rewritten, and the temporary file, which
  // holds the whole of the new contents, stays.
  bool commit_in_place(std::string &error) {
    static uint8_t buf[1 << 16];
    off_t len = 0;
    const char *why = nullptr;
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = strerror(errno);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n && !why;) {
        const ssize_t w = pwrite(in_place_fd_, buf + done, static_cast<size_t>(n - done), len + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) why = w < 0 ? strerror(errno) : "short write";
        else done += w;
      }
      if (why) break;
      len += n;
    }
    if (!why && ftruncate(in_place_fd_, len) != 0) why = strerror(errno);
    if (!why) keep_owner_and_mode(in_place_fd_);
    if (!why && fsync(in_place_fd_) != 0) why = strerror(errno);
    const int close_err = ::close(in_place_fd_) != 0 ? errno : 0;
    in_place_fd_ = -1;
    if (!why && close_err) why = strerror(close_err);
    ::close(fd_);
    fd_ = -1;
    if (why) {
      const std::string kept = (dir_ == "." ? "" : dir_ == "/" ? "/" : dir_ + "/") + g_tmp_name;
      g_tmp_name[0] = '\0';
      error = "cannot write '" + path_ + "' in place: " + why + "; it may be partly rewritten, and its new contents are whole in '" + kept + "'";
      return false;
    }
    unlinkat(dir_fd_, g_tmp_name, 0);
    g_tmp_name[0] = '\0';
    return true;
  }

  std::string kept() const { return existed_ ? "; it is left as it was" : ""; }

  // A refusal before the temporary file is made: an output that is not there yet is to
  // be created.
  bool refused(const std::string &reason, std::string &error) const {
    error = (existed_ ? "cannot write '" : "cannot create '") + path_ + "': " + reason + kept();
    return false;
  }
  bool failed(const std::string &reason, std::string &error) const {
    error = "cannot write '" + path_ + "': " + reason + kept();
    return false;
  }

  void discard() {
    SignalsHeld held;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (in_place_fd_ >= 0) ::close(in_place_fd_);
    in_place_fd_ = -1;
    if (g_tmp_name[0]) unlinkat(g_tmp_dir, g_tmp_name, 0);
    g_tmp_name[0] = '\0';
  }
  std::string path_, target_, dir_, name_;
  struct stat old_ = {};  // the file replaced
  bool existed_ = false;
  int fd_ = -1, dir_fd_ = -1, in_place_fd_ = -1;
};

}  // namespace rftool
