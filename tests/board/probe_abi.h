// What the board tests and the probe program (tests/board/guest/probe.cpp) agree on: the
// command the test places in the command area before the start, and where the probe
// leaves its observations (behind the 88-byte result record, which it never writes).
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace probe {

constexpr uint32_t COMMAND_ADDR = 0xc0d90000;  // word 0: command, words 1-4: arguments
constexpr uint32_t OBS_ADDR = 0xc0d80100;

enum Command : uint32_t {
  OBSERVE = 0,  // record the entry state and return 0
  READ = 1,     // obs.value := *arg0
  WRITE = 2,    // *arg0 := arg1
  RETURN = 3,   // return arg0 from main
  SPIN = 4,     // never return
  WRITE_SPIN = 5,  // *arg0 := arg1, then never return
  GETCMD = 6,      // console up, obs.value := uart_getcmd(line at LINE_ADDR, arg0, 0)
  // The sector-media layer started on slot type arg0 as a programming run lays the card
  // out (the partitions mapped by the boot device, the console open), then the sector
  // write loop of the arg3 bytes at arg2 into partition arg1.
  SM_PROG = 7,
  // A package anywhere in memory: the clocks, the console, the partition map and the NAND
  // device brought up as the main sequence does, then obs.value := prog_firmware(package
  // at arg0, arg1 bytes).
  PROG_FIRMWARE = 8,
  // crc32 or memcmp for each of the arg1 cases of the table at arg0 (RoutineCase), each
  // result into its case; obs.value := the cases run.
  ROUTINES = 9,
  // One access of kind arg0 (access::Kind) at address arg1; obs.value := what it loaded.
  ACCESS = 10,
  // A store of arg2 to the cache line at arg1, the operation arg0 (cache_op::Kind) on that
  // line through the firmware's cache routines, then a load: obs.value := what it loaded.
  CACHE = 11,
};

namespace cache_op {
enum Kind : uint32_t {
  INVALIDATE,        // the store is discarded
  CLEAN_INVALIDATE,  // the store reaches memory first
};
}  // namespace cache_op

struct RoutineCase {
  uint32_t routine;  // CRC32: crc32(a, len); MEMCMP: memcmp(a, b, len)
  uint32_t a, b, len;
  uint32_t result;
};
static_assert(sizeof(RoutineCase) == 20, "routine case layout");
constexpr uint32_t CRC32 = 0, MEMCMP = 1;

namespace access {
// Each instruction and addressing mode as written, with the base register set so that the
// access is at the address given.
enum Kind : uint32_t {
  LDRH,
  STRH,
  LDR,
  STR,
  LDM,            // two words
  STM,
  SWP,
  LDRD,           // immediate offset, added
  STRD_REG,       // register offset, added
  LDRD_POST,      // post-indexed: the base is the address, then moves on
  LDRD_DOWN_WB,   // immediate offset, subtracted, with write-back
  STRD_REG_DOWN,  // register offset, subtracted
  STRD_EQ,        // a condition that holds
  STRD_NE,        // a condition that fails: no access at all
  LDREXD,
  STREXD,         // with no exclusive load before it: it fails and accesses nothing
  STREX,
  KINDS
};
}  // namespace access

constexpr uint32_t LINE_ADDR = 0xc0d80200;  // GETCMD's line buffer

constexpr uint32_t OBS_MAGIC = 0x50524f42;  // written last: the probe got through its command

struct Observations {
  uint32_t entry_r8_r12[5];  // at the first instruction of main
  uint32_t entry_sp;
  uint32_t entry_lr;
  uint32_t entry_cpsr;
  uint32_t bss_nonzero;      // words of .bss that were not zero when main started
  uint32_t control;          // system-control register as main finds it
  uint32_t value;            // READ: the word read
  uint32_t magic;
  // SM_PROG: the layer's start, the partition's sectors, the card's, the write loop.
  int32_t sm_init;
  uint32_t sm_start, sm_count;
  uint32_t sm_total;
  int32_t sm_prog;
};
static_assert(sizeof(Observations) == 68, "observation block layout");
// The probe's entry code stores at these offsets.
static_assert(offsetof(Observations, entry_sp) == 20 && offsetof(Observations, entry_lr) == 24 &&
                  offsetof(Observations, entry_cpsr) == 28,
              "entry words as the probe's main stores them");

}  // namespace probe
