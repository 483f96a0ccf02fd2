// Symbols of the memory map. The linker script (bld/ramflasher.ld) defines them on the
// target; the host build has stand-ins (platform/host/memmap.cpp) for those the firmware
// reads there.
#pragma once
#include <stdint.h>

constexpr uint32_t FIRMWARE_LOAD_ADDR = 0xc0100000;    // the program's first word
constexpr uint32_t RAMFLASHER_RESULT_ADDR = 0xc0d80000;
constexpr uint32_t RAMFLASHER_COMMAND_ADDR = 0xc0d90000;
constexpr uint32_t BLD_HUGEBUF_ADDR = 0xc0e00000;

// DRAM is 256 MiB from 0xc0000000, every byte of it mapped by the page tables (bld/mmu.h),
// and nothing is mapped behind it.
constexpr uint32_t DRAM_END = 0xd0000000;              // the first address behind DRAM

constexpr uint32_t PAGETABLE_MAIN_ENTRIES = 4096;      // one per megabyte
constexpr uint32_t PAGETABLE_HV_ENTRIES = 256;         // 4 KiB pages of 0xfff00000-0xffffffff
constexpr uint32_t RAMFLASHER_AREA_SIZE = 0x10000;     // result area, command area: 64 KiB each

extern "C" {
// First-level page table (16 KiB, 16 KiB aligned) and the second-level table of the
// top megabyte (1 KiB), filled by mmu_init.
extern uint32_t __pagetable_main[];
extern uint32_t __pagetable_hv[];
// The result record's area and the host's command area.
extern uint8_t __ramflasher_result[];
extern uint8_t __ramflasher_command[];
// The whole program from its first word, and the package header behind the last image.
extern uint8_t __BEGIN_FIRMWARE_IMAGE__[];
extern uint8_t __END_FIRMWARE_IMAGE__[];
// The huge buffer above the reserved area (on the host a static stand-in of its first
// 128 KiB, the part the sector-media layer uses).
extern uint8_t __bld_hugebuf[];
// Zero-initialised data (target only; cleared by the reset code).
extern uint8_t __bss_start[];
extern uint8_t __bss_end[];
// Word of the program head holding the load base (the host build's stand-in is 0 until a
// test places images).
extern uint32_t firmware_start;
}
// The first address behind the memory a read may reach: DRAM_END on the target; on the host,
// where memory has no such end, a limit the tests place (host_soc.h).
uintptr_t dram_end(void);
// The huge buffer's address, an initialised word of .data (sector_media/sm_io.cpp).
extern uint8_t *g_hugebuf_addr;
