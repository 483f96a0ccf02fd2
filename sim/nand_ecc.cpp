#include "sim/nand_ecc.h"

namespace sim {

namespace {
unsigned parity8(uint8_t v) {
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return v & 1;
}
}  // namespace

void hamming512(const uint8_t *data, uint8_t ecc[3]) {
  // Byte parity p_i; LP(2k+1) is the parity of the p_i whose index has bit k set, LP(2k)
  // of those with bit k clear. Both follow from the XOR of the indices of the odd bytes
  // and the number of odd bytes.
  unsigned odd = 0;       // parity of the number of bytes with odd parity
  uint32_t index_xor = 0;  // XOR of the indices of those bytes
  uint8_t column = 0;      // XOR of all bytes
  for (uint32_t i = 0; i < 512; i++) {
    column ^= data[i];
    if (parity8(data[i])) {
      odd ^= 1;
      index_xor ^= i;
    }
  }
  uint32_t lp = 0;  // bit n = LPn, n = 0..17
  for (unsigned k = 0; k < 9; k++) {
    unsigned one = (index_xor >> k) & 1;
    lp |= (one ^ odd) << (2 * k);
    lp |= one << (2 * k + 1);
  }
  auto cp = [&](uint8_t mask) { return parity8(column & mask); };
  ecc[0] = static_cast<uint8_t>(lp & 0xff);
  ecc[1] = static_cast<uint8_t>((lp >> 8) & 0xff);
  ecc[2] = static_cast<uint8_t>(cp(0xf0) << 7 | cp(0x0f) << 6 | cp(0xcc) << 5 | cp(0x33) << 4 | cp(0xaa) << 3 |
                                cp(0x55) << 2 | ((lp >> 17) & 1) << 1 | ((lp >> 16) & 1));
}

}  // namespace sim
