// A recording model of the ARM core's system-control coprocessor and status word, behind
// the host build's CPU facade. Caches are not modelled; every maintenance operation is
// recorded so that tests can check what was done, in order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class CpuModel {
 public:
  enum class Op {
    WriteControl,
    WriteTtb,
    WriteDacr,
    ICacheInvalidateAll,
    ICacheInvalidateLine,
    ICachePrefetchLine,
    DCacheInvalidateAll,
    DCacheInvalidateLine,
    DCacheCleanAll,
    DCacheCleanLine,
    DCacheCleanInvalidateAll,
    DCacheCleanInvalidateLine,
    DrainWriteBuffer,
    DTlbInvalidateAll,
    WriteICacheLockdown,
    WriteCpsr,
  };
  struct Record {
    Op op;
    uint32_t value;
    bool operator==(const Record &o) const { return op == o.op && value == o.value; }
  };

  uint32_t control = 0x00050078;  // ARM1136 reset value: caches and MMU off
  uint32_t ttb = 0;
  uint32_t dacr = 0;
  uint32_t icache_lockdown = 0xfffffff0;
  uint32_t cpsr = 0x000001d3;  // supervisor mode, IRQ and FIQ masked

  void record(Op op, uint32_t value = 0) { log.push_back({op, value}); }
  std::vector<Record> log;
  void clear_log() { log.clear(); }
  // Only the records of the given operations, in order.
  std::vector<Record> only(std::initializer_list<Op> ops) const;
  static const char *op_name(Op op);
};

std::string to_string(const CpuModel::Record &r);

}  // namespace sim
