// Plain definitions that the tests hold the firmware's fast routines against.
#pragma once
#include <cstddef>
#include <cstdint>

namespace reference {

// CRC-32 bit by bit, independent of the firmware's table.
inline uint32_t crc32_bitwise(const uint8_t *p, size_t n) {
  uint32_t r = 0xffffffffu;
  for (size_t i = 0; i < n; i++) {
    r ^= p[i];
    for (int k = 0; k < 8; k++) r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
  }
  return ~r;
}

// The read-back compare byte by byte: 0, or -(n - i) for the first difference at i.
inline int32_t memcmp_bytewise(const uint8_t *a, const uint8_t *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return static_cast<int32_t>(0u - (n - i));
  return 0;
}

}  // namespace reference
