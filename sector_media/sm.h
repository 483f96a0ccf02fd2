// Sector-media layer: a card presented as partitions of 512-byte sectors.
#pragma once
#include <stddef.h>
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
extern uint32_t flag_sm_dev_init;  // 1 once sm_dev_init got past a negative type

// Brings up the card on slot type 3, 4 or 11 and lays the partitions out on it afresh for
// a programming run: 0 once laid out; a negative type is returned at once and touches
// nothing; -1 or the card driver's result on a failure (the record is then not
// initialised).
int32_t sm_dev_init_flprog(int32_t type);
// The same, with the layout taken from the meta record stored on the card.
int32_t sm_dev_init(int32_t type);
uint32_t sm_is_init(void);
sm_device *sm_get_dev(void);
sm_partition *sm_get_part(int32_t id);

// Sector transfers of len bytes from the first byte of sector on: 0 or negative; a len
// of 0 or less is refused. A trailing partial sector goes through a staging buffer (on a
// write the rest of that sector is zeros). Before a card is set up (the whole run of the
// programming sequence) every transfer is refused.
int32_t sm_write_sector(uint32_t sector, const uint8_t *buf, int32_t len);
int32_t sm_read_sector(uint32_t sector, uint8_t *buf, int32_t len);
// Overwrites count sectors from sector on with zeros: 0, or the first failure.
int32_t sm_erase_sector(uint32_t sector, uint32_t count);
// Not supported: always -1.
int32_t sm_read_data(uint32_t sector, uint8_t *buf, int32_t len);
// Hooks around the bootstrap write to sector media; both do nothing and return 0.
int32_t sdmmc_prog_bootp(void);
int32_t sdmmc_prog_accp(void);

// Boot parameter block, written at the start of sector 1: which partition the boot code
// loads and where to. Little-endian storage format.
constexpr uint32_t SM_BOOT_PARAM_MAGIC = 0x90abc314;
constexpr uint32_t SM_BOOT_PARAM_SIZE = 128;
struct sm_boot_param {
  uint32_t magic;
  uint32_t reserved0;
  uint32_t fixed_word;  // 0x100
  uint8_t reserved1[100];
  uint32_t start;  // first sector of the partition to load
  uint32_t count;  // its sector count
  uint32_t load_addr;
  uint32_t reserved2;
};
static_assert(offsetof(sm_boot_param, fixed_word) == 0x08, "boot parameter layout");
static_assert(offsetof(sm_boot_param, start) == 0x70, "boot parameter layout");
static_assert(offsetof(sm_boot_param, load_addr) == 0x78, "boot parameter layout");
static_assert(sizeof(sm_boot_param) == SM_BOOT_PARAM_SIZE, "boot parameter block is 128 bytes");

// Fills the SM_BOOT_PARAM_SIZE bytes at out (any alignment) with the block for partition
// type: 0, or -1 for a type other than bld, pba and pri (out then holds only the magic and
// the fixed word).
int32_t create_parameter(int32_t type, uint8_t *out);
