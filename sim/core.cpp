/*
 * Keeps the protocol-error log, copies bytes between host pointers and 32-bit bus addresses, and
 * routes register accesses to the device mapped at an address. Reads, writes and quiet-time
 * queries look up the range first and hand the device an offset from its base. An access outside
 * the mapped ranges is logged, a read then giving 0.
 */
#include "sim/core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

void ErrorLog::report(const std::string &device, uint32_t addr, uint32_t value, const std::string &what) {
  ProtocolError e{device, addr, value, pc_source ? pc_source() : 0u, what};
  // Stored before the callback runs, so a handler that formats the log finds this error in it.
  errors_.push_back(e);
  if (on_error) on_error(errors_.back());
}

std::string ErrorLog::format() const {
  std::string out;
  for (const auto &e : errors_) {
    out += "protocol error: " + e.device + ": " + e.what + " (register " + hex32(e.addr) + ", value " +
           hex32(e.value) + ", pc " + hex32(e.pc) + ")\n";
  }
  return out;
}

void HostMemPort::read_bytes(uint32_t addr, void *dst, uint32_t len) {
  std::memcpy(dst, reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), len);
}

void HostMemPort::write_bytes(uint32_t addr, const void *src, uint32_t len) {
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), src, len);
}

void Bus::map(uint32_t base, uint32_t size, Device &dev) {
  ranges_.push_back({base, size, &dev});
  std::sort(ranges_.begin(), ranges_.end(), [](const Range &a, const Range &b) { return a.base < b.base; });
}

Bus::Range *Bus::find(uint32_t addr) {
  for (auto &r : ranges_) {
    // Comparing the offset avoids base + size, which wraps for a range ending at 4 GiB: 0xfffff000
    // + 0x1000 is 0 in 32 bits.
    if (addr >= r.base && addr - r.base < r.size) return &r;
  }
  return nullptr;
}

uint32_t Bus::read(uint32_t addr, unsigned size) {
  Range *r = find(addr);
  if (!r) {
    errors_.report("bus", addr, 0, "read of an unmapped address");
    return 0;
  }
  return r->dev->read(addr - r->base, size);
}

uint64_t Bus::quiet_until_ps(uint32_t addr) {
  Range *r = find(addr);
  return r ? r->dev->quiet_until_ps(addr - r->base) : 0;
}

void Bus::write(uint32_t addr, uint32_t value, unsigned size) {
  if (observe_write) observe_write(addr, value, size);
  Range *r = find(addr);
  if (!r) {
    errors_.report("bus", addr, value, "write to an unmapped address");
    return;
  }
  r->dev->write(addr - r->base, value, size);
}

}  // namespace sim
