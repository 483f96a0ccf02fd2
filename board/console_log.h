// The console as a list of lines with their virtual times, for --console-times.
#pragma once
#include <cstdint>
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

}  // namespace board
