#pragma once
#include <stdint.h>

// The read-back comparison: 0 when equal, else -(n - i) for a first difference at index i.
// Never positive. Takes byte pointers, so it never resolves to the C library's function.
int32_t memcmp(const uint8_t *a, const uint8_t *b, uint32_t n);
