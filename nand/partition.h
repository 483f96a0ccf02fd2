// Partition ids and names, the fixed partition sizes, and the partition-to-device map.
#pragma once
#include <stdint.h>

// Partition ids: 0-14 image partitions, 15-19 media partitions, 20 the whole device.
constexpr uint32_t PART_ID_BST = 0;
constexpr uint32_t PART_ID_PTB = 1;
constexpr uint32_t PART_ID_BLD = 2;
constexpr uint32_t PART_ID_HAL = 3;
constexpr uint32_t PART_ID_PBA = 4;
constexpr uint32_t PART_ID_PRI = 5;
constexpr uint32_t PART_ID_SEC = 6;
constexpr uint32_t PART_ID_BAK = 7;
constexpr uint32_t PART_ID_RMD = 8;
constexpr uint32_t PART_ID_ROM = 9;
constexpr uint32_t PART_ID_DSP = 10;
constexpr uint32_t PART_ID_LNX = 11;
constexpr uint32_t PART_ID_SWP = 12;
constexpr uint32_t PART_ID_ADD = 13;
constexpr uint32_t PART_ID_ADC = 14;
constexpr uint32_t PART_ID_RAW = 15;
constexpr uint32_t PART_ID_STG2 = 16;
constexpr uint32_t PART_ID_STG = 17;
constexpr uint32_t PART_ID_PRF = 18;
constexpr uint32_t PART_ID_CAL = 19;
constexpr uint32_t PART_ID_ALL = 20;

constexpr uint32_t PART_IMAGE_COUNT = 15;  // ids 0-14: sizes from get_part_size
constexpr uint32_t PART_DEV_COUNT = 20;    // ids 0-19: entries of g_part_dev
constexpr uint32_t PART_NAME_COUNT = 21;   // ids 0-20: entries of g_part_str

// Device codes of g_part_dev.
constexpr uint32_t PART_DEV_NONE = 0;
constexpr uint32_t PART_DEV_NAND = 1;
constexpr uint32_t PART_DEV_OTHER = 2;
constexpr uint32_t PART_DEV_SECTOR_MEDIA = 3;
constexpr uint32_t PART_DEV_ALT_NAND = 4;
constexpr uint32_t PART_DEV_ALT_FLASH = 5;

extern const char *const g_part_str[PART_NAME_COUNT];
extern uint32_t g_part_dev[PART_DEV_COUNT];

// Writes the byte sizes of ids 0-14 into sizes[0..14]; nothing else.
void get_part_size(uint32_t *sizes);
// Device code of a partition; PART_DEV_NONE for an id above 19.
uint32_t get_part_dev(uint32_t id);
// The device code that the boot-device bits choose, PART_DEV_NONE when they name none.
uint32_t part_dev_for_boot(uint32_t boot);
// Maps every unassigned partition to the device the boot bits name: 0, or -1 when they
// name none (g_part_dev is then left as it was).
int32_t set_part_dev(void);
