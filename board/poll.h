// Poll loops: a basic block that loads one peripheral register, tests it and branches back
// to its own start. Each turn of such a loop does the same work on the same inputs, so
// while the register keeps its value the board may count turns without running them:
// the instruction count, the virtual time and everything the models see stay as they
// would be. Nothing here needs the emulator.
#pragma once
#include <cstdint>

namespace board {

// Whether the ARM instructions `words` (n of them, the first at `addr`) form such a loop:
// one load (LDR, LDRB, LDRH, LDRSB or LDRSH, immediate offset, no write-back, a base
// register that the loop does not change) whose width is `load_size`, data-processing
// instructions without a condition that read only registers the loop does not change or
// that the same turn has set before, and last a conditional branch to `addr` on flags set
// in the turn. Anything else (a store, a second load, a carry or a register carried from
// turn to turn, a pc operand) is not a poll loop.
bool is_poll_loop(const uint32_t *words, unsigned n, uint32_t addr, unsigned load_size);

}  // namespace board
