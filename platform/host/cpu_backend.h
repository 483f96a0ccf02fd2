// Host backend of the CPU facade: the recording core model of the attached SoC.
#pragma once
#include <stdint.h>

uint32_t cpu_read_control(void);
void cpu_write_control(uint32_t v);
void cpu_write_ttb(uint32_t v);
void cpu_write_dacr(uint32_t v);
void cpu_icache_invalidate_all(void);
void cpu_icache_invalidate_line(uint32_t a);
void cpu_icache_prefetch_line(uint32_t a);
void cpu_dcache_invalidate_all(void);
void cpu_dcache_invalidate_line(uint32_t a);
void cpu_dcache_clean_all(void);
void cpu_dcache_clean_line(uint32_t a);
void cpu_dcache_clean_invalidate_all(void);
void cpu_dcache_clean_invalidate_line(uint32_t a);
void cpu_drain_write_buffer(void);
void cpu_dtlb_invalidate_all(void);
uint32_t cpu_read_icache_lockdown(void);
void cpu_write_icache_lockdown(uint32_t v);
uint32_t cpu_read_cpsr(void);
void cpu_write_cpsr_c(uint32_t v);
// Throws sim::Hang: the host's stand-in for the target's endless loop.
[[noreturn]] void cpu_hang(void);
