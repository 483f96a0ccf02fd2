#include "programmer/flprog_buffers.h"

// Aligned to the cache line, so cache maintenance around DMA touches no neighbour.
alignas(32) uint8_t check_buf[FLPROG_BUF_SIZE];
alignas(32) uint8_t page_data[FLPROG_BUF_SIZE];
