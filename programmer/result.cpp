/*
 * Defines the DRAM log and hands out the result record's address.
 */
#include "programmer/result.h"

#include "bld/memmap.h"

prog_log fw_prog_log;

prog_result *flprog_result(void) { return reinterpret_cast<prog_result *>(&__ramflasher_result); }
