// Command line of ramflasher-board.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/soc.h"

namespace board {

struct Options {
  std::string program;
  sim::SocConfig soc;  // boot word, NAND geometry, chips, faults, flash file
  uint64_t max_insns = 20'000'000'000ull;
  uint32_t cpsr = 0x1d3;
  struct Dump {
    uint32_t addr, len;
    std::string file;
    std::string text;  // the value as given, for messages
  };
  std::vector<Dump> dumps;
  struct Poke {
    uint32_t addr, value;
  };
  std::vector<Poke> pokes;
  std::string console_times;
  // Bytes sent to the console's receive line from the start of the run: a file, or "-"
  // for standard input, read before the run; gap_us apart (0: back to back).
  std::string console_input;
  uint32_t console_gap_us = 0;
  bool stats = false;
  bool coherence = true;      // the data-cache coherence check
  bool alignment = true;      // the alignment check
  bool fast_forward = true;   // poll loops counted without running every turn
  bool trace = false;         // peripheral accesses
  bool trace_blocks = false;  // basic blocks
  bool quiet = false;
  bool help = false;
};

// Parses argv[1..argc-1]. False with a message on anything it cannot accept.
bool parse_options(int argc, const char *const *argv, Options &out, std::string &error);
const char *usage();
// The name of a card slot as --card takes it: sd0, sd1 or fio.
const char *card_slot_name(unsigned slot);

}  // namespace board
