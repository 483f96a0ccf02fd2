// The board's coherence check on its own: the coprocessor-write decoder, and sequences of
// CPU accesses, cache operations and DMA transfers against a small memory with page
// tables of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "board/coherence.h"
#include "tests/board/board_support.h"

namespace {

using board::Coherence;
using board::Cp15Write;
using board::decode_cp15_write;

constexpr uint32_t MCR = 0xee000f10;  // mcr p15, 0, r0, c0, c0, 0
constexpr uint32_t mcr(unsigned crn, unsigned crm, unsigned op2, unsigned rd = 0) {
  return MCR | crn << 16 | rd << 12 | op2 << 5 | crm;
}

TEST(Cp15Decode, Encodings) {
  struct Case {
    uint32_t insn;
    Cp15Write::Kind kind;
    unsigned rd;
  };
  const Case cases[] = {
      {0xee013f10, Cp15Write::Control, 3},               // mcr p15, 0, r3, c1, c0, 0
      {0xee025f10, Cp15Write::Ttb0, 5},                  // c2, c0, 0
      {mcr(2, 0, 2), Cp15Write::TtbControl, 0},
      {mcr(2, 0, 1), Cp15Write::Other, 0},               // the second table base: unused while N is 0
      {0xee080f16, Cp15Write::TlbInvalidate, 0},         // c8, c6, 0
      {0xee070f16, Cp15Write::DInvalidateAll, 0},        // c7, c6, 0
      {0xee070f36, Cp15Write::DInvalidateLine, 0},       // c7, c6, 1
      {mcr(7, 7, 0), Cp15Write::BothInvalidateAll, 0},
      {0xee073f1a, Cp15Write::DCleanAll, 3},             // c7, c10, 0
      {0xee070f3a, Cp15Write::DCleanLine, 0},            // c7, c10, 1
      {0xee073f1e, Cp15Write::DCleanInvalidateAll, 3},   // c7, c14, 0
      {0xee070f3e, Cp15Write::DCleanInvalidateLine, 0},  // c7, c14, 1
      {0xee073f9a, Cp15Write::DrainWriteBuffer, 3},      // c7, c10, 4
      {mcr(7, 10, 5), Cp15Write::MemoryBarrier, 0},
      {mcr(7, 5, 0), Cp15Write::NoData, 0},              // instruction cache
      {mcr(7, 5, 1), Cp15Write::NoData, 0},
      {mcr(7, 13, 1), Cp15Write::NoData, 0},             // instruction prefetch
      {mcr(7, 0, 4), Cp15Write::NoData, 0},              // wait for interrupt
      {mcr(7, 6, 2), Cp15Write::SetWay, 0},
      {mcr(7, 10, 2), Cp15Write::SetWay, 0},
      {mcr(7, 14, 2), Cp15Write::SetWay, 0},
      {mcr(7, 6, 3), Cp15Write::Invalid, 0},
      {mcr(7, 11, 1), Cp15Write::Invalid, 0},            // no unified cache
      {mcr(7, 10, 6), Cp15Write::Invalid, 0},            // dirty status is read, not written
      {0xec401f0e, Cp15Write::Block, 1},                 // mcrr p15, 0, r1, r0, c14
      {0xec401f0d, Cp15Write::Other, 1},                 // mcrr p15 on c13: no block operation
      {0xee113f10, Cp15Write::NotCp15, 0},               // mrc p15, 0, r3, c1, c0, 0
      {0xee073e1a, Cp15Write::NotCp15, 0},               // coprocessor 14
      {0xfe070f3a, Cp15Write::NotCp15, 0},               // mcr2
      {0xee270f3a, Cp15Write::Other, 0},                 // opcode 1 = 1
      {0xe1a00000, Cp15Write::NotCp15, 0},               // mov r0, r0
  };
  for (const Case &c : cases) {
    const Cp15Write w = decode_cp15_write(c.insn);
    EXPECT_EQ(w.kind, c.kind) << std::hex << c.insn;
    if (c.kind != Cp15Write::NotCp15) {
      EXPECT_EQ(w.rd, c.rd) << std::hex << c.insn;
    }
  }
  EXPECT_EQ(decode_cp15_write(0x1e070f3a).cond, 1u);  // mcrne keeps its condition
  EXPECT_EQ(decode_cp15_write(0xee070f3a).text(), "c7, c10, 1");
}

// DRAM of 16 MiB at 0xc0000000 under the program's kind of tables: megabyte 0xc00 and
// the rest write-back, 0xc01 uncached, 0xc02 write-through; the vector page 0xffff0000
// onto DRAM's first page through a second-level table.
constexpr uint32_t DRAM = 0xc0000000, DRAM_SIZE = 0x01000000;
constexpr uint32_t L1_ADDR = 0x10000000, L2_ADDR = 0x10004000;
constexpr uint32_t WB = DRAM, UNCACHED = DRAM + 0x100000, WT = DRAM + 0x200000, VECTORS = 0xffff0000;
constexpr uint32_t CONTROL_ON = 0x00050078 | 1 | 4;  // MMU and data cache on

enum Act { R, W, DR, DW, OP };
struct Step {
  Act act;
  uint32_t addr;  // virtual for R and W, bus address for DMA, the operand for OP
  uint32_t len;   // bytes, or the instruction word for OP
};
Step op(uint32_t insn, uint32_t operand = 0) { return {OP, operand, insn}; }
const uint32_t CLEAN = mcr(7, 10, 1), INV = mcr(7, 6, 1), CLEAN_INV = mcr(7, 14, 1);
const uint32_t CLEAN_ALL = mcr(7, 10, 0), INV_ALL = mcr(7, 6, 0), CLEAN_INV_ALL = mcr(7, 14, 0);
const uint32_t DRAIN = mcr(7, 10, 4), CONTROL = mcr(1, 0, 0);

// The tables in a word map by physical address; every run gets a fresh check.
struct CoherenceCheck : ::testing::Test {
  std::map<uint32_t, uint32_t> words;

  void SetUp() override {
    for (uint32_t mb = 0xc00; mb < 0xc10; mb++) words[L1_ADDR + 4 * mb] = mb << 20 | 0xc0e;
    words[L1_ADDR + 4 * 0xc01] = 0xc01u << 20 | 0xc02;
    words[L1_ADDR + 4 * 0xc02] = 0xc02u << 20 | 0xc0a;
    words[L1_ADDR + 4 * 0xfff] = L2_ADDR | 1;
    words[L2_ADDR + 4 * 0xf0] = DRAM | 0xe;
  }
  // The reports of the steps, in order.
  std::vector<std::string> run(const std::vector<Step> &steps, uint32_t control = CONTROL_ON) {
    Coherence c(DRAM, DRAM_SIZE, [this](uint32_t addr, void *dst, uint32_t len) {
      for (uint32_t i = 0; i < len; i += 4) {
        auto w = words.find(addr + i);
        const uint32_t v = w == words.end() ? 0 : w->second;
        std::memcpy(static_cast<uint8_t *>(dst) + i, &v, 4);
      }
      return true;
    });
    std::vector<std::string> seen;
    c.on_violation = [&seen](const Coherence::Violation &v) { seen.push_back(v.what); };
    c.start(control, L1_ADDR);
    for (const Step &s : steps) {
      switch (s.act) {
        case R: c.cpu_read(s.addr, s.len); break;
        case W: c.cpu_write(s.addr, s.len); break;
        case DR: c.dma_read(s.addr, s.len); break;
        case DW: c.dma_write(s.addr, s.len); break;
        case OP: c.cp15_write(decode_cp15_write(s.len), s.addr); break;
      }
    }
    return seen;
  }
};

struct Scenario {
  const char *name;
  std::vector<Step> steps;
  const char *violation;  // a piece of the report, or nullptr for none
};

TEST_F(CoherenceCheck, Scenarios) {
  const char *const DIRTY_READ = "a DMA read of";
  const char *const NOT_CLEANED = "which holds CPU stores not cleaned";
  const char *const STALE = "which a DMA wrote while the line may have been in the data cache";
  const char *const DISCARDED = "whose CPU stores an invalidate discarded";
  const Scenario cases[] = {
      // Before a device reads a buffer.
      {"stores cleaned by line, then read by DMA",
       {{W, WB, 64}, op(CLEAN, WB), op(CLEAN, WB + 32), op(DRAIN), {DR, WB, 64}},
       nullptr},
      {"stores not cleaned", {{W, WB, 4}, {DR, WB, 2048}}, NOT_CLEANED},
      {"the second line not cleaned", {{W, WB, 64}, op(CLEAN, WB), {DR, WB, 64}}, NOT_CLEANED},
      {"a store after the clean", {{W, WB, 4}, op(CLEAN, WB), {W, WB + 8, 4}, {DR, WB, 32}}, NOT_CLEANED},
      {"stores cleaned by the whole cache", {{W, WB, 4}, {W, WB + 0x1000, 4}, op(CLEAN_ALL), {DR, WB, 0x2000}},
       nullptr},
      {"stores cleaned and invalidated by the whole cache", {{W, WB, 4}, op(CLEAN_INV_ALL), {DR, WB, 32}}, nullptr},
      {"stores discarded by an invalidate, then read by DMA", {{W, WB, 4}, op(INV, WB), {DR, WB, 32}}, DISCARDED},
      {"stores discarded by a whole invalidate", {{W, WB, 4}, op(INV_ALL), {DR, WB, 32}}, DISCARDED},
      {"a clean by a virtual address that maps elsewhere", {{W, VECTORS, 4}, op(CLEAN, WB + 0x1000), {DR, DRAM, 32}},
       NOT_CLEANED},
      {"a store through the vector page, cleaned there", {{W, VECTORS, 4}, op(CLEAN, VECTORS), {DR, DRAM, 32}},
       nullptr},
      {"a store through the vector page, not cleaned", {{W, VECTORS + 4, 4}, {DR, DRAM, 32}}, NOT_CLEANED},
      {"uncached stores", {{W, UNCACHED, 4}, {DR, UNCACHED, 32}}, nullptr},
      {"write-through stores", {{W, WT, 4}, {DR, WT, 32}}, nullptr},
      {"a DMA read of lines the CPU only read", {{R, WB, 4}, {DR, WB, 32}}, nullptr},
      {"a DMA read beside the dirty line", {{W, WB + 32, 4}, {DR, WB, 32}}, nullptr},
      {"a store across a line end", {{W, WB + 30, 4}, op(CLEAN, WB), {DR, WB + 32, 32}}, DIRTY_READ},
      // Before and after a device writes a buffer.
      {"cleaned and invalidated, then written by DMA and read", {{W, WB, 4}, {R, WB, 4}, op(CLEAN_INV, WB),
                                                                 {DW, WB, 32}, {R, WB, 4}},
       nullptr},
      {"invalidated after the DMA", {{R, WB, 4}, {DW, WB, 32}, op(INV, WB), {R, WB, 4}}, nullptr},
      {"invalidated by the whole cache after the DMA", {{R, WB, 4}, {DW, WB, 32}, op(INV_ALL), {R, WB, 4}}, nullptr},
      {"a line the CPU read, written by DMA, read again", {{R, WB, 4}, {DW, WB, 2048}, {R, WB + 4, 4}}, STALE},
      {"a clean does not invalidate", {{R, WB, 4}, op(CLEAN_ALL), {DW, WB, 32}, {R, WB, 4}}, STALE},
      {"a line the CPU read, written by DMA, then a store", {{R, WB, 4}, {DW, WB, 32}, {W, WB, 4}},
       "put its old bytes over the DMA's data"},
      {"a DMA write into a line not cached", {{DW, WB, 32}, {R, WB, 4}}, nullptr},
      {"a DMA write into stores not cleaned", {{W, WB, 4}, {DW, WB, 32}}, NOT_CLEANED},
      {"an uncached read of a line a DMA wrote", {{R, UNCACHED, 4}, {DW, UNCACHED, 32}, {R, UNCACHED, 4}}, nullptr},
      {"invalidated, cached again before the DMA", {{R, WB, 4}, op(INV, WB), {R, WB, 4}, {DW, WB, 32}, {R, WB, 4}},
       STALE},
      // An invalidate may drop stores to a buffer that a DMA then fills whole.
      {"stores discarded, the line then filled by DMA", {{W, WB, 4}, op(INV, WB), {DW, WB, 32}, {R, WB, 4}}, nullptr},
      {"stores discarded, the line only partly filled", {{W, WB, 4}, op(INV, WB), {DW, WB, 16}, {R, WB + 20, 4}},
       DISCARDED},
      {"stores discarded, then read by the CPU", {{W, WB, 4}, op(INV_ALL), {R, WB, 4}}, DISCARDED},
      // The control register: stores while the data cache is off go to memory.
      {"stores with the data cache off", {op(CONTROL, CONTROL_ON & ~4u), {W, WB, 4}, op(CONTROL, CONTROL_ON),
                                          {DR, WB, 32}},
       nullptr},
      {"stores once the data cache is on", {op(CONTROL, CONTROL_ON & ~4u), op(CONTROL, CONTROL_ON), {W, WB, 4},
                                            {DR, WB, 32}},
       NOT_CLEANED},
      {"stores with the MMU off", {op(CONTROL, CONTROL_ON & ~1u), {W, WB, 4}, {DR, WB, 32}}, nullptr},
      // Operations the check cannot follow.
      {"by set and way", {op(mcr(7, 14, 2))}, "by set and way"},
      {"a block operation", {op(0xec401f0e)}, "block cache operation MCRR c14"},
      {"not an operation of this core", {op(mcr(7, 6, 3))}, "c7, c6, 3, which is not a cache operation"},
      {"a drain and a barrier change nothing", {{W, WB, 4}, op(DRAIN), op(mcr(7, 10, 5)), {DR, WB, 32}}, NOT_CLEANED},
      {"the instruction cache is not the data cache", {{W, WB, 4}, op(mcr(7, 5, 0)), {DR, WB, 32}}, NOT_CLEANED},
  };
  for (const Scenario &s : cases) {
    const std::vector<std::string> seen = run(s.steps);
    if (!s.violation) {
      EXPECT_TRUE(seen.empty()) << s.name << ": " << seen.front();
    } else if (seen.empty()) {
      ADD_FAILURE() << s.name << ": no violation";
    } else {
      EXPECT_NE(seen.front().find(s.violation), std::string::npos) << s.name << ": " << seen.front();
    }
  }
}

// The coprocessor writes are found in the code as it runs, whatever the program file
// says of it. The ELF file and its raw image run the same instructions, follow the same
// cache operations and write every image. With its clean-by-line instruction turned into
// an invalidate by line, each stops at the first page it programs from a buffer it wrote.
TEST(CoherenceOnTheBoard, TheElfFileAndItsRawImageAreCheckedAlike) {
  struct Figures {
    uint64_t insns = 0;
    board::CoherenceStats coherence;
    uint64_t align_sites = 0;
  } runs[2];
  const std::string programs[2] = {RF_TARGET_ELF, std::string(RF_TARGET_DIR) + "/ramflasher.bin"};
  const uint32_t clean_line = boardtest::code_word_address(boardtest::target_elf(), 0xee070f3a);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(programs[i]);
    auto b = boardtest::make_board(programs[i]);
    board::StopInfo s = b->run();
    ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
    EXPECT_EQ(board::exit_status(s, b->result()), 0);
    runs[i] = {b->instructions(), b->coherence_stats(), b->alignment_stats().code_sites};

    b = boardtest::make_board(programs[i]);
    b->poke32(clean_line, 0xee070f36);
    s = b->run();
    EXPECT_EQ(s.reason, board::Stop::CoherenceError) << s.what;
    EXPECT_EQ(s.what.find("coherence error: a DMA read of 2048 bytes"), 0u) << s.what;
    EXPECT_NE(s.what.find("whose CPU stores an invalidate discarded"), std::string::npos) << s.what;
  }
  EXPECT_GT(runs[0].coherence.code_sites, 0u);
  EXPECT_GT(runs[0].coherence.line_ops, 0u);
  EXPECT_EQ(runs[1].insns, runs[0].insns);
  EXPECT_EQ(runs[1].coherence.code_sites, runs[0].coherence.code_sites);
  EXPECT_EQ(runs[1].coherence.line_ops, runs[0].coherence.line_ops);
  EXPECT_EQ(runs[1].coherence.whole_ops, runs[0].coherence.whole_ops);
  EXPECT_EQ(runs[1].coherence.drains, runs[0].coherence.drains);
  EXPECT_EQ(runs[1].align_sites, runs[0].align_sites);
}

// Every form of the probe: a store that the firmware's invalidate of its line discards,
// loaded again, stops the run; a clean and invalidate keeps it. Both need the writes of
// the control register (the data cache on) and the table base, and the line operation,
// found in the code that ran.
TEST(CoherenceOnTheBoard, EveryFormOfTheProgramIsChecked) {
  constexpr uint32_t LINE = 0xc2000000, VALUE = 0x12345678;
  boardtest::TempDir tmp;
  for (const boardtest::ProgramForm &form : boardtest::probe_forms(tmp)) {
    for (const uint32_t op : {probe::cache_op::INVALIDATE, probe::cache_op::CLEAN_INVALIDATE}) {
      SCOPED_TRACE(form.name + (op == probe::cache_op::INVALIDATE ? ": invalidate" : ": clean and invalidate"));
      auto b = boardtest::make_board(form.path);
      b->poke32(probe::COMMAND_ADDR, probe::CACHE);
      b->poke32(probe::COMMAND_ADDR + 4, op);
      b->poke32(probe::COMMAND_ADDR + 8, LINE);
      b->poke32(probe::COMMAND_ADDR + 12, VALUE);
      const board::StopInfo s = b->run();
      if (op == probe::cache_op::INVALIDATE) {
        EXPECT_EQ(s.reason, board::Stop::CoherenceError) << s.what;
        EXPECT_EQ(s.what.find("coherence error: the CPU read 0xc2000000 (4 bytes), in the line at 0xc2000000, whose "
                              "CPU stores an invalidate discarded"),
                  0u)
            << s.what;
      } else {
        EXPECT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
        EXPECT_EQ(boardtest::observations(*b).value, VALUE);
      }
    }
  }
}

// A small program of its own drives the board's hooks: it points the table base at a
// table of sections over DRAM (cacheable), turns the MMU on with or without the data
// cache, stores to a line, runs the instruction under test and loads the line again.
TEST(CoherenceOnTheBoard, FollowsTheProgramsOwnTablesAndOperations) {
  constexpr uint32_t NOP = 0xe1a00000, TABLE = 0xc0200000;
  constexpr uint32_t MMU_AND_CACHE = 0xe3811005, MMU_ONLY = 0xe3811001;  // orr r1, r1, #5 / #1
  struct Case {
    const char *name;
    uint32_t enable, op;
    bool violation;
  } cases[] = {
      {"an invalidate discards the store", MMU_AND_CACHE, 0xee072f36, true},       // c7, c6, 1
      {"a clean and invalidate writes it back", MMU_AND_CACHE, 0xee072f3e, false},  // c7, c14, 1
      {"an invalidate whose condition holds", MMU_AND_CACHE, 0x0e072f36, true},    // mcreq after cmp r0, r0
      {"an invalidate whose condition fails", MMU_AND_CACHE, 0x1e072f36, false},   // mcrne
      {"an invalidate with the data cache off", MMU_ONLY, 0xee072f36, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto b = boardtest::raw_board(boardtest::arm({
        0xe59f0030,  // ldr r0, =TABLE
        0xee020f10,  // mcr p15, 0, r0, c2, c0, 0
        0xe3a01003,  // mov r1, #3
        0xee031f10,  // mcr p15, 0, r1, c3, c0, 0 (domain 0 manager)
        0xee111f10,  // mrc p15, 0, r1, c1, c0, 0
        c.enable,
        0xee011f10,  // mcr p15, 0, r1, c1, c0, 0
        0xe59f2018,  // ldr r2, =0xc0300000
        0xe5820000,  // str r0, [r2]
        0xe1500000,  // cmp r0, r0
        c.op,        // at 0xc0100028, operand r2
        0xe5923000,  // ldr r3, [r2]
        0xe1200070,  // bkpt
        NOP,
        TABLE,
        0xc0300000,
    }));
    for (uint32_t mb = 0xc00; mb < 0xd00; mb++) b->poke32(TABLE + 4 * mb, mb << 20 | 0xc0e);
    const board::StopInfo s = b->run();
    if (!c.violation) {
      EXPECT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
      continue;
    }
    ASSERT_EQ(s.reason, board::Stop::CoherenceError) << s.what;
    EXPECT_EQ(s.address, 0xc0300000u);
    EXPECT_NE(s.what.find("coherence error: the CPU read 0xc0300000 (4 bytes), in the line at 0xc0300000, whose "
                          "CPU stores an invalidate discarded from the data cache, in the block at pc 0xc010001c "
                          "(6 instructions)"),
              std::string::npos)
        << s.what;
    EXPECT_EQ(board::exit_status(s, b->result()), 2);
    EXPECT_EQ(b->instructions(), 7u) << "counted up to the block the core reports";
  }

  // An encoding the check cannot follow stops at its own instruction, which does not run.
  auto b = boardtest::raw_board(boardtest::arm({NOP, 0xee070f76, NOP, 0xe1200070}));  // c7, c6, 3
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::CoherenceError) << s.what;
  EXPECT_EQ(s.what, "coherence error: the coprocessor write c7, c6, 3, which is not a cache operation of this core, "
                    "at pc 0xc0100004, cpsr 0x000001d3");
  EXPECT_EQ(b->instructions(), 1u);
}

}  // namespace
