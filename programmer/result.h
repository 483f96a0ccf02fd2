// The records the run shares with the host: the result record at 0xc0d80000 and the
// programming log in DRAM.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t RESULT_MAGIC = 0xb0329ac3;
constexpr uint32_t PROG_RESULT_PARTS = 20;

// Result record, read by the host after the closing breakpoint.
struct prog_result {
  uint32_t magic;
  uint32_t fail_mask;                       // bit i: image i ended with status 6
  uint32_t part_result[PROG_RESULT_PARTS];  // bits 0-23 length, bits 24-31 |status|
};
static_assert(sizeof(prog_result) == 88, "result record is 88 bytes");
static_assert(offsetof(prog_result, part_result) == 8, "result words start at offset 8");

// Programming log entry of one partition.
struct prog_log_entry {
  uint32_t started;
  int32_t status;
  uint32_t failures;
  char name[8];
};
static_assert(sizeof(prog_log_entry) == 20, "log entry is 20 bytes");

constexpr uint32_t PROG_LOG_SIZE = 2048;
constexpr uint32_t PROG_LOG_ENTRY_OFFSET = 260;

struct prog_log {
  uint8_t reserved0[PROG_LOG_ENTRY_OFFSET];
  prog_log_entry entry[PROG_RESULT_PARTS];
  uint8_t reserved1[PROG_LOG_SIZE - PROG_LOG_ENTRY_OFFSET - PROG_RESULT_PARTS * sizeof(prog_log_entry)];
};
static_assert(sizeof(prog_log) == PROG_LOG_SIZE, "programming log is 2048 bytes");
static_assert(offsetof(prog_log, entry) == 260, "log entries start at byte 260");

extern prog_log fw_prog_log;
// The result record in the .ramflasher area (fixed address on the target).
prog_result *flprog_result(void);
