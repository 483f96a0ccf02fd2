// CPU facade: system-control coprocessor, cache and TLB maintenance, program status word.
// Inline assembly on the target; a recording model of the core on the host.
#pragma once
#include <stdint.h>

#include "cpu_backend.h"

// Control register (c1, c0, 0) bits used by the program.
constexpr uint32_t CP15_CTRL_MMU = 1u << 0;
constexpr uint32_t CP15_CTRL_DCACHE = 1u << 2;
constexpr uint32_t CP15_CTRL_WBUF = 1u << 3;
constexpr uint32_t CP15_CTRL_SYS_PROT = 1u << 8;
constexpr uint32_t CP15_CTRL_ROM_PROT = 1u << 9;
constexpr uint32_t CP15_CTRL_ICACHE = 1u << 12;
constexpr uint32_t CP15_CTRL_HIGH_VECTORS = 1u << 13;

// Program status word bits.
constexpr uint32_t CPSR_F = 1u << 6;
constexpr uint32_t CPSR_I = 1u << 7;

// The backend provides, as inline functions or declarations:
//   uint32_t cpu_read_control(void);            void cpu_write_control(uint32_t v);
//   void cpu_write_ttb(uint32_t v);             void cpu_write_dacr(uint32_t v);
//   void cpu_icache_invalidate_all(void);       void cpu_icache_invalidate_line(uint32_t a);
//   void cpu_icache_prefetch_line(uint32_t a);
//   void cpu_dcache_invalidate_all(void);       void cpu_dcache_invalidate_line(uint32_t a);
//   void cpu_dcache_clean_all(void);            void cpu_dcache_clean_line(uint32_t a);
//   void cpu_dcache_clean_invalidate_all(void); void cpu_dcache_clean_invalidate_line(uint32_t a);
//   void cpu_drain_write_buffer(void);          void cpu_dtlb_invalidate_all(void);
//   uint32_t cpu_read_icache_lockdown(void);    void cpu_write_icache_lockdown(uint32_t v);
//   uint32_t cpu_read_cpsr(void);               void cpu_write_cpsr_c(uint32_t v);  (control field)
//   [[noreturn]] void cpu_hang(void);           (endless loop for a violated contract)
