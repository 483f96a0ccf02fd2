// The programming layer's two 16 KiB buffers, shared by the write loops, the spare-mark
// operations, the partition-table, meta and log routines and the partition erase. No
// caller keeps data in them across a call into another of these users.
#pragma once
#include <stdint.h>

constexpr uint32_t FLPROG_BUF_SIZE = 16384;

extern uint8_t check_buf[FLPROG_BUF_SIZE];  // read-back buffer (32-byte aligned)
extern uint8_t page_data[FLPROG_BUF_SIZE];  // staging buffer (32-byte aligned)
