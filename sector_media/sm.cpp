// Sector-media layer: the device record and the two layouts of the partitions on a card,
// one computed for a programming run and one read back from the card's meta record.
#include "sector_media/sm.h"

#include <string.h>

#include "bld/uart.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "sector_media/sdmmc.h"

sm_device G_smdev = {{}, 0, 0, SM_SECTOR_SIZE, 0};
uint32_t flag_sm_dev_init;

namespace {

// Fixed sizes of the layout, in sectors.
constexpr uint32_t RAW_SECTORS = 12288;  // 6 MiB
constexpr uint32_t PRF_SECTORS = 512;    // 256 KiB
constexpr uint32_t CAL_SECTORS = 1024;   // 512 KiB
constexpr uint32_t STG_ALIGN = 8192;     // 4 MiB

int32_t init_failure(int32_t type, int32_t r) {
  uart_putstr("Secotr-Media initial failure: ");
  uart_putdec(static_cast<uint32_t>(type));
  uart_putstr("\r\n");
  return r;
}

bool on_card(uint32_t id) { return g_part_dev[id] == PART_DEV_SECTOR_MEDIA; }

// Sectors of a partition size in bytes, rounded up; none for a size of 0 or less.
uint32_t sectors_of(uint32_t size) {
  const int32_t bytes = static_cast<int32_t>(size);
  return bytes <= 0 ? 0 : (static_cast<uint32_t>(bytes) + SM_SECTOR_SIZE - 1) / SM_SECTOR_SIZE;
}

// The record cleared for the slot, the card brought up and its capacity recorded: true
// with the driver's result in *r when the layout may go on, else false with the
// initialisation's result in *r (the failure already said so).
bool bring_up(int32_t type, int32_t *r) {
  memset(&G_smdev, 0, sizeof(G_smdev));
  G_smdev.sector_size = SM_SECTOR_SIZE;
  G_smdev.slot_type = type;
  if (type != SM_SLOT_SD0 && type != SM_SLOT_SD1 && type != SM_SLOT_SD0_FIO) {
    *r = init_failure(type, -1);
    return false;
  }
  *r = sdmmc_init(type, 0);
  // The slot shared with the flash I/O controller records no capacity, so its layout
  // always fails here.
  G_smdev.total_sectors = type == SM_SLOT_SD0_FIO ? 0 : sdmmc_get_total_sectors();
  if (*r < 0) {
    init_failure(type, *r);
    return false;
  }
  if (G_smdev.total_sectors == 0) {
    *r = init_failure(type, -1);
    return false;
  }
  return true;
}

}  // namespace

int32_t sm_dev_init_flprog(int32_t type) {
  // No sector media: nothing is touched, the layer stays not initialised.
  if (type < 0) return type;
  int32_t r;
  if (!bring_up(type, &r)) return r;

  uint32_t sizes[PART_IMAGE_COUNT];
  get_part_size(sizes);
  sm_partition *part = G_smdev.part;
  uint32_t next = 0;
  if (on_card(PART_ID_BST)) {
    part[PART_ID_BST] = {0, sectors_of(sizes[PART_ID_BST])};
    next = part[PART_ID_BST].count;
  }
  // The partition table always has its place, behind the bootstrap.
  part[PART_ID_PTB] = {next, sectors_of(sizes[PART_ID_PTB])};
  next += part[PART_ID_PTB].count;
  for (uint32_t id = PART_ID_BLD; id < PART_IMAGE_COUNT; id++) {
    if (!on_card(id)) continue;
    part[id] = {next, sectors_of(sizes[id])};
    next += part[id].count;
  }

  const uint32_t total = G_smdev.total_sectors;
  uint32_t end = total;
  if (on_card(PART_ID_CAL) && on_card(PART_ID_PRF)) {
    // prf and cal sit at the card's end; a card smaller than the two has no end for them.
    if (total < PRF_SECTORS + CAL_SECTORS) return init_failure(type, -1);
    part[PART_ID_CAL] = {total - CAL_SECTORS, CAL_SECTORS};
    part[PART_ID_PRF] = {total - CAL_SECTORS - PRF_SECTORS, PRF_SECTORS};
    end = part[PART_ID_PRF].start;
  }
  if (on_card(PART_ID_RAW)) {
    part[PART_ID_RAW] = {next, RAW_SECTORS};
    next += RAW_SECTORS;
  }
  // stg2 gets no space; stg takes what is left up to prf, from a 4 MiB boundary.
  const uint32_t stg = (next + STG_ALIGN - 1) / STG_ALIGN * STG_ALIGN;
  if (stg >= end) return init_failure(type, -1);
  part[PART_ID_STG] = {stg, end - stg};
  G_smdev.initialised = 1;
  return r;
}

int32_t sm_dev_init(int32_t type) {
  if (type < 0) return type;
  // Every later path sets the flag.
  flag_sm_dev_init = 1;
  int32_t r;
  if (!bring_up(type, &r)) return r;

  // The meta reader finds the record through the partition table's entry, which sits
  // directly behind the bootstrap.
  uint32_t sizes[PART_IMAGE_COUNT];
  get_part_size(sizes);
  G_smdev.part[PART_ID_PTB] = {sectors_of(sizes[PART_ID_BST]), sectors_of(sizes[PART_ID_PTB])};

  meta_record rec;
  r = flprog_get_meta(reinterpret_cast<uint8_t *>(&rec));
  if (r < 0) {
    uart_putstr("Secotr-Media get_meta fail\r\n");
    return init_failure(type, r);
  }
  // The record came from the card: a partition that runs off it is no layout of it.
  for (uint32_t id = 0; id < SM_PARTS; id++) {
    if (id != PART_ID_PTB && !on_card(id)) continue;
    const meta_part_info &e = rec.part_info[id];
    if (static_cast<uint64_t>(e.sblk) + e.nblk > G_smdev.total_sectors) return init_failure(type, -1);
  }
  for (uint32_t id = 0; id < SM_PARTS; id++) {
    if (id != PART_ID_PTB && !on_card(id)) continue;
    G_smdev.part[id] = {rec.part_info[id].sblk, rec.part_info[id].nblk};
  }
  G_smdev.initialised = 1;
  return r;
}

uint32_t sm_is_init(void) { return G_smdev.initialised; }

sm_device *sm_get_dev(void) { return &G_smdev; }

sm_partition *sm_get_part(int32_t id) {
  if (id < 0 || id >= static_cast<int32_t>(SM_PARTS)) return nullptr;
  return &G_smdev.part[id];
}
