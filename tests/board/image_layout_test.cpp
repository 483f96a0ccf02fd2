// The built program: its head, where start-up code sits, and the memory map the linker
// laid out.
#include "tests/board/board_support.h"

namespace {

using boardtest::sym;
using boardtest::target_elf;

constexpr uint32_t LOAD = 0xc0100000;

std::vector<uint8_t> bin() {
  std::vector<uint8_t> data;
  std::string error;
  EXPECT_TRUE(board::read_file(std::string(RF_TARGET_DIR) + "/ramflasher.bin", data, error)) << error;
  return data;
}

uint32_t word(const std::vector<uint8_t> &d, uint32_t off) {
  if (off + 4 > d.size()) {
    ADD_FAILURE() << "image too short for offset " << off;
    return 0;
  }
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | static_cast<uint32_t>(d[off + 3]) << 24;
}

TEST(ProgramHead, WordsTheHostReads) {
  const auto d = bin();
  for (uint32_t k = 0; k < 8; k++) EXPECT_EQ(word(d, 4 * k), 0xe59ff1b8u) << "vector " << k;
  EXPECT_EQ(word(d, 0x40), 0xc0d80000u);
  EXPECT_EQ(word(d, 0x50), 0xc0d90000u);
  EXPECT_EQ(word(d, 0x1c0), LOAD + 0x60) << "the reset entry of the address table";
}

TEST(ProgramHead, AddressTableAndStartUpSymbols) {
  const auto &elf = target_elf();
  const auto d = bin();
  const char *bodies[] = {"reset",     "undefined_instruction", "software_interrupt", "prefetch_abort",
                          "data_abort", "not_used",             "irq",                "fiq"};
  for (uint32_t k = 0; k < 8; k++) EXPECT_EQ(word(d, 0x1c0 + 4 * k), sym(elf, bodies[k])) << bodies[k];
  EXPECT_EQ(sym(elf, "reset"), LOAD + 0x60);
  EXPECT_EQ(sym(elf, "mmu_init"), LOAD + 0x1e0);
  EXPECT_EQ(sym(elf, "run_once"), LOAD);
  EXPECT_EQ(sym(elf, "__BEGIN_FIRMWARE_IMAGE__"), LOAD);
  // The words the reset code and main read.
  EXPECT_EQ(word(d, sym(elf, "firmware_start") - LOAD), LOAD);
  EXPECT_EQ(word(d, sym(elf, "bss_start") - LOAD), sym(elf, "__bss_start"));
  EXPECT_EQ(word(d, sym(elf, "bss_end") - LOAD), sym(elf, "__bss_end"));
  EXPECT_EQ(word(d, sym(elf, "done") - LOAD), 0xe1200070u) << "done: bkpt #0";
  // The sector-media layer's erase reads the huge buffer's address from a loaded word.
  EXPECT_EQ(word(d, sym(elf, "g_hugebuf_addr") - LOAD), 0xc0e00000u);
}

// Each mode's stack word holds its top; the stacks follow .bss in this order and size.
TEST(MemoryMap, Stacks) {
  const auto &elf = target_elf();
  const auto d = bin();
  struct Stack {
    const char *mode;
    uint32_t size;
  } stacks[] = {{"und", 256}, {"abt", 256}, {"irq", 8192}, {"fiq", 256}, {"svc", 256}, {"sys", 32768}};
  uint32_t expect_start = sym(elf, "__und_stack_start");
  EXPECT_GE(expect_start, sym(elf, "__bss_end"));
  for (const auto &s : stacks) {
    const std::string m = s.mode;
    const uint32_t start = sym(elf, "__" + m + "_stack_start"), end = sym(elf, "__" + m + "_stack_end");
    EXPECT_EQ(start, expect_start) << m;
    EXPECT_EQ(end - start, s.size) << m;
    EXPECT_EQ(end % 8, 0u) << m;
    EXPECT_EQ(word(d, sym(elf, m + "_stack_start") - LOAD), end) << m;
    expect_start = end;
  }
}

TEST(MemoryMap, SectionsAndFixedAddresses) {
  const auto &elf = target_elf();
  EXPECT_EQ(sym(elf, "__bss_start") % 0x400, 0u);
  EXPECT_GE(sym(elf, "__bss_start"), sym(elf, "__data_end"));
  EXPECT_EQ(sym(elf, "__pagetable_main") % 0x4000, 0u);
  EXPECT_GE(sym(elf, "__pagetable_main"), sym(elf, "__sys_stack_end"));
  EXPECT_EQ(sym(elf, "__pagetable_hv"), sym(elf, "__pagetable_main") + 0x4000);
  EXPECT_LE(sym(elf, "__pagetable_hv") + 0x400, 0xc0d80000u);
  EXPECT_EQ(sym(elf, "__ramflasher_result"), 0xc0d80000u);
  EXPECT_EQ(sym(elf, "__ramflasher_command"), 0xc0d90000u);
  EXPECT_EQ(sym(elf, "__bld_hugebuf"), 0xc0e00000u);
  EXPECT_EQ((sym(elf, "__END_FIRMWARE_IMAGE__") - LOAD) % 0x800, 0u);
  EXPECT_GE(sym(elf, "__END_FIRMWARE_IMAGE__"), sym(elf, "__text_code_end"));
}

// The loadable image holds exactly the bytes from the load address to the end of .data.
TEST(MemoryMap, BinaryEndsWithData) {
  const auto &elf = target_elf();
  EXPECT_EQ(bin().size(), sym(elf, "__data_end") - LOAD);
  EXPECT_EQ(elf.entry(), LOAD);
}

}  // namespace
