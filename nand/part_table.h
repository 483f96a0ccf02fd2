// Names and fixed sizes of the image partitions (ids 0-14). Plain constants, so that the
// host tools that build images for these partitions use the very table the firmware
// checks them against.
#pragma once
#include <stdint.h>

constexpr uint32_t PART_TABLE_COUNT = 15;

// The names of g_part_str for ids 0-14.
inline constexpr const char *PART_TABLE_NAME[PART_TABLE_COUNT] = {
    "bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak",
    "rmd", "rom", "dsp", "lnx", "swp", "add", "adc",
};

// Partition sizes in bytes; 0 gives the partition no space on the flash.
inline constexpr uint32_t PART_TABLE_SIZE[PART_TABLE_COUNT] = {
    0x800,     // bst
    0x40000,   // ptb
    0x40000,   // bld
    0x40000,   // hal
    0,         // pba
    0x800000,  // pri
    0,         // sec
    0,         // bak
    0,         // rmd
    0xa00000,  // rom
    0x400000,  // dsp
    0,         // lnx
    0,         // swp
    0,         // add
    0,         // adc
};
