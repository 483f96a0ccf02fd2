// Host stand-ins for the linker's memory-map symbols that the firmware reads.
#include "bld/memmap.h"
#include "host_soc.h"
#include "images/package.h"

extern "C" {
alignas(0x4000) uint32_t __pagetable_main[PAGETABLE_MAIN_ENTRIES];
alignas(0x400) uint32_t __pagetable_hv[PAGETABLE_HV_ENTRIES];
alignas(0x1000) uint8_t __ramflasher_result[RAMFLASHER_AREA_SIZE];
alignas(0x1000) uint8_t __ramflasher_command[RAMFLASHER_AREA_SIZE];
uint32_t firmware_start = 0;
// The part of the huge buffer that the firmware touches: the zeros of a sector-media
// erase, which the card's DMA reads.
alignas(0x20000) uint8_t __bld_hugebuf[HOST_HUGEBUF_SIZE];
// No package is linked on the host: a zeroed header (no image present) that tests fill.
alignas(package_header) uint8_t __END_FIRMWARE_IMAGE__[PACKAGE_HEADER_SIZE];
}

namespace {
uintptr_t g_dram_end = HOST_NO_DRAM_END;
}
uintptr_t dram_end(void) { return g_dram_end; }
void host_set_dram_end(uintptr_t end) { g_dram_end = end; }
