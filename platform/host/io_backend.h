// Host backend of the register facade: every access goes to the peripheral models of the
// attached SoC (see host_soc.h) and advances the virtual clock by one step.
#pragma once
#include <stdint.h>

uint32_t host_io_read(uint32_t addr, unsigned size);
void host_io_write(uint32_t addr, uint32_t value, unsigned size);

static inline uint32_t io_read32(uint32_t a) { return host_io_read(a, 4); }
static inline uint16_t io_read16(uint32_t a) { return static_cast<uint16_t>(host_io_read(a, 2)); }
static inline uint8_t io_read8(uint32_t a) { return static_cast<uint8_t>(host_io_read(a, 1)); }
static inline void io_write32(uint32_t a, uint32_t v) { host_io_write(a, v, 4); }
static inline void io_write16(uint32_t a, uint16_t v) { host_io_write(a, v, 2); }
static inline void io_write8(uint32_t a, uint8_t v) { host_io_write(a, v, 1); }

// The address that the hardware (DMA engine, MMU, cache maintenance, HAL call words)
// sees for a pointer. The modelled bus is 32 bits wide: an address above 4 GiB (a stack
// or heap buffer of the 64-bit host) cannot reach it, and fails the test loudly rather
// than being truncated.
uint32_t bus_addr(uintptr_t a);
static inline uint32_t bus_addr(const volatile void *p) {
  return bus_addr(reinterpret_cast<uintptr_t>(const_cast<const void *>(p)));
}
