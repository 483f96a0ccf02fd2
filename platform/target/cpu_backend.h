// Target backend of the CPU facade: ARMv6 system-control coprocessor (CP15) instructions.
#pragma once
#include <stdint.h>

// The # operators paste the register names into the instruction text, so (c7, c10, 4, 0u) gives
// "mcr p15, 0, rN, c7, c10, 4". The memory clobber stops the compiler from moving loads and stores
// across the write, which cache maintenance depends on.
#define RF_CP15_WRITE(crn, crm, op2, v) \
  __asm__ volatile("mcr p15, 0, %0, " #crn ", " #crm ", " #op2 : : "r"(v) : "memory")

static inline uint32_t cpu_read_control(void) {
  uint32_t v;
  __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
  return v;
}
static inline void cpu_write_control(uint32_t v) { RF_CP15_WRITE(c1, c0, 0, v); }
static inline void cpu_write_ttb(uint32_t v) { RF_CP15_WRITE(c2, c0, 0, v); }
static inline void cpu_write_dacr(uint32_t v) { RF_CP15_WRITE(c3, c0, 0, v); }
static inline void cpu_icache_invalidate_all(void) { RF_CP15_WRITE(c7, c5, 0, 0u); }
static inline void cpu_icache_invalidate_line(uint32_t a) { RF_CP15_WRITE(c7, c5, 1, a); }
static inline void cpu_icache_prefetch_line(uint32_t a) { RF_CP15_WRITE(c7, c13, 1, a); }
// Invalidating drops dirty lines without writing them back; data that must reach DRAM needs a
// clean first.
static inline void cpu_dcache_invalidate_all(void) { RF_CP15_WRITE(c7, c6, 0, 0u); }
static inline void cpu_dcache_invalidate_line(uint32_t a) { RF_CP15_WRITE(c7, c6, 1, a); }
static inline void cpu_dcache_clean_all(void) { RF_CP15_WRITE(c7, c10, 0, 0u); }
static inline void cpu_dcache_clean_line(uint32_t a) { RF_CP15_WRITE(c7, c10, 1, a); }
static inline void cpu_dcache_clean_invalidate_all(void) { RF_CP15_WRITE(c7, c14, 0, 0u); }
static inline void cpu_dcache_clean_invalidate_line(uint32_t a) { RF_CP15_WRITE(c7, c14, 1, a); }
// Waits until buffered writes have completed, which a clean alone does not guarantee.
static inline void cpu_drain_write_buffer(void) { RF_CP15_WRITE(c7, c10, 4, 0u); }
static inline void cpu_dtlb_invalidate_all(void) { RF_CP15_WRITE(c8, c6, 0, 0u); }
static inline uint32_t cpu_read_icache_lockdown(void) {
  uint32_t v;
  __asm__ volatile("mrc p15, 0, %0, c9, c0, 1" : "=r"(v));
  return v;
}
static inline void cpu_write_icache_lockdown(uint32_t v) { RF_CP15_WRITE(c9, c0, 1, v); }
static inline uint32_t cpu_read_cpsr(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}
// The _c suffix limits the write to bits 0 to 7, so the condition flags stay as they are.
static inline void cpu_write_cpsr_c(uint32_t v) { __asm__ volatile("msr cpsr_c, %0" : : "r"(v) : "memory", "cc"); }
[[noreturn]] static inline void cpu_hang(void) {
  for (;;) {
    // Emits no instruction, but counts as a side effect, so the compiler may not assume that the
    // loop ends and remove it.
    __asm__ volatile("" ::: "memory");
  }
}
