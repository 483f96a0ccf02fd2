// Helpers shared by the host tools: strict number parsing, bounded file reads and an
// output file that appears only when it is complete.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
// blanks), no overflow.
inline bool parse_u32(const char *s, uint32_t &out) {
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == '\0') return false;
  uint64_t v = 0;
  for (; *s; s++) {
    unsigned d;
    if (*s >= '0' && *s <= '9') d = static_cast<unsigned>(*s - '0');
    else if (base == 16 && *s >= 'a' && *s <= 'f') d = static_cast<unsigned>(*s - 'a' + 10);
    else if (base == 16 && *s >= 'A' && *s <= 'F') d = static_cast<unsigned>(*s - 'A' + 10);
    else return false;
    v = v * base + d;
    if (v > 0xffffffffu) return false;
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

// The output is written to a temporary file beside it and renamed over it by commit(), so
// that a failed run leaves no partial file under the output's name.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;
  ~AtomicFile() { discard(); }

  bool open(const std::string &path, std::string &error) {
    path_ = path;
    tmp_ = path + ".tmpXXXXXX";
    fd_ = mkstemp(&tmp_[0]);
    if (fd_ < 0) {
      error = strerror(errno);
      tmp_.clear();
      return false;
    }
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd_, 0666 & ~mask);
    return true;
  }

  bool write(const void *data, size_t len, std::string &error) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
      const ssize_t n = ::write(fd_, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? strerror(errno) : "short write";
        return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  bool commit(std::string &error) {
    const int fd = fd_;
    fd_ = -1;
    if (fsync(fd) != 0 || ::close(fd) != 0) {
      error = strerror(errno);
      discard();
      return false;
    }
    if (rename(tmp_.c_str(), path_.c_str()) != 0) {
      error = strerror(errno);
      discard();
      return false;
    }
    tmp_.clear();
    return true;
  }

 private:
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) unlink(tmp_.c_str());
    tmp_.clear();
  }
  std::string path_, tmp_;
  int fd_ = -1;
};

}  // namespace rftool
