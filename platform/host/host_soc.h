// Which modelled SoC the host build's register and CPU backends talk to.
#pragma once
#include <cstdint>

namespace sim {
class Soc;
}

// Attach (or detach with nullptr) the SoC that firmware accesses go to.
void host_attach(sim::Soc *soc);
sim::Soc *host_soc();
// Virtual time that passes at every register access, and the number of accesses after
// which a run counts as hung (a poll that never ends throws sim::Hang).
constexpr uint64_t HOST_DEFAULT_STEP_PS = 50'000;  // 50 ns an access
constexpr uint64_t HOST_DEFAULT_ACCESS_LIMIT = 200'000'000;
void host_set_step_ps(uint64_t ps);
void host_set_access_limit(uint64_t accesses);
uint64_t host_access_count();

// Bytes of the huge buffer's stand-in (its first 128 KiB, the part the firmware uses).
constexpr uint32_t HOST_HUGEBUF_SIZE = 0x20000;

// Where memory ends for the firmware (dram_end, bld/memmap.h): nowhere unless a test places
// the end, behind a buffer of its own.
constexpr uintptr_t HOST_NO_DRAM_END = UINTPTR_MAX;
void host_set_dram_end(uintptr_t end);
