// Software Hamming codes: the 256-byte code, its 512-byte extension that the flash
// controller stores (complemented) in the spare area, a bit counter, and a small 3-byte
// code with single-bit correction.
#pragma once
#include <stdint.h>

// Number of one bits in data[0 .. len-1].
int32_t bit_count(const uint8_t *data, uint32_t len);
// 3-byte code of 256 data bytes, every parity stored complemented; returns 0.
int32_t hamming_calculate_ecc(const uint8_t *data, uint8_t *ecc);
// 3-byte code of 512 data bytes, parities stored as they are; returns 0.
int32_t hamming_calculate_ecc_512(const uint8_t *data, uint8_t *ecc);
// 2-byte code of 3 data bytes, parities complemented.
void hamming_calculate_ecc_3(const uint8_t *data, uint8_t *ecc);
// 0 no error, 1 one data bit corrected, 2 the error lies in a code, -1 uncorrectable.
int32_t hamming_correct_data_3(uint8_t *data, const uint8_t *read_ecc, const uint8_t *calc_ecc);
