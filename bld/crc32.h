#pragma once
#include <stdint.h>

// CRC-32 (reflected 0xEDB88320, initial value and final inversion all ones).
extern const uint32_t crc32_tab[256];
uint32_t crc32(const void *buf, uint32_t len);
