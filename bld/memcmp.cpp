#include "bld/memcmp.h"

namespace {

// Through memcpy, so that the host build makes no type-punned load; on the ARM it is one ldr.
inline uint32_t load_word(const uint8_t *p) {
  uint32_t w;
  __builtin_memcpy(&w, p, 4);
  return w;
}

// The bits in which word k of the two ranges differ.
inline uint32_t word_diff(const uint8_t *a, const uint8_t *b, uint32_t k) {
  return load_word(a + 4 * k) ^ load_word(b + 4 * k);
}

}  // namespace

// Every page is read back and compared, so the bulk goes eight words per iteration when
// both ranges are word-aligned (every page buffer is). Three loops, each starting where the
// one before stopped: blocks of eight words up to the first block that differs, then single
// words up to the first word that differs, then bytes. So the first differing byte, and the
// result, are the byte loop's own for every input, in either byte order.
int32_t memcmp(const uint8_t *a, const uint8_t *b, uint32_t n) {
  uint32_t i = 0;
  if (((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3) == 0) {
    const uint8_t *pa = static_cast<const uint8_t *>(__builtin_assume_aligned(a, 4));
    const uint8_t *pb = static_cast<const uint8_t *>(__builtin_assume_aligned(b, 4));
    const uint8_t *const blocks_end = pa + (n & ~31u);
    while (pa != blocks_end) {
      const uint32_t diff = word_diff(pa, pb, 0) | word_diff(pa, pb, 1) | word_diff(pa, pb, 2) |
                            word_diff(pa, pb, 3) | word_diff(pa, pb, 4) | word_diff(pa, pb, 5) |
                            word_diff(pa, pb, 6) | word_diff(pa, pb, 7);
      if (diff != 0) break;
      pa += 32;
      pb += 32;
    }
    const uint8_t *const words_end = a + (n & ~3u);
    while (pa != words_end && word_diff(pa, pb, 0) == 0) {
      pa += 4;
      pb += 4;
    }
    i = static_cast<uint32_t>(pa - a);
  }
  for (; i < n; i++) {
    if (a[i] != b[i]) return static_cast<int32_t>(0u - (n - i));
  }
  return 0;
}
