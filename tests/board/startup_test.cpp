// The start-up code on the emulated core, seen through the probe program: what the page
// tables map and refuse, the mode stacks, .bss, the GPIO defaults, entry modes and the
// closing breakpoint.
#include <csignal>
#include <vector>

#include "tests/board/board_support.h"

namespace {

using boardtest::arm;
using boardtest::observations;
using boardtest::probe_board;
using boardtest::probe_elf;
using boardtest::raw_board;
using boardtest::sym;

// ---------------------------------------------------------------- translation

struct Access {
  const char *name;
  uint32_t cmd;
  uint32_t addr;
};

class Faults : public ::testing::TestWithParam<Access> {};

// Every one of these must be refused by the program's own page tables. The emulator gets
// RAM behind each address, so that only the MMU can stop the access.
TEST_P(Faults, DataAbortAtTheAddress) {
  const Access a = GetParam();
  auto b = probe_board(a.cmd, a.addr, 0x12345678);
  if (a.addr < board::DRAM_BASE || (a.addr >= board::DRAM_BASE + board::DRAM_SIZE && a.addr < board::HIGH_BASE)) {
    const uint32_t base = a.addr & ~0xfffffu;
    const uint32_t size = base == 0xfff00000 ? board::HIGH_BASE - base : 0x100000;
    ASSERT_TRUE(b->map_ram(base, size));
  }
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::Crash) << s.what;
  EXPECT_NE(s.what.find("data abort"), std::string::npos) << s.what;
  EXPECT_TRUE(s.has_address) << s.what;
  EXPECT_EQ(s.address, a.addr) << s.what;
  EXPECT_NE(observations(*b).magic, probe::OBS_MAGIC) << "the probe got past the access";
}

INSTANTIATE_TEST_SUITE_P(
    Mmu, Faults,
    ::testing::Values(Access{"write_vector_page", probe::WRITE, 0xffff0000},
                      Access{"write_vector_page_end", probe::WRITE, 0xfffffffc},
                      Access{"above_io_window", probe::READ, 0x80000000},
                      Access{"hal_image", probe::READ, 0xfee00000},
                      Access{"below_io_window", probe::READ, 0x5ffffffc},
                      Access{"below_dram", probe::READ, 0xbffffffc},
                      Access{"above_dram", probe::READ, 0xd0000000},
                      Access{"top_megabyte_start", probe::READ, 0xfff00000},
                      Access{"page_after_vectors", probe::READ, 0xffff1000},
                      Access{"page_before_flat", probe::READ, 0xfffdf000},
                      Access{"address_zero", probe::READ, 0x00000000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Mmu, VectorPageReadsFirstDramPage) {
  auto b = probe_board(probe::READ, 0xffff0ffc);
  b->poke32(0xc0000ffc, 0x11223344);
  ASSERT_EQ(b->run().reason, board::Stop::Breakpoint);
  EXPECT_EQ(observations(*b).value, 0x11223344u);
}

TEST(Mmu, TopFlatPageReadsItself) {
  auto b = probe_board(probe::READ, 0xfffe0004);
  b->poke32(0xfffe0004, 0x55667788);
  ASSERT_EQ(b->run().reason, board::Stop::Breakpoint);
  EXPECT_EQ(observations(*b).value, 0x55667788u);
}

TEST(Mmu, DramIsFlatToItsLastWord) {
  for (uint32_t addr : {0xc0000000u, 0xc8000000u, 0xcffffffcu}) {
    auto b = probe_board(probe::WRITE, addr, 0xcafef00d);
    ASSERT_EQ(b->run().reason, board::Stop::Breakpoint) << std::hex << addr;
    EXPECT_EQ(b->peek32(addr), 0xcafef00du) << std::hex << addr;
  }
}

// A peripheral access reaches the models at the address the program used.
TEST(Mmu, PeripheralWindowIsFlat) {
  for (uint32_t addr : {0x60001000u, 0x7000a004u, 0x70170034u}) {
    auto b = probe_board(probe::READ, addr);
    std::vector<uint32_t> seen;
    b->on_mmio = [&](const board::MmioAccess &a) {
      if (!a.write) seen.push_back(a.addr);
    };
    ASSERT_EQ(b->run().reason, board::Stop::Breakpoint) << std::hex << addr;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), addr);
  }
}

// ---------------------------------------------------------------- state at main

TEST(Startup, BssClearedAndStackBelowLeftAlone) {
  const auto &elf = probe_elf();
  const uint32_t start = sym(elf, "__bss_start"), end = sym(elf, "__bss_end");
  const uint32_t und = sym(elf, "__und_stack_start");
  ASSERT_GT(end, start + 8);
  auto b = probe_board(probe::OBSERVE);
  for (uint32_t a : {start, start + ((end - start) / 2 & ~3u), end - 4}) b->poke32(a, 0xffffffff);
  b->poke32(end, 0x5a5a5a5a);
  b->poke32(und, 0xa5a5a5a5);
  ASSERT_EQ(b->run().reason, board::Stop::Breakpoint);
  EXPECT_EQ(observations(*b).bss_nonzero, 0u);
  EXPECT_EQ(b->peek32(start), 0u);
  EXPECT_EQ(b->peek32(end - 4), 0u);
  if (und != end) {
    EXPECT_EQ(b->peek32(end), 0x5a5a5a5au) << "word behind .bss";
  }
  EXPECT_EQ(b->peek32(und), 0xa5a5a5a5u) << "first word of the stacks";
}

TEST(Startup, ModeStacksAndSavedStatus) {
  const auto &elf = probe_elf();
  auto b = probe_board(probe::OBSERVE);
  const uint32_t entry = board::DEFAULT_CPSR;
  ASSERT_EQ(b->run().reason, board::Stop::Breakpoint);
  EXPECT_EQ(observations(*b).entry_sp, sym(elf, "__sys_stack_end"));
  struct Mode {
    const char *name;
    uint32_t mode;
  } modes[] = {{"abt", 0x17}, {"irq", 0x12}, {"fiq", 0x11}, {"svc", 0x13}};
  const uint32_t after = b->cpsr();
  for (const auto &m : modes) {
    b->set_cpsr((after & ~0x1fu) | m.mode);
    EXPECT_EQ(b->reg(13), sym(elf, std::string("__") + m.name + "_stack_end")) << m.name;
    EXPECT_EQ(b->reg(14), 0u) << m.name;
    EXPECT_EQ(b->spsr(), (entry & ~0x1fu) | m.mode) << m.name;
  }
  b->set_cpsr((after & ~0x1fu) | 0x1b);
  EXPECT_EQ(b->reg(13), 0u) << "the undefined-instruction stack pointer is never set";
}

TEST(Startup, MmuCachesAndVectorsOnWhenMainStarts) {
  auto b = probe_board(probe::OBSERVE);
  ASSERT_EQ(b->run().reason, board::Stop::Breakpoint);
  const uint32_t c = observations(*b).control;
  for (unsigned bit : {0u, 2u, 3u, 9u, 12u, 13u}) EXPECT_TRUE(c & (1u << bit)) << "bit " << bit << " of " << std::hex << c;
  EXPECT_FALSE(c & (1u << 8)) << "system protection";
}

TEST(Startup, GpioDefaults) {
  auto b = probe_board(probe::OBSERVE);
  ASSERT_EQ(b->run().reason, board::Stop::Breakpoint);
  const sim::Gpio &g = b->soc().gpio;
  struct Bank {
    uint32_t afsel, dir, mask;
  } want[4] = {{0xfffdc1ff, 0, 0},
               {0xfff37fff, 0x00048000, 0x00048000},
               {0xffffeb1f, 0x000014e0, 0x000014e0},
               {0x3fffffff, 0, 0}};
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(g.bank[i].reg(0x18), want[i].afsel) << "bank " << i;
    EXPECT_EQ(g.bank[i].reg(0x04), want[i].dir) << "bank " << i;
    EXPECT_EQ(g.bank[i].reg(0x28), want[i].mask) << "bank " << i;
    EXPECT_EQ(g.bank[i].reg(0x00), 0u) << "bank " << i;
    EXPECT_EQ(g.bank[i].reg(0x2c), 0xffffffffu) << "bank " << i;
  }
}

// ---------------------------------------------------------------- entry and exit

class EntryMode : public ::testing::TestWithParam<uint32_t> {};

// The masks (A, I, F) stay as the host left them; main runs in system mode with r8-r12
// cleared although the host left both banks of them set.
TEST_P(EntryMode, MainInSystemModeWithMasksKept) {
  const uint32_t entry = GetParam();
  auto b = probe_board(probe::OBSERVE);
  b->set_cpsr(0x1df);
  for (unsigned r = 8; r <= 12; r++) b->set_reg(r, 0xdead0000 + r);
  b->set_cpsr(0x1d1);
  for (unsigned r = 8; r <= 12; r++) b->set_reg(r, 0xf1f00000 + r);
  b->set_cpsr(entry);
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
  EXPECT_EQ(s.pc, sym(probe_elf(), "done"));
  const probe::Observations o = observations(*b);
  EXPECT_EQ(o.entry_cpsr & 0x1f, 0x1fu);
  EXPECT_EQ(o.entry_cpsr & 0x1e0, entry & 0x1e0);
  for (unsigned r = 0; r < 5; r++) EXPECT_EQ(o.entry_r8_r12[r], 0u) << "r" << r + 8;
  EXPECT_EQ(o.entry_lr, sym(probe_elf(), "done"));
  EXPECT_EQ(s.cpsr & 0x1e0, entry & 0x1e0) << "after the run";
}

INSTANTIATE_TEST_SUITE_P(Startup, EntryMode,
                         ::testing::Values(0x1d3u, 0x113u, 0x153u, 0x193u, 0x0d3u, 0x1d1u, 0x111u, 0x1d2u, 0x1d7u,
                                           0x1dbu, 0x1dfu),
                         [](const auto &info) {
                           char buf[16];
                           std::snprintf(buf, sizeof buf, "cpsr_%03x", info.param);
                           return std::string(buf);
                         });

TEST(Startup, AnyReturnValueEndsAtDone) {
  const uint32_t done = sym(probe_elf(), "done");
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xffffffffu}) {
    auto b = probe_board(probe::RETURN, v);
    const board::StopInfo s = b->run();
    ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
    EXPECT_EQ(s.pc, done) << std::hex << v;
    EXPECT_EQ(b->reg(0), v) << "main's result reaches the breakpoint in r0";
  }
}

// ---------------------------------------------------------------- the board's own stops

TEST(BoardStops, InstructionLimit) {
  for (uint64_t limit : {1u, 2u, 3u, 7u, 200000u}) {
    auto b = probe_board(probe::SPIN);
    b->set_max_insns(limit);
    const board::StopInfo s = b->run();
    EXPECT_EQ(s.reason, board::Stop::InsnLimit);
    EXPECT_EQ(b->instructions(), limit);
    EXPECT_NE(s.what.find("pc 0x"), std::string::npos) << s.what;
  }
  // The first instruction loads the pc from the vector table; the next block begins at
  // the reset code, and a limit inside it stops after as many of its instructions.
  const uint32_t reset = sym(probe_elf(), "reset");
  for (uint32_t limit : {1u, 3u}) {
    auto b = probe_board(probe::SPIN);
    b->set_max_insns(limit);
    EXPECT_EQ(b->run().pc, reset + 4 * (limit - 1)) << limit;
  }
}

// A limit one short of the closing breakpoint stops on it; the breakpoint counts as the
// last instruction of a run that reaches it.
TEST(BoardStops, LimitAtTheEndOfTheRun) {
  auto full = probe_board(probe::OBSERVE);
  ASSERT_EQ(full->run().reason, board::Stop::Breakpoint);
  const uint64_t n = full->instructions();
  const uint64_t end_ps = full->virtual_ps();

  auto b = probe_board(probe::OBSERVE);
  b->set_max_insns(n - 1);
  const board::StopInfo s = b->run();
  EXPECT_EQ(s.reason, board::Stop::InsnLimit) << s.what;
  EXPECT_EQ(s.pc, sym(probe_elf(), "done"));
  EXPECT_EQ(b->instructions(), n - 1);
  EXPECT_LT(b->virtual_ps(), end_ps);

  auto c = probe_board(probe::OBSERVE);
  c->set_max_insns(n);
  EXPECT_EQ(c->run().reason, board::Stop::Breakpoint);
  EXPECT_EQ(c->instructions(), n);
}


std::vector<uint8_t> with_thumb(std::vector<uint8_t> image, std::initializer_list<uint16_t> halves) {
  for (uint16_t h : halves) {
    image.push_back(static_cast<uint8_t>(h));
    image.push_back(static_cast<uint8_t>(h >> 8));
  }
  return image;
}

constexpr uint32_t ARM_MOV_R0_7 = 0xe3a00007, ARM_SWI = 0xef000000, ARM_UDF = 0xe7f000f0;
// add r0, pc, #1; bx r0: Thumb state from 0xc0100008.
const std::vector<uint8_t> TO_THUMB = arm({0xe28f0001, 0xe12fff10});
constexpr uint16_t THUMB_MOVS_R1_1 = 0x2101, THUMB_MOVS_R2_2 = 0x2202, THUMB_ADDS_R1_R1_R2 = 0x1889,
                   THUMB_BKPT = 0xbe00, THUMB_SWI = 0xdf00;

// Thumb instructions count one each, not one per four bytes; a limit inside a Thumb block
// stops there in Thumb state.
TEST(BoardStops, ThumbInstructionsCountOneEach) {
  const auto image = with_thumb(TO_THUMB, {THUMB_MOVS_R1_1, THUMB_MOVS_R2_2, THUMB_ADDS_R1_R1_R2, THUMB_BKPT});
  auto b = raw_board(image);
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
  EXPECT_EQ(s.pc, 0xc010000eu);
  EXPECT_EQ(b->instructions(), 6u);
  EXPECT_EQ(b->reg(1), 3u);

  auto l = raw_board(image);
  l->set_max_insns(4);
  const board::StopInfo sl = l->run();
  ASSERT_EQ(sl.reason, board::Stop::InsnLimit) << sl.what;
  EXPECT_EQ(sl.pc, 0xc010000cu);
  EXPECT_EQ(l->instructions(), 4u);
  EXPECT_EQ(l->reg(1), 1u) << "the adds did not run";
  EXPECT_EQ(l->reg(2), 2u);
  EXPECT_TRUE(sl.cpsr & 0x20) << "still in Thumb state";
}

// Exceptions the core raises are reported at the instruction that raised them, in the
// CPU's words.
TEST(BoardStops, ExceptionsReportTheirInstruction) {
  struct Case {
    const char *name;
    std::vector<uint8_t> image;
    uint32_t pc;
    uint64_t insns;  // the SWI counts as executed, the undefined instruction not
    std::string what;
  } cases[] = {
      {"swi", arm({ARM_MOV_R0_7, ARM_SWI}), 0xc0100004, 2, "crash: software interrupt (exception 2) at pc 0xc0100004"},
      {"thumb_swi", with_thumb(TO_THUMB, {THUMB_MOVS_R1_1, THUMB_SWI}), 0xc010000a, 4,
       "crash: software interrupt (exception 2) at pc 0xc010000a"},
      {"undefined", arm({ARM_MOV_R0_7, ARM_UDF}), 0xc0100004, 1, "crash: undefined instruction at pc 0xc0100004"},
  };
  for (const auto &c : cases) {
    auto b = raw_board(c.image);
    const board::StopInfo s = b->run();
    EXPECT_EQ(s.reason, board::Stop::Crash) << c.name;
    EXPECT_EQ(s.pc, c.pc) << c.name;
    EXPECT_EQ(b->instructions(), c.insns) << c.name;
    EXPECT_EQ(s.what.substr(0, c.what.size()), c.what) << c.name << ": " << s.what;
  }
}

TEST(BoardStops, OneInstructionBlockIsSingular) {
  // ldr r1, =0x70005100; b 1f; 1: ldr pc, [r1] (a block of its own, reading no register)
  auto b = raw_board(arm({0xe59f1004, 0xeaffffff, 0xe591f000, 0x70005100}));
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::ProtocolError) << s.what;
  EXPECT_NE(s.what.find("in the block at pc 0xc0100008 (1 instruction), cpsr"), std::string::npos) << s.what;
  EXPECT_EQ(b->instructions(), 2u) << "counted up to the block the core reports";
}

// The interrupt flag stops the run before the next block, however the run stands.
TEST(BoardStops, InterruptFlagStopsBeforeTheNextBlock) {
  volatile std::sig_atomic_t flag = SIGTERM;
  auto b = probe_board(probe::SPIN);
  b->set_interrupt_flag(&flag);
  b->set_max_insns(10'000'000);  // a board that ignores the flag stops here
  board::StopInfo s = b->run();
  EXPECT_EQ(s.reason, board::Stop::Interrupted);
  EXPECT_EQ(s.what, "interrupted (SIGTERM) at pc 0xc0100000, cpsr 0x000001d3");
  EXPECT_EQ(b->instructions(), 0u);

  flag = 0;
  auto c = probe_board(probe::SPIN);
  c->set_interrupt_flag(&flag);
  c->set_max_insns(10'000'000);
  c->on_mmio = [&](const board::MmioAccess &) { flag = SIGHUP; };
  s = c->run();
  EXPECT_EQ(s.reason, board::Stop::Interrupted);
  EXPECT_EQ(s.what.substr(0, 22), "interrupted (SIGHUP) a") << s.what;
  EXPECT_EQ(board::exit_status(s, c->result()), 2);
}

TEST(BoardReport, RecordThatDoesNotFit) {
  board::ResultRecord r;
  r.addr = board::DRAM_BASE + board::DRAM_SIZE - 40;
  EXPECT_EQ(board::format_result(r),
            "result record: the program head names 0xcfffffd8, where the 88-byte record does not fit into DRAM\n");
  r.addr = 0x1000;
  EXPECT_EQ(board::format_result(r), "result record: the program head names 0x00001000, which is not in DRAM\n");
}

TEST(BoardStops, ProtocolErrorStopsAtOnce) {
  auto b = probe_board(probe::WRITE, 0x70005100, 1);  // no such UART register
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::ProtocolError) << s.what;
  EXPECT_EQ(s.address, 0x70005100u);
  EXPECT_NE(s.what.find("pc 0x"), std::string::npos) << s.what;
  EXPECT_NE(observations(*b).magic, probe::OBS_MAGIC) << "the run went on after the error";
}

// The virtual clock follows the instructions at the core clock.
TEST(BoardStops, VirtualTimeFollowsInstructions) {
  auto b = probe_board(probe::SPIN);
  b->set_max_insns(2'160'000);
  b->run();
  const double expect_ps = b->instructions() * 1e12 / b->soc().rct.core_clock_hz();
  EXPECT_NEAR(static_cast<double>(b->virtual_ps()), expect_ps, expect_ps * 0.01);
}

// A program that changes the core PLL runs on at the new clock: post-scaler 2 halves
// the core clock to 108 MHz, so the same instructions take twice the time.
TEST(BoardStops, VirtualTimeFollowsACoreClockChange) {
  auto b = probe_board(probe::WRITE_SPIN, 0x70170118, 2);
  b->set_max_insns(21'600'000);
  b->run();
  ASSERT_EQ(b->soc().rct.core_clock_hz(), 108'000'000u);
  const double expect_ps = b->instructions() * 1e12 / 108e6;
  EXPECT_NEAR(static_cast<double>(b->virtual_ps()), expect_ps, expect_ps * 0.01);
}

}  // namespace
