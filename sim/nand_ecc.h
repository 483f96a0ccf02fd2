// The flash controller's own ECC: a 3-byte Hamming code over each 512-byte sector, kept
// in the page's spare area as its complement (so an erased page, all 0xFF, matches).
// Written from the code's definition, apart from the firmware's software ECC, so that the
// two check each other.
#pragma once
#include <cstdint>

namespace sim {

// The 512-byte code, parities as they are (not complemented):
//   ecc[0] = LP07..LP00, ecc[1] = LP15..LP08, ecc[2] = CP5..CP0, LP17, LP16.
void hamming512(const uint8_t *data, uint8_t ecc[3]);

// First spare byte of the stored ECC of main-area sector s: 6 on 512-byte pages, else
// 8 in the sector's 16-byte quarter of the spare area.
inline uint32_t ecc_spare_offset(uint32_t main_size, uint32_t sector) {
  return main_size == 512 ? 6 : 16 * sector + 8;
}

}  // namespace sim
