// Board clock layer: boot-device bits, bus clocks, flash timing conversion, the
// flash-controller start-up steps and the full-HAL-image back end.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "bld/io.h"
#include "clock/kivhal.h"
#include "clock/kivhalmini.h"
#include "clock_fixture.h"
#include "reg_write.h"

using ClockBoard = ClockTest;

// System-configuration word -> boot type -> boot-device bits.
TEST_F(ClockBoard, BootTypeAndBootDeviceBitsFollowTheSystemConfiguration) {
  // One row gives the system-configuration word, the boot type expected for it and the boot-device
  // bits expected for it. A type of -1 goes with no boot-device bits.
  struct Case {
    uint32_t sysconfig;
    int32_t type;
    uint32_t bits;
  };
  // With bits 10 and 16 both set, a further bit decides the type: 0x00090400 adds bit 19 and gives
  // 5, 0x00810400 adds bit 23 and gives 6. With no further bit, 0x00010400 gives -1.
  const Case cases[] = {
      {0x00000000, 0, BOOT_MEDIA_NAND},
      {0x00000400, 1, BOOT_MEDIA_NAND},
      {0x00000401, 2, 0},
      {0x00040400, 1, BOOT_MEDIA_NAND},  // bit 18 is not looked at with bit 10 alone
      {0x00040000, 4, BOOT_MEDIA_SDMMC},
      {0x00050000, 4, BOOT_MEDIA_SDMMC},  // bit 18 wins over bit 16 alone
      {0x00010000, 3, BOOT_MEDIA_PROM},
      {0x00010400, -1, 0},
      {0x00090400, 5, 0},
      {0x00810400, 6, 0},
      {0x20010400, 7, 0},
      {0x40010400, 8, 0},
      {0x60010400, 7, 0},  // bit 29 before bit 30
  };
  for (const Case &c : cases) {
    cfg.sysconfig = c.sysconfig;
    // The SoC is built from cfg, so the word has to be in cfg before this call; changing cfg
    // afterwards would leave the old value in the model.
    fresh_soc();
    SCOPED_TRACE(testing::Message() << "sysconfig 0x" << std::hex << c.sysconfig);
    EXPECT_EQ(kiv_mini_get_boot_type(), c.type);
    EXPECT_EQ(rct_boot_from(), c.bits);
    EXPECT_EQ(rct_get_system_configuration(), c.sysconfig);
  }
}

TEST_F(ClockBoard, HostInterfaceTypeFromBits17_19_20) {
  // Bit 17 is the gate: without it the type is 0, even with bits 19 and 20 set (0x180000) or with
  // all the other bits set (0xffe5ffff). With it, bits 20:19 choose: none gives 2, bit 20 gives 1,
  // bit 19 gives 4, both give 3.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x020000, 2}, {0x120000, 1}, {0x0a0000, 4}, {0x1a0000, 3}, {0x180000, 0}, {0, 0}, {0xffe5ffff, 0},
  };
  for (auto [sysconfig, type] : cases) {
    cfg.sysconfig = sysconfig;
    fresh_soc();
    EXPECT_EQ(kiv_get_hif_type_func(0, 0, 0, 0), type) << std::hex << sysconfig;
  }
}

// AHB is the core clock and APB half of it, whatever the HAL's own APB view (PLL 7) says.
TEST_F(ClockBoard, BusClocksComeFromTheCoreClock) {
  struct Case {
    // apb_hz is what the board layer returns and pll7_hz what the HAL's own view returns. They are
    // kept apart because the last row makes them differ.
    uint32_t ctrl, post, core_hz, apb_hz, pll7_hz;
  };
  // The core runs at 24 MHz x (intprog + 1) / (2 x post), rounded down. In the first row intprog
  // is 0x11, so 24 x 18 / 2 = 216 MHz. In the last, 432 MHz / 32,768 gives 13,183 and half of
  // that, rounded down, 6,591; there 4 x 0x4000 is 0x10000, whose low 16 bits are 0, and the HAL's
  // view reports 0xffffffff.
  const Case cases[] = {
      {0x11100000, 1, 216'000'000, 108'000'000, 108'000'000},  // start values
      {pll_ctrl(0), 12012, 999, 499, 499},                     // 24 MHz / 24024: an odd core clock
      {pll_ctrl(17), 0x4000, 13'183, 6'591, 0xffffffff},       // PLL 7's 4 x post wraps to 0
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "post 0x" << std::hex << c.post);
    set_core(c.ctrl, c.post);
    EXPECT_EQ(get_core_bus_freq_hz(), c.core_hz);
    EXPECT_EQ(get_ahb_bus_freq_hz(), c.core_hz);
    EXPECT_EQ(get_apb_bus_freq_hz(), c.apb_hz);
    EXPECT_EQ(kiv_get_apb_clock_frequency_func(0, 0, 0, 0), c.pll7_hz);
  }
}

TEST_F(ClockBoard, FlashTimingConvertsNanosecondsToCoreCycles) {
  struct Clock {
    uint32_t ctrl, post, hz;
  };
  // 24 MHz x 25 / (2 x 3).
  const Clock mhz100{pll_ctrl(24), 3, 100'000'000};   // T = 10,000 ps
  // 24 MHz x 45 / (2 x 4). The period is not a whole number of picoseconds, so these rows also
  // cover the rounding of T.
  const Clock mhz135{pll_ctrl(44), 4, 135'000'000};   // T = 7,407 ps
  // The power-down bit makes the core clock read as 0 Hz, which gives the conversion no period to
  // divide by; the rows below expect 1 cycle for it.
  const Clock hz0{pll_ctrl(17, 0, 0, KIV_PLL_CTRL_POWER_DOWN), 1, 0};
  const Clock hz999{pll_ctrl(0), 12012, 999};
  struct Case {
    const Clock *clock;
    int32_t mode;
    uint32_t ns, cycles;
  };
  // CEIL rounds ns / T up: 12 ns at 10 ns a cycle takes 2. FLOOR_HALF takes half a cycle off and
  // rounds down: 70 ns is 7 - 0.5, so 6, and 25 ns is exactly 2 while 24 ns falls to 1. At 135
  // MHz, 70,000 / 7,407 is about 9.45, less 0.5 leaves 8. The result is at least 1 in both modes,
  // also for 0 ns.
  const Case cases[] = {
      {&mhz100, FLASH_TIMING_CEIL, 0, 1},         {&mhz100, FLASH_TIMING_CEIL, 10, 1},
      {&mhz100, FLASH_TIMING_CEIL, 12, 2},        {&mhz100, FLASH_TIMING_CEIL, 20, 2},
      {&mhz100, FLASH_TIMING_CEIL, 100, 10},      {&mhz100, FLASH_TIMING_FLOOR_HALF, 0, 1},
      {&mhz100, FLASH_TIMING_FLOOR_HALF, 3, 1},   {&mhz100, FLASH_TIMING_FLOOR_HALF, 14, 1},
      {&mhz100, FLASH_TIMING_FLOOR_HALF, 24, 1},  {&mhz100, FLASH_TIMING_FLOOR_HALF, 25, 2},
      {&mhz100, FLASH_TIMING_FLOOR_HALF, 70, 6},  {&mhz135, FLASH_TIMING_CEIL, 10, 2},
      {&mhz135, FLASH_TIMING_CEIL, 20, 3},        {&mhz135, FLASH_TIMING_CEIL, 100, 14},
      {&mhz135, FLASH_TIMING_FLOOR_HALF, 70, 8},  {&mhz135, 7, 70, 8},  // any non-zero mode
      {&hz0, FLASH_TIMING_CEIL, 100, 1},          {&hz0, FLASH_TIMING_FLOOR_HALF, 100, 1},
      {&hz999, FLASH_TIMING_CEIL, 100, 1},        {&hz999, FLASH_TIMING_FLOOR_HALF, 0, 1},
  };
  for (const Case &c : cases) {
    set_core(c.clock->ctrl, c.clock->post);
    // The cycle counts mean nothing at another clock, so a wrong core frequency ends the test here
    // instead of failing as a timing error.
    ASSERT_EQ(get_core_bus_freq_hz(), c.clock->hz);
    EXPECT_EQ(flash_timing(c.mode, c.ns), c.cycles) << c.clock->hz << " Hz, mode " << c.mode << ", " << c.ns << " ns";
  }
}

TEST_F(ClockBoard, PeripheralClocksSetAndReadBack) {
  EXPECT_EQ(rct_set_uart_pll(), KIV_HAL_SUCCESS);
  // The UART divider's reference is 24 MHz and the request is 24 MHz too, hence a divisor of 1.
  EXPECT_EQ(rct(0x038), 1u);
  EXPECT_EQ(get_uart_freq_hz(), 24'000'000u);
  EXPECT_EQ(rct_set_sd_pll(48'000'000), KIV_HAL_SUCCESS);  // 432 MHz / 9
  EXPECT_EQ(rct(0x00c), 9u);
  EXPECT_EQ(get_sd_freq_hz(), 48'000'000u);
  EXPECT_EQ(rct_set_ssi_pll(), KIV_HAL_SUCCESS);  // 108 MHz / 8
  EXPECT_EQ(get_ssi_freq_hz(), 13'500'000u);
  EXPECT_EQ(rct_set_ssi2_pll(), KIV_HAL_SUCCESS);
  EXPECT_EQ(get_ssi2_freq_hz(), 13'500'000u);
  // A request the divider cannot meet keeps the old setting.
  EXPECT_EQ(rct_set_sd_clock_frequency(500'000'000), KIV_HAL_FAILURE);
  // 500 MHz lies above the 432 MHz reference, so the divisor would come out as 0. The refusal must
  // leave the 9 from the 48 MHz request in place.
  EXPECT_EQ(rct(0x00c), 9u);
}

TEST_F(ClockBoard, ClockSourceSelectWritesOnlyAChange) {
  clock_source_select(0);  // already 0
  // The number of writes is checked because the register's value alone could not tell a skipped
  // write from one that stores the same value again.
  EXPECT_EQ(rct_writes(), 0u);
  clock_source_select(5);
  ASSERT_EQ(rct_writes(), 1u);
  EXPECT_EQ(rct(0x2dc), 5u);
  clock_source_select(5);
  EXPECT_EQ(rct_writes(), 1u);
}

// Read-modify-writes that clear only their own bits: the DMA enable word first, then the
// route word; random-read mode off with the rest of FLASH_CTRL kept.
TEST_F(ClockBoard, FlashControllerStartUpClearsDmaAndRandomReadBits) {
  // Both words start with all bits set, so each bit the code clears shows up: bits 8 and 9 of the
  // enable word, bits 1 and 3 of the route word.
  soc->fio_dma_enable.poke(0, 0xffffffff);
  soc->fio_dma_route.poke(0, 0xffffffff);
  std::vector<RegWrite> w;
  // The two words belong to different register blocks. Watching the bus puts their writes into one
  // list, which is what lets the order between them be checked.
  soc->bus.observe_write = [&](uint32_t a, uint32_t v, unsigned) { w.push_back({a, v}); };
  enable_fio_dma();
  EXPECT_EQ(w, (std::vector<RegWrite>{{0x6000b054, 0xfffffcff}, {0x6000a050, 0xfffffff5}}));
  EXPECT_EQ(soc->fio_dma_enable.reg(0), 0xfffffcffu);
  EXPECT_EQ(soc->fio_dma_route.reg(0), 0xfffffff5u);
  // The observer refers to the local w, which is gone once the test body ends while the SoC lives
  // on until teardown, so it is detached first.
  soc->bus.observe_write = nullptr;

  // Bit 1 is the one cleared: 0x17 becomes 0x15, and 0x15, where it is clear already, stays as it
  // is.
  const std::pair<uint32_t, uint32_t> ctrl[] = {{0x2, 0x0}, {0x17, 0x15}, {0x15, 0x15}};
  for (auto [before, after] : ctrl) {
    reg_write32(0x60001000, before);
    fio_exit_random_mode();
    EXPECT_EQ(reg_read32(0x60001000), after) << std::hex << before;
  }
}

// Step 3 (the RCT+0x260 / +0x78 writes) runs only when bit 31 of RCT+0x14 is set and
// RCT+0x78 reads exactly 1; the other steps always.
TEST_F(ClockBoard, PllInitSequence) {
  const uint32_t pll1 = 0x2c100000, pll9 = 0x1f100000;  // start values of RCT+0x14 and +0x54
  struct Case {
    const char *what;
    uint32_t src_sel, pll1_ctrl, reg78, reg_fc, pll9_ctrl;
    std::vector<RegWrite> writes;
  };
  // These writes end the sequence in all rows: bits 31:28 set in +0xfc, then +0x54 with bit 0
  // clear, then with bits 20 and 0 set. The start value of +0x54 has bit 20 set already, so the
  // last write changes bit 0 alone.
  const std::vector<RegWrite> tail = {{0xfc, 0xf0000000}, {0x54, pll9}, {0x54, pll9 | 0x100001}};
  // The second row starts from values that make each step visible: +0x2dc holds 3 and is brought
  // to 0, a write missing from the rows where it is 0 already; +0xfc holds 5, which must survive
  // the OR; +0x54 has bit 0 set, which must be cleared before it is set again.
  const Case cases[] = {
      {"start values", 0, pll1, 0, 0, pll9, tail},
      {"every condition met",
       3,
       pll1 | 0x80000000,
       1,
       0x5,
       pll9 | 1,
       {{0x2dc, 0}, {0x260, 1}, {0x078, 1}, {0x260, 0}, {0xfc, 0xf0000005}, {0x54, pll9}, {0x54, pll9 | 0x100001}}},
      {"RCT+0x78 not exactly 1", 0, pll1 | 0x80000000, 2, 0, pll9, tail},
      {"bit 31 of RCT+0x14 clear", 0, pll1, 1, 0, pll9, tail},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_soc();
    // The expected writes are built from these two start values, so a model that starts
    // differently stops the test before the comparison.
    ASSERT_EQ(rct(0x014), pll1);
    ASSERT_EQ(rct(0x054), pll9);
    poke(0x2dc, c.src_sel);
    poke(0x014, c.pll1_ctrl);
    poke(0x078, c.reg78);
    poke(0x0fc, c.reg_fc);
    poke(0x054, c.pll9_ctrl);
    rct_pll_init();
    std::vector<RegWrite> w;
    // Only offset and value are compared; the time recorded with each write is left out. Values
    // set with poke do not appear in this list.
    for (const auto &x : soc->rct.writes()) w.push_back({x.offset, x.value});
    EXPECT_EQ(w, c.writes);
    // This word lies outside the RCT block, so the list above cannot show it; its final value is
    // checked in each row instead.
    EXPECT_EQ(soc->word_60013700.reg(0), 0x40u);
  }
}

TEST_F(ClockBoard, CheckMemAccessAcceptsOnlyTheDramWindow) {
  struct Case {
    uint32_t a, b;
    int32_t result;
  };
  // Both addresses must lie in 0xc0000000 to 0xcfffffff, ends included, in either order; equal
  // addresses pass. One address outside is enough for -1, as is a pair that encloses the whole
  // window.
  const Case cases[] = {
      {0xc0000000, 0xcfffffff, 0}, {0xcfffffff, 0xc0000000, 0},  {0xc0100000, 0xc0100000, 0},
      {0xbfffffff, 0xc0000000, -1}, {0xc0000000, 0xbfffffff, -1}, {0xd0000000, 0xc0000000, -1},
      {0xc0000000, 0xd0000000, -1}, {0x00000000, 0xffffffff, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(check_mem_access(c.a, c.b), c.result) << std::hex << c.a << " " << c.b;
}

// ---------------------------------------------------------------- the full HAL image

namespace {

struct HalCall {
  uint32_t entry, a0, a1, a2, a3;
};
// The fake entries are plain functions reached through the image's table and get no context
// pointer, so the call log and the value to return have to be globals.
std::vector<HalCall> hal_calls;
uint32_t hal_result;

// The entry's byte offset is a template argument, so each table slot gets a function of its own
// and the log tells which slot was called.
template <uint32_t ENTRY>
uint32_t fake_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  hal_calls.push_back({ENTRY, a0, a1, a2, a3});
  return hal_result;
}

// A stand-in image at KIV_HAL_IMAGE_BASE: only its function table, whose entries lead to
// host functions (base + func_offset wraps to the host address under -m32).
class ClockFullHal : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    // Without MAP_FIXED the address is only a hint: an existing mapping is never overwritten, but
    // the kernel may place the page elsewhere. That is why the returned address is compared below.
    void *p = mmap(reinterpret_cast<void *>(KIV_HAL_IMAGE_BASE), 0x1000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot map the HAL image address";
    // Stored before the address check, so that TearDown also unmaps a page that landed elsewhere
    // and caused a skip.
    image_ = p;
    if (p != reinterpret_cast<void *>(KIV_HAL_IMAGE_BASE)) GTEST_SKIP() << "HAL image address is taken";
    // Each entry used by the cases below needs an add here. Slots not filled stay 0 in the fresh
    // mapping, so a call through one would jump to the image base itself, which is mapped without
    // execute permission.
    add<0x218>(); add<0x230>(); add<0x238>(); add<0x258>(); add<0x278>(); add<0x298>();
    add<0x2c0>(); add<0x350>(); add<0x368>(); add<0x390>(); add<0x3a8>(); add<0x3b0>();
    add<0x3e0>(); add<0x3e8>(); add<0x3f8>(); add<0x400>(); add<0x410>(); add<0x418>();
    add<0x428>(); add<0x430>(); add<0x440>(); add<0x460>(); add<0x470>(); add<0x478>();
    add<0x500>(); add<0x518>(); add<0x650>();
    hal_calls.clear();
  }
  void TearDown() override {
    // The selection is dropped before the page goes away, so g_haladdr never points at unmapped
    // memory.
    g_haladdr = 0;
    if (image_) munmap(image_, 0x1000);
    ClockTest::TearDown();
  }
  template <uint32_t ENTRY>
  void add() {
    auto *table = static_cast<uint32_t *>(image_);
    // ENTRY is a byte offset and the table is indexed in words: 0x238 is word 142, with its
    // name_offset in word 143.
    table[ENTRY / 4] = bus_addr(reinterpret_cast<uintptr_t>(&fake_entry<ENTRY>)) - KIV_HAL_IMAGE_BASE;
    table[ENTRY / 4 + 1] = 0;  // name_offset, never read
  }
  void *image_ = nullptr;
};

}  // namespace

TEST_F(ClockFullHal, SelectedOperationsCallTheImageAndPostProcessItsResult) {
  struct Case {
    // The first argument expected by the image is a0, image_result is what the fake returns, and
    // result is what the operation must make of it.
    const char *name;
    bool needs_selection;  // false: the operation calls the image whatever g_haladdr holds
    uint32_t entry, a0, image_result, result;
    uint32_t (*op)();
  };
  // Most rows pass the image's value through. Others derive theirs: the APB clock is half of 333,
  // rounded down to 166; 20 ns at a reported 100 MHz is 2 cycles; the Ethernet check looks at bit
  // 7 alone, so 0xffffff7f gives 0.
  const Case cases[] = {
      {"rct_boot_from", true, 0x238, 0, 4, BOOT_MEDIA_SDMMC, [] { return rct_boot_from(); }},
      {"rct_boot_from", true, 0x238, 0, 2, 0, [] { return rct_boot_from(); }},
      {"rct_set_sd_pll", true, 0x470, 48'000'000, 0, 0, [] { return uint32_t(rct_set_sd_pll(48'000'000)); }},
      {"get_sd_freq_hz", true, 0x478, 0, 1234, 1234, [] { return get_sd_freq_hz(); }},
      {"rct_set_uart_pll", true, 0x3a8, 24'000'000, 0xffffffff, 0xffffffff, [] { return uint32_t(rct_set_uart_pll()); }},
      {"get_uart_freq_hz", true, 0x3b0, 0, 24'000'000, 24'000'000, [] { return get_uart_freq_hz(); }},
      {"rct_set_ssi_pll", true, 0x410, 13'500'000, 0, 0, [] { return uint32_t(rct_set_ssi_pll()); }},
      {"get_ssi_freq_hz", true, 0x418, 0, 5, 5, [] { return get_ssi_freq_hz(); }},
      {"rct_set_ssi2_pll", true, 0x428, 13'500'000, 0, 0, [] { return uint32_t(rct_set_ssi2_pll()); }},
      {"get_ssi2_freq_hz", true, 0x430, 0, 6, 6, [] { return get_ssi2_freq_hz(); }},
      {"rct_reset_fio", true, 0x500, 3000, 0, 0, [] { return uint32_t(rct_reset_fio()); }},
      {"get_core_bus_freq_hz", true, 0x278, 0, 333, 333, [] { return get_core_bus_freq_hz(); }},
      {"get_ahb_bus_freq_hz", true, 0x278, 0, 333, 333, [] { return get_ahb_bus_freq_hz(); }},
      {"get_apb_bus_freq_hz", true, 0x278, 0, 333, 166, [] { return get_apb_bus_freq_hz(); }},
      {"flash_timing", true, 0x278, 0, 100'000'000, 2, [] { return flash_timing(FLASH_TIMING_CEIL, 20); }},
      {"rct_set_operating_mode", false, 0x218, 9, 1, 1, [] { return uint32_t(rct_set_operating_mode(9)); }},
      {"rct_is_eth_enabled", false, 0x230, 0, 0x80, 1, [] { return rct_is_eth_enabled(); }},
      {"rct_is_eth_enabled", false, 0x230, 0, 0xffffff7f, 0, [] { return rct_is_eth_enabled(); }},
      {"get_idsp_freq_hz", false, 0x258, 0, 7, 7, [] { return get_idsp_freq_hz(); }},
      {"get_ddr_freq_hz", false, 0x298, 0, 7, 7, [] { return get_ddr_freq_hz(); }},
      {"get_so_freq_hz", false, 0x2c0, 0, 7, 7, [] { return get_so_freq_hz(); }},
      {"get_audio_freq_hz", false, 0x350, 0, 7, 7, [] { return get_audio_freq_hz(); }},
      {"rct_usb_reset", false, 0x368, 0, 0, 0, [] { return uint32_t(rct_usb_reset()); }},
      {"rct_enable_usb", false, 0x390, 1, 0, 0, [] { return uint32_t(rct_enable_usb()); }},
      {"rct_suspend_usb", false, 0x390, 2, 0, 0, [] { return uint32_t(rct_suspend_usb()); }},
      {"rct_set_motor_freq_hz", false, 0x3e0, 77, 0, 0, [] { return uint32_t(rct_set_motor_freq_hz(77)); }},
      {"get_motor_freq_hz", false, 0x3e8, 0, 7, 7, [] { return get_motor_freq_hz(); }},
      {"rct_set_ir_pll", false, 0x3f8, 13'000, 0, 0, [] { return uint32_t(rct_set_ir_pll()); }},
      {"get_ir_freq_hz", false, 0x400, 0, 7, 7, [] { return get_ir_freq_hz(); }},
      {"rct_set_pwm_freq_hz", false, 0x440, 88, 0, 0, [] { return uint32_t(rct_set_pwm_freq_hz(88)); }},
      {"get_adc_freq_hz", false, 0x460, 0, 7, 7, [] { return get_adc_freq_hz(); }},
      {"rct_reset_chip", false, 0x518, 0, 0, 0, [] { return uint32_t(rct_reset_chip()); }},
      {"get_arm_bus_freq_hz", false, 0x650, 0, 7, 7, [] { return get_arm_bus_freq_hz(); }},
  };
  for (bool selected : {true, false}) {
    g_haladdr = selected ? KIV_HAL_IMAGE_BASE : 0;
    for (const Case &c : cases) {
      // With g_haladdr at 0 these operations do not go to the image, so they would fail the call
      // count and could touch registers, upsetting the final check.
      if (c.needs_selection && !selected) continue;
      SCOPED_TRACE(c.name);
      hal_calls.clear();
      hal_result = c.image_result;
      EXPECT_EQ(c.op(), c.result);
      // Exactly one call is required, and stopping here also keeps the lines below from indexing
      // an empty log.
      ASSERT_EQ(hal_calls.size(), 1u);
      EXPECT_EQ(hal_calls[0].entry, c.entry);
      EXPECT_EQ(hal_calls[0].a0, c.a0);
      // The OR is 0 only if all three remaining arguments are 0.
      EXPECT_EQ(hal_calls[0].a1 | hal_calls[0].a2 | hal_calls[0].a3, 0u);
    }
  }
  EXPECT_EQ(host_access_count(), 0u);  // the image path touched no register
}
