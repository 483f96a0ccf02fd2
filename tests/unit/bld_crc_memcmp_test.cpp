// CRC-32 and the read-back byte comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>  // the C library's memcmp is in scope: ours must still be chosen
#include <random>
#include <vector>

#include "bld/crc32.h"
#include "bld/memcmp.h"
#include "tests/common/reference.h"

namespace {

using reference::crc32_bitwise;
using reference::memcmp_bytewise;

// The fast paths work on aligned words with unrolled bodies and byte loops for the head and
// tail: every length up to a few bodies, at every offset from a word boundary, reaches
// each path and each seam between them.
constexpr uint32_t kMaxLen = 70;
constexpr uint32_t kOffsets = 8;
constexpr uint32_t kSeed = 20240611;

TEST(Crc32, KnownValues) {
  const struct {
    const char *s;
    uint32_t crc;
  } cases[] = {{"", 0}, {"123456789", 0xCBF43926}, {"a", 0xE8B7BE43},
               {"The quick brown fox jumps over the lazy dog", 0x414FA339}};
  for (const auto &c : cases) EXPECT_EQ(crc32(c.s, std::strlen(c.s)), c.crc) << c.s;
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(Crc32, EveryTableEntryAndALongBuffer) {
  for (uint32_t k = 0; k < 256; k++) {
    uint32_t r = k;
    for (int i = 0; i < 8; i++) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    EXPECT_EQ(crc32_tab[k], r) << "entry " << k;
  }
  std::vector<uint8_t> buf(70000);
  uint32_t x = 12345;
  for (auto &b : buf) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  EXPECT_EQ(crc32(buf.data(), buf.size()), crc32_bitwise(buf.data(), buf.size()));
}

TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(kSeed);
  // Random bytes around the range too: a loop that reads past either end changes the CRC.
  alignas(8) uint8_t buf[kOffsets + kMaxLen + 8];
  for (uint32_t off = 0; off < kOffsets; off++) {
    for (uint32_t len = 0; len <= kMaxLen; len++) {
      for (auto &b : buf) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(crc32(buf + off, len), crc32_bitwise(buf + off, len))
          << "offset " << off << " length " << len << " seed " << kSeed;
    }
  }
}

TEST(ByteCompare, MatchesTheByteLoopAtEveryLengthAlignmentAndDifference) {
  std::mt19937 rng(kSeed);
  for (uint32_t oa = 0; oa < kOffsets; oa++) {
    for (uint32_t ob = 0; ob < kOffsets; ob++) {
      for (uint32_t n = 0; n <= kMaxLen; n++) {
        // Each range ends its own heap block (from malloc: aligned to at least 8), so that
        // the sanitizer build sees any read past its end.
        std::vector<uint8_t> abuf(oa + n), bbuf(ob + n);
        for (auto &x : abuf) x = static_cast<uint8_t>(rng());
        uint8_t *const a = abuf.data() + oa;
        uint8_t *const b = bbuf.data() + ob;
        std::copy(a, a + n, b);
        // The bytes before the ranges differ, so a read before either start shows.
        for (uint32_t k = 1; k <= oa && k <= ob; k++) *(b - k) = static_cast<uint8_t>(~*(a - k));
        const auto where = [&](int d) {
          return testing::Message() << "a at +" << oa << ", b at +" << ob << ", n " << n
                                    << ", first difference " << d << ", seed " << kSeed;
        };
        ASSERT_EQ(memcmp(a, b, n), 0) << where(-1);
        for (uint32_t d = 0; d < n; d++) {
          const uint8_t keep_d = b[d];
          b[d] = static_cast<uint8_t>(a[d] ^ (1 + rng() % 255));
          // Half of the time a second difference further on: only the first may count.
          const uint32_t e = d + 1 + rng() % (n - d);
          const bool second = e < n && (rng() & 1) != 0;
          const uint8_t keep_e = second ? b[e] : 0;
          if (second) b[e] = static_cast<uint8_t>(~a[e]);
          const int32_t want = memcmp_bytewise(a, b, n);
          ASSERT_EQ(memcmp(a, b, n), want) << where(static_cast<int>(d));
          ASSERT_EQ(memcmp(b, a, n), want) << where(static_cast<int>(d)) << " (swapped)";
          if (second) b[e] = keep_e;
          b[d] = keep_d;
        }
      }
    }
  }
}

TEST(ByteCompare, ResultIsMinusTheBytesFromTheFirstDifference) {
  const uint8_t base[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char *name;
    int index;  // byte changed in the second range; -1: none
    uint8_t value;
    uint32_t n;
    int32_t result;
  } cases[] = {
      {"n = 0", 0, 0xff, 0, 0},
      {"equal", -1, 0, 8, 0},
      {"last byte, b larger", 7, 0xff, 8, -1},
      {"last byte, b smaller", 7, 0x00, 8, -1},
      {"first byte, b larger", 0, 0x80, 8, -8},
      {"first byte, b smaller", 0, 0x00, 8, -8},
      {"middle", 3, 0x04 ^ 0x80, 8, -5},
      {"difference past n", 5, 0, 5, 0},
  };
  for (const auto &c : cases) {
    uint8_t other[8];
    std::memcpy(other, base, sizeof other);
    if (c.index >= 0) other[c.index] = c.value;
    EXPECT_EQ(memcmp(base, other, c.n), c.result) << c.name;
    EXPECT_EQ(memcmp(other, base, c.n), c.result) << c.name << " (swapped)";
  }
}

}  // namespace
