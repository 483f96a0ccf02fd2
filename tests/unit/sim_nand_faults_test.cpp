// The NAND model's fault knobs, seen through the controller's registers.
#include <algorithm>
#include <bitset>
#include <functional>

#include "sim_nand_ops.h"

using namespace nandsim;

namespace {

class NandFaultsTest : public NandSim {
 protected:
  void with(const sim::NandFaults &f) {
    sim::SocConfig sc = cfg;
    sc.nand.faults = f;
    rebuild(sc);
    init();
  }
};

uint32_t bits_differing(const uint8_t *a, const uint8_t *b, uint32_t n) {
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; i++) d += std::bitset<8>(a[i] ^ b[i]).count();
  return d;
}

}  // namespace

TEST_F(NandFaultsTest, EraseFailsOnceItsBlockHasHadItsErases) {
  sim::NandFaults f;
  f.erase_fail = {{3, 2}};
  with(f);
  EXPECT_EQ(erase(3), 0);
  EXPECT_EQ(erase(3), 0);
  auto data = pattern(geo().main_size, 4);
  ASSERT_EQ(program(3, 0, 1, data.data()), 0);
  EXPECT_EQ(erase(3), -1);
  EXPECT_EQ(0, std::memcmp(chip().page(3, 0), data.data(), data.size()));  // left as it was
  EXPECT_EQ(chip().erase_count(3), 2u);
  EXPECT_EQ(erase(4), 0);
}

TEST_F(NandFaultsTest, FailingPageReportsStatusAndIsHalfProgrammed) {
  sim::NandFaults f;
  f.program_fail = {{4, 2}};
  with(f);
  const uint32_t main = geo().main_size;
  auto data = pattern(3 * main, 6);
  EXPECT_EQ(program(4, 1, 3, data.data()), -1);
  EXPECT_EQ(last_status & (ERROR | ECC_FLAG), 0u);  // a chip status failure, not a controller error
  // Pages 1 and 3 of the same transfer are programmed; page 2 got the first half of its
  // main + spare bytes.
  EXPECT_EQ(0, std::memcmp(chip().page(4, 1), data.data(), main));
  EXPECT_EQ(0, std::memcmp(chip().page(4, 3), data.data() + 2 * main, main));
  const uint32_t half = static_cast<uint32_t>(geo().page_bytes() / 2);
  EXPECT_EQ(0, std::memcmp(chip().page(4, 2), data.data() + main, half));
  const uint8_t *rest = chip().page(4, 2) + half;
  EXPECT_TRUE(std::all_of(rest, rest + main - half, [](uint8_t v) { return v == 0xff; }));
  EXPECT_TRUE(chip().main_programmed(4, 2));
  // The status reflects the last operation.
  EXPECT_EQ(program(4, 5, 1, data.data()), 0);
}

TEST_F(NandFaultsTest, BitFlipsOnEveryReadRaiseTheEccFlag) {
  struct Case {
    uint32_t count;
    bool in_ecc;
  };
  const uint32_t main = geo().main_size, spare = geo().spare_size;
  for (Case c : {Case{1, false}, Case{2, false}, Case{1, true}, Case{3, true}}) {
    SCOPED_TRACE(::testing::Message() << c.count << (c.in_ecc ? " in the ECC" : " in the data"));
    sim::NandFaults f;
    f.bit_flips = {{7, 4, c.count, c.in_ecc}};
    with(f);
    auto data = pattern(main, 8);
    ASSERT_EQ(program(7, 4, 1, data.data()), 0);
    std::vector<uint8_t> stored(chip().page(7, 4), chip().page(7, 4) + geo().page_bytes());
    for (int pass = 0; pass < 2; pass++) {
      std::vector<uint8_t> back(main), sp(spare);
      EXPECT_EQ(read(7, 4, 1, back.data()), 0);
      EXPECT_EQ(last_status & (ECC_FLAG | ERROR), ECC_FLAG);
      EXPECT_EQ(bits_differing(back.data(), data.data(), main), c.in_ecc ? 0 : c.count);
      ASSERT_EQ(read_spare(7, 4, 1, sp.data()), 0);
      EXPECT_EQ(bits_differing(sp.data(), stored.data() + main, spare), c.in_ecc ? c.count : 0);
    }
    EXPECT_EQ(0, std::memcmp(chip().page(7, 4), stored.data(), stored.size()));  // the storage is intact
    std::vector<uint8_t> other(main);
    EXPECT_EQ(read(7, 5, 1, other.data()), 0);
    EXPECT_EQ(last_status & ECC_FLAG, 0u);
  }
}

// A program that stores a byte changed, with an ECC that agrees: the page reads back with
// that byte changed and no ECC flag, the storage holds it, and nothing else differs. A main
// byte goes wrong with the main-area program, a spare byte with a spare program.
TEST_F(NandFaultsTest, CorruptionReadsBackChangedWithAConsistentEcc) {
  const uint32_t main = geo().main_size, spare = geo().spare_size;
  struct Case {
    const char *name;
    uint32_t byte;
    uint8_t mask;
  };
  const Case cases[] = {
      {"first main byte", 0, 0xff},
      {"a bit in the second sector", 700, 0x10},
      {"last main byte", main - 1, 0x81},
      {"first free spare byte", main + 1, 0xff},
      {"last byte of the page (a free spare byte)", main + spare - 1, 0x01},
  };
  const auto data = pattern(main, 5);
  auto oob = pattern(spare, 6);  // as a spare program sends it: the ECC bytes left at 0xff
  for (uint32_t i = 0; i < spare; i++)
    if (sim::NandChip::ecc_byte(geo(), main + i)) oob[i] = 0xff;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::NandFaults f;
    f.corruptions = {{7, 4, c.byte, c.mask}};
    with(f);
    ASSERT_EQ(program(7, 4, 1, data.data()), 0);
    ASSERT_EQ(program_spare(7, 4, 1, oob.data()), 0);
    ASSERT_EQ(program(7, 5, 1, data.data()), 0);  // the next page is sound

    std::vector<uint8_t> want(main + spare), back(main), sp(spare);
    std::memcpy(want.data(), data.data(), main);
    std::memcpy(want.data() + main, oob.data(), spare);
    want[c.byte] ^= c.mask;
    ASSERT_EQ(read(7, 4, 1, back.data()), 0);
    EXPECT_EQ(last_status & (ECC_FLAG | ERROR), 0u) << "the ECC agrees with what was stored";
    EXPECT_EQ(back, std::vector<uint8_t>(want.begin(), want.begin() + main));
    ASSERT_EQ(read_spare(7, 4, 1, sp.data()), 0);
    // The stored code is the complement of the code of what is stored.
    for (uint32_t sec = 0; sec < main / 512; sec++) {
      uint8_t code[3];
      sim::hamming512(want.data() + 512 * sec, code);
      for (uint32_t j = 0; j < 3; j++) want[main + sim::ecc_spare_offset(main, sec) + j] = static_cast<uint8_t>(~code[j]);
    }
    EXPECT_EQ(sp, std::vector<uint8_t>(want.begin() + main, want.end()));
    EXPECT_EQ(chip().page(7, 4)[c.byte], want[c.byte]) << "the storage holds what the program stored";
    ASSERT_EQ(read(7, 5, 1, back.data()), 0);
    EXPECT_EQ(back, data);
  }
}

TEST_F(NandFaultsTest, CorruptionOfAnEccByteOrOfNoBitIsRefused) {
  for (sim::NandFaults::Corruption c : {sim::NandFaults::Corruption{1, 0, 2048 + 8, 0x01},
                                        sim::NandFaults::Corruption{1, 0, 2048 + 58, 0x01},
                                        sim::NandFaults::Corruption{1, 0, 10, 0x00},
                                        sim::NandFaults::Corruption{1, 0, 2112, 0x01}}) {
    SCOPED_TRACE(c.byte);
    sim::NandFaults f;
    f.corruptions = {c};
    EXPECT_THROW(sim::NandChip(soc->ctx, geo(), f, 0), std::invalid_argument);
  }
}

TEST_F(NandFaultsTest, StuckBitsHoldTheirLevel) {
  sim::NandFaults f;
  const uint32_t main = geo().main_size;
  f.stuck_bits = {{5, 0, 10, 3, 1}, {5, 0, main + 20, 0, 0}};
  with(f);
  std::vector<uint8_t> sp(geo().spare_size);
  ASSERT_EQ(read_spare(5, 0, 1, sp.data()), 0);
  EXPECT_EQ(sp[20], 0xfe);  // stuck at 0 on an erased page
  std::vector<uint8_t> zeros(main, 0), back(main);
  ASSERT_EQ(program(5, 0, 1, zeros.data(), false), 0);
  ASSERT_EQ(read(5, 0, 1, back.data(), false), 0);
  EXPECT_EQ(back[10], 0x08);  // stuck at 1: the program could not clear it
  EXPECT_EQ(back[11], 0x00);
  ASSERT_EQ(erase(5), 0);
  ASSERT_EQ(read_spare(5, 0, 1, sp.data()), 0);
  EXPECT_EQ(sp[20], 0xfe);
}

TEST_F(NandFaultsTest, FailingSpareReadSetsTheControllerError) {
  sim::NandFaults f;
  f.spare_read_fail = {{6, 1}};
  with(f);
  std::vector<uint8_t> sp(4 * geo().spare_size), page(geo().main_size);
  EXPECT_EQ(read_spare(6, 0, 4, sp.data()), -1);
  EXPECT_TRUE(last_status & ERROR);
  EXPECT_EQ(read_spare(6, 2, 2, sp.data()), 0);
  EXPECT_EQ(read(6, 1, 1, page.data()), 0);  // a main-area read with ECC is not hit
  EXPECT_EQ(last_status & (ERROR | ECC_FLAG), 0u);
}

TEST_F(NandFaultsTest, PowerCutStopsEveryLaterOperation) {
  sim::NandFaults f;
  f.cut_after_ops = 3;
  with(f);
  auto data = pattern(geo().main_size, 2);
  std::vector<uint8_t> back(geo().main_size);
  ASSERT_EQ(erase(1), 0);
  ASSERT_EQ(program(1, 0, 1, data.data()), 0);
  ASSERT_EQ(read(1, 0, 1, back.data()), 0);
  EXPECT_TRUE(chip().power_cut());
  EXPECT_FALSE(chip().cut_seen()) << "no operation has met the cut yet";
  const uint64_t before = soc->clock.now_ps();
  EXPECT_EQ(program(1, 1, 1, data.data()), -1);
  const uint64_t after = soc->clock.now_ps();
  EXPECT_TRUE(chip().cut_seen());
  EXPECT_GT(chip().cut_ps(), before);
  EXPECT_LE(chip().cut_ps(), after);
  EXPECT_FALSE(chip().main_programmed(1, 1));
  EXPECT_EQ(read(1, 0, 1, back.data()), -1);
  EXPECT_TRUE(last_status & ERROR);
  EXPECT_EQ(erase(1), -1);
  EXPECT_EQ(0, std::memcmp(chip().page(1, 0), data.data(), data.size()));
  command(CMD_READ_ID);
  EXPECT_EQ(reg_read32(NAND_ID_VALUE), 0u);
  EXPECT_EQ(chip().ops(), 3u);
  EXPECT_LE(chip().cut_ps(), after) << "the time of the first refused operation stays";
}

TEST_F(NandFaultsTest, FactoryMarksAreOnTheNewChip) {
  struct Case {
    uint32_t main, spare, page, marker;
  };
  for (Case c : {Case{2048, 64, 1, 0}, Case{512, 16, 0, 5}}) {
    SCOPED_TRACE(c.main);
    sim::SocConfig sc = cfg;
    sc.nand.geometry.main_size = c.main;
    sc.nand.geometry.spare_size = c.spare;
    sc.nand.faults = {};
    sc.nand.faults.factory_bad = {{9, c.page}};
    rebuild(sc);
    init();
    std::vector<uint8_t> sp(4 * c.spare);
    ASSERT_EQ(read_spare(9, 0, 4, sp.data()), 0);
    for (uint32_t i = 0; i < sp.size(); i++) {
      EXPECT_EQ(sp[i], i == c.page * c.spare + c.marker ? 0x00 : 0xff) << "byte " << i;
    }
  }
}

// The controller ends a matching operation with its error bit and carries nothing out;
// operations that do not match go through.
TEST_F(NandFaultsTest, ControllerErrorsEndTheOperationUndone) {
  using Op = sim::NandFaults::ControllerError::Op;
  alignas(32) static uint8_t dst[3 * 2048];
  auto data = pattern(3 * geo().main_size, 5);
  const struct {
    const char *name;
    Op op;
    std::function<int(uint32_t block, uint32_t page)> run;  // the page range it covers starts at `page`
  } ops[] = {
      {"erase", Op::Erase, [&](uint32_t b, uint32_t) { return erase(b); }},
      {"page program", Op::Program, [&](uint32_t b, uint32_t p) { return program(b, p, 3, data.data()); }},
      {"page read", Op::Read, [&](uint32_t b, uint32_t p) { return read(b, p, 3, dst); }},
      {"spare program", Op::SpareProgram, [&](uint32_t b, uint32_t p) { return program_spare(b, p, 3, data.data()); }},
      {"spare read", Op::SpareRead, [&](uint32_t b, uint32_t p) { return read_spare(b, p, 3, dst); }},
  };
  for (const auto &o : ops) {
    for (uint8_t bit : {25, 26}) {
      SCOPED_TRACE(::testing::Message() << o.name << ", bit " << int(bit));
      sim::NandFaults f;
      f.controller_errors = {{o.op, 8, 4, bit}};
      with(f);
      chip().page(8, 4)[7] = 0x12;  // something an erase or a read would show
      const std::vector<uint8_t> before(chip().page(8, 4), chip().page(8, 4) + geo().page_bytes());
      std::memset(dst, 0x5a, sizeof dst);

      const int r = o.run(8, 2);  // pages 2-4
      // The helpers stop at either bit, but a page read goes on to its ECC check on bit 26.
      EXPECT_EQ(r, o.op == Op::Read && bit == 26 ? 0 : -1);
      EXPECT_EQ(last_status & (ERROR | ECC_FLAG), 1u << bit);
      EXPECT_EQ(std::vector<uint8_t>(chip().page(8, 4), chip().page(8, 4) + geo().page_bytes()), before);
      EXPECT_EQ(chip().erase_count(8), 0u);
      EXPECT_EQ(chip().program_count(8, 2), 0u);
      EXPECT_TRUE(std::all_of(dst, dst + sizeof dst, [](uint8_t v) { return v == 0x5a; }));

      // Another block, or a run of pages that does not cover page 4, is not hit.
      EXPECT_EQ(o.run(9, 2), 0);
      if (o.op != Op::Erase) {
        EXPECT_EQ(o.run(8, 5), 0);
      }
      EXPECT_EQ(last_status & (ERROR | ECC_FLAG), 0u);
      EXPECT_TRUE(soc->errors.empty()) << soc->errors.format();
    }
  }
}
