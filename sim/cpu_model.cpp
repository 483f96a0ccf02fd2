/*
 * Filters the recorded log of core operations and turns records into text. A test picks the
 * operations it cares about with only(), compares their order, and prints a record through
 * to_string(), which joins the operation's name and its value in hex.
 */
#include "sim/cpu_model.h"

#include "sim/core.h"

namespace sim {

std::vector<CpuModel::Record> CpuModel::only(std::initializer_list<Op> ops) const {
  std::vector<Record> out;
  for (const auto &r : log) {
    for (Op o : ops) {
      if (r.op == o) {
        out.push_back(r);
        // Leaves the inner loop at the first match, so an operation listed twice still yields its
        // record once.
        break;
      }
    }
  }
  return out;
}

const char *CpuModel::op_name(Op op) {
  switch (op) {
    case Op::WriteControl: return "write-control";
    case Op::WriteTtb: return "write-ttb";
    case Op::WriteDacr: return "write-dacr";
    case Op::ICacheInvalidateAll: return "icache-invalidate-all";
    case Op::ICacheInvalidateLine: return "icache-invalidate-line";
    case Op::ICachePrefetchLine: return "icache-prefetch-line";
    case Op::DCacheInvalidateAll: return "dcache-invalidate-all";
    case Op::DCacheInvalidateLine: return "dcache-invalidate-line";
    case Op::DCacheCleanAll: return "dcache-clean-all";
    case Op::DCacheCleanLine: return "dcache-clean-line";
    case Op::DCacheCleanInvalidateAll: return "dcache-clean-invalidate-all";
    case Op::DCacheCleanInvalidateLine: return "dcache-clean-invalidate-line";
    case Op::DrainWriteBuffer: return "drain-write-buffer";
    case Op::DTlbInvalidateAll: return "dtlb-invalidate-all";
    case Op::WriteICacheLockdown: return "write-icache-lockdown";
    case Op::WriteCpsr: return "write-cpsr";
  }
  // Reached only by a value outside the enum; a new Op needs its own case or prints as this.
  return "?";
}

std::string to_string(const CpuModel::Record &r) { return std::string(CpuModel::op_name(r.op)) + " " + hex32(r.value); }

}  // namespace sim
