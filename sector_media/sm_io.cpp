// Sector transfers of the sector-media layer: byte-length requests as whole-sector
// transfers of the card driver, and erase by writing zeros.
#include <string.h>

#include "bld/memmap.h"
#include "sector_media/sdmmc.h"
#include "sector_media/sm.h"

// The huge buffer behind the program; its first 128 KiB are the zeros of an erase.
uint8_t *g_hugebuf_addr = __bld_hugebuf;

namespace {

constexpr uint32_t ERASE_RUN = 256;  // sectors of zeros, 128 KiB

// The trailing partial sector of a transfer. Static, not on the stack: the card's DMA
// reaches it, and on the host only static memory lies on the modelled bus.
alignas(32) uint8_t staging[SM_SECTOR_SIZE];

}  // namespace

namespace {

int32_t sectors(bool read, uint32_t sector, uint32_t count, uint8_t *buf) {
  return read ? sdmmc_read_sector(sector, count, buf) : sdmmc_write_sector(sector, count, buf);
}

// The whole sectors straight from or to buf, then a trailing partial sector through the
// staging buffer: the first failure is the result, and the partial sector is transferred
// even after the whole ones failed. A write only reads from buf.
int32_t transfer(bool read, uint32_t sector, uint8_t *buf, int32_t len) {
  if (len <= 0) return -1;
  const uint32_t n = static_cast<uint32_t>(len) / SM_SECTOR_SIZE;
  const uint32_t rest = static_cast<uint32_t>(len) % SM_SECTOR_SIZE;
  const int32_t r1 = n > 0 ? sectors(read, sector, n, buf) : 0;
  if (rest == 0) return r1;
  uint8_t *tail = buf + SM_SECTOR_SIZE * n;
  if (!read) {
    memcpy(staging, tail, rest);
    memset(staging + rest, 0, SM_SECTOR_SIZE - rest);
  }
  const int32_t r2 = sectors(read, sector + n, 1, staging);
  // A failed read leaves the staging buffer as it was, perhaps holding the very bytes a
  // failed write just put there: copied out, they would pass a verify.
  if (read && r2 == 0) memcpy(tail, staging, rest);
  return n > 0 && r1 < 0 ? r1 : r2;
}

}  // namespace

int32_t sm_write_sector(uint32_t sector, const uint8_t *buf, int32_t len) {
  return transfer(false, sector, const_cast<uint8_t *>(buf), len);
}

int32_t sm_read_sector(uint32_t sector, uint8_t *buf, int32_t len) { return transfer(true, sector, buf, len); }

int32_t sm_erase_sector(uint32_t sector, uint32_t count) {
  uint8_t *zeros = g_hugebuf_addr;
  memset(zeros, 0, ERASE_RUN * SM_SECTOR_SIZE);
  for (; count >= ERASE_RUN; count -= ERASE_RUN, sector += ERASE_RUN) {
    const int32_t r = sdmmc_write_sector(sector, ERASE_RUN, zeros);
    if (r < 0) return r;
  }
  return count != 0 ? sdmmc_write_sector(sector, count, zeros) : 0;
}

int32_t sm_read_data(uint32_t, uint8_t *, int32_t) { return -1; }

int32_t sdmmc_prog_bootp(void) { return 0; }
int32_t sdmmc_prog_accp(void) { return 0; }
