// Interrupt-controller driver and the IRQ/FIQ mask bits.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "soc_fixture.h"

#include "bld/cpu.h"
#include "bld/vic.h"
#include "host_soc.h"

namespace {

using V = sim::Vic;
constexpr uint32_t B0 = V::BASE0, B1 = V::BASE1;

struct Write {
  uint32_t addr, value, cpsr;  // the status word when the write happened
  // The status word is left out of the comparison, so expected lists can carry 0 there. The
  // vic_init test checks it separately for each write.
  bool operator==(const Write &o) const { return addr == o.addr && value == o.value; }
};
void PrintTo(const Write &w, std::ostream *os) { *os << sim::hex32(w.addr) << "=" << sim::hex32(w.value); }

class VicTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    record();
  }
  // Both controllers record into one list, which keeps the order of writes across them. The hooks
  // belong to the model, so this must run again after each rebuild.
  void record() {
    writes.clear();
    auto rec = [this](uint32_t a, uint32_t v) { writes.push_back({a, v, soc->cpu.cpsr}); };
    soc->vic0.on_reg_write = rec;
    soc->vic1.on_reg_write = rec;
  }
  std::vector<Write> writes;
};

TEST_F(VicTest, InitResetsBothControllersWithInterruptsMaskedThenUnmasksIrqOnly) {
  const struct {
    uint32_t before, after;
  } cpsr_cases[] = {
      {0x000001d3, 0x00000153},  // IRQ and FIQ masked on entry
      {0x00000013, 0x00000053},  // both unmasked
      {0x6000009f, 0x6000005f},  // system mode, flags kept
      {0x00000033, 0x00000073},  // Thumb bit kept
  };
  // The trigger types of both controllers are cleared first, then each controller in turn gets its
  // select, enable and the two clear registers. All ones in a clear register covers all 32 lines.
  const std::vector<Write> expect = {
      {B0 + V::SENSE, 0, 0},         {B0 + V::BOTH_EDGES, 0, 0},    {B0 + V::EVENT, 0, 0},
      {B1 + V::SENSE, 0, 0},         {B1 + V::BOTH_EDGES, 0, 0},    {B1 + V::EVENT, 0, 0},
      {B0 + V::SELECT, 0, 0},        {B0 + V::ENABLE, 0, 0},        {B0 + V::ENABLE_CLR, 0xffffffff, 0},
      {B0 + V::EDGE_CLR, 0xffffffff, 0}, {B1 + V::SELECT, 0, 0},    {B1 + V::ENABLE, 0, 0},
      {B1 + V::ENABLE_CLR, 0xffffffff, 0}, {B1 + V::EDGE_CLR, 0xffffffff, 0},
  };
  for (const auto &c : cpsr_cases) {
    rebuild(cfg);
    record();
    for (V *v : {&soc->vic0, &soc->vic1}) {
      for (uint32_t off : {V::SELECT, V::ENABLE, V::SENSE, V::BOTH_EDGES, V::EVENT}) v->poke(off, 0x5a5a5a5a);
      v->latch_edge(0x80000001);
    }
    soc->cpu.cpsr = c.before;
    uint64_t accesses = host_access_count();
    vic_init();
    EXPECT_EQ(writes, expect);
    EXPECT_EQ(host_access_count() - accesses, expect.size()) << "vic_init reads nothing";
    // Holds even where the entry value had both masks clear, as with 0x13: vic_init has to mask
    // before its first write.
    for (const auto &w : writes) EXPECT_EQ(w.cpsr & (CPSR_I | CPSR_F), CPSR_I | CPSR_F) << std::hex << w.addr;
    // IRQ ends unmasked and FIQ masked whatever the entry state was: 0x13 becomes 0x53, so a
    // caller that had FIQ open does not get it back.
    EXPECT_EQ(soc->cpu.cpsr, c.after) << std::hex << c.before;
    for (V *v : {&soc->vic0, &soc->vic1}) {
      for (uint32_t off : {V::SELECT, V::ENABLE, V::SENSE, V::BOTH_EDGES, V::EVENT}) EXPECT_EQ(v->reg(off), 0u);
      EXPECT_EQ(v->latched(), 0u);
    }
  }
}

TEST_F(VicTest, SetTypeChangesOnlyTheLinesBitInItsController) {
  struct Regs {
    uint32_t sense, both, event;
  };
  const struct {
    uint32_t line, type;
    Regs before, after;
  } cases[] = {
      {33, VIC_TYPE_LEVEL_1, {0, 0x2, 0}, {0x2, 0, 0x2}},
      {5, VIC_TYPE_BOTH_EDGES, {0xffffffff, 0, 0xffffffff}, {0xffffffdf, 0x20, 0xffffffdf}},
      {0, VIC_TYPE_EDGE_1, {0x1, 0x1, 0}, {0, 0, 0x1}},
      {31, VIC_TYPE_EDGE_0, {0x80000000, 0x80000000, 0x80000000}, {0, 0, 0}},
      {63, VIC_TYPE_LEVEL_0, {0, 0x80000000, 0x80000000}, {0x80000000, 0, 0}},
      {32, VIC_TYPE_LEVEL_1, {0x10, 0x20, 0x40}, {0x11, 0x20, 0x41}},
      {12, 7, {0x1234, 0x5678, 0x9abc}, {0x1234, 0x5678, 0x9abc}},  // unknown type: rewritten unchanged
  };
  for (const auto &c : cases) {
    V &mine = c.line < 32 ? soc->vic0 : soc->vic1;
    mine.poke(V::SENSE, c.before.sense);
    mine.poke(V::BOTH_EDGES, c.before.both);
    mine.poke(V::EVENT, c.before.event);
    writes.clear();
    uint64_t accesses = host_access_count();
    vic_set_type(c.line, c.type);
    SCOPED_TRACE(testing::Message() << "line " << c.line << " type " << c.type);
    const std::vector<Write> expect = {{mine.base() + V::SENSE, c.after.sense, 0},
                                       {mine.base() + V::BOTH_EDGES, c.after.both, 0},
                                       {mine.base() + V::EVENT, c.after.event, 0}};
    EXPECT_EQ(writes, expect);
    EXPECT_EQ(host_access_count() - accesses, 6u) << "three reads and three writes, one controller";
  }
}

TEST_F(VicTest, EnableDisableAndAcknowledge) {
  soc->vic0.poke(V::ENABLE, 0x00000101);
  vic_enable(12);
  EXPECT_EQ(soc->vic0.enabled(), 0x00001101u);

  soc->vic1.poke(V::ENABLE, 0xffffffff);
  writes.clear();
  uint64_t accesses = host_access_count();
  vic_disable(40);
  EXPECT_EQ(host_access_count() - accesses, 1u);
  EXPECT_EQ(writes, (std::vector<Write>{{B1 + V::ENABLE_CLR, 0x00000100, 0}}));
  EXPECT_EQ(soc->vic1.enabled(), 0xfffffeffu);

  soc->vic0.latch_edge(0x7000);
  writes.clear();
  vic_ackint(14);
  EXPECT_EQ(writes, (std::vector<Write>{{B0 + V::EDGE_CLR, 0x00004000, 0}}));
  EXPECT_EQ(soc->vic0.latched(), 0x3000u);
}

TEST_F(VicTest, LinesBeyond63TouchNoRegister) {
  // 64 is the first number past the second controller's 32 lines. The access count covers reads as
  // well as writes, on either controller.
  for (uint32_t line : {64u, 200u, 0xffffffffu}) {
    uint64_t accesses = host_access_count();
    vic_set_type(line, VIC_TYPE_LEVEL_1);
    vic_enable(line);
    vic_disable(line);
    vic_ackint(line);
    EXPECT_EQ(host_access_count(), accesses) << line;
  }
}

TEST_F(VicTest, InterruptMaskRoutinesChangeOnlyTheirBits) {
  const struct {
    void (*fn)();
    uint32_t before, after;
  } cases[] = {
      {enable_interrupts, 0x600001d3, 0x60000153},
      {enable_interrupts, 0x00000053, 0x00000053},
      {enable_interrupts, 0x000000bf, 0x0000003f},
      {disable_interrupts, 0x60000013, 0x600000d3},
      {disable_interrupts, 0x0000003f, 0x000000ff},
  };
  for (const auto &c : cases) {
    soc->cpu.cpsr = c.before;
    c.fn();
    EXPECT_EQ(soc->cpu.cpsr, c.after) << std::hex << c.before;
  }
}

}  // namespace
