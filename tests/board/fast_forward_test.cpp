// Poll fast-forward: the loop shapes it accepts, and runs of the real program that must
// come out the same to the instruction, the picosecond and the byte with and without it.
#include "board/poll.h"
#include "tests/board/board_support.h"

namespace {

constexpr uint32_t AT = 0xc0101000;

// B<cond> from word `from` of the block back to its first word.
uint32_t branch_back(uint32_t cond, unsigned from) {
  const int32_t off = -static_cast<int32_t>(from + 2);
  return cond << 28 | 0x0a000000u | (static_cast<uint32_t>(off) & 0x00ffffffu);
}
constexpr uint32_t EQ = 0x0, NE = 0x1, AL = 0xe;

TEST(PollLoop, Shapes) {
  struct Case {
    const char *what;
    std::vector<uint32_t> words;  // the last one, 0: a branch back on EQ
    unsigned size;
    bool poll;
  };
  const uint32_t LDR = 0xe5923010;    // ldr r3, [r2, #0x10]
  const uint32_t LDRB = 0xe5d23014;   // ldrb r3, [r2, #0x14]
  const uint32_t LDRH = 0xe1d230b2;   // ldrh r3, [r2, #2]
  const uint32_t LDRSB = 0xe1d230d2;  // ldrsb r3, [r2, #2]
  const uint32_t TST = 0xe3130001;    // tst r3, #1
  const Case cases[] = {
      {"ldr, tst, beq", {LDR, TST, 0}, 4, true},
      {"ldrb", {LDRB, 0xe3130040, 0}, 1, true},
      {"ldrh", {LDRH, TST, 0}, 2, true},
      {"ldrsb", {LDRSB, TST, 0}, 1, true},
      {"and into a register, then cmp", {LDR, 0xe2033040, 0xe3530000, 0}, 4, true},
      {"ands", {LDR, 0xe2133001, 0}, 4, true},
      {"the load's width differs from the access", {LDR, TST, 0}, 1, false},
      {"a counter carried from turn to turn", {LDR, 0xe2844001, TST, 0}, 4, false},
      {"the base register moves", {LDR, 0xe2822004, TST, 0}, 4, false},
      {"the load reads its own base", {0xe5922000, 0xe3120001, 0}, 4, false},
      {"a store", {LDR, 0xe5813000, TST, 0}, 4, false},
      {"two loads", {LDR, 0xe5924014, TST, 0}, 4, false},
      {"a literal from the code", {0xe59f3008, TST, 0}, 4, false},
      {"a conditional data-processing instruction", {LDR, TST, 0x12834001, 0}, 4, false},
      {"add with carry", {LDR, 0xe2b34001, 0}, 4, false},
      {"a register copied before the turn's load sets it", {0xe1a04003, LDR, 0xe3140001, 0}, 4, false},
      {"a register copied after the load", {LDR, 0xe1a04003, 0xe3140001, 0}, 4, true},
      {"post-indexed load (write-back)", {0xe4923004, TST, 0}, 4, false},
      {"branch always", {LDR, TST, branch_back(AL, 2)}, 4, false},
      {"branch elsewhere", {LDR, TST, 0x0afffffe}, 4, false},
      {"branch with link", {LDR, TST, 0x0bfffffc}, 4, false},
      {"no branch at the end", {LDR, TST, 0xe3130002}, 4, false},
      {"a branch in the middle", {LDR, branch_back(NE, 1), TST, 0}, 4, false},
      {"one instruction", {0}, 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> w = c.words;
    if (w.back() == 0) w.back() = branch_back(EQ, static_cast<unsigned>(w.size() - 1));
    EXPECT_EQ(board::is_poll_loop(w.data(), static_cast<unsigned>(w.size()), AT, c.size), c.poll);
  }
  // The branch on NE is a poll loop too.
  const uint32_t ne[] = {LDR, TST, branch_back(NE, 2)};
  EXPECT_TRUE(board::is_poll_loop(ne, 3, AT, 4));

  // A loop whose only access is a store polls nothing, whatever the access's width; with
  // a load of the same register in its place (for a single transfer, the same word with
  // the L bit set) the loop is a poll loop, so only the store refuses it.
  const struct {
    const char *what;
    uint32_t store, load;
    unsigned load_size;
  } stores[] = {
      {"str", 0xe5824010, 0xe5924010, 4},   // str r4, [r2, #0x10]; ldr
      {"strb", 0xe5c24014, 0xe5d24014, 1},  // strb r4, [r2, #0x14]; ldrb
      {"strh", 0xe1c240b2, 0xe1d240b2, 2},  // strh r4, [r2, #2]; ldrh
      {"strd", 0xe1c240f8, 0xe1d240f8, 2},  // strd r4, r5, [r2, #8]; with L: ldrsh r4, [r2, #8]
      {"stm", 0xe8820010, 0xe5924000, 4},   // stmia r2, {r4}; ldr r4, [r2]
      {"swp", 0xe1024093, 0xe5924000, 4},   // swp r4, r3, [r2]; ldr r4, [r2]
      {"swpb", 0xe1424093, 0xe5d24000, 1},  // swpb r4, r3, [r2]; ldrb r4, [r2]
  };
  for (const auto &c : stores) {
    SCOPED_TRACE(c.what);
    uint32_t w[] = {c.load, 0xe3140001, branch_back(EQ, 2)};  // ..., tst r4, #1, beq
    EXPECT_TRUE(board::is_poll_loop(w, 3, AT, c.load_size));
    w[0] = c.store;
    for (unsigned size : {1u, 2u, 4u}) EXPECT_FALSE(board::is_poll_loop(w, 3, AT, size)) << "width " << size;
  }
}

struct Outcome {
  board::StopInfo stop;
  uint64_t insns = 0, ps = 0, nand_busy = 0, uart_busy = 0;
  std::string console;
  uint64_t flash = 0;  // a hash of every page, main and spare
  board::Board::FastForwardStats ff;
};

Outcome run(bool fast_forward, uint64_t limit, const sim::SocConfig &cfg) {
  auto b = boardtest::make_board(RF_TARGET_ELF, cfg);
  b->set_fast_forward(fast_forward);
  if (limit) b->set_max_insns(limit);
  Outcome o;
  o.stop = b->run();
  o.insns = b->instructions();
  o.ps = b->virtual_ps();
  o.nand_busy = b->soc().fio.stats().busy_ps;
  o.uart_busy = b->soc().uart.tx_busy_ps();
  o.console = b->soc().uart.tx();
  const sim::NandChip &chip = b->soc().fio.chip(0);
  const sim::NandGeometry &g = chip.geometry();
  uint64_t h = 1469598103934665603ull;
  for (uint32_t blk = 0; blk < g.blocks; blk++) {
    for (uint32_t p = 0; p < g.pages_per_block; p++) {
      const uint8_t *d = chip.page_view(blk, p);
      for (uint64_t i = 0; i < g.page_bytes(); i++) h = (h ^ d[i]) * 1099511628211ull;
    }
  }
  o.flash = h;
  o.ff = b->fast_forward_stats();
  return o;
}

// The whole default run, one stopped by the limit in the middle of a poll, and one with
// faults on the way: the same in every figure a model or the host can see.
TEST(FastForward, RunsAreTheSameWithAndWithoutIt) {
  struct Case {
    const char *what;
    uint64_t limit;
    std::function<void(sim::SocConfig &)> cfg;
  };
  const Case cases[] = {
      {"default run", 0, [](sim::SocConfig &) {}},
      {"limit inside a run", 123'456'789, [](sim::SocConfig &) {}},
      {"faults on the way", 0,
       [](sim::SocConfig &c) {
         c.nand.faults.factory_bad.push_back({20, 0});
         c.nand.faults.program_fail.push_back({30, 5});
         c.nand.faults.erase_fail.push_back({75, 0});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::SocConfig cfg;
    c.cfg(cfg);
    const Outcome fast = run(true, c.limit, cfg), slow = run(false, c.limit, cfg);
    EXPECT_EQ(fast.stop.reason, slow.stop.reason);
    EXPECT_EQ(fast.stop.pc, slow.stop.pc);
    EXPECT_EQ(fast.insns, slow.insns);
    EXPECT_EQ(fast.ps, slow.ps);
    EXPECT_EQ(fast.nand_busy, slow.nand_busy);
    EXPECT_EQ(fast.uart_busy, slow.uart_busy);
    EXPECT_EQ(fast.console, slow.console);
    EXPECT_EQ(fast.flash, slow.flash) << "the flash differs";
    EXPECT_GT(fast.ff.insns, fast.insns / 4) << "much of a run is polling";
    EXPECT_EQ(slow.ff.skips, 0u);
    if (c.limit) {
      EXPECT_EQ(fast.insns, c.limit);
    }
  }
}

}  // namespace
