/*
 * Routes register reads and writes to the bus of the attached SoC. Each access first passes
 * through soc(), which counts it against the limit and moves the virtual clock, so a polling loop
 * sees time pass and a runaway one ends in sim::Hang.
 */
#include <cstdio>
#include <string>

#include "sim/core.h"

#include "host_soc.h"
#include "io_backend.h"
#include "sim/soc.h"

namespace {
sim::Soc *g_soc = nullptr;
uint64_t g_step_ps = HOST_DEFAULT_STEP_PS;
uint64_t g_limit = HOST_DEFAULT_ACCESS_LIMIT;
uint64_t g_accesses = 0;

sim::Soc &soc() {
  if (!g_soc) throw sim::Hang("firmware touched a register with no SoC attached");
  // With a limit of 3, three accesses pass and the fourth throws before the clock or the bus is
  // touched.
  if (++g_accesses > g_limit) throw sim::Hang("register access limit reached: a poll that never ends?");
  g_soc->clock.advance_ps(g_step_ps);
  return *g_soc;
}
}  // namespace

// Restarts the access count; the step and the limit keep their settings.
void host_attach(sim::Soc *s) {
  g_soc = s;
  g_accesses = 0;
}
sim::Soc *host_soc() { return g_soc; }
void host_set_step_ps(uint64_t ps) { g_step_ps = ps; }
void host_set_access_limit(uint64_t n) { g_limit = n; }
uint64_t host_access_count() { return g_accesses; }

uint32_t host_io_read(uint32_t addr, unsigned size) { return soc().bus.read(addr, size); }
void host_io_write(uint32_t addr, uint32_t value, unsigned size) { soc().bus.write(addr, value, size); }

uint32_t bus_addr(uintptr_t a) {
  if (a > UINT32_MAX) {
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "address 0x%llx handed to the hardware is above 4 GiB: the modelled bus cannot reach it "
                  "(give DMA a static buffer)",
                  static_cast<unsigned long long>(a));
    throw sim::BusFault(msg);
  }
  return static_cast<uint32_t>(a);
}
