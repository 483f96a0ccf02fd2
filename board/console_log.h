// The console as the board gives it: on standard output as it is sent, and as a list of
// lines with their virtual times, for --console-times.
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace board {

class ConsoleLog {
 public:
  struct Line {
    uint64_t ns;       // when the line's last byte was sent
    std::string text;  // raw bytes, line ending included
  };
  // A line ends with a line feed; a final line without one is kept as it is.
  void byte(uint8_t c, uint64_t ns);
  std::vector<Line> lines() const;
  // One line per console line: the time in ns, a tab, the line escaped (\r \n \t \\ and
  // \xHH for other bytes outside printable ASCII).
  std::string format() const;
  static std::string escape(const std::string &s);

 private:
  std::vector<Line> done_;
  std::string open_;
  uint64_t open_ns_ = 0;
};

// The console on an open file (standard output), as on a serial terminal: every byte
// written as it is sent. The first write that fails ends the writing, so that a full disk
// is met once; error() gives its errno (0 while everything went out). From a stop signal
// on (board::stop_signal) nothing more is written: the signal also ends a write that
// waits for its reader (a pipe nobody reads, a terminal whose output is stopped), and
// cut() tells that it came; that is no error.
class ConsoleOut {
 public:
  explicit ConsoleOut(int fd);
  void byte(uint8_t c);
  void text(const std::string &s);
  int error() const { return errno_; }
  bool cut() const { return cut_; }

 private:
  void put(const void *data, size_t len);
  int fd_;
  bool may_wait_;
  int errno_ = 0;
  bool cut_ = false;
};

}  // namespace board
