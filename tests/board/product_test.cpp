// The programmer itself on the emulated board, from its first word to the breakpoint.
#include <vector>

#include "board/console_log.h"
#include "tests/board/board_support.h"

namespace {

using boardtest::sym;
using boardtest::target_elf;

const std::string CLOSING = "\r\n\t- Program Terminated -\r\n";
const std::string DASHES(54, '-');

struct ProductRun {
  std::unique_ptr<board::Board> b = boardtest::make_board(RF_TARGET_ELF);
  board::StopInfo stop;
  uint64_t first_io_after_reset_ps = 0;  // first access outside the clock controller after the pulse
};

ProductRun run_product() {
  ProductRun r;
  sim::Soc &soc = r.b->soc();
  r.b->on_mmio = [&r, &soc](const board::MmioAccess &a) {
    const auto &w = soc.rct.fio_reset_writes();
    const bool in_rct = a.addr >= sim::Rct::BASE && a.addr < sim::Rct::BASE + 0x1000;
    if (!r.first_io_after_reset_ps && !in_rct && !w.empty() && w.back().value == 0) r.first_io_after_reset_ps = a.time_ps;
  };
  r.b->poke32(sym(target_elf(), "__und_stack_start"), 0x5a5a5a5a);
  r.stop = r.b->run();
  return r;
}

TEST(Product, RunsToTheBreakpoint) {
  ProductRun r = run_product();
  board::Board &b = *r.b;
  ASSERT_EQ(r.stop.reason, board::Stop::Breakpoint) << r.stop.what << "\n" << b.soc().uart.tx();
  EXPECT_EQ(r.stop.pc, sym(target_elf(), "done"));
  EXPECT_TRUE(b.soc().errors.empty()) << b.soc().errors.format();

  const std::string &con = b.soc().uart.tx();
  const std::string banner_start = "\x1b[4l\r\n\r\n" + DASHES + "\r\n";
  EXPECT_EQ(con.compare(0, banner_start.size(), banner_start), 0) << con;
  ASSERT_GE(con.size(), CLOSING.size());
  EXPECT_EQ(con.substr(con.size() - CLOSING.size()), CLOSING) << con;

  EXPECT_EQ(b.soc().uart.divisor(), 13u) << "115200 baud from 24 MHz";
  // The start of main: the SD clock at 48 MHz from the core PLL's 432 MHz, and the flash
  // DMA bits of the two DMA words cleared (they start set).
  EXPECT_EQ(b.soc().rct.reg(sim::Rct::SD_DIV), 9u);
  EXPECT_EQ(b.soc().fio_dma_enable.reg(0), 0u) << "bits 8 and 9 of 0x6000b054";
  EXPECT_EQ(b.soc().fio_dma_route.reg(0), 0u) << "bits 1 and 3 of 0x6000a050";
  EXPECT_EQ(b.peek32(sym(target_elf(), "__und_stack_start")), 0x5a5a5a5au) << "the stacks below are not cleared";
}

// The flash I/O blocks are held in reset for 3 ms, and left alone for another 3 ms.
TEST(Product, FlashResetPulse) {
  ProductRun r = run_product();
  ASSERT_EQ(r.stop.reason, board::Stop::Breakpoint) << r.stop.what;
  const auto &w = r.b->soc().rct.fio_reset_writes();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0].value, 0xfu);
  EXPECT_EQ(w[1].value, 0u);
  EXPECT_GE(w[1].at_ps - w[0].at_ps, 3'000'000'000ull);
  ASSERT_NE(r.first_io_after_reset_ps, 0u);
  EXPECT_GE(r.first_io_after_reset_ps - w[1].at_ps, 3'000'000'000ull);
}

// What the shell and scripts/bench.sh read: the exit status, the streamed console, the
// console line times and the figures.
TEST(Product, CommandLineRun) {
  boardtest::TempDir tmp;
  const std::string times = tmp.file("times.txt");
  const auto r = boardtest::run_board_exe("--stats --console-times '" + times + "' '" + RF_TARGET_ELF + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(CLOSING), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("magic      0xb0329ac3 (RESULT_MAGIC)"), std::string::npos) << r.out;
  for (const char *k : {"instructions:", "virtual time:", "wall time:", "emulated MIPS:"}) {
    EXPECT_NE(r.err.find(k), std::string::npos) << r.err;
  }
  const std::string t = boardtest::slurp(times);
  const std::string closing = "\t" + board::ConsoleLog::escape("\t- Program Terminated -\r\n") + "\n";
  const size_t at = t.find(closing);
  ASSERT_NE(at, std::string::npos) << t;
  EXPECT_EQ(at + closing.size(), t.size()) << "the closing line is the last one";
  const size_t line = t.rfind('\n', at);
  const uint64_t ns = std::stoull(t.substr(line == std::string::npos ? 0 : line + 1));
  EXPECT_GT(ns, 6'000'000u) << "after the 6 ms of the flash reset";
}

}  // namespace
