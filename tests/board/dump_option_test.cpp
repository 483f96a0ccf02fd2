// The board's --dump refusals: each names what is wrong with the value, in the user's own
// words, and leaves no file.
#include <filesystem>
#include <string>

#include "tests/board/board_support.h"

namespace {

TEST(BoardDumpOption, RefusalsQuoteTheValue) {
  const std::string help = "\ntry --help\n";
  const struct {
    const char *value, *message;
    bool usage;  // an option error, found before the program is read
  } cases[] = {
      {"0xc0d80000:0:z.bin", "bad value for --dump: '0xc0d80000:0:z.bin' (the length is 0: there is nothing to save)",
       true},
      {"c0d80000:0x0:z.bin", "bad value for --dump: 'c0d80000:0x0:z.bin' (the length is 0: there is nothing to save)",
       true},
      {"0xc0d80000:0x2g:z.bin",
       "bad value for --dump: '0xc0d80000:0x2g:z.bin' (LEN '0x2g' is not a 32-bit length, decimal or "
       "0x-hexadecimal)",
       true},
      {"c0d80000:0x100000000:z.bin",
       "bad value for --dump: 'c0d80000:0x100000000:z.bin' (LEN '0x100000000' is not a 32-bit length, decimal or "
       "0x-hexadecimal)",
       true},
      {"xyz:4:z.bin", "bad value for --dump: 'xyz:4:z.bin' (ADDR 'xyz' is not a 32-bit hexadecimal address)", true},
      {"c0d80000:4", "bad value for --dump: 'c0d80000:4' (expected ADDR:LEN:FILE)", true},
      {"c0d80000:4:", "bad value for --dump: 'c0d80000:4:' (no file name)", true},
      // The range is checked against the board's memory once the program is loaded.
      {"0xc0d80000:0x20000000:z.bin",
       "--dump '0xc0d80000:0x20000000:z.bin': the range is not in DRAM or the high pages", false},
      {"c0d80000:536870912:z:b.bin", "--dump 'c0d80000:536870912:z:b.bin': the range is not in DRAM or the high pages",
       false},
  };
  boardtest::TempDir tmp;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = boardtest::run_board_exe("-q --dump '" + std::string(c.value) + "' '" + RF_PROBE_ELF + "'", tmp.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ramflasher-board: " + std::string(c.message) + (c.usage ? help : "\n"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "no file made";
  }
}

}  // namespace
