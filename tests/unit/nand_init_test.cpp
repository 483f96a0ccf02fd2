// Identification, device table, bank probe, timing words, controller set-up, placement
// and growth of the partitions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bld/gpio.h"
#include "nand_fixture.h"

namespace {

// A row with the given ID bytes and bank count, otherwise the 4096-block part.
nand_db_entry row_with(uint32_t id, uint32_t banks) {
  nand_db_entry r = k9f4g08u0a;
  r.id_maker = id >> 24;
  r.id_device = (id >> 16) & 0xff;
  r.id_3 = (id >> 8) & 0xff;
  r.id_4 = id & 0xff;
  r.banks = banks;
  return r;
}

struct Placement {
  uint32_t id, sblk, nblk;
};

}  // namespace

class NandInit : public NandTest {
 protected:
  // A fresh SoC whose chips answer with the given ID and geometry.
  void chips(uint32_t n, uint32_t id, uint32_t blocks = 2048) {
    sim::SocConfig c;
    c.nand.chips = n;
    c.nand.geometry.id = id;
    c.nand.geometry.blocks = blocks;
    rebuild_with(c);
  }
  void expect_placement(const std::vector<Placement> &p) {
    std::set<uint32_t> named;
    for (const auto &e : p) {
      EXPECT_EQ(flnand.sblk[e.id], e.sblk) << g_part_str[e.id];
      EXPECT_EQ(flnand.nblk[e.id], e.nblk) << g_part_str[e.id];
      named.insert(e.id);
    }
    for (uint32_t id = 0; id < PART_DEV_COUNT; id++) {
      if (named.count(id)) continue;
      EXPECT_EQ(flnand.sblk[id], 0u) << g_part_str[id];
      EXPECT_EQ(flnand.nblk[id], 0u) << g_part_str[id];
    }
  }
};

TEST_F(NandInit, DefaultChipGetsTheBuiltInRow) {
  EXPECT_EQ(nand_dev_init(), 0);
  EXPECT_EQ(take_console(), "Scanning device for bad blocks\r\n");
  EXPECT_EQ(nand_db_id, -1);
  EXPECT_EQ(flag_flnand_init, 1u);
  EXPECT_EQ(nand_is_init(), 1);
  EXPECT_EQ(flnand.banks, 1u);
  EXPECT_EQ(flnand.control, 0x03e00150u);
  EXPECT_EQ(flnand.blocks_per_bank, 2048u);
  EXPECT_EQ(flnand.main_size, 2048u);
  EXPECT_EQ(flnand.spare_size, 64u);
  EXPECT_EQ(flnand.pages_per_block, 64u);
  EXPECT_EQ(flnand.block_size, 131072u);
  expect_placement({{PART_ID_BST, 0, 1},
                    {PART_ID_PTB, 1, 2},
                    {PART_ID_BLD, 3, 2},
                    {PART_ID_HAL, 5, 2},
                    {PART_ID_PRI, 7, 64},
                    {PART_ID_ROM, 71, 80},
                    {PART_ID_DSP, 151, 32}});

  // The controller as nand_reset leaves it.
  EXPECT_EQ(soc->fio.reg(NAND_CONTROL) & ~0x0c0a0400u, 0x03e00150u);
  EXPECT_EQ(soc->fio.reg(NAND_EXT_CE_CTRL) & NAND_EXT_CE_EN, 0u);
  EXPECT_EQ(soc->fio.reg(FLASH_DMA_CTRL) & FLASH_DMA_CTRL_SD_ROUTE, 0u);
  EXPECT_TRUE(!soc->gpio.output_high(GPIO_NAND_WP) && !soc->gpio.hw_function(GPIO_NAND_WP));
}

TEST_F(NandInit, RowChoiceWithThisBuildsList) {
  // Every ID ends at the built-in row: 0x01da.... before the search, the rest by no match.
  for (uint32_t id : {0x01da9095u, 0x01da0000u, 0x01dc9095u, 0xecdc1095u, 0x01da9096u, 0u})
    EXPECT_EQ(nand_db_choose(G_nand_db, id), -1) << std::hex << id;
  const nand_db_entry *const empty[] = {nullptr};
  EXPECT_EQ(nand_db_choose(empty, 0xecdc1095), -1);
}

TEST_F(NandInit, RowChoiceExactThenMakerAndDevice) {
  const nand_db_entry other = row_with(0xecdc2000, 1);
  const nand_db_entry *const list[] = {&s34ml02g1, &other, &k9f4g08u0a, nullptr};
  EXPECT_EQ(nand_db_choose(list, 0xecdc1095), 2);  // exact match wins over an earlier maker match
  EXPECT_EQ(nand_db_choose(list, 0xecdc7777), 1);  // first maker-and-device match
  EXPECT_EQ(nand_db_choose(list, 0xecaa1095), -1);
  EXPECT_EQ(nand_db_choose(list, 0x01da9095), -1);  // diverted before the list
}

TEST_F(NandInit, BankDependentIdsProbeTheChips) {
  for (uint32_t id : {NAND_ID_BANKED_A, NAND_ID_BANKED_B}) {
    const nand_db_entry one = row_with(id, 1), two = row_with(id, 2);
    const nand_db_entry maker = row_with((id & 0xffff0000) | 0x1234, 1);
    const nand_db_entry *const both[] = {&one, &two, nullptr};
    const nand_db_entry *const only_two[] = {&maker, &two, nullptr};
    const nand_db_entry *const no_exact[] = {&maker, nullptr};
    const struct {
      const nand_db_entry *const *list;
      uint32_t chips;
      int32_t row;
    } cases[] = {
        {both, 2, 1},      // a row for exactly the chips found
        {both, 3, 0},      // else the one-bank row
        {only_two, 1, -1},  // else the default row, never the maker-and-device match
        {only_two, 3, -1},
        {no_exact, 1, 0},  // without an exact row they search like any other ID
    };
    for (const auto &c : cases) {
      chips(c.chips, id, 4096);
      flnand.banks = 0;
      EXPECT_EQ(nand_db_choose(c.list, id), c.row) << std::hex << id << std::dec << " chips " << c.chips;
      if (c.list != no_exact) {
        EXPECT_EQ(flnand.banks, c.chips);
      }
    }
  }
}

TEST_F(NandInit, BankProbeCountsAnsweringChipsAndRestoresTheGpioWords) {
  for (uint32_t n = 1; n <= 4; n++) {
    chips(n, 0x01da9095);
    soc->gpio.bank[1].poke(0x18, 0x12345678);
    soc->gpio.bank[1].poke(0x28, 0x00048000);
    soc->gpio.bank[1].poke(0x04, 0x00048000);  // pins 47 and 50 outputs, as the board sets them
    soc->gpio.bank[1].poke(0x00, 0x00008000);
    std::vector<std::pair<uint32_t, uint32_t>> gpio1;
    soc->gpio.on_reg_write = [&](uint32_t a, uint32_t v) {
      if (a >= 0x7000a000 && a < 0x7000b000) gpio1.push_back({a - 0x7000a000, v});
    };
    EXPECT_EQ(nand_probe_banks(0x01da9095, &s34ml02g1), n);
    soc->gpio.on_reg_write = nullptr;
    // The saved words go back last: alternate function, mask, then data.
    ASSERT_GE(gpio1.size(), 3u);
    const std::vector<std::pair<uint32_t, uint32_t>> restore(gpio1.end() - 3, gpio1.end());
    EXPECT_EQ(restore, (std::vector<std::pair<uint32_t, uint32_t>>{
                           {0x18, 0x12345678}, {0x28, 0x00048000}, {0x00, 0x00008000}}));
    EXPECT_NE(soc->fio.reg(NAND_EXT_CE_CTRL) & NAND_EXT_CE_EN, 0u);
  }
  EXPECT_EQ(nand_probe_banks(0x12345678, &s34ml02g1), 0u);  // chip 0 answers with another ID
  EXPECT_EQ(nand_probe_banks(0x01da9095, nullptr), 0u);
}

// A list row takes the bank count of the probe. With no bank answering, the set-up fails,
// and the reset leaves the chip enables as the probe left them.
TEST_F(NandInit, ListRowWithTheProbedBankCount) {
  const struct {
    uint32_t chips;
    bool silent_at_probe;  // the chip stops answering READ_ID once the probe starts
    int32_t result;
    uint32_t banks, control_after_reset;
  } cases[] = {
      {2, false, 0, 2, 0x03e00164},
      {1, true, -1, 0, 0x03e00160},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.silent_at_probe ? "silent" : "answering");
    reset_globals();
    chips(c.chips, 0xecdc1095, 4096);
    if (c.silent_at_probe) {
      soc->bus.observe_write = [this](uint32_t a, uint32_t v, unsigned) {
        if (a == NAND_CONTROL && (v & NAND_CONTROL_CE_MASK)) chip().faults().no_id = true;
      };
    }
    const nand_db_entry *const list[] = {&s34ml02g1, &k9f4g08u0a, nullptr};
    EXPECT_EQ(nand_init_db(list), c.result);
    soc->bus.observe_write = nullptr;
    EXPECT_EQ(nand_db_id, 1);
    EXPECT_EQ(flnand.banks, c.banks);
    EXPECT_EQ(flag_flnand_init, c.result == 0 ? 1u : 0u);
    EXPECT_EQ(flnand.blocks_per_bank, 4096u);
    EXPECT_EQ(flnand.control, 0x03e00160u);
    nand_reset();
    EXPECT_EQ(flnand.control, c.control_after_reset);
    EXPECT_NE(soc->fio.reg(NAND_EXT_CE_CTRL) & NAND_EXT_CE_EN, 0u);  // set by the probe, kept for 0 banks
    EXPECT_EQ(soc->gpio.hw_function(GPIO_NAND_CE1), c.banks == 2);
    nand_init_db_reset();
  }
}

// Up to five READ_ID commands; the first answer that is not 0 is the ID.
TEST_F(NandInit, ReadIdAttempts) {
  const struct {
    uint32_t answers_at;  // the attempt the chip first answers (0: never)
    uint32_t attempts;
    bool found;  // the ID was read, and with it the list's row chosen
  } cases[] = {{1, 1, true}, {3, 3, true}, {5, 5, true}, {6, 5, false}, {0, 5, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answers_at);
    chips(1, 0xecdc1095, 4096);
    chip().faults().no_id = true;
    uint32_t attempts = 0;
    bool probing = false;
    soc->bus.observe_write = [&](uint32_t a, uint32_t v, unsigned) {
      if (a == NAND_CONTROL && (v & NAND_CONTROL_CE_MASK)) probing = true;
      if (a != NAND_COMMAND || (v & 0xf) != NAND_CMD_READ_ID || probing) return;
      if (++attempts == c.answers_at) chip().faults().no_id = false;
    };
    const nand_db_entry *const list[] = {&k9f4g08u0a, nullptr};
    nand_init_db(list);
    soc->bus.observe_write = nullptr;
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(nand_db_id, c.found ? 0 : -1);
    nand_init_db_reset();
  }
}

TEST_F(NandInit, ChipThatGivesNoIdGetsTheDefaultRow) {
  sim::SocConfig c;
  c.nand.faults.no_id = true;
  rebuild_with(c);
  EXPECT_EQ(nand_init(), 0);
  EXPECT_EQ(nand_db_id, -1);
  EXPECT_EQ(flnand.banks, 1u);
  EXPECT_EQ(flnand.blocks_per_bank, 2048u);
}

TEST_F(NandInit, ResetChipEnablesByBankCount) {
  const struct {
    uint32_t banks;
    bool enabled_before;  // extra chip enables on and their pins in hardware function
    bool ext;
    uint32_t ce_bits;
    bool pins[3];
  } cases[] = {
      {1, false, false, 0x0, {false, false, false}}, {2, false, true, 0x4, {true, false, false}},
      {3, false, true, 0x8, {true, true, false}},    {4, false, true, 0x8, {true, true, true}},
      {1, true, false, 0x0, {true, true, true}},  // the pins are not taken back
      // Outside 1-4: nothing changes.
      {5, false, false, 0x4, {false, false, false}}, {5, true, true, 0x4, {true, true, true}},
      {0, true, true, 0x4, {true, true, true}},
  };
  for (const auto &c : cases) {
    rebuild_with(sim::SocConfig{});
    default_geometry();
    flnand.banks = c.banks;
    flnand.control = 0x03e00154;
    if (c.enabled_before) {
      reg_write32(NAND_EXT_CE_CTRL, NAND_EXT_CE_EN);
      for (uint32_t pin : {GPIO_NAND_CE1, GPIO_NAND_CE2, GPIO_NAND_CE3}) gpio_config_hw(pin);
    }
    nand_reset();
    EXPECT_EQ(soc->fio.reg(NAND_EXT_CE_CTRL) & NAND_EXT_CE_EN, c.ext ? NAND_EXT_CE_EN : 0u) << c.banks;
    EXPECT_EQ(flnand.control & NAND_CONTROL_CE_MASK, c.ce_bits) << c.banks;
    const uint32_t pins[3] = {GPIO_NAND_CE1, GPIO_NAND_CE2, GPIO_NAND_CE3};
    for (int i = 0; i < 3; i++) EXPECT_EQ(soc->gpio.hw_function(pins[i]), c.pins[i]) << c.banks << " pin " << pins[i];
    EXPECT_EQ(nand_is_init(), c.banks >= 1 && c.banks <= 4 ? 1 : 0);
  }
}

TEST_F(NandInit, TimingWordsAt100MHz) {
  core_100mhz();
  bring_up();
  const uint32_t expect[6] = {0x01010201, 0x01010101, 0x02010a02, 0x02010a06, 0x02010601, 0x000a0a01};
  const uint32_t got[6] = {flnand.timing0, flnand.timing1, flnand.timing2,
                           flnand.timing3, flnand.timing4, flnand.timing5};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(got[i], expect[i]) << i;
    EXPECT_EQ(soc->fio.reg(NAND_TIM0_REG + 4 * i), expect[i]) << i;
  }
  // nand_set_timing loads the same words from the same row.
  for (int i = 0; i < 6; i++) reg_write32(NAND_TIM0_REG + 4 * i, 0);
  EXPECT_EQ(nand_set_timing(), 0);
  for (int i = 0; i < 6; i++) EXPECT_EQ(soc->fio.reg(NAND_TIM0_REG + 4 * i), expect[i]) << i;
}

TEST_F(NandInit, TimingTrace) {
  // 216 MHz: a cycle of 4629 ps, so 7 cycles print as 32.403ns.
  trace_nand_timings("boot", 0, 0x01020307, 0x00000001, 0x0a000000, 0x00000003, 0x00000000, 0x000a0701);
  EXPECT_EQ(take_console(),
            "\r\n[NAND_DBG] boot\r\n"
            "CORE = 216000000 Hz (clk=4629ps)\r\n"
            "NAND_TIM0_REG = 0x01020307 (tCLS=4.629ns tALS=9.258ns tCS=13.887ns tDS=32.403ns)\r\n"
            "NAND_TIM1_REG = 0x00000001 (tCLH=0.000ns tALH=0.000ns tCH=0.000ns tDH=4.629ns)\r\n"
            "NAND_TIM2_REG = 0x0a000000 (tWP=46.290ns tWH=0.000ns tWB=0.000ns tRR=0.000ns)\r\n"
            "NAND_TIM3_REG = 0x00000003 (tRP=0.000ns tREH=0.000ns tRB=0.000ns tCEH=13.887ns)\r\n"
            "NAND_TIM4_REG = 0x00000000 (tREA=0.000ns tCLR=0.000ns tWHR=0.000ns tIR=0.000ns)\r\n"
            "NAND_TIM5_REG = 0x000a0701 (tWW=46.290ns tRHZ=32.403ns tAR=4.629ns tCHZ=18.516ns)\r\n"
            "\r\n");
}

TEST_F(NandInit, GrowthPastFactoryBadBlocks) {
  auto run = [](uint32_t first, uint32_t end) {
    std::vector<uint32_t> v;
    for (uint32_t b = first; b < end; b++) v.push_back(b);
    return v;
  };
  const struct {
    std::vector<uint32_t> factory_bad, late_bad;
    std::vector<Placement> moved;  // pri, rom, dsp
  } cases[] = {
      {{}, {}, {{PART_ID_PRI, 7, 64}, {PART_ID_ROM, 71, 80}, {PART_ID_DSP, 151, 32}}},
      {{8}, {}, {{PART_ID_PRI, 7, 65}, {PART_ID_ROM, 72, 80}, {PART_ID_DSP, 152, 32}}},
      {{2}, {}, {{PART_ID_PRI, 7, 64}, {PART_ID_ROM, 71, 80}, {PART_ID_DSP, 151, 32}}},  // inside ptb
      {{}, {8, 75}, {{PART_ID_PRI, 7, 64}, {PART_ID_ROM, 71, 80}, {PART_ID_DSP, 151, 32}}},
      // 71 lies in pri's grown range and is counted there.
      {{70, 71}, {}, {{PART_ID_PRI, 7, 66}, {PART_ID_ROM, 73, 80}, {PART_ID_DSP, 153, 32}}},
      {{6, 200}, {}, {{PART_ID_PRI, 8, 64}, {PART_ID_ROM, 72, 80}, {PART_ID_DSP, 152, 32}}},
      // No range reaches the table copies (2046 and 2047) or runs past the device's last
      // block: dsp is cut short below the copies, and a partition pushed past them gets no
      // blocks. With 100-2046 factory-bad only the main copy finds a block (2047).
      {run(170, 2040), {}, {{PART_ID_PRI, 7, 64}, {PART_ID_ROM, 71, 80}, {PART_ID_DSP, 151, 2046 - 151}}},
      {run(100, 2047), {}, {{PART_ID_PRI, 7, 64}, {PART_ID_ROM, 71, 2047 - 71}, {PART_ID_DSP, 2047, 0}}},
  };
  for (const auto &c : cases) {
    sim::SocConfig sc;
    for (uint32_t b : c.factory_bad) sc.nand.faults.factory_bad.push_back({b, 0});
    rebuild_with(sc);
    for (uint32_t b : c.late_bad) spare(b, 3)[0] = 0x00;
    nand_dev_init();
    std::vector<Placement> p = {{PART_ID_BST, 0, 1}, {PART_ID_PTB, 1, 2}, {PART_ID_BLD, 3, 2}};
    p.push_back({PART_ID_HAL, 5, c.factory_bad == std::vector<uint32_t>{6, 200} ? 3u : 2u});
    p.insert(p.end(), c.moved.begin(), c.moved.end());
    SCOPED_TRACE(testing::PrintToString(c.factory_bad) + " late " + testing::PrintToString(c.late_bad));
    expect_placement(p);
  }
}

TEST_F(NandInit, AddressForm) {
  default_geometry();
  EXPECT_EQ(addr_from_block_page(3, 5), 0x00062800u);
  flnand.main_size = 512;
  EXPECT_EQ(addr_from_block_page(3, 5), (3u * 64 + 5) << 9);
  flnand.main_size = 4096;
  EXPECT_EQ(addr_from_block_page(3, 5), 0xffffffffu);
}
