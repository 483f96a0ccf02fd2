#include "sector_media/spi.h"

// The PROM path needs no serial-port set-up in this build.
void spi_init(uint32_t) {}
