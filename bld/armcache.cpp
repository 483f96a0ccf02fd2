// Whole-cache operations and the cache switches: one coprocessor operation each.
#include "bld/cache.h"
#include "bld/cpu.h"

void _enable_icache(void) { cpu_write_control(cpu_read_control() | CP15_CTRL_ICACHE); }

// Only the enable bit is dropped; the other control bits are written back as read.
void _disable_icache(void) { cpu_write_control(cpu_read_control() & ~CP15_CTRL_ICACHE); }

void _flush_i_cache(void) { cpu_icache_invalidate_all(); }

void _enable_dcache(void) { cpu_write_control(cpu_read_control() | CP15_CTRL_DCACHE | CP15_CTRL_WBUF); }

// Dirty lines are not written back here: a caller that needs their data in memory cleans first.
void _disable_dcache(void) { cpu_write_control(cpu_read_control() & ~(CP15_CTRL_DCACHE | CP15_CTRL_WBUF)); }

void _flush_d_cache(void) { cpu_dcache_invalidate_all(); }

void _clean_d_cache(void) { cpu_dcache_clean_all(); }

void _clean_flush_d_cache(void) { cpu_dcache_clean_invalidate_all(); }

void _clean_flush_all_cache(void) {
  // Data goes first, so that new code still in the data cache reaches memory before instructions
  // are fetched again.
  cpu_dcache_clean_invalidate_all();
  cpu_icache_invalidate_all();
}

void _drain_write_buffer(void) { cpu_drain_write_buffer(); }
