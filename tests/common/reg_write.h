// A register write as the tests compare sequences of them: the offset in the block and
// the value, printed in hexadecimal when a comparison fails.
#pragma once
#include <cstdint>
#include <ostream>

struct RegWrite {
  uint32_t offset, value;
  bool operator==(const RegWrite &o) const { return offset == o.offset && value == o.value; }
};
inline std::ostream &operator<<(std::ostream &os, const RegWrite &w) {
  return os << std::hex << "{+0x" << w.offset << " = 0x" << w.value << "}" << std::dec;
}
