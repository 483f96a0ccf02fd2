// Sector transfers of the sector-media layer. This build has no card driver, so every
// transfer is refused, and refused first of all while no card is set up.
#include "sector_media/sm.h"

int32_t sm_write_sector(uint32_t, const uint8_t *, uint32_t) { return -1; }

int32_t sm_read_sector(uint32_t, uint8_t *, uint32_t) { return -1; }

int32_t sm_erase_sector(uint32_t, uint32_t) { return -1; }

int32_t sdmmc_prog_bootp(void) { return -1; }

int32_t sdmmc_prog_accp(void) { return -1; }
