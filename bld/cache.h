// Cache and write-buffer maintenance around DMA. "flush" invalidates, "clean" writes
// back, "clean_flush" does both. Addresses are integers (uintptr_t) until they reach the
// coprocessor, where bus_addr() makes them the 32-bit word the core sees.
#pragma once
#include <stdint.h>

constexpr uint32_t CACHE_LINE_SIZE = 32;
constexpr uint32_t CACHE_WHOLE_THRESHOLD = 0x10000;

void _enable_icache(void);
void _disable_icache(void);
void _flush_i_cache(void);
void _enable_dcache(void);
void _disable_dcache(void);
void _flush_d_cache(void);
void _clean_d_cache(void);
void _clean_flush_d_cache(void);
void _clean_flush_all_cache(void);
void _drain_write_buffer(void);

void flush_i_cache_region(uintptr_t start, uint32_t len);
void flush_d_cache_region(uintptr_t start, uint32_t len);
void flush_d_cache(uintptr_t start, uint32_t len);
void flush_all_cache_region(uintptr_t start, uint32_t len);
void clean_d_cache_region(uintptr_t start, uint32_t len);
void clean_flush_d_cache_region(uintptr_t start, uint32_t len);
void clean_flush_all_cache_region(uintptr_t start, uint32_t len);
void clean_d_cache(uintptr_t start, uint32_t len);
void clean_flush_d_cache(uintptr_t start, uint32_t len);
void drain_write_buffer(uintptr_t addr);
int32_t lock_i_cache_region(uintptr_t start, uint32_t len);
void unlock_i_cache_ways(uint32_t ways);
