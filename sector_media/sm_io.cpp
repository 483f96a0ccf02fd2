// Sector transfers of the sector-media layer. The card driver is not part of this build,
// so the layer is never initialised and every transfer is refused, whatever its length.
#include "sector_media/sm.h"

int32_t sm_write_sector(uint32_t, const uint8_t *, uint32_t) { return -1; }

int32_t sm_read_sector(uint32_t, uint8_t *, uint32_t) { return -1; }

// Nothing to write for an empty range; any other range needs a card.
int32_t sm_erase_sector(uint32_t, uint32_t count) { return count == 0 ? 0 : -1; }

int32_t sdmmc_prog_bootp(void) { return 0; }
int32_t sdmmc_prog_accp(void) { return 0; }
