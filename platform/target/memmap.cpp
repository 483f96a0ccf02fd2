// Target side of the memory map's run-time facts.
#include "bld/memmap.h"

uintptr_t dram_end(void) { return DRAM_END; }
