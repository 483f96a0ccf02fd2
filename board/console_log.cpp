#include "board/console_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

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
  if (!open_.empty()) all.push_back({open_ns_, open_});
  return all;
}

std::string ConsoleLog::escape(const std::string &s) {
  std::string out;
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

void ConsoleOut::check(bool ok) {
  if (!ok) errno_ = errno ? errno : EIO;
}

void ConsoleOut::byte(uint8_t c) {
  if (errno_) return;
  check(std::fputc(c, f_) != EOF);
  if (!errno_ && (c == '\n' || c == '\r')) flush();
}

void ConsoleOut::text(const std::string &s) {
  if (errno_) return;
  check(std::fwrite(s.data(), 1, s.size(), f_) == s.size());
  flush();
}

void ConsoleOut::flush() {
  if (!errno_) check(std::fflush(f_) == 0);
}

}  // namespace board
