// Sector-media layer: a card presented as partitions of 512-byte sectors.
#pragma once
#include <stdint.h>

constexpr int32_t SM_SLOT_NONE = -1;
constexpr int32_t SM_SLOT_SD0 = 3;
constexpr int32_t SM_SLOT_SD1 = 4;
constexpr int32_t SM_SLOT_SD0_FIO = 11;
constexpr uint32_t SM_PARTS = 20;
constexpr uint32_t SM_SECTOR_SIZE = 512;

struct sm_partition {
  uint32_t start;
  uint32_t count;
};

struct sm_device {
  sm_partition part[SM_PARTS];
  uint32_t initialised;
  int32_t slot_type;
  uint32_t sector_size;
  uint32_t total_sectors;
};

extern sm_device G_smdev;

int32_t sm_dev_init_flprog(int32_t type);
uint32_t sm_is_init(void);
sm_device *sm_get_dev(void);
sm_partition *sm_get_part(int32_t id);

// Sector transfers of len bytes from the first byte of sector on: 0 or negative. With no
// card set up (the whole run of the programming sequence) every transfer is refused.
int32_t sm_write_sector(uint32_t sector, const uint8_t *buf, uint32_t len);
int32_t sm_read_sector(uint32_t sector, uint8_t *buf, uint32_t len);
// Overwrites count sectors from sector on with zeros: 0, or the first failure.
int32_t sm_erase_sector(uint32_t sector, uint32_t count);
// Hooks around the bootstrap write to sector media; both do nothing and return 0.
int32_t sdmmc_prog_bootp(void);
int32_t sdmmc_prog_accp(void);
