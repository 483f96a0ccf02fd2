// Target backend of the register facade: plain volatile accesses through the flat,
// uncached peripheral mapping.
#pragma once
#include <stdint.h>

static inline uint32_t io_read32(uint32_t a) { return *reinterpret_cast<volatile uint32_t *>(a); }
static inline uint16_t io_read16(uint32_t a) { return *reinterpret_cast<volatile uint16_t *>(a); }
static inline uint8_t io_read8(uint32_t a) { return *reinterpret_cast<volatile uint8_t *>(a); }
static inline void io_write32(uint32_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(a) = v; }
static inline void io_write16(uint32_t a, uint16_t v) { *reinterpret_cast<volatile uint16_t *>(a) = v; }
static inline void io_write8(uint32_t a, uint8_t v) { *reinterpret_cast<volatile uint8_t *>(a) = v; }

// The address that the hardware (DMA engine, MMU, cache maintenance, HAL call words)
// sees for a pointer. DRAM is flat, so on the target it is the pointer itself.
static inline uint32_t bus_addr(const volatile void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
static inline uint32_t bus_addr(uintptr_t a) { return static_cast<uint32_t>(a); }
