// The boot parameter block: the partition that the card's boot code loads, and where.
#include <string.h>

#include "bld/memmap.h"
#include "nand/partition.h"
#include "sector_media/sm.h"

namespace {

// The boot loader runs from the bottom of DRAM; the others where this program runs.
constexpr uint32_t BLD_LOAD_ADDR = 0xc0000000;

}  // namespace

int32_t create_parameter(int32_t type, uint8_t *out) {
  sm_boot_param p;
  memset(&p, 0, sizeof(p));
  p.magic = SM_BOOT_PARAM_MAGIC;
  p.fixed_word = 0x100;
  int32_t r = 0;
  if (type == static_cast<int32_t>(PART_ID_BLD)) {
    p.load_addr = BLD_LOAD_ADDR;
  } else if (type == static_cast<int32_t>(PART_ID_PBA) || type == static_cast<int32_t>(PART_ID_PRI)) {
    p.load_addr = FIRMWARE_LOAD_ADDR;
  } else {
    r = -1;
  }
  if (r == 0) {
    p.start = G_smdev.part[type].start;
    p.count = G_smdev.part[type].count;
  }
  memcpy(out, &p, sizeof(p));
  return r;
}
