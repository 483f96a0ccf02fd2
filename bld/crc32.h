#pragma once
#include <stdint.h>

// CRC-32 (reflected 0xEDB88320, initial value and final inversion all ones).
uint32_t crc32(const void *buf, uint32_t len);
