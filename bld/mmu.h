// Page tables and MMU start-up: a flat map of the peripheral window and DRAM, and the
// high vector page mapped read-only onto the first 4 KiB of DRAM.
#pragma once
#include <stdint.h>

// First-level descriptors (backward-compatible format).
constexpr uint32_t MMU_L1_FAULT = 0;
constexpr uint32_t MMU_L1_COARSE = 0x1;                 // coarse second-level table, domain 0
constexpr uint32_t MMU_L1_SECTION = 0x2;
constexpr uint32_t MMU_L1_B = 1u << 2;
constexpr uint32_t MMU_L1_C = 1u << 3;
constexpr uint32_t MMU_L1_AP_RW = 3u << 10;             // read/write in every mode
constexpr uint32_t MMU_L1_IO = MMU_L1_AP_RW | MMU_L1_SECTION;                        // 0xc02
constexpr uint32_t MMU_L1_RAM = MMU_L1_AP_RW | MMU_L1_C | MMU_L1_B | MMU_L1_SECTION;  // 0xc0e

// Second-level small-page descriptors: four access-permission fields, one per 1 KiB.
constexpr uint32_t MMU_L2_SMALL = 0x2;
constexpr uint32_t MMU_L2_B = 1u << 2;
constexpr uint32_t MMU_L2_C = 1u << 3;
constexpr uint32_t MMU_L2_AP_RW_ALL = 0xffu << 4;       // AP 3 in every subpage
constexpr uint32_t MMU_L2_AP_0_ALL = 0;                 // read-only under ROM protection

// The mapped ranges, in megabytes (first-level indices).
constexpr uint32_t MMU_IO_FIRST_MB = 0x600, MMU_IO_END_MB = 0x800;      // 0x60000000-0x7fffffff
constexpr uint32_t MMU_RAM_FIRST_MB = 0xc00, MMU_RAM_END_MB = 0xd00;    // 0xc0000000-0xcfffffff
constexpr uint32_t MMU_HV_MB = 0xfff;                                   // 0xfff00000-0xffffffff
// Pages of the top megabyte (second-level indices).
constexpr uint32_t MMU_HV_FLAT_PAGE = 0xe0;             // 0xfffe0000, flat
constexpr uint32_t MMU_HV_VECTOR_PAGE = 0xf0;           // 0xffff0000 -> DRAM 0xc0000000
constexpr uint32_t MMU_HV_FLAT_PHYS = 0xfffe0000;
constexpr uint32_t MMU_HV_VECTOR_PHYS = 0xc0000000;

constexpr uint32_t DACR_DOMAIN0_CLIENT = 1;

// Builds both tables and turns the MMU on with high vectors and ROM protection. Called
// once by the reset code (which reaches it by its unmangled name).
extern "C" void mmu_init(void);
