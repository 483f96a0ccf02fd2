#include "bld/memcmp.h"

int32_t memcmp(const uint8_t *a, const uint8_t *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return static_cast<int32_t>(0u - (n - i));
  }
  return 0;
}
