// Serial-port master.
#pragma once
#include <stdint.h>

void spi_init(uint32_t boot);
