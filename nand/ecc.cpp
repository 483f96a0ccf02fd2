#include "nand/ecc.h"

#include "bld/uart.h"

namespace {

uint32_t parity8(uint32_t v) {
  v &= 0xff;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return v & 1;
}

// Column parities CP0..CP5 of the exclusive or of all data bytes, in bits 0..5.
uint32_t column_parities(uint32_t x) {
  return parity8(x & 0x55) | parity8(x & 0xaa) << 1 | parity8(x & 0x33) << 2 | parity8(x & 0xcc) << 3 |
         parity8(x & 0x0f) << 4 | parity8(x & 0xf0) << 5;
}

}  // namespace

int32_t bit_count(const uint8_t *data, uint32_t len) {
  int32_t n = 0;
  for (uint32_t i = 0; i < len; i++) {
    uint32_t v = data[i];
    while (v) {
      n += v & 1;
      v >>= 1;
    }
  }
  return n;
}

int32_t hamming_calculate_ecc(const uint8_t *data, uint8_t *ecc) {
  // Line parities in one pass: for every byte of odd parity, its index goes into
  // lp_odd (LP(2k+1) is bit k) and its complemented index into lp_even (LP(2k)).
  uint32_t lp_odd = 0, lp_even = 0, x = 0;
  for (uint32_t i = 0; i < 256; i++) {
    x ^= data[i];
    if (parity8(data[i])) {
      lp_odd ^= i;
      lp_even ^= ~i & 0xff;
    }
  }
  uint32_t lp = 0;  // LP00..LP15 in bits 0..15
  for (uint32_t k = 0; k < 8; k++) {
    lp |= ((lp_even >> k) & 1) << (2 * k);
    lp |= ((lp_odd >> k) & 1) << (2 * k + 1);
  }
  ecc[0] = static_cast<uint8_t>(~lp);
  ecc[1] = static_cast<uint8_t>(~(lp >> 8));
  ecc[2] = static_cast<uint8_t>(~(column_parities(x) << 2));
  return 0;
}

int32_t hamming_calculate_ecc_512(const uint8_t *data, uint8_t *ecc) {
  uint8_t a[3], b[3];
  hamming_calculate_ecc(data, a);
  hamming_calculate_ecc(data + 256, b);
  // The complements cancel; index bits 0-7 of the two halves add up.
  ecc[0] = a[0] ^ b[0];
  ecc[1] = a[1] ^ b[1];
  uint32_t lp17 = ((b[1] >> 7) ^ (b[1] >> 6)) & 1;  // total parity of bytes 256-511
  uint32_t lp16 = ((a[1] >> 7) ^ (a[1] >> 6)) & 1;  // total parity of bytes 0-255
  ecc[2] = static_cast<uint8_t>(((a[2] ^ b[2]) & 0xfc) | lp17 << 1 | lp16);
  return 0;
}

void hamming_calculate_ecc_3(const uint8_t *data, uint8_t *ecc) {
  uint32_t p0 = parity8(data[0]), p1 = parity8(data[1]), p2 = parity8(data[2]);
  uint32_t lp = (p0 ^ p2) | p1 << 1 | (p0 ^ p1) << 2 | p2 << 3;
  uint32_t cp = column_parities(data[0] ^ data[1] ^ data[2]);
  ecc[0] = static_cast<uint8_t>(~((cp & 0xf) << 4 | lp));
  ecc[1] = static_cast<uint8_t>(~(cp >> 4));
}

int32_t hamming_correct_data_3(uint8_t *data, const uint8_t *read_ecc, const uint8_t *calc_ecc) {
  uint8_t x[2] = {static_cast<uint8_t>(read_ecc[0] ^ calc_ecc[0]), static_cast<uint8_t>(read_ecc[1] ^ calc_ecc[1])};
  int32_t c = bit_count(x, 2);
  if (c == 0) return 0;
  if (c == 1) return 2;
  if (c == 5) {
    uint32_t q = ((x[0] >> 5) & 1) | ((x[0] >> 7) & 1) << 1 | ((x[1] >> 1) & 1) << 2 | ((x[0] >> 1) & 1) << 3 |
                 ((x[0] >> 3) & 1) << 4;
    // Three or more errors can also count 5 and point past the three data bytes.
    if (q / 8 < 3) {
      data[q / 8] ^= static_cast<uint8_t>(1u << (q % 8));
      return 1;
    }
  }
  uart_putstr("More than 1-bit error, the error can't be corrected!\n");
  return -1;
}
