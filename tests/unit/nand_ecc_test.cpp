// Software Hamming codes, checked against the flash controller model's own code.
#include <gtest/gtest.h>

#include <vector>

#include "nand/ecc.h"
#include "nand_fixture.h"
#include "sim/nand_ecc.h"

namespace {

// A linear congruential sequence modulo 2^32, so a seed gives the same bytes on every run and a
// failure can be repeated. Bits 16 to 23 are taken because the low bits of such a sequence repeat
// after very few steps. Seed 1 gives x = 1103527590 and a first byte of 0xc6.
std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

int differing_bits(const uint8_t *a, const uint8_t *b, uint32_t n) {
  int d = 0;
  for (uint32_t i = 0; i < n; i++) d += __builtin_popcount(a[i] ^ b[i]);
  return d;
}

}  // namespace

using NandEcc = NandTest;

// Fixed answers: the 256-byte code of each half and the 512-byte code of the whole.
TEST(NandEccCodes, KnownAnswers) {
  const struct {
    const char *what;
    uint8_t fill;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // (index, value) over the fill
    // The 256-byte code is inverted (0xff for constant data), the 512-byte one is not. For byte 0
    // = 0x01 the half gives 0xaa, 0xaa, 0xab; its complement is 0x55, 0x55, 0x54, and the low two
    // bits of the last byte then name the half: 01 for the lower (0x55), 10 for the upper (0x56
    // for byte 256).
    uint8_t first[3], second[3], whole[3];
  } cases[] = {
      {"zeros", 0x00, {}, {0xff, 0xff, 0xff}, {0xff, 0xff, 0xff}, {0x00, 0x00, 0x00}},
      {"0xff", 0xff, {}, {0xff, 0xff, 0xff}, {0xff, 0xff, 0xff}, {0x00, 0x00, 0x00}},
      {"byte 0 = 0x01", 0x00, {{0, 0x01}}, {0xaa, 0xaa, 0xab}, {0xff, 0xff, 0xff}, {0x55, 0x55, 0x55}},
      {"byte 511 = 0x80", 0x00, {{511, 0x80}}, {0xff, 0xff, 0xff}, {0x55, 0x55, 0x57}, {0xaa, 0xaa, 0xaa}},
      {"byte 255 = 0x80", 0x00, {{255, 0x80}}, {0x55, 0x55, 0x57}, {0xff, 0xff, 0xff}, {0xaa, 0xaa, 0xa9}},
      {"byte 256 = 0x01", 0x00, {{256, 0x01}}, {0xff, 0xff, 0xff}, {0xaa, 0xaa, 0xab}, {0x55, 0x55, 0x56}},
      {"byte 0x5a = 0x10", 0x00, {{0x5a, 0x10}}, {0x66, 0x99, 0x6b}, {0xff, 0xff, 0xff}, {0x99, 0x66, 0x95}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> d(512, c.fill);
    for (auto &b : c.bytes) d[b.first] = b.second;
    // The fourth byte is a guard that must survive all three calls.
    uint8_t e[4] = {0, 0, 0, 0x5a};
    EXPECT_EQ(hamming_calculate_ecc(d.data(), e), 0);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 3), std::vector<uint8_t>(c.first, c.first + 3));
    hamming_calculate_ecc(d.data() + 256, e);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 3), std::vector<uint8_t>(c.second, c.second + 3));
    EXPECT_EQ(hamming_calculate_ecc_512(d.data(), e), 0);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 3), std::vector<uint8_t>(c.whole, c.whole + 3));
    EXPECT_EQ(e[3], 0x5a);  // three bytes written, no more
  }
}

TEST(NandEccCodes, ThreeByteCodeOfConstantDataAndBitCount) {
  for (uint8_t fill : {0x00, 0xff}) {
    std::vector<uint8_t> d(3, fill);
    uint8_t e3[3] = {0, 0, 0x5a};
    hamming_calculate_ecc_3(d.data(), e3);
    EXPECT_EQ(e3[0], 0xff);
    EXPECT_EQ(e3[1], 0xff);
    EXPECT_EQ(e3[2], 0x5a);  // writes two bytes only
  }
  const uint8_t ff[3] = {0xff, 0xff, 0xff};
  EXPECT_EQ(bit_count(ff, 3), 24);
  EXPECT_EQ(bit_count(ff, 0), 0);
}

// Parities come in pairs, one pair per address bit, and a data bit belongs to exactly one parity
// of each pair. 256 bytes are 2^11 bits, so one change flips 11 code bits; 512 bytes are 2^12
// bits, so it flips 12.
TEST(NandEccCodes, EveryOneBitChangeFlipsElevenAndTwelveBits) {
  std::vector<uint8_t> d = pattern(512, 7);
  uint8_t ref256[3], ref512[3];
  hamming_calculate_ecc(d.data(), ref256);
  hamming_calculate_ecc_512(d.data(), ref512);
  for (uint32_t bit = 0; bit < 512 * 8; bit++) {
    d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    uint8_t e[3];
    // The 256-byte code covers only the first 2048 bits; later changes cannot show in it.
    if (bit < 256 * 8) {
      hamming_calculate_ecc(d.data(), e);
      ASSERT_EQ(differing_bits(e, ref256, 3), 11) << bit;
    }
    hamming_calculate_ecc_512(d.data(), e);
    ASSERT_EQ(differing_bits(e, ref512, 3), 12) << bit;
    // The same XOR puts the bit back, so each pass differs from the reference data by one bit
    // only.
    d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
}

TEST(NandEccCodes, Code512AgreesWithTheControllerModel) {
  for (uint32_t seed = 1; seed <= 64; seed++) {
    std::vector<uint8_t> d = pattern(512, seed);
    uint8_t fw[3], model[3];
    hamming_calculate_ecc_512(d.data(), fw);
    sim::hamming512(d.data(), model);
    ASSERT_EQ(fw[0], model[0]) << seed;
    ASSERT_EQ(fw[1], model[1]) << seed;
    ASSERT_EQ(fw[2], model[2]) << seed;
  }
}

TEST(NandEccCodes, EqualHalvesCancel) {
  std::vector<uint8_t> d = pattern(256, 3);
  d.insert(d.end(), d.begin(), d.end());
  uint8_t e[3];
  hamming_calculate_ecc_512(d.data(), e);
  EXPECT_EQ(e[0], 0);
  EXPECT_EQ(e[1], 0);
  // Bytes i and i + 256 share all address bits but the highest, so every other parity cancels. The
  // two low bits are the parities of the halves themselves: equal here, but either 0 or 1.
  EXPECT_EQ(e[2] & 0xfc, 0);
  EXPECT_EQ(e[2] & 1, (e[2] >> 1) & 1);
}

TEST_F(NandEcc, ThreeByteCorrection) {
  const uint8_t ref[3] = {0x3c, 0xa5, 0x0f};
  uint8_t code[2];
  hamming_calculate_ecc_3(ref, code);

  // Treats the code of ref as the stored one, recomputes the code from the data and repairs the
  // data in place.
  auto correct = [&](uint8_t *data) {
    uint8_t calc[2];
    hamming_calculate_ecc_3(data, calc);
    return hamming_correct_data_3(data, code, calc);
  };

  uint8_t d[3] = {ref[0], ref[1], ref[2]};
  EXPECT_EQ(correct(d), 0);

  // Every single data-bit error is found and repaired, in either order of the codes.
  for (uint32_t bit = 0; bit < 24; bit++) {
    uint8_t x[3] = {ref[0], ref[1], ref[2]};
    x[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    uint8_t calc[2];
    hamming_calculate_ecc_3(x, calc);
    // Copied before the first call repairs x, so that the second call also starts from damaged
    // data.
    uint8_t y[3] = {x[0], x[1], x[2]};
    ASSERT_EQ(hamming_correct_data_3(x, code, calc), 1) << bit;
    ASSERT_EQ(hamming_correct_data_3(y, calc, code), 1) << bit;
    ASSERT_EQ(0, std::memcmp(x, ref, 3)) << bit;
    ASSERT_EQ(0, std::memcmp(y, ref, 3)) << bit;
  }

  // A flipped code bit leaves the data alone.
  for (uint32_t bit = 0; bit < 16; bit++) {
    uint8_t bad[2] = {code[0], code[1]};
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    uint8_t x[3] = {ref[0], ref[1], ref[2]};
    // One differing code bit cannot come from a data error, which changes five, so the result is 2
    // and not a repair.
    ASSERT_EQ(hamming_correct_data_3(x, bad, code), 2) << bit;
    ASSERT_EQ(0, std::memcmp(x, ref, 3));
  }
  EXPECT_EQ(take_console(), "");

  // Two data-bit errors.
  uint8_t two[3] = {static_cast<uint8_t>(ref[0] ^ 0x01), static_cast<uint8_t>(ref[1] ^ 0x40), ref[2]};
  // Bits 0 and 14 are wrong. Their positions differ in three address bits; both parities of those
  // three pairs change and the other changes cancel, which leaves six differences: neither 0, 1
  // nor 5.
  EXPECT_EQ(correct(two), -1);
  EXPECT_EQ(take_console(), "More than 1-bit error, the error can't be corrected!\n");
}

TEST_F(NandEcc, CountOfFivePointingPastTheDataWritesNothing) {
  // LP1, LP3, CP1, CP3 and CP5 all differ: position 31, a bit of a fourth byte.
  uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
  // With a stored code of zero the difference is calc_ecc itself: four bits in 0xaa and one in
  // 0x02. Five is also the count of a repairable error, so only the position can rule this one
  // out. The fourth data byte is there to reveal a stray write.
  const uint8_t read_ecc[2] = {0x00, 0x00};
  const uint8_t calc_ecc[2] = {0xaa, 0x02};
  EXPECT_EQ(hamming_correct_data_3(data, read_ecc, calc_ecc), -1);
  EXPECT_EQ(data[0], 0x11);
  EXPECT_EQ(data[1], 0x22);
  EXPECT_EQ(data[2], 0x33);
  EXPECT_EQ(data[3], 0x44);
  EXPECT_EQ(take_console(), "More than 1-bit error, the error can't be corrected!\n");
}
