/*
 * Console bytes take two paths here. ConsoleLog gathers them into timed lines that format() prints
 * escaped, one per row; ConsoleOut passes them straight to a descriptor until an error or a stop
 * signal ends the output for good.
 */
#include "board/console_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "board/host_files.h"

namespace board {

void ConsoleLog::byte(uint8_t c, uint64_t ns) {
  open_ += static_cast<char>(c);
  open_ns_ = ns;
  if (c == '\n') {
    done_.push_back({ns, open_});
    open_.clear();
  }
}

std::vector<ConsoleLog::Line> ConsoleLog::lines() const {
  std::vector<Line> all = done_;
  // The unfinished line goes into the copy only, so later bytes still extend it.
  if (!open_.empty()) all.push_back({open_ns_, open_});
  return all;
}

std::string ConsoleLog::escape(const std::string &s) {
  std::string out;
  // As unsigned char, byte 0xe9 gives \xe9; a negative char would be sign-extended.
  for (unsigned char c : s) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  return out;
}

std::string ConsoleLog::format() const {
  std::string out;
  for (const auto &l : lines()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64 "\t", l.ns);
    out += buf;
    out += escape(l.text);
    out += '\n';
  }
  return out;
}

ConsoleOut::ConsoleOut(int fd) : fd_(fd), may_wait_(may_wait(fd)) {}

void ConsoleOut::put(const void *data, size_t len) {
  if (errno_ || cut_) return;
  if (*stop_signal()) {
    cut_ = true;
    return;
  }
  const int e = write_all(fd_, data, len, may_wait_);
  // write_all retries EINTR itself unless waiting is allowed, so here EINTR means a stop signal.
  if (e == EINTR && may_wait_) cut_ = true;
  else errno_ = e;
}

void ConsoleOut::byte(uint8_t c) { put(&c, 1); }

void ConsoleOut::text(const std::string &s) { put(s.data(), s.size()); }

}  // namespace board
