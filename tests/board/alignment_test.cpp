// The board's alignment check: the decoder of the instructions it checks at their own pc,
// every kind of misaligned access made by the probe, and the firmware's word loops
// (crc32, memcmp) over every alignment of their pointers, on the emulated core.
#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "board/alignment.h"
#include "tests/board/board_support.h"
#include "tests/common/reference.h"

namespace {

using board::AlignSite;
using board::decode_align_site;
using boardtest::hexarg;

TEST(AlignDecode, Encodings) {
  struct Case {
    const char *what;
    uint32_t insn;
    const char *name;  // nullptr: not a site
    unsigned size;
    uint32_t address;  // at pc 0x8000, with the base register at 0x1000 and the offset register at 0x20
  };
  const Case cases[] = {
      // r15 reads as the instruction's address + 8.
      {"ldrd r2, [pc, #8]", 0xe1cf20d8, "ldrd", 8, 0x8010},
      {"ldrd r2, [pc, #4]", 0xe1cf20d4, "ldrd", 8, 0x800c},
      {"ldrd r2, [pc, #-4]", 0xe14f20d4, "ldrd", 8, 0x8004},
      {"ldrd r2, [pc, r1]", 0xe18f20d1, "ldrd", 8, 0x8028},
      {"ldrd r2, [r3, #44]", 0xe1c322dc, "ldrd", 8, 0x102c},
      {"ldrd r2, [r0]", 0xe1c020d0, "ldrd", 8, 0x1000},
      {"strd r0, [r3, #20]", 0xe1c301f4, "strd", 8, 0x1014},
      {"ldrd r2, [r0, #-8]!", 0xe16020d8, "ldrd", 8, 0x0ff8},
      {"ldrd r2, [r5], #8 (the base is the address)", 0xe0c520d8, "ldrd", 8, 0x1000},
      {"ldrd r2, [r5], #-8", 0xe04520d8, "ldrd", 8, 0x1000},
      {"strd r2, [r5, r1]", 0xe18520f1, "strd", 8, 0x1020},
      {"strd r2, [r5, -r1]", 0xe10520f1, "strd", 8, 0x0fe0},
      {"strd r2, [r5], r1", 0xe08520f1, "strd", 8, 0x1000},
      {"ldrd r4, [r1, #255]", 0xe1c14fdf, "ldrd", 8, 0x10ff},
      {"strdne r2, [r5]", 0x11c520f0, "strd", 8, 0x1000},
      {"ldrexd r2, [r1]", 0xe1b12f9f, "ldrexd", 8, 0x1000},
      {"strexd r0, r2, [r1]", 0xe1a10f92, "strexd", 8, 0x1000},
      {"ldrex r4, [r2]", 0xe1924f9f, "ldrex", 4, 0x1000},
      {"strex r0, r2, [r1]", 0xe1810f92, "strex", 4, 0x1000},
      {"ldrexh r4, [r2]", 0xe1f24f9f, "ldrexh", 2, 0x1000},
      {"strexh r0, r5, [r1]", 0xe1e10f95, "strexh", 2, 0x1000},
      {"ldrexb: a byte is always aligned", 0xe1d24f9f, nullptr, 0, 0},
      {"ldrh r3, [r2, #2]", 0xe1d230b2, nullptr, 0, 0},
      {"strh r3, [r5]", 0xe1c530b0, nullptr, 0, 0},
      {"ldrsb r3, [r2, #2]", 0xe1d230d2, nullptr, 0, 0},
      {"ldrsh r3, [r2, #2]", 0xe1d230f2, nullptr, 0, 0},
      {"ldr r3, [r2]", 0xe5923000, nullptr, 0, 0},
      {"swp r2, r2, [r1]", 0xe1012092, nullptr, 0, 0},
      {"umull r3, r1, r6, r1", 0xe0813196, nullptr, 0, 0},
      {"ldm r2, {r4, r5}", 0xe8920030, nullptr, 0, 0},
      {"the unconditional space", 0xf1c020d0, nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const AlignSite s = decode_align_site(c.insn);
    EXPECT_EQ(s.checked(), c.name != nullptr);
    if (!c.name) continue;
    EXPECT_EQ(s.name(), c.name);
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.cond, c.insn >> 28);
    const auto reg = [&s](unsigned r) -> uint32_t { return r == s.rn ? 0x1000 : r == s.rm ? 0x20 : 0xdeadbeef; };
    EXPECT_EQ(s.address_at(0x8000, reg), c.address);
  }
  EXPECT_EQ(decode_align_site(0xe1c322dc).rn, 3u);
  EXPECT_EQ(decode_align_site(0xe18520f1).rm, 1u);
}

TEST(AlignDecode, Conditions) {
  constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
  struct Case {
    unsigned cond;
    uint32_t flags;
    bool passes;
  };
  const Case cases[] = {
      {0x0, Z, true},      {0x0, 0, false},     {0x2, C, true},      {0x4, N, true},  {0x6, V, true},
      {0x8, C, true},      {0x8, C | Z, false}, {0xa, N | V, true},  {0xa, N, false}, {0xc, 0, true},
      {0xc, Z, false},     {0xc, N, false},     {0xe, 0, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(board::condition_passes(c.cond, c.flags), c.passes) << c.cond << " " << std::hex << c.flags;
    if (c.cond != 0xe) {
      EXPECT_EQ(board::condition_passes(c.cond | 1, c.flags), !c.passes) << (c.cond | 1) << " " << std::hex << c.flags;
    }
  }
}

// Small programs of their own, with the MMU off: the exact report of each form, and the
// instructions counted. An aligned ldrd comes first: its hook moves the core's pc into
// the block, where a stop at a memory access must not count from.
TEST(AlignmentOnTheBoard, ReportsTheAccessAndWhereItHappened) {
  constexpr uint32_t LDRD_ALIGNED = 0xe1c020d4, BKPT = 0xe1200070;  // ldrd r2, [r0, #4]
  struct Case {
    const char *name;
    uint32_t insn;     // at 0xc0100008, r0 = 0xc2000004
    const char *what;  // nullptr: no error
    uint64_t insns;
  } cases[] = {
      {"a misaligned word load: known by its block", 0xe5901002,  // ldr r1, [r0, #2]
       "alignment error: a word read at 0xc2000006, which is not a multiple of 4, in the block at pc 0xc0100000 "
       "(4 instructions), cpsr 0x000001d3",
       0},
      {"an ldrd off a multiple of 8: at its own pc, which does not run", 0xe1c020d0,  // ldrd r2, [r0]
       "alignment error: an ldrd of 0xc2000004, which is not a multiple of 8, at pc 0xc0100008, cpsr 0x000001d3", 2},
      {"an ldrd on a multiple of 8", LDRD_ALIGNED, nullptr, 4},
      // Off the pc, which reads as 0xc0100010.
      {"ldrd r2, [pc, #4]", 0xe1cf20d4,
       "alignment error: an ldrd of 0xc0100014, which is not a multiple of 8, at pc 0xc0100008, cpsr 0x000001d3", 2},
      {"ldrd r2, [pc, #8]", 0xe1cf20d8, nullptr, 4},
      {"ldrd r2, [pc, r1], r1 = 0", 0xe18f20d1, nullptr, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto b = boardtest::raw_board(boardtest::arm({0xe59f0008, LDRD_ALIGNED, c.insn, BKPT, 0xc2000004}));
    const board::StopInfo s = b->run();
    EXPECT_EQ(b->instructions(), c.insns);
    if (!c.what) {
      EXPECT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
      continue;
    }
    ASSERT_EQ(s.reason, board::Stop::AlignmentError) << s.what;
    EXPECT_EQ(s.what, c.what);
    EXPECT_TRUE(s.has_address);
    EXPECT_EQ(board::exit_status(s, b->result()), 2);
  }
}

constexpr uint32_t DATA = 0xc2000000;  // free DRAM beside the probe, cached by its tables
constexpr uint32_t PATTERN = 0x11223344;

board::StopInfo run_access(board::Board &b, uint32_t kind, uint32_t addr) {
  for (uint32_t i = 0; i < 8; i++) b.poke32(DATA + 4 * i, PATTERN + i);
  b.poke32(probe::COMMAND_ADDR, probe::ACCESS);
  b.poke32(probe::COMMAND_ADDR + 4, kind);
  b.poke32(probe::COMMAND_ADDR + 8, addr);
  return b.run();
}

// Where the check knows the access: by its block (the memory hook), or at the instruction's
// own pc (its code hook), for a store with the memory as it was.
enum Where { BLOCK, INSN, INSN_STORE };
struct AccessCase {
  uint32_t kind;
  const char *name;
  uint32_t bad;      // an address the access's size does not divide
  const char *what;  // the report's subject; nullptr: the instruction makes no access
  Where where;
};
const AccessCase ACCESSES[] = {
    {probe::access::LDRH, "ldrh", DATA + 1, "a halfword read at 0xc2000001, which is not a multiple of 2", BLOCK},
    {probe::access::STRH, "strh", DATA + 3, "a halfword write at 0xc2000003, which is not a multiple of 2", BLOCK},
    {probe::access::LDR, "ldr", DATA + 2, "a word read at 0xc2000002, which is not a multiple of 4", BLOCK},
    {probe::access::STR, "str", DATA + 1, "a word write at 0xc2000001, which is not a multiple of 4", BLOCK},
    {probe::access::LDM, "ldm", DATA + 2, "a word read at 0xc2000002, which is not a multiple of 4", BLOCK},
    {probe::access::STM, "stm", DATA + 2, "a word write at 0xc2000002, which is not a multiple of 4", BLOCK},
    {probe::access::SWP, "swp", DATA + 2, "a word read at 0xc2000002, which is not a multiple of 4", BLOCK},
    {probe::access::LDRD, "ldrd, immediate offset", DATA + 4, "an ldrd of 0xc2000004, which is not a multiple of 8",
     INSN},
    {probe::access::LDRD, "ldrd off a word", DATA + 2, "an ldrd of 0xc2000002, which is not a multiple of 8", INSN},
    {probe::access::STRD_REG, "strd, register offset", DATA + 4, "an strd of 0xc2000004, which is not a multiple of 8",
     INSN_STORE},
    {probe::access::LDRD_POST, "ldrd, post-indexed", DATA + 4, "an ldrd of 0xc2000004, which is not a multiple of 8",
     INSN},
    {probe::access::LDRD_DOWN_WB, "ldrd, offset subtracted, write-back", DATA + 4,
     "an ldrd of 0xc2000004, which is not a multiple of 8", INSN},
    {probe::access::STRD_REG_DOWN, "strd, register subtracted", DATA + 4,
     "an strd of 0xc2000004, which is not a multiple of 8", INSN_STORE},
    {probe::access::STRD_EQ, "strdeq that runs", DATA + 4, "an strd of 0xc2000004, which is not a multiple of 8",
     INSN_STORE},
    {probe::access::STRD_NE, "strdne that does not run", DATA + 4, nullptr, INSN},
    {probe::access::LDREXD, "ldrexd", DATA + 4, "an ldrexd of 0xc2000004, which is not a multiple of 8", INSN},
    {probe::access::STREXD, "strexd", DATA + 4, "an strexd of 0xc2000004, which is not a multiple of 8", INSN_STORE},
    {probe::access::STREX, "strex", DATA + 2, "an strex of 0xc2000002, which is not a multiple of 4", INSN_STORE},
};

// Each kind of access at an address its size does not divide stops the run, and at one it
// does runs; the instruction checked at its own pc does not run.
// The same with the coherence check off: the two share the memory hook.
TEST(AlignmentOnTheBoard, EveryKindOfMisalignedAccessStopsTheRun) {
  for (const bool coherence : {true, false}) {
    for (const AccessCase &c : ACCESSES) {
      SCOPED_TRACE(std::string(c.name) + (coherence ? "" : ", the coherence check off"));
      auto b = boardtest::make_board(RF_PROBE_ELF);
      b->set_coherence_check(coherence);
      board::StopInfo s = run_access(*b, c.kind, c.bad);
      if (!c.what) {
        EXPECT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
      } else {
        ASSERT_EQ(s.reason, board::Stop::AlignmentError) << s.what;
        EXPECT_EQ(board::exit_status(s, b->result()), 2);
        EXPECT_EQ(s.address, c.bad);
        EXPECT_EQ(s.what.find(std::string("alignment error: ") + c.what + ", "), 0u) << s.what;
        if (c.where != BLOCK) {
          EXPECT_NE(s.what.find(", at pc 0x" + hexarg(s.pc) + ", cpsr 0x"), std::string::npos) << s.what;
          EXPECT_TRUE(decode_align_site(b->peek32(s.pc)).checked()) << "the pc of the instruction";
          if (c.where == INSN_STORE) {
            for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(b->peek32(DATA + 4 * i), PATTERN + i) << "the store did not run";
          }
        } else {
          EXPECT_NE(s.what.find(", in the block at pc 0x"), std::string::npos) << s.what;
        }
      }

      b = boardtest::make_board(RF_PROBE_ELF);
      b->set_coherence_check(coherence);
      s = run_access(*b, c.kind, DATA + 8);
      EXPECT_EQ(s.reason, board::Stop::Breakpoint) << "aligned: " << s.what;
      EXPECT_EQ(boardtest::observations(*b).magic, probe::OBS_MAGIC);
    }
  }
}

// The instructions are found in the code that runs, whatever the program file says of it:
// a stripped ELF file, one whose mapping symbols all mark data, and a raw image are
// checked as the ELF file is, at the first execution of each instruction.
TEST(AlignmentOnTheBoard, EveryFormOfTheProgramIsChecked) {
  boardtest::TempDir tmp;
  const uint32_t kinds[] = {probe::access::LDRD, probe::access::STRD_REG, probe::access::LDREXD,
                            probe::access::LDR};
  for (const boardtest::ProgramForm &form : boardtest::probe_forms(tmp)) {
    for (const uint32_t kind : kinds) {
      const AccessCase &c = *std::find_if(std::begin(ACCESSES), std::end(ACCESSES),
                                          [kind](const AccessCase &a) { return a.kind == kind; });
      SCOPED_TRACE(form.name + ": " + c.name);
      auto b = boardtest::make_board(form.path);
      board::StopInfo s = run_access(*b, c.kind, c.bad);
      EXPECT_EQ(s.reason, board::Stop::AlignmentError) << s.what;
      EXPECT_EQ(s.what.find(std::string("alignment error: ") + c.what + ", "), 0u) << s.what;
      b = boardtest::make_board(form.path);
      s = run_access(*b, c.kind, DATA + 8);
      EXPECT_EQ(s.reason, board::Stop::Breakpoint) << "aligned: " << s.what;
    }
  }
}

// A word the program writes over code that has run is searched again before it runs: the
// block at 0xc0100014 runs a nop, the program stores an ldrd over it, and the same block
// runs again.
TEST(AlignmentOnTheBoard, CodeWrittenAfterItRanIsSearchedAgain) {
  auto b = boardtest::raw_board(boardtest::arm({
      0xe59f0028,  // ldr r0, =0xc2000004
      0xe59f4028,  // ldr r4, =ldrd r2, [r0]
      0xe28f5004,  // add r5, pc, #4: the word at 0xc0100014
      0xe3a06000,  // mov r6, #0
      0xeaffffff,  // b 0xc0100014
      0xe1a00000,  // 0xc0100014: nop, then ldrd r2, [r0]
      0xe3560001,  // cmp r6, #1
      0x0a000002,  // beq the breakpoint
      0xe5854000,  // str r4, [r5]
      0xe3a06001,  // mov r6, #1
      0xeafffff9,  // b 0xc0100014
      0xe1200070,  // bkpt
      0xc2000004,
      0xe1c020d0,
  }));
  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::AlignmentError) << s.what;
  EXPECT_EQ(s.what, "alignment error: an ldrd of 0xc2000004, which is not a multiple of 8, at pc 0xc0100014, cpsr "
                    "0x800001d3");
  EXPECT_EQ(b->instructions(), 11u);
}

// Code that runs through a mapping of its own is read where the core fetches it: an
// ldrd at `pa` runs at `va` through each form of descriptor the core walks, at an offset
// that a walk of another form would take elsewhere. The table maps DRAM onto itself by
// sections, and the case maps its address.
TEST(AlignmentOnTheBoard, CodeRunThroughAnotherMappingIsReadWhereItLies) {
  constexpr uint32_t TABLE = 0xc0200000, EMPTY = 0xc0208000, L2 = 0xc0204000, CODE = 0xc0100000;
  constexpr uint32_t MMU = 1, XP = 1u << 23;
  struct Entry {
    uint32_t addr, value;
    unsigned repeat;  // consecutive words holding it
  };
  struct Case {
    const char *name;
    uint32_t va, pa;  // where the ldrd runs, where it lies
    uint32_t control, ttb0, ttbcr;
    std::vector<Entry> entries;
  } cases[] = {
      {"a section onto another megabyte", 0xc0500034, CODE + 0x34, MMU, TABLE, 0,
       {{TABLE + 4 * 0xc05, CODE | 0xc02, 1}}},
      {"a supersection", 0xc1100034, CODE + 0x34, MMU | XP, TABLE, 0,
       {{TABLE + 4 * 0xc10, 0xc0000000 | 1u << 18 | 0xc02, 16}}},
      {"a large page of a coarse table", 0xffff1034, CODE + 0x1034, MMU, TABLE, 0,
       {{TABLE + 4 * 0xfff, L2 | 1, 1}, {L2 + 4 * 0xf0, CODE | 0xff1, 16}}},
      {"a small page of a coarse table", 0xffff0034, CODE + 0x34, MMU, TABLE, 0,
       {{TABLE + 4 * 0xfff, L2 | 1, 1}, {L2 + 4 * 0xf0, CODE | 0xff2, 1}}},
      {"an extended small page of a coarse table", 0xffff0834, CODE + 0x834, MMU, TABLE, 0,
       {{TABLE + 4 * 0xfff, L2 | 1, 1}, {L2 + 4 * 0xf0, CODE | 0x33, 1}}},
      {"a tiny page of a fine table", 0xffff0434, CODE + 0x34, MMU, TABLE, 0,
       {{TABLE + 4 * 0xfff, L2 | 3, 1}, {L2 + 4 * 0x3c1, CODE | 0x33, 1}}},
      {"the second table base, the first empty", 0xc0500034, CODE + 0x34, MMU, EMPTY, 1,
       {{TABLE + 4 * 0xc05, CODE | 0xc02, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto b = boardtest::raw_board(boardtest::arm({
        0xe59f0034,  // ldr r0, =ttb0
        0xee020f10,  // mcr p15, 0, r0, c2, c0, 0
        0xe59f0030,  // ldr r0, =TABLE
        0xee020f30,  // mcr p15, 0, r0, c2, c0, 1 (the second table base)
        0xe59f002c,  // ldr r0, =ttbcr
        0xee020f50,  // mcr p15, 0, r0, c2, c0, 2
        0xe3a01003,  // mov r1, #3
        0xee031f10,  // mcr p15, 0, r1, c3, c0, 0 (domain 0 manager)
        0xe59f1020,  // ldr r1, =control
        0xee011f10,  // mcr p15, 0, r1, c1, c0, 0
        0xe59f001c,  // ldr r0, =0xc2000004
        0xe59ff01c,  // ldr pc, =va
        0xe1a00000,  // nop
        0xe1a00000,  // 0xc0100034: nop
        0xe1200070,  // bkpt
        c.ttb0,
        TABLE,
        c.ttbcr,
        c.control | 0x00050078,
        0xc2000004,
        c.va,
    }));
    b->poke32(c.pa, 0xe1c020d0);  // ldrd r2, [r0]
    b->poke32(c.pa + 4, 0xe1200070);
    // The coherence check refuses a table base control with N other than 0.
    b->set_coherence_check(c.ttbcr == 0);
    for (uint32_t mb = 0xc00; mb < 0xd00; mb++) b->poke32(TABLE + 4 * mb, mb << 20 | 0xc02);
    for (const Entry &e : c.entries)
      for (unsigned i = 0; i < e.repeat; i++) b->poke32(e.addr + 4 * i, e.value);
    const board::StopInfo s = b->run();
    ASSERT_EQ(s.reason, board::Stop::AlignmentError) << s.what;
    EXPECT_EQ(s.what.find("alignment error: an ldrd of 0xc2000004, which is not a multiple of 8, at pc 0x" +
                          hexarg(c.va) + ", "),
              0u)
        << s.what;
  }
}

// Switched off, the core makes them as it makes any access; the exclusive load and the
// swap the emulator itself refuses with a data abort.
TEST(AlignmentOnTheBoard, SwitchedOffTheAccessesRun) {
  for (const AccessCase &c : ACCESSES) {
    SCOPED_TRACE(c.name);
    auto b = boardtest::make_board(RF_PROBE_ELF);
    b->set_alignment_check(false);
    const board::StopInfo s = run_access(*b, c.kind, c.bad);
    if (c.kind == probe::access::SWP || c.kind == probe::access::LDREXD) {
      EXPECT_NE(s.what.find("crash: data abort"), std::string::npos) << s.what;
    } else {
      EXPECT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
    }
  }
  // The option, and --stats saying which.
  const auto cmd = [](uint32_t kind) {
    return " --poke c0d90000=" + hexarg(probe::ACCESS) + " --poke c0d90004=" + hexarg(kind) +
           " --poke c0d90008=" + hexarg(DATA + 4) + " '" + RF_PROBE_ELF + "'";
  };
  auto r = boardtest::run_board_exe("--stats" + cmd(probe::access::LDRD));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("\nramflasher-board: alignment error: an ldrd of 0xc2000004"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nalignment:      on, "), std::string::npos) << r.err;
  r = boardtest::run_board_exe("--stats --no-alignment-check" + cmd(probe::access::LDRD));
  EXPECT_EQ(r.status, 1) << r.err;  // the probe leaves no record
  EXPECT_NE(r.err.find("\nalignment:      off\n"), std::string::npos) << r.err;
}

// The word loops of crc32 and memcmp take the bulk a word at a time: a loop entered off a
// word boundary (a prologue one byte short or long, a compare with only one of its
// pointers aligned) loads words that the check refuses. The table runs every start
// offset of each pointer over lengths around the word and eight-word seams, with a
// difference at each offset from a boundary and at the ends; bytes around each range
// differ, so that a read past either end shows in the result.
TEST(AlignmentOnTheBoard, CrcAndCompareWordLoopsAtEveryAlignment) {
  constexpr uint32_t TABLE = DATA, ARENA = DATA + 0x100000, SEED = 20250611;
  const uint32_t crc_lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 35, 36, 39, 40, 63, 64, 65, 67, 71, 72, 96, 131};
  const uint32_t cmp_lens[] = {0, 1, 3, 4, 5, 7, 8, 9, 31, 32, 33, 36, 40, 63, 64, 65, 71};
  std::mt19937 rng(SEED);
  auto b = boardtest::make_board(RF_PROBE_ELF);
  std::vector<probe::RoutineCase> table;
  std::vector<std::string> names;
  std::vector<uint8_t> host;  // the guest's arena as the host laid it out
  // Room for a range at `offset` from an 8-byte boundary with 8 guard bytes each side.
  auto place = [&](uint32_t offset, uint32_t len, uint8_t guard) {
    const uint32_t at = static_cast<uint32_t>(host.size()) + 8 + offset;
    host.resize(at + len + 8, guard);
    for (uint32_t i = 0; i < len; i++) host[at + i] = static_cast<uint8_t>(rng());
    host.resize((host.size() + 7) & ~size_t{7}, guard);
    return at;
  };
  for (uint32_t off = 0; off < 8; off++) {
    for (uint32_t len : crc_lens) {
      const uint32_t at = place(off, len, static_cast<uint8_t>(rng()));
      table.push_back({probe::CRC32, ARENA + at, 0, len, 0});
      names.push_back("crc32 at +" + std::to_string(off) + ", " + std::to_string(len) + " bytes");
    }
  }
  for (uint32_t oa = 0; oa < 8; oa++) {
    for (uint32_t ob = 0; ob < 8; ob++) {
      for (uint32_t n : cmp_lens) {
        const int last = static_cast<int>(n) - 1;
        for (int d : std::set<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 31, 32, 35, 36, last - 1, last}) {
          if (d > last || d < -1) continue;
          const uint32_t a = place(oa, n, 0x55), bb = place(ob, n, 0xaa);
          std::copy(host.begin() + a, host.begin() + a + n, host.begin() + bb);
          if (d >= 0) host[bb + d] = static_cast<uint8_t>(host[a + d] ^ (1 + rng() % 255));
          table.push_back({probe::MEMCMP, ARENA + a, ARENA + bb, n, 0});
          names.push_back("memcmp a at +" + std::to_string(oa) + ", b at +" + std::to_string(ob) + ", " +
                          std::to_string(n) + " bytes, first difference " + std::to_string(d));
        }
      }
    }
  }
  ASSERT_TRUE(b->write_mem(ARENA, host.data(), static_cast<uint32_t>(host.size())));
  ASSERT_LE(table.size() * sizeof(probe::RoutineCase), ARENA - TABLE);
  ASSERT_TRUE(b->write_mem(TABLE, table.data(), static_cast<uint32_t>(table.size() * sizeof(probe::RoutineCase))));
  b->poke32(probe::COMMAND_ADDR, probe::ROUTINES);
  b->poke32(probe::COMMAND_ADDR + 4, TABLE);
  b->poke32(probe::COMMAND_ADDR + 8, static_cast<uint32_t>(table.size()));

  const board::StopInfo s = b->run();
  ASSERT_EQ(s.reason, board::Stop::Breakpoint) << s.what;
  ASSERT_EQ(boardtest::observations(*b).value, table.size());
  std::vector<probe::RoutineCase> out(table.size());
  ASSERT_TRUE(b->read_mem(TABLE, out.data(), static_cast<uint32_t>(out.size() * sizeof(probe::RoutineCase))));
  unsigned failures = 0;
  for (size_t i = 0; i < table.size() && failures < 10; i++) {
    const probe::RoutineCase &c = table[i];
    const uint8_t *a = host.data() + (c.a - ARENA), *bp = host.data() + (c.b - ARENA);
    const uint32_t want = c.routine == probe::CRC32 ? reference::crc32_bitwise(a, c.len)
                                                    : static_cast<uint32_t>(reference::memcmp_bytewise(a, bp, c.len));
    if (out[i].result != want) {
      failures++;
      ADD_FAILURE() << names[i] << ": 0x" << std::hex << out[i].result << ", not 0x" << want << " (seed " << std::dec
                    << SEED << ")";
    }
  }
}

}  // namespace
