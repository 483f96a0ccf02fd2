// Fault campaign on the real ARM program: every fault class of the flash model, in every
// structure where it applies, and power cuts spread over a whole run, each followed by a
// clean rerun on what the cut left. After every run the same invariants are checked from
// the result record, the console and the raw flash, with the test's own decoder:
//   1. an image whose word says success reads back from the blocks that the meta record
//      and the bad-block table give it;
//   2. a failed image has its status in its word, its lines on the console and, for -6,
//      its fail_mask bit;
//   3. no maker's mark is lost or added and no block carrying one was erased (the chip
//      model refuses any erase or program of such a block as a protocol error);
//   4. the two bad-block-table copies agree with each other and with the spare marks;
//   5. the partition table and the meta record hold their magics and CRC and describe the
//      partitions as they lie;
//   6. the run ends at the breakpoint, with no protocol error, and its exit status follows
//      from the record.
// Each scenario and each cut point is a test case of its own, so that ctest runs them in
// parallel.
#include <map>
#include <random>

#include "nand/db.h"
#include "tests/board/flash_decoder.h"

namespace {

using namespace flashdec;
using Faults = sim::NandFaults;
using Op = sim::NandChip::Op;

// A hang shows as the limit: a whole run needs about a billion instructions.
constexpr uint64_t INSN_LIMIT = 12'000'000'000ull;

const char *const STATUS_TEXT[9] = {"program ok",         "wrong magic number",     "invalid length",
                                    "invalid CRC32 code", "invalid version number", "invalid version date",
                                    "program image failed", "get ptb failed",       "set ptb failed"};

// The image and its table entry are on the flash: a success, or a failure of the meta
// record that is written after them.
bool written_status(uint32_t st) { return st == 0 || st == 19; }

std::string status_text(uint32_t st) {
  return st < 9 ? STATUS_TEXT[st] : "unknown error -" + std::to_string(st);
}

// ---------------------------------------------------------------- scenarios

struct Scenario {
  std::string name;
  std::function<void(sim::SocConfig &)> config = [](sim::SocConfig &) {};
  // The flash file the run starts from (none: a new chip), made with the program loaded.
  std::function<void(sim::NandChip &, ProgramRun &)> flash;
  std::function<void(ProgramRun &)> before;    // changes to the loaded program, before the run
  std::map<uint32_t, uint32_t> status;         // result status by partition id; every other one 0
  std::vector<std::string> console;            // texts that must appear, in this order
  bool ptb = true;                             // a partition table the readers find
  bool meta = true;                            // a meta record behind it
  std::function<void(ProgramRun &)> check;
  std::string elf = RF_TARGET_ELF;

  Scenario knobs(std::function<void(Faults &)> f) const {
    Scenario s = *this;
    auto prev = s.config;
    s.config = [prev, f](sim::SocConfig &c) {
      prev(c);
      f(c.nand.faults);
    };
    return s;
  }
  Scenario soc(std::function<void(sim::SocConfig &)> f) const {
    Scenario s = *this;
    auto prev = s.config;
    s.config = [prev, f](sim::SocConfig &c) {
      prev(c);
      f(c);
    };
    return s;
  }
  Scenario fails(uint32_t id, uint32_t st) const {
    Scenario s = *this;
    s.status[id] = st;
    return s;
  }
  Scenario fails_all(uint32_t st) const {
    Scenario s = *this;
    for (uint32_t id : {0, 2, 3, 5, 9, 10}) s.status[id] = st;
    return s;
  }
  Scenario says(std::vector<std::string> texts) const {
    Scenario s = *this;
    s.console = std::move(texts);
    return s;
  }
  Scenario then(std::function<void(ProgramRun &)> c) const {
    Scenario s = *this;
    s.check = std::move(c);
    return s;
  }
  Scenario starting_from(std::function<void(sim::NandChip &)> f) const {
    return starting_from_run([f](sim::NandChip &c, ProgramRun &) { f(c); });
  }
  Scenario starting_from_run(std::function<void(sim::NandChip &, ProgramRun &)> f) const {
    Scenario s = *this;
    s.flash = std::move(f);
    return s;
  }
  // Image id in spare-data mode: its header's flag gets bit 3.
  Scenario spare_data(uint32_t id) const {
    Scenario s = *this;
    auto prev = s.before;
    s.before = [prev, id](ProgramRun &r) {
      if (prev) prev(r);
      set_spare_data(r, id);
    };
    return s;
  }
  Scenario program(const std::string &elf_path) const {
    Scenario s = *this;
    s.elf = elf_path;
    return s;
  }
  Scenario without_meta() const {
    Scenario s = *this;
    s.meta = false;
    return s;
  }
  Scenario without_ptb() const {
    Scenario s = *this;
    s.ptb = s.meta = false;
    return s;
  }
  // The 4,096-block part, with its row in the program's device list in place of the list's
  // only one (the default part's, which its ID does not reach): the program then works on
  // all 4,096 blocks, with a table of 1,024 bytes.
  Scenario large_chip() const {
    const nand_db_entry &row = k9f4g08u0a;
    Scenario s = soc([&row](sim::SocConfig &c) {
      c.nand.geometry.id = row.id_maker << 24 | row.id_device << 16 | row.id_3 << 8 | row.id_4;
      c.nand.geometry.blocks = row.blocks_per_bank;
    });
    auto prev = s.before;
    s.before = [prev, &row](ProgramRun &r) {
      if (prev) prev(r);
      // The row's words behind its name pointer, which nothing reads.
      const uint32_t listed = r.b->peek32(sym(elf_of(r.elf), "G_nand_db"));
      ASSERT_TRUE(r.b->write_mem(listed + 4, reinterpret_cast<const uint8_t *>(&row) + NAND_DB_WORDS, 51 * 4));
    };
    return s;
  }
};

// ctest names each case by what it prints.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

Scenario S(const std::string &name) {
  Scenario s;
  s.name = name;
  return s;
}

std::function<void(Faults &)> bad(std::vector<uint32_t> blocks, uint32_t page = 0) {
  return [=](Faults &f) {
    for (uint32_t b : blocks) f.factory_bad.push_back({b, page});
  };
}
std::function<void(Faults &)> bad_range(uint32_t first, uint32_t end) {
  return [=](Faults &f) {
    for (uint32_t b = first; b < end; b++) f.factory_bad.push_back({b, 0});
  };
}
std::function<void(Faults &)> erase_fails(std::vector<uint32_t> blocks) {
  return [=](Faults &f) {
    for (uint32_t b : blocks) f.erase_fail.push_back({b, 0});
  };
}
std::function<void(Faults &)> program_fails(uint32_t b, uint32_t p) {
  return [=](Faults &f) { f.program_fail.push_back({b, p}); };
}
// Every bit of the byte stuck at 0: the page cannot hold data with a 1 there.
std::function<void(Faults &)> stuck_byte(uint32_t b, uint32_t p, uint32_t byte) {
  return [=](Faults &f) {
    for (uint8_t bit = 0; bit < 8; bit++) f.stuck_bits.push_back({b, p, byte, bit, 0});
  };
}
// The page stores byte `byte` (main then spare) with the bits of `mask` inverted, under an
// ECC that agrees: only the read-back compare can see it.
std::function<void(Faults &)> corrupt(uint32_t b, uint32_t p, uint32_t byte, uint8_t mask = 0xff) {
  return [=](Faults &f) { f.corruptions.push_back({b, p, byte, mask}); };
}
std::function<void(Faults &)> flips(uint32_t b, uint32_t p, uint32_t count, bool in_ecc) {
  return [=](Faults &f) { f.bit_flips.push_back({b, p, count, in_ecc}); };
}
std::function<void(Faults &)> spare_read_fails(uint32_t b, uint32_t p) {
  return [=](Faults &f) { f.spare_read_fail.push_back({b, p}); };
}

// Flash contents: pages of seeded garbage in the main area, the spare area's free and ECC
// bytes random; the marker byte random too only when `markers` is set.
void garbage(sim::NandChip &chip, uint32_t seed, uint32_t blk, uint32_t first_page, uint32_t pages, bool markers) {
  std::mt19937 rng(seed * 7919 + blk);
  for (uint32_t p = first_page; p < first_page + pages; p++) {
    uint8_t *pg = chip.page(blk, p);
    for (uint32_t i = 0; i < MAIN + SPARE; i++) pg[i] = static_cast<uint8_t>(rng());
    if (!markers) chip.spare(blk, p)[0] = 0xff;
    else if (chip.spare(blk, p)[0] == 0xff) chip.spare(blk, p)[0] = 0x5a;
  }
}

// A page as a program with the controller's ECC leaves it: the data, its code, the rest of
// the spare 0xff.
void put_page(sim::NandChip &chip, uint32_t blk, uint32_t pg, const uint8_t *data) {
  uint8_t *m = chip.page(blk, pg);
  std::memcpy(m, data, MAIN);
  std::memset(m + MAIN, 0xff, SPARE);
  for (uint32_t s = 0; s < MAIN / 512; s++) {
    uint8_t code[3];
    sim::hamming512(m + 512 * s, code);
    for (int k = 0; k < 3; k++) m[MAIN + sim::ecc_spare_offset(MAIN, s) + k] = static_cast<uint8_t>(~code[k]);
  }
}

// A stored table copy, every entry stored as `stored` (0x00: all factory-bad, 0xff: all
// good), with a valid ECC.
void stale_table(sim::NandChip &chip, uint32_t blk, const char *pattern, uint8_t version, uint8_t stored = 0x00) {
  std::vector<uint8_t> table(MAIN, 0xff);
  std::memset(table.data(), stored, BLOCKS / 4);
  put_page(chip, blk, 0, table.data());
  uint8_t *m = chip.page(blk, 0);
  std::memcpy(m + MAIN + 1, pattern, 4);
  m[MAIN + 13] = version;
}

const std::string TRY_NEXT = ">\r\nTry next block...\r\n";
const std::string NO_SPACE = "Not enough space for programming this partition!\r\n";
std::string initial(uint32_t b) { return "initial bad block. <block " + std::to_string(b) + TRY_NEXT; }
std::string late(uint32_t b) { return "late developed bad block. <block " + std::to_string(b) + TRY_NEXT; }
std::string erase_failed(uint32_t b) { return "erase failed. <block " + std::to_string(b) + TRY_NEXT; }
std::string page_failed(const char *what, uint32_t b, uint32_t p) {
  return std::string(what) + " failed. <block " + std::to_string(b) + ", page " + std::to_string(p) + ">\r\n";
}
std::string programming(uint32_t id) { return std::string("program ") + NAMES[id] + " to NAND flash ...\r\n"; }

// The default layout: bst 0, ptb 1-2, bld 3-4, hal 5-6, pri 7-70 (data in 7-54, the last
// page 54:52), rom 71-150 (data in 71-88), dsp 151-182 (data in all 32, the last page
// 182:49), the table copies in 2047 (main) and 2046 (mirror).
std::vector<Scenario> scenarios() {
  std::vector<Scenario> v;
  // Factory-bad blocks: each image partition at the first and the last block of its
  // range, the partition-table blocks, the table blocks at the top.
  v.push_back(S("FactoryBad_BstBlock_FailsOnlyBst").knobs(bad({0})).fails(0, 6).says({initial(0)}));
  v.push_back(S("FactoryBad_FirstBldBlock_BldGoesToItsSecond").knobs(bad({3})).says({programming(2), initial(3)}));
  v.push_back(S("FactoryBad_LastBldBlock_IsSteppedOver").knobs(bad({4})).says({programming(2), initial(4)}));
  v.push_back(S("FactoryBad_BothBldBlocks_BldDoesNotFit").knobs(bad({3, 4})).fails(2, 6).says({initial(3), initial(4), NO_SPACE}));
  for (auto [id, first, last] : {std::array<uint32_t, 3>{3, 5, 6}, {5, 7, 70}, {9, 71, 150}, {10, 151, 182}}) {
    const std::string n = NAMES[id];
    v.push_back(S("FactoryBad_First" + n + "Block_MovesTheRangeOn").knobs(bad({first})).says({programming(id), initial(first)}));
    // The range grew by one block when the bad block was found; the partitions after
    // it moved up by one.
    v.push_back(S("FactoryBad_Last" + n + "Block_MovesTheRangeOn").knobs(bad({last}, 1)).says({programming(id), initial(last)}));
  }
  v.push_back(S("FactoryBad_FirstPtbBlock_TableGoesToTheSecond").knobs(bad({1})).says({initial(1)}));
  v.push_back(S("FactoryBad_SecondPtbBlock_IsSteppedOver").knobs(bad({2})).says({initial(2)}));
  v.push_back(S("FactoryBad_BothPtbBlocks_EveryImageReportsSetPtbFailed")
                  .knobs(bad({1, 2}))
                  .fails_all(8)
                  .without_ptb()
                  .says({"Set ptb failed\r\n"}));
  v.push_back(S("FactoryBad_TopBlock_TableCopiesMoveDown").knobs(bad({2047}, 1)).says({"Initial bad block found at 2047\r\n"}));
  v.push_back(S("FactoryBad_MirrorBlock_MirrorMovesDown").knobs(bad({2046})).says({"Initial bad block found at 2046\r\n"}));
  v.push_back(S("FactoryBad_TopTwoBlocks_BothCopiesMoveDown").knobs(bad({2046, 2047})));

  // Erase failures in the same places.
  v.push_back(S("EraseFails_BstBlock_IsProgrammedAnyway").knobs(erase_fails({0})).says({"erase failed. <block 0>\r\nTry to program...\r\n"}));
  // On a used flash the bootstrap goes over what block 0 holds, and programming only clears
  // bits: the same bootstrap reads back as it is, another one leaves the AND of the two,
  // which the read-back refuses; only bst fails.
  const std::string bst_erase_failed = "erase failed. <block 0>\r\nTry to program...\r\n";
  auto programmed_over = [](ProgramRun &r) {
    EXPECT_EQ(r.chip().erase_count(0), 0u);
    EXPECT_EQ(r.chip().program_count(0, 0), 2u);
  };
  v.push_back(S("EraseFails_BstBlockHoldsTheSameBst_ProgrammedOverAndVerified")
                  .starting_from_run([](sim::NandChip &c, ProgramRun &r) {
                    put_page(c, 0, 0, r.mem(LOAD + r.begin[0] + 256, MAIN).data());
                  })
                  .knobs(erase_fails({0}))
                  .says({bst_erase_failed, "\r\nprogram ok\r\n"})
                  .then(programmed_over));
  v.push_back(S("EraseFails_BstBlockHoldsAnotherBst_ItsVerifyFailsOnlyBst")
                  .starting_from([](sim::NandChip &c) {
                    std::mt19937 rng(42);
                    std::vector<uint8_t> other(MAIN);
                    for (uint8_t &x : other) x = static_cast<uint8_t>(rng());
                    put_page(c, 0, 0, other.data());
                  })
                  .knobs(erase_fails({0}))
                  .fails(0, 6)
                  .says({bst_erase_failed, page_failed("read", 0, 0), "\r\nfailed: (program image failed)!\r\n"})
                  .then(programmed_over));
  v.push_back(S("EraseFails_FirstBldBlock_BldGoesToItsSecond").knobs(erase_fails({3})).says({programming(2), erase_failed(3)}));
  v.push_back(S("EraseFails_LastBldBlock_IsMarked").knobs(erase_fails({4})).says({programming(2), erase_failed(4)}));
  v.push_back(S("EraseFails_BothBldBlocks_BldDoesNotFit").knobs(erase_fails({3, 4})).fails(2, 6).says({erase_failed(3), erase_failed(4), NO_SPACE}));
  for (auto [id, first, last] : {std::array<uint32_t, 3>{3, 5, 6}, {5, 7, 70}, {9, 71, 150}}) {
    const std::string n = NAMES[id];
    v.push_back(S("EraseFails_First" + n + "Block_IsMarked").knobs(erase_fails({first})).says({programming(id), erase_failed(first)}));
    v.push_back(S("EraseFails_Last" + n + "Block_IsMarked").knobs(erase_fails({last})).says({programming(id), erase_failed(last)}));
  }
  // dsp needs every block of its range.
  v.push_back(S("EraseFails_FirstDspBlock_DspDoesNotFit").knobs(erase_fails({151})).fails(10, 6).says({erase_failed(151), NO_SPACE}));
  v.push_back(S("EraseFails_LastDspBlock_DspDoesNotFit").knobs(erase_fails({182})).fails(10, 6).says({erase_failed(182), NO_SPACE}));
  v.push_back(S("EraseFails_FirstPtbBlock_TableGoesToTheSecond").knobs(erase_fails({1})).says({erase_failed(1)}));
  v.push_back(S("EraseFails_SecondPtbBlock_IsMarked").knobs(erase_fails({2})).says({erase_failed(2)}));
  v.push_back(S("EraseFails_TopBlock_TableGoesBelowIt").knobs(erase_fails({2047})).says({"erase failed. <block 2047>\r\nTry next block...\r\n"}));
  v.push_back(S("EraseFails_MirrorBlock_MirrorGoesBelowIt").knobs(erase_fails({2046})).says({"erase failed. <block 2046>\r\nTry next block...\r\n"}));
  // The old copy stays in the block that no longer erases; its mark hides it from a
  // reader, who finds the new copies below it, with the block marked on the way.
  v.push_back(S("EraseFails_TopBlockWithAnEarlierCopy_TheOldCopyIsHidden")
                  .starting_from([](sim::NandChip &c) {
                    stale_table(c, 2047, BBT_MAIN, 1, 0xff);
                    stale_table(c, 2046, BBT_MIRROR, 1, 0xff);
                  })
                  .knobs(erase_fails({2047}))
                  .knobs(stuck_byte(10, 0, 100))
                  .says({"erase failed. <block 2047>\r\nTry next block...\r\n", page_failed("read", 10, 0), late(10)})
                  .then([](ProgramRun &r) {
                    EXPECT_EQ(find_bbt(r.chip(), BBT_MAIN).block, 2046);
                    EXPECT_EQ(find_bbt(r.chip(), BBT_MIRROR).block, 2045);
                  }));

  // Program failures.
  v.push_back(S("ProgramFails_BstPage_FailsOnlyBst").knobs(program_fails(0, 0)).fails(0, 6).says({page_failed("program", 0, 0)}));
  v.push_back(S("ProgramFails_FirstBldBlock_BldGoesToItsSecond").knobs(program_fails(3, 5)).says({page_failed("program", 3, 5), late(3)}));
  v.push_back(S("ProgramFails_FirstHalPage_HalGoesToItsSecond").knobs(program_fails(5, 0)).says({page_failed("program", 5, 0), late(5)}));
  v.push_back(S("ProgramFails_LastPriDataPage_BlockGoesAgainIntoTheNext").knobs(program_fails(54, 52)).says({page_failed("program", 54, 52), late(54)}));
  v.push_back(S("ProgramFails_FirstRomPage_RomMovesOn").knobs(program_fails(71, 0)).says({page_failed("program", 71, 0), late(71)}));
  v.push_back(S("ProgramFails_LastDspDataPage_DspDoesNotFit").knobs(program_fails(182, 49)).fails(10, 6).says({page_failed("program", 182, 49), late(182), NO_SPACE}));
  v.push_back(S("ProgramFails_FirstPtbTablePage_TableGoesToTheSecond").knobs(program_fails(1, 0)).says({page_failed("program", 1, 0), late(1)}));
  v.push_back(S("ProgramFails_SecondPtbTablePage_TableGoesToTheSecond").knobs(program_fails(1, 1)).says({page_failed("program", 1, 1), late(1)}));
  v.push_back(S("ProgramFails_MetaPage_EveryImageReportsTheMetaFailure").knobs(program_fails(1, 2)).fails_all(19).without_meta().says({"set meta failed\r\n"}));
  v.push_back(S("ProgramFails_TableCopyPage_TableGoesBelowIt").knobs(program_fails(2047, 0)).says({"program failed. <block 2047, page 0 >\r\nTry next block...\r\n"}));

  // Verify failures through stuck bits.
  // The stored ECC is that of the data sent, so a cell that does not take it fails the
  // read-back's ECC check before the compare.
  v.push_back(S("StuckBit_BstPage_FailsOnlyBst").knobs(stuck_byte(0, 0, 100)).fails(0, 6).says({page_failed("read", 0, 0)}));
  v.push_back(S("StuckBit_FirstBldPage_BldGoesToItsSecond").knobs(stuck_byte(3, 0, 100)).says({page_failed("read", 3, 0), late(3)}));
  v.push_back(S("StuckBit_LastDspDataPage_DspDoesNotFit").knobs(stuck_byte(182, 49, 100)).fails(10, 6).says({page_failed("read", 182, 49), late(182), NO_SPACE}));
  v.push_back(S("StuckBit_PtbTablePage_TableGoesToTheSecond").knobs(stuck_byte(1, 0, 24)).says({page_failed("read", 1, 0), late(1)}));
  v.push_back(S("StuckBit_MetaPage_EveryImageReportsTheMetaFailure").knobs(stuck_byte(1, 2, 0x140)).fails_all(19).without_meta().says({"set meta failed\r\n"}));
  // All eight bits of one byte wrong leave the ECC unchanged: here the compare finds them.
  v.push_back(S("StuckBit_TableCopyPage_TableGoesBelowIt").knobs(stuck_byte(2047, 0, 0)).says({"check failed. <block 2047, page 0 >\r\nTry next block...\r\n"}));

  // Bit flips on read: one or two bits, in the main area or in the stored ECC. One ECC bit
  // is accepted by the re-check; anything else fails the read-back.
  v.push_back(S("BitFlip_OneMainBit_PriBlockIsMarked").knobs(flips(7, 3, 1, false)).says({page_failed("read", 7, 3), late(7)}));
  v.push_back(S("BitFlip_TwoMainBits_PriBlockIsMarked").knobs(flips(7, 3, 2, false)).says({page_failed("read", 7, 3), late(7)}));
  v.push_back(S("BitFlip_OneEccBit_IsAccepted").knobs(flips(7, 3, 1, true)).then([](ProgramRun &r) {
    EXPECT_FALSE(r.marked(7));
    EXPECT_EQ(r.console().find("failed. <block"), std::string::npos);
  }));
  v.push_back(S("BitFlip_TwoEccBits_PriBlockIsMarked").knobs(flips(7, 3, 2, true)).says({page_failed("read", 7, 3), late(7)}));
  v.push_back(S("BitFlip_BstPage_FailsOnlyBst").knobs(flips(0, 0, 1, false)).fails(0, 6).says({page_failed("read", 0, 0)}));
  v.push_back(S("BitFlip_PtbTablePage_TableGoesToTheSecond").knobs(flips(1, 0, 1, false)).says({page_failed("read", 1, 0), late(1)}));
  v.push_back(S("BitFlip_MetaPage_EveryImageReportsTheMetaFailure").knobs(flips(1, 2, 1, false)).fails_all(19).without_meta().says({"set meta failed\r\n"}));
  v.push_back(S("BitFlip_TableCopyPage_TableGoesBelowIt").knobs(flips(2047, 0, 1, false)).says({"read failed. <block 2047, page 0 >\r\nTry next block...\r\n"}));
  v.push_back(S("BitFlip_OneEccBitOfTableCopy_IsAccepted").knobs(flips(2047, 0, 1, true)));

  // Pages that store other data than sent under an ECC that agrees (a misdirected or torn
  // program, a disturbed page): only the compare of the read-back finds them, in every
  // structure that is verified. The data then lies where the invariants look for it.
  v.push_back(S("Corrupt_FirstBldPage_BldGoesToItsSecond").knobs(corrupt(3, 0, 0)).says({page_failed("check", 3, 0), late(3)}));
  v.push_back(S("Corrupt_LastPriDataPage_BlockGoesAgainIntoTheNext").knobs(corrupt(54, 52, 100)).says({page_failed("check", 54, 52), late(54)}));
  v.push_back(S("Corrupt_LastByteOfAPriPage_OneBit_PriBlockIsMarked").knobs(corrupt(30, 10, MAIN - 1, 0x01)).says({page_failed("check", 30, 10), late(30)}));
  v.push_back(S("Corrupt_LastByteOfTheBstPage_FailsOnlyBst").knobs(corrupt(0, 0, MAIN - 1)).fails(0, 6).says({page_failed("check", 0, 0)}));
  // hal in spare-data mode: 29 pages of data and spare image in block 5.
  v.push_back(S("Corrupt_SpareImageFirstFreeByte_HalGoesToItsSecond")
                  .spare_data(3)
                  .knobs(corrupt(5, 0, MAIN + 1))
                  .says({programming(3), page_failed("oob check", 5, 0), late(5), "\r\nprogram ok\r\n"}));
  v.push_back(S("Corrupt_SpareImageLastByteOfTheLastPage_HalGoesToItsSecond")
                  .spare_data(3)
                  .knobs(corrupt(5, 28, MAIN + SPARE - 1, 0x80))
                  .says({programming(3), page_failed("oob check", 5, 28), late(5), "\r\nprogram ok\r\n"}));
  v.push_back(S("Corrupt_LastBytePtbTablePage_TableGoesToTheSecond")
                  .knobs(corrupt(1, 1, MAIN - 1))
                  .says({page_failed("check", 1, 1), late(1)})
                  .then([](ProgramRun &r) { EXPECT_EQ(r.ptb_block(), 2u); }));
  v.push_back(S("Corrupt_LastByteMetaPage_EveryImageReportsTheMetaFailure")
                  .knobs(corrupt(1, 2, MAIN - 1))
                  .fails_all(19)
                  .without_meta()
                  .says({"set meta failed\r\n"})
                  .then([](ProgramRun &r) {
                    // The record as the program wrote it, but for the byte the page stored wrong.
                    const uint8_t *m = r.page(1, 2);
                    EXPECT_EQ(le32(m + 0x140), META_MAGIC);
                    EXPECT_EQ(le32(m + 0x224), ref_crc32(m, 0x224));
                    EXPECT_EQ(m[MAIN - 1], 0xff);
                    EXPECT_TRUE(ecc_holds(r.chip(), 1, 2));
                  }));
  auto copies_at = [](int32_t main_block, int32_t mirror_block) {
    return [=](ProgramRun &r) {
      EXPECT_EQ(find_bbt(r.chip(), BBT_MAIN).block, main_block);
      EXPECT_EQ(find_bbt(r.chip(), BBT_MIRROR).block, mirror_block);
    };
  };
  v.push_back(S("Corrupt_LastTableByteOfTheMainCopy_TableGoesBelowIt")
                  .knobs(corrupt(2047, 0, BLOCKS / 4 - 1, 0x01))
                  .says({"check failed. <block 2047, page 0 >\r\nTry next block...\r\n"})
                  .then(copies_at(2046, 2045)));
  v.push_back(S("Corrupt_PatternOfTheMainCopy_TableGoesBelowIt")
                  .knobs(corrupt(2047, 0, MAIN + 4))
                  .says({"oob check failed. <block 2047, page 0 >\r\nTry next block...\r\n"})
                  .then(copies_at(2046, 2045)));
  // The refused block keeps no pattern that a search would take for the copy.
  v.push_back(S("Corrupt_VersionOfTheMirrorCopy_MirrorGoesBelowIt")
                  .knobs(corrupt(2046, 0, MAIN + 13, 0x01))
                  .says({"oob check failed. <block 2046, page 0 >\r\nTry next block...\r\n"})
                  .then(copies_at(2047, 2045)));
  v.push_back(S("Corrupt_FirstTableByteOfTheMirrorCopy_MirrorGoesBelowIt")
                  .knobs(corrupt(2046, 0, 0, 0x01))
                  .says({"check failed. <block 2046, page 0 >\r\nTry next block...\r\n"})
                  .then(copies_at(2047, 2045)));

  // The large chip's table is twice the size: corruption in its second half.
  v.push_back(S("LargeChip_LastTableByteOfTheMainCopy_TableGoesBelowIt")
                  .large_chip()
                  .knobs(corrupt(4095, 0, 4096 / 4 - 1, 0x01))
                  .says({"check failed. <block 4095, page 0 >\r\nTry next block...\r\n"})
                  .then(copies_at(4094, 4093)));
  v.push_back(S("LargeChip_TableByteOfTheMirrorCopy_MirrorGoesBelowIt")
                  .large_chip()
                  .knobs(corrupt(4094, 0, 700, 0x10))
                  .says({"check failed. <block 4094, page 0 >\r\nTry next block...\r\n"})
                  .then(copies_at(4095, 4093)));

  // A spare read that fails: the scan takes the block for factory-bad.
  v.push_back(S("SpareReadFails_FirstHalBlock_TakenForFactoryBad").knobs(spare_read_fails(5, 0)).says({"Initial bad block found at 5\r\n", initial(5)}));
  v.push_back(S("SpareReadFails_FirstPtbBlock_TableGoesToTheSecond").knobs(spare_read_fails(1, 2)).says({"Initial bad block found at 1\r\n"}));
  v.push_back(S("SpareReadFails_TopBlock_TableCopiesMoveDown").knobs(spare_read_fails(2047, 0)).says({"Initial bad block found at 2047\r\n"}));
  v.push_back(S("SpareReadFails_InTheEccRecheck_PriBlockIsMarked")
                  .knobs(spare_read_fails(7, 5))
                  .knobs(flips(7, 5, 1, true))
                  .says({page_failed("read", 7, 5), late(7)}));

  // Chips.
  v.push_back(S("NoChipAnswersReadId_TheDefaultRowServes").knobs([](Faults &f) { f.no_id = true; }));
  for (uint32_t n : {2u, 3u, 4u}) {
    // The chip's ID leads to the built-in row, which stands for one chip: the program
    // works on the first and leaves the others alone.
    v.push_back(S("Chips" + std::to_string(n) + "_OnlyTheFirstIsUsed")
                    .soc([n](sim::SocConfig &c) { c.nand.chips = n; })
                    .then([n](ProgramRun &r) {
                      EXPECT_EQ(r.meta_range(19), (Range{2037, 9}));
                      for (uint32_t c = 1; c < n; c++) EXPECT_EQ(r.b->soc().fio.chip(c).ops(), 0u) << "chip " << c;
                    }));
  }

  // So many bad blocks that an image or the media partitions do not fit.
  std::vector<uint32_t> pri_blocks;
  for (uint32_t b = 7; b < 24; b++) pri_blocks.push_back(b);
  v.push_back(S("TooManyBad_PriDoesNotFit").knobs(erase_fails(pri_blocks)).fails(5, 6).says({erase_failed(23), NO_SPACE}));
  v.push_back(S("TooManyBad_NoRoomForTheMediaPartitions_DspDoesNotFit")
                  .knobs(bad_range(170, 2040))
                  .fails(10, 6)
                  .fails(19, 11)
                  .says({" blocks. No space for media partition!\r\n", "\r\ncal:\tfailed!!\n"}));
  // Without the table copies dsp would find its 32 blocks, the last two of them the
  // copies' blocks, 2046 and 2047.
  v.push_back(S("TooManyBad_DspWouldReachTheTableBlocks_DspDoesNotFit")
                  .knobs(bad_range(165, 2030))
                  .fails(10, 6)
                  .fails(19, 11)
                  .says({NO_SPACE}));

  // The test package: a valid bst, then one image for each check of the header, each with
  // one field wrong (bld its magic, hal a version 0, pri a date 0, rom its CRC, dsp a
  // length one byte past its package, lnx an image for a partition that takes none).
  // Only bst and the table are written.
  v.push_back(S("InvalidHeaders_EachFieldIsRefused_OnlyBstIsWritten")
                  .program(RF_BADHDR_ELF)
                  .fails(2, 1)
                  .fails(3, 4)
                  .fails(5, 5)
                  .fails(9, 3)
                  .fails(10, 2)
                  .fails(11, 2)
                  .says({"\r\nbld code found in firmware!\r\n", "wrong magic!\r\n", "\r\nhal code found in firmware!\r\n",
                         "invalid version!\r\n", "\r\npri code found in firmware!\r\n", "invalid date!\r\n",
                         "\r\nrom code found in firmware!\r\n", "verifying image crc ... 0x", " != 0xdeadbeef failed!\r\n",
                         "\r\ndsp code found in firmware!\r\n", "image length exceeds its package!\r\n",
                         "\r\nlnx code found in firmware!\r\n", "lnx length is bigger than partition\r\n"})
                  .then([](ProgramRun &r) {
                    for (uint32_t b = 3; b < 2046; b++) ASSERT_EQ(r.chip().erase_count(b), 0u) << "block " << b;
                  }));

  // Flash files from elsewhere.
  v.push_back(S("Garbage_InPtbMetaAndTableBlocks_IsRewritten").starting_from([](sim::NandChip &c) {
    for (uint32_t b : {1u, 2u}) garbage(c, 1, b, 0, PAGES, false);
    for (uint32_t b = 2040; b < 2048; b++) garbage(c, 1, b, 0, 4, false);
  }));
  v.push_back(S("Garbage_RandomSpareBytes_MarkBlocksFactoryBad").starting_from([](sim::NandChip &c) {
    for (uint32_t b : {1u, 20u, 100u, 2047u}) garbage(c, 2, b, 0, PAGES, true);
  }));
  v.push_back(S("Garbage_StaleTablesAndALateMarkAtTheTop_AreRebuilt")
                  .starting_from([](sim::NandChip &c) {
                    stale_table(c, 2047, BBT_MAIN, 9);
                    stale_table(c, 2046, BBT_MIRROR, 9);
                    c.spare(2047, 2)[0] = 0x00;
                  })
                  .says({"Late developed bad block found at 2047\r\n"}));
  return v;
}

// ---------------------------------------------------------------- the invariants

// What the checks need to know about the run's start.
struct Start {
  std::set<uint32_t> unreadable;  // blocks whose spare read of pages 0-3 fails
  uint32_t banks = 1;
  std::vector<uint8_t> slots = std::vector<uint8_t>(15 * 28, 0);  // the table entries the run found
};

Start start_of(const sim::SocConfig &cfg, sim::NandChip &chip) {
  Start s;
  for (const auto &f : cfg.nand.faults.spare_read_fail)
    if (f.page < 4) s.unreadable.insert(f.block);
  s.banks = cfg.nand.faults.no_id ? 1 : cfg.nand.chips;
  // The first unmarked partition-table block whose two table pages read back; a table
  // with any slot lacking its magic is started afresh, empty.
  for (uint32_t b = PTB_BLOCK_FIRST; b < PTB_BLOCK_FIRST + PTB_BLOCKS; b++) {
    if (any_mark(chip, b) || s.unreadable.count(b) || !ecc_holds(chip, b, 0) || !ecc_holds(chip, b, 1)) continue;
    std::vector<uint8_t> t(chip.page(b, 0), chip.page(b, 0) + 15 * 28);
    bool valid = true;
    for (uint32_t i = 0; i < 15; i++) valid &= le32(&t[28 * i + 24]) == PTB_MAGIC;
    if (valid) s.slots = t;
    break;
  }
  return s;
}

// 2 and 6: the record, the report and each image's outcome line agree.
void check_record_and_console(ProgramRun &r) {
  SCOPED_TRACE("record and console");
  const board::ResultRecord rec = r.b->result();
  ASSERT_TRUE(rec.readable);
  EXPECT_EQ(rec.magic, RESULT_MAGIC);
  uint32_t mask = 0;
  bool failed = false;
  for (uint32_t id = 0; id < 20; id++) {
    const uint32_t word = rec.part[id], st = word >> 24;
    if (id < 15) { EXPECT_EQ(word & 0xffffff, r.pkg.present(id) ? r.pkg.len(id) & 0xffffff : 0u) << NAMES[id]; }
    if (st == 6) mask |= 1u << id;
    failed |= st != 0;
  }
  EXPECT_EQ(rec.fail_mask, mask);
  EXPECT_EQ(board::exit_status(r.stop, rec), failed || mask ? 1 : 0);

  std::string want = "\r\n------ Report ------\r\n";
  for (uint32_t id = 0; id < 20; id++) {
    if (id == 1 || (rec.part[id] & 0xffffff) == 0) continue;
    want += std::string(NAMES[id]) + ":\t" + (rec.part[id] >> 24 ? "*** FAILED! ***\r\n" : "success\r\n");
  }
  for (uint32_t id = 15; id < 20; id++) {
    if (rec.part[id] >> 24 == 0) continue;
    want += std::string("\r\n") + NAMES[id] + ":\tfailed!!\n";
    break;
  }
  EXPECT_EQ(report_of(r.console()), want + CLOSING);

  // Each image's section ends with its outcome, before the next image's section.
  const std::string &con = r.console();
  for (uint32_t id = 0; id < 15; id++) {
    if (!r.pkg.present(id)) continue;
    const std::string head = std::string(id ? "\r\n" : "") + NAMES[id] + " code found in firmware!\r\n";
    const size_t at = con.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    size_t next = con.find(" code found in firmware!\r\n", at + head.size());
    if (next == std::string::npos) next = con.find("\r\n------ Report ------\r\n");
    const uint32_t st = rec.part[id] >> 24;
    const std::string outcome = st ? "\r\nfailed: (" + status_text(st) + ")!\r\n" : "\r\nprogram ok\r\n";
    const size_t o = con.find(outcome, at);
    EXPECT_TRUE(o != std::string::npos && o < next) << NAMES[id] << ": no " << ::testing::PrintToString(outcome);
  }
}

// 3: the maker's marks are where they were when the run started, and their blocks were
// never erased.
void check_makers_marks(ProgramRun &r) {
  for (uint32_t c = 0; c < r.b->soc().fio.chips(); c++) {
    sim::NandChip &chip = r.b->soc().fio.chip(c);
    for (uint32_t b = 0; b < chip.geometry().blocks; b++) {
      ASSERT_EQ(factory_marked(chip, b), chip.factory_bad(b)) << "chip " << c << " block " << b;
      if (chip.factory_bad(b)) { ASSERT_EQ(chip.erase_count(b), 0u) << "chip " << c << " block " << b; }
    }
  }
}

// 4: the two table copies, page 0 of their blocks and nothing else, with one content and
// one version, agree with the marks on the flash.
void check_table(ProgramRun &r, const Start &st, const BbtCopy &m, const BbtCopy &mr) {
  SCOPED_TRACE("bad-block table");
  sim::NandChip &chip = r.chip();
  const uint32_t blocks = chip.geometry().blocks;
  ASSERT_NE(m.block, -1) << "no main copy";
  ASSERT_NE(mr.block, -1) << "no mirror copy";
  EXPECT_NE(m.block, mr.block);
  EXPECT_EQ(m.version, mr.version);
  EXPECT_EQ(m.entry, mr.entry) << "the copies differ";
  for (const BbtCopy *c : {&m, &mr}) {
    const uint32_t b = static_cast<uint32_t>(c->block);
    SCOPED_TRACE("copy in block " + std::to_string(b));
    EXPECT_TRUE(ecc_holds(chip, b, 0));
    const uint8_t *p = chip.page(b, 0);
    for (uint32_t i = blocks / 4; i < MAIN; i++) ASSERT_EQ(p[i], 0xff) << "byte " << i;
    for (uint32_t i = 0; i < SPARE; i++) {
      if (ecc_spare_byte(i) || (i >= 1 && i <= 4) || i == 13) continue;
      ASSERT_EQ(p[MAIN + i], 0xff) << "spare byte " << i;
    }
    for (uint32_t pg = 1; pg < PAGES; pg++) ASSERT_TRUE(page_erased(chip, b, pg)) << "page " << pg;
  }
  for (uint32_t b = 0; b < blocks; b++) {
    const bool factory = chip.factory_bad(b) || st.unreadable.count(b);
    const uint8_t e = m.entry[b];
    if (factory) {
      ASSERT_EQ(e, 3) << "block " << b << " carries a maker's mark";
    } else if (late_marked(chip, b)) {
      ASSERT_TRUE(e == 1 || e == 2) << "block " << b << " carries a late mark, entry " << int(e);
    } else if (static_cast<int32_t>(b) == m.block || static_cast<int32_t>(b) == mr.block) {
      // A copy's block taken while it carried a late mark keeps its late entry: the erase
      // that wiped the mark came before the table was in effect.
      ASSERT_NE(e, 3) << "table block " << b;
    } else {
      ASSERT_EQ(e, 0) << "block " << b << " carries no mark";
    }
  }
}

// 1, 4 and 5 on the flash a finished run left.
void check_flash(ProgramRun &r, const Scenario &s, const Start &st) {
  sim::NandChip &chip = r.chip();
  const board::ResultRecord rec = r.b->result();
  const uint32_t blocks = chip.geometry().blocks, total = st.banks * blocks;
  const BbtCopy m = find_bbt(chip, BBT_MAIN), mr = find_bbt(chip, BBT_MIRROR);
  check_table(r, st, m, mr);

  // The readers' block test: the table's entry, or without one the marks.
  auto readable = [&](uint32_t b) {
    if (m.block >= 0 && b < blocks) return m.entry[b] == 0;
    return !any_mark(chip, b) && !st.unreadable.count(b);
  };
  uint32_t end = total;
  for (const BbtCopy *c : {&m, &mr})
    if (c->block >= 0) end = std::min(end, static_cast<uint32_t>(c->block));
  const auto placed = image_placement([&](uint32_t b) { return chip.factory_bad(b) || st.unreadable.count(b) > 0; }, end);

  uint32_t ptb = 0;
  for (uint32_t b = PTB_BLOCK_FIRST; b < PTB_BLOCK_FIRST + PTB_BLOCKS && !ptb; b++)
    if (readable(b)) ptb = b;
  if (s.ptb) {
    SCOPED_TRACE("partition table");
    ASSERT_NE(ptb, 0u) << "no partition-table block";
    EXPECT_TRUE(ecc_holds(chip, ptb, 0) && ecc_holds(chip, ptb, 1));
    std::vector<uint8_t> t(chip.page(ptb, 0), chip.page(ptb, 0) + MAIN);
    t.insert(t.end(), chip.page(ptb, 1), chip.page(ptb, 1) + MAIN);
    for (uint32_t id = 0; id < 15; id++) {
      const uint8_t *slot = &t[28 * id];
      EXPECT_EQ(le32(slot + 24), PTB_MAGIC) << NAMES[id];
      const bool written = r.pkg.present(id) && written_status(rec.part[id] >> 24);
      const uint8_t *want = written ? r.pkg.header[id].data() : &st.slots[28 * id];
      EXPECT_EQ(0, std::memcmp(slot, want, 24)) << "slot " << NAMES[id] << (written ? ": the image's header" : ": as before");
    }
    EXPECT_EQ(t[0x3a1], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&t[0x3a2])), "dcf_itm=disable");
    EXPECT_EQ(le32(&t[0x88a]), PTB_MAGIC);
    for (uint32_t p = 3; p < PAGES; p++) EXPECT_TRUE(page_erased(chip, ptb, p)) << "page " << p;
    for (uint32_t b = PTB_BLOCK_FIRST; b < PTB_BLOCK_FIRST + PTB_BLOCKS; b++)
      if (b != ptb && readable(b)) { EXPECT_TRUE(block_erased(chip, b)) << "block " << b << " of partition 1"; }
  }

  std::array<Range, 20> ranges{};
  for (uint32_t id = 0; id < 15; id++) ranges[id] = placed[id];
  if (s.meta) {
    SCOPED_TRACE("meta record");
    const uint8_t *mp = chip.page(ptb, 2);
    EXPECT_TRUE(ecc_holds(chip, ptb, 2));
    EXPECT_EQ(le32(mp + 0x140), META_MAGIC);
    EXPECT_EQ(le32(mp + 0x224), ref_crc32(mp, 0x224));
    for (uint32_t id = 0; id < 20; id++) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(mp + 16 * id + 8),
                            strnlen(reinterpret_cast<const char *>(mp + 16 * id + 8), 8)),
                NAMES[id]);
      EXPECT_EQ(le32(mp + 0x144 + 4 * id), 1u) << NAMES[id];
      ranges[id] = {le32(mp + 16 * id), le32(mp + 16 * id + 4)};
      if (id < 15) { EXPECT_EQ(ranges[id], placed[id]) << NAMES[id]; }
    }
    // The media partitions: on the device, apart from each other, the images and the
    // table copies, unless the layout reported that they do not fit.
    uint32_t used = 0;
    for (const Range &x : placed) used += x.nblk;
    EXPECT_EQ(ranges[16], (Range{0, 0})) << "stg2";
    bool layout_failed = false;
    for (uint32_t id = 15; id < 20; id++) layout_failed |= rec.part[id] >> 24 != 0;
    for (uint32_t id = 15; id < 20; id++) {
      const Range &x = ranges[id];
      if (!x.nblk) continue;
      EXPECT_LE(uint64_t(x.sblk) + x.nblk, total) << NAMES[id] << " " << x;
      if (layout_failed) continue;
      EXPECT_GE(x.sblk, used) << NAMES[id] << " " << x;
      for (uint32_t other = id + 1; other < 20; other++) {
        const Range &y = ranges[other];
        EXPECT_TRUE(!y.nblk || x.sblk + x.nblk <= y.sblk || y.sblk + y.nblk <= x.sblk) << NAMES[id] << " and " << NAMES[other];
      }
      for (const BbtCopy *c : {&m, &mr}) {
        if (c->block < 0) continue;
        EXPECT_FALSE(x.contains(static_cast<uint32_t>(c->block))) << NAMES[id] << " " << x << " and the table copy in " << c->block;
      }
    }
  }

  // 1: every image the record calls written.
  for (uint32_t id = 0; id < 15; id++) {
    if (!r.pkg.present(id) || !written_status(rec.part[id] >> 24)) continue;
    expect_image_in(r, id, ranges[id], [&](uint32_t b) { return !readable(b); });
    // No image partition reaches the table copies.
    for (const BbtCopy *c : {&m, &mr})
      if (c->block >= 0) { EXPECT_FALSE(ranges[id].contains(static_cast<uint32_t>(c->block))) << NAMES[id]; }
  }
}

void check_outcome(ProgramRun &r, const Scenario &s) {
  const board::ResultRecord rec = r.b->result();
  for (uint32_t id = 0; id < 20; id++) {
    auto it = s.status.find(id);
    EXPECT_EQ(rec.part[id] >> 24, it == s.status.end() ? 0u : it->second) << "status of " << NAMES[id];
  }
  size_t at = 0;
  for (const std::string &text : s.console) {
    const size_t found = r.console().find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << ::testing::PrintToString(text);
    at = found + text.size();
  }
}

// A board for cfg that starts from the flash `flash` leaves in a file (or a new chip).
ProgramRun prepared(const sim::SocConfig &cfg, const std::string &elf,
                    const std::function<void(sim::NandChip &, ProgramRun &)> &flash,
                    const boardtest::TempDir &tmp) {
  ProgramRun r = prepare(cfg, elf);
  if (flash) {
    sim::VirtualClock clock;
    sim::ErrorLog errors;
    sim::HostMemPort mem;
    sim::Context ctx{clock, errors, mem};
    sim::NandChip scratch(ctx, cfg.nand.geometry, {}, 0);
    flash(scratch, r);
    std::string error;
    EXPECT_TRUE(scratch.save_file(tmp.file("start.flash"), error)) << error;
    EXPECT_TRUE(r.chip().load_file(tmp.file("start.flash"), error)) << error;
  }
  r.b->set_max_insns(INSN_LIMIT);
  return r;
}

class Campaign : public ::testing::TestWithParam<Scenario> {};

TEST_P(Campaign, InvariantsHold) {
  const Scenario &s = GetParam();
  boardtest::TempDir tmp;
  sim::SocConfig cfg;
  s.config(cfg);
  ProgramRun r = prepared(cfg, s.elf, s.flash, tmp);
  if (s.before) s.before(r);
  const Start st = start_of(cfg, r.chip());
  finish(r);
  ASSERT_EQ(r.stop.reason, board::Stop::Breakpoint);
  check_record_and_console(r);
  check_makers_marks(r);
  check_flash(r, s, st);
  check_outcome(r, s);
  if (s.check) s.check(r);
  if (HasFailure()) std::cout << r.console().substr(0, 200000) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, Campaign, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return i.param.name; });

// ---------------------------------------------------------------- cut and rerun

// The power goes at the `occurrence`-th operation of this kind on this page (a spare
// transfer when `spare`), or `after` operations later: that operation and every later
// one fail. With `eighths` set, it goes instead after that many eighths of the operations
// of a clean run, counted first.
struct CutPoint {
  std::string name;
  Op::Kind kind;
  uint32_t block, page;
  bool spare;
  uint32_t occurrence = 1;
  uint32_t after = 0;
  uint32_t eighths = 0;
};

void PrintTo(const CutPoint &c, std::ostream *os) { *os << c.name; }

std::vector<CutPoint> cut_points() {
  using K = Op::Kind;
  // The table is rewritten after each of the six images: the n-th rewrite is the n-th
  // erase of block 1; the meta record is the program of page 2 that follows.
  return {
      // The scan reads the spare areas only; the first three eighths below fall into it.
      {"Scan_LastBlock", K::Read, 2047, 3, true},
      {"MainTableCopy_Erase", K::Erase, 2047, 0, false},
      {"MainTableCopy_Program", K::Program, 2047, 0, false},
      {"MainTableCopy_ReadBack", K::Read, 2047, 0, false},
      {"MainTableCopy_PatternProgram", K::Program, 2047, 0, true},
      {"MainTableCopy_PatternReadBack", K::Program, 2047, 0, true, 1, 1},
      {"MirrorTableCopy_Erase", K::Erase, 2046, 0, false},
      {"MirrorTableCopy_Program", K::Program, 2046, 0, false},
      {"MirrorTableCopy_PatternProgram", K::Program, 2046, 0, true},
      {"MirrorTableCopy_LastOperation", K::Program, 2046, 0, true, 1, 1},
      {"Bst_Erase", K::Erase, 0, 0, false},
      {"Bst_Program", K::Program, 0, 0, false},
      {"Bst_ReadBack", K::Read, 0, 0, false},
      {"FirstTableWrite_ReadOfTheOldTable", K::Read, 1, 0, false},
      {"FirstTableWrite_Erase", K::Erase, 1, 0, false},
      {"FirstTableWrite_SecondPage", K::Program, 1, 1, false},
      {"FirstTableWrite_EraseOfTheSecondBlock", K::Erase, 2, 0, false},
      {"FirstMetaWrite_Program", K::Program, 1, 2, false},
      {"FirstMetaWrite_ReadBack", K::Program, 1, 2, false, 1, 1},
      {"Bld_MiddlePage", K::Program, 3, 30, false},
      {"Bld_EraseOfTheSpareBlock", K::Erase, 4, 0, false},
      {"Hal_FirstPage", K::Program, 5, 0, false},
      {"ThirdTableWrite_Erase", K::Erase, 1, 0, false, 3},
      {"Pri_FirstErase", K::Erase, 7, 0, false},
      {"Pri_MiddleBlock", K::Program, 30, 32, false},
      {"Pri_LastDataPage", K::Program, 54, 52, false},
      {"Pri_EraseOfTheLastBlock", K::Erase, 70, 0, false},
      {"FourthTableWrite_FirstPage", K::Program, 1, 0, false, 4},
      {"FourthMetaWrite_Program", K::Program, 1, 2, false, 4},
      {"Rom_MiddleBlock", K::Program, 80, 10, false},
      {"Rom_EraseOfTheLastBlock", K::Erase, 150, 0, false},
      {"Dsp_FirstPage", K::Program, 151, 0, false},
      {"Dsp_LastDataPage", K::Program, 182, 49, false},
      {"LastTableWrite_Erase", K::Erase, 1, 0, false, 6},
      {"LastTableWrite_SecondPage", K::Program, 1, 1, false, 6},
      {"LastTableWrite_EraseOfTheSecondBlock", K::Erase, 2, 0, false, 6},
      {"LastMetaWrite_Program", K::Program, 1, 2, false, 6},
      {"LastMetaWrite_ReadBack_TheLastOperation", K::Program, 1, 2, false, 6, 1},
      {"Spread_1_of_8", K::Read, 0, 0, false, 1, 0, 1},
      {"Spread_2_of_8", K::Read, 0, 0, false, 1, 0, 2},
      {"Spread_3_of_8", K::Read, 0, 0, false, 1, 0, 3},
      {"Spread_4_of_8", K::Read, 0, 0, false, 1, 0, 4},
      {"Spread_5_of_8", K::Read, 0, 0, false, 1, 0, 5},
      {"Spread_6_of_8", K::Read, 0, 0, false, 1, 0, 6},
      {"Spread_7_of_8", K::Read, 0, 0, false, 1, 0, 7},
  };
}

class CutAndRerun : public ::testing::TestWithParam<CutPoint> {};

TEST_P(CutAndRerun, RerunRecovers) {
  const CutPoint &c = GetParam();
  boardtest::TempDir tmp;
  uint64_t n = 0;
  if (c.eighths) {
    ProgramRun clean = prepared({}, RF_TARGET_ELF, nullptr, tmp);
    finish(clean);
    n = clean.chip().ops() * c.eighths / 8;
  }
  ProgramRun cut = prepared({}, RF_TARGET_ELF, nullptr, tmp);
  sim::NandChip &chip = cut.chip();
  chip.faults().cut_after_ops = n;
  uint32_t seen = 0, countdown = 0;
  bool matched = false;
  chip.on_op = [&](const Op &op) {
    if (n) return;
    if (!matched) {
      matched = op.kind == c.kind && op.block == c.block && op.page == c.page && (op.column >= MAIN) == c.spare &&
                ++seen == c.occurrence;
      if (!matched) return;
      countdown = c.after;
    } else if (countdown) {
      countdown--;
    }
    if (countdown == 0 && chip.ops() > 0) chip.faults().cut_after_ops = n = chip.ops();
  };
  finish(cut);
  ASSERT_TRUE(chip.cut_seen() && n > 0) << "the run never reached the cut point";
  std::cout << "power cut after " << n << " flash operations (ramflasher-board --cut-after " << n << ")\n";
  RecordProperty("cut_after_ops", std::to_string(n));
  {
    SCOPED_TRACE("the cut run");
    ASSERT_EQ(cut.stop.reason, board::Stop::Breakpoint);
    check_record_and_console(cut);
    check_makers_marks(cut);
    // What it calls written is where the layout puts it.
    const board::ResultRecord rec = cut.b->result();
    const auto placed = image_placement([&](uint32_t b) { return chip.factory_bad(b); }, BLOCKS - 2);
    for (uint32_t id = 0; id < 15; id++) {
      if (cut.pkg.present(id) && rec.part[id] >> 24 == 0)
        expect_image_in(cut, id, placed[id], [&](uint32_t b) { return cut.marked(b); });
    }
  }
  std::string error;
  ASSERT_TRUE(chip.save_file(tmp.file("cut.flash"), error)) << error;

  SCOPED_TRACE("the rerun");
  ProgramRun again = prepared({}, RF_TARGET_ELF, nullptr, tmp);
  ASSERT_TRUE(again.chip().load_file(tmp.file("cut.flash"), error)) << error;
  const Start st = start_of({}, again.chip());
  finish(again);
  ASSERT_EQ(again.stop.reason, board::Stop::Breakpoint);
  check_record_and_console(again);
  check_makers_marks(again);
  check_flash(again, S("rerun"), st);
  check_outcome(again, S("rerun"));
  if (HasFailure()) std::cout << cut.console().substr(0, 100000) << "\n----- rerun -----\n" << again.console() << "\n";
}

INSTANTIATE_TEST_SUITE_P(PowerCut, CutAndRerun, ::testing::ValuesIn(cut_points()),
                         [](const ::testing::TestParamInfo<CutPoint> &i) { return i.param.name; });

}  // namespace
