// Register access: the only way firmware code touches a peripheral.
// The backend (io_backend.h) is chosen by the build: volatile accesses on the target,
// calls into the peripheral models on the host.
#pragma once
#include <stdint.h>

#include "io_backend.h"

static inline uint32_t reg_read32(uint32_t addr) { return io_read32(addr); }
static inline uint16_t reg_read16(uint32_t addr) { return io_read16(addr); }
static inline uint8_t reg_read8(uint32_t addr) { return io_read8(addr); }
static inline void reg_write32(uint32_t addr, uint32_t v) { io_write32(addr, v); }
static inline void reg_write16(uint32_t addr, uint16_t v) { io_write16(addr, v); }
static inline void reg_write8(uint32_t addr, uint8_t v) { io_write8(addr, v); }

// The other way: the object that a 32-bit address word (from bus_addr) names.
template <typename T>
static inline T *bus_ptr(uint32_t a) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

// Read-modify-write helpers.
static inline void reg_set32(uint32_t addr, uint32_t bits) { reg_write32(addr, reg_read32(addr) | bits); }
static inline void reg_clear32(uint32_t addr, uint32_t bits) { reg_write32(addr, reg_read32(addr) & ~bits); }
