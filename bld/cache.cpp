// Address-range cache maintenance around DMA, and instruction-cache lock-down.
#include "bld/cache.h"
#include "bld/cpu.h"
#include "bld/io.h"

namespace {

constexpr uintptr_t LINE_MASK = CACHE_LINE_SIZE - 1;
constexpr uint32_t ICACHE_LOCK_MAX_LINES = 128;
constexpr uint32_t ICACHE_LOCK_WAYS = 0xf;
constexpr uint32_t ICACHE_LOCK_FIXED = ~ICACHE_LOCK_WAYS;  // bits 4-31 written as ones

// Invalidating a partial line would discard the neighbours' data: the caller must pass
// whole lines, and a violation stops the program.
inline void require_whole_lines(uintptr_t start, uint32_t len) {
  if (start & LINE_MASK) cpu_hang();
  if (len & LINE_MASK) cpu_hang();
}

template <typename LineOp>
inline void each_whole_line(uintptr_t start, uint32_t len, LineOp op) {
  require_whole_lines(start, len);
  uintptr_t addr = start;
  for (uint32_t n = len / CACHE_LINE_SIZE; n; n--, addr += CACHE_LINE_SIZE) op(bus_addr(addr));
}

// Cleaning never loses data, so a range is widened to whole lines; at least the line at
// the start is handled.
template <typename LineOp>
inline void each_covering_line(uintptr_t start, uint32_t len, LineOp op) {
  uintptr_t first = start & ~LINE_MASK;
  uintptr_t end = (start + len + LINE_MASK) & ~LINE_MASK;
  uint32_t count = static_cast<uint32_t>((end - first) / CACHE_LINE_SIZE);
  uintptr_t addr = first;
  uint32_t done = 0;
  do {
    op(bus_addr(addr));
    addr += CACHE_LINE_SIZE;
  } while (++done < count);
}

}  // namespace

void flush_i_cache_region(uintptr_t start, uint32_t len) {
  each_whole_line(start, len, [](uint32_t a) { cpu_icache_invalidate_line(a); });
}

void flush_d_cache_region(uintptr_t start, uint32_t len) {
  each_whole_line(start, len, [](uint32_t a) { cpu_dcache_invalidate_line(a); });
}

void flush_d_cache(uintptr_t start, uint32_t len) { flush_d_cache_region(start, len); }

void flush_all_cache_region(uintptr_t start, uint32_t len) {
  each_whole_line(start, len, [](uint32_t a) {
    cpu_icache_invalidate_line(a);
    cpu_dcache_invalidate_line(a);
  });
}

void clean_d_cache_region(uintptr_t start, uint32_t len) {
  each_covering_line(start, len, [](uint32_t a) { cpu_dcache_clean_line(a); });
}

void clean_flush_d_cache_region(uintptr_t start, uint32_t len) {
  each_covering_line(start, len, [](uint32_t a) { cpu_dcache_clean_invalidate_line(a); });
}

void clean_flush_all_cache_region(uintptr_t start, uint32_t len) {
  each_covering_line(start, len, [](uint32_t a) {
    cpu_dcache_clean_invalidate_line(a);
    cpu_icache_invalidate_line(a);
  });
}

void clean_d_cache(uintptr_t start, uint32_t len) {
  // Past 64 KiB one whole-cache clean is cheaper than a walk over every line.
  if (len >= CACHE_WHOLE_THRESHOLD) {
    _clean_d_cache();
  } else {
    clean_d_cache_region(start, len);
  }
  cpu_drain_write_buffer();
}

void clean_flush_d_cache(uintptr_t start, uint32_t len) {
  if (len >= CACHE_WHOLE_THRESHOLD) {
    _clean_flush_d_cache();
  } else {
    clean_flush_d_cache_region(start, len);
  }
  cpu_drain_write_buffer();
}

void drain_write_buffer(uintptr_t /*addr*/) { cpu_drain_write_buffer(); }

int32_t lock_i_cache_region(uintptr_t start, uint32_t len) {
  uintptr_t end = start + len;
  uintptr_t first = start & ~LINE_MASK;
  uint32_t lines = static_cast<uint32_t>((end - first) / CACHE_LINE_SIZE) + ((end & LINE_MASK) ? 1 : 0);
  if (lines > ICACHE_LOCK_MAX_LINES) return -1;

  uint32_t locked = cpu_read_icache_lockdown() & ICACHE_LOCK_WAYS;
  uint32_t way = 0;
  // Way 3 is never used for locking.
  for (uint32_t bit = 1; bit <= 4; bit <<= 1) {
    if (!(locked & bit)) {
      way = bit;
      break;
    }
  }
  if (!way) return 8;
  if (lines == 0) return static_cast<int32_t>(way);

  // With every other way locked, the prefetched lines can only land in the chosen way.
  cpu_write_icache_lockdown(ICACHE_LOCK_FIXED | (ICACHE_LOCK_WAYS & ~way));
  uintptr_t addr = first;
  for (uint32_t n = 0; n < lines; n++, addr += CACHE_LINE_SIZE) cpu_icache_prefetch_line(bus_addr(addr));
  cpu_write_icache_lockdown(ICACHE_LOCK_FIXED | locked | way);
  return static_cast<int32_t>(way);
}

void unlock_i_cache_ways(uint32_t ways) { cpu_write_icache_lockdown(ways & ICACHE_LOCK_WAYS); }
