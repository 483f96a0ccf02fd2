/*
 * Lets firmware code for the ARM core run on the host by sending each core operation to the CPU
 * model of the attached SoC. Register writes store the value in the model and then record the
 * operation, while reads return the stored value and leave no record. Cache, TLB and write-buffer
 * calls are only recorded here. Each call needs a SoC attached first, except cpu_hang, which just
 * throws.
 */
#include "cpu_backend.h"
#include "host_soc.h"
#include "sim/soc.h"

namespace {
using Op = sim::CpuModel::Op;
sim::CpuModel &cpu() {
  sim::Soc *s = host_soc();
  if (!s) throw sim::Hang("firmware used the CPU facade with no SoC attached");
  return s->cpu;
}
}  // namespace

uint32_t cpu_read_control(void) { return cpu().control; }
void cpu_write_control(uint32_t v) {
  cpu().control = v;
  cpu().record(Op::WriteControl, v);
}
void cpu_write_ttb(uint32_t v) {
  cpu().ttb = v;
  cpu().record(Op::WriteTtb, v);
}
void cpu_write_dacr(uint32_t v) {
  cpu().dacr = v;
  cpu().record(Op::WriteDacr, v);
}
void cpu_icache_invalidate_all(void) { cpu().record(Op::ICacheInvalidateAll); }
void cpu_icache_invalidate_line(uint32_t a) { cpu().record(Op::ICacheInvalidateLine, a); }
void cpu_icache_prefetch_line(uint32_t a) { cpu().record(Op::ICachePrefetchLine, a); }
void cpu_dcache_invalidate_all(void) { cpu().record(Op::DCacheInvalidateAll); }
void cpu_dcache_invalidate_line(uint32_t a) { cpu().record(Op::DCacheInvalidateLine, a); }
void cpu_dcache_clean_all(void) { cpu().record(Op::DCacheCleanAll); }
void cpu_dcache_clean_line(uint32_t a) { cpu().record(Op::DCacheCleanLine, a); }
void cpu_dcache_clean_invalidate_all(void) { cpu().record(Op::DCacheCleanInvalidateAll); }
void cpu_dcache_clean_invalidate_line(uint32_t a) { cpu().record(Op::DCacheCleanInvalidateLine, a); }
void cpu_drain_write_buffer(void) { cpu().record(Op::DrainWriteBuffer); }
void cpu_dtlb_invalidate_all(void) { cpu().record(Op::DTlbInvalidateAll); }
uint32_t cpu_read_icache_lockdown(void) { return cpu().icache_lockdown; }
void cpu_write_icache_lockdown(uint32_t v) {
  cpu().icache_lockdown = v;
  cpu().record(Op::WriteICacheLockdown, v);
}
uint32_t cpu_read_cpsr(void) { return cpu().cpsr; }
// Bits 8 to 31 survive the write: with cpsr at 0x600000d3, v = 0x13 leaves 0x60000013.
void cpu_write_cpsr_c(uint32_t v) {
  // The control field: mode, T, F and I bits.
  cpu().cpsr = (cpu().cpsr & ~0xffu) | (v & 0xffu);
  // The record gets v as passed, not the merged cpsr.
  cpu().record(Op::WriteCpsr, v);
}
void cpu_hang(void) { throw sim::Hang("endless loop: violated internal contract"); }
