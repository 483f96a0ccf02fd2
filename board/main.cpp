// ramflasher-board: runs a program on the emulated board, streams its console to stdout
// and tells the shell through its exit status whether every image was written.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "board/console_log.h"
#include "board/options.h"

namespace {

int fail(const std::string &msg) {
  std::fprintf(stderr, "ramflasher-board: %s\n", msg.c_str());
  return 2;
}

bool write_file(const std::string &path, const void *data, size_t len, std::string &error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  board::Options opt;
  std::string error;
  if (!board::parse_options(argc, argv, opt, error)) {
    std::fprintf(stderr, "ramflasher-board: %s\n\n%s", error.c_str(), board::usage());
    return 2;
  }
  if (opt.help) {
    std::fputs(board::usage(), stdout);
    return 0;
  }

  std::unique_ptr<board::Board> b;
  try {
    b = std::make_unique<board::Board>(opt.soc);
  } catch (const std::exception &e) {
    return fail(e.what());
  }
  if (!b->load(opt.program, error)) return fail(error);
  for (const auto &p : opt.pokes) {
    if (!b->poke32(p.addr, p.value)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "--poke 0x%08x: not in DRAM or the high pages", p.addr);
      return fail(buf);
    }
  }
  b->set_cpsr(opt.cpsr);
  b->set_max_insns(opt.max_insns);
  b->set_trace(opt.trace, opt.trace_blocks);

  // The console as on a serial terminal: every byte as it is sent.
  board::ConsoleLog console;
  sim::Soc &soc = b->soc();
  soc.uart.on_tx = [&](uint8_t c) {
    std::fputc(c, stdout);
    if (c == '\n' || c == '\r') std::fflush(stdout);
    if (!opt.console_times.empty()) console.byte(c, soc.clock.now_ns());
  };

  const board::StopInfo stop = b->run();
  std::fflush(stdout);
  int status = board::exit_status(stop, b->result());
  if (stop.reason != board::Stop::Breakpoint) std::fprintf(stderr, "\nramflasher-board: %s\n", stop.what.c_str());

  // The flash keeps what the run did, also after a crash, so that the next run starts
  // from it.
  if (!opt.soc.nand.file.empty() && soc.fio.chips() > 0) {
    if (!soc.fio.chip(0).save_file(opt.soc.nand.file, error)) status = fail(error);
  }
  for (const auto &d : opt.dumps) {
    std::vector<uint8_t> bytes(d.len);
    if (!b->read_mem(d.addr, bytes.data(), d.len)) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "--dump 0x%08x:%u: not in DRAM or the high pages", d.addr, d.len);
      status = fail(buf);
    } else if (!write_file(d.file, bytes.data(), bytes.size(), error)) {
      status = fail(error);
    }
  }
  if (!opt.console_times.empty()) {
    const std::string text = console.format();
    if (!write_file(opt.console_times, text.data(), text.size(), error)) status = fail(error);
  }
  if (stop.reason == board::Stop::Breakpoint && !opt.quiet) {
    std::printf("\n%s", board::format_result(b->result()).c_str());
    std::fflush(stdout);
  }
  if (opt.stats) {
    const double wall = b->wall_seconds();
    const uint64_t insns = b->instructions();
    std::fprintf(stderr,
                 "instructions:   %" PRIu64 "\n"
                 "virtual time:   %" PRIu64 " ns\n"
                 "wall time:      %.6f s\n"
                 "emulated MIPS:  %.1f\n",
                 insns, b->virtual_ps() / 1000, wall, wall > 0 ? insns / wall / 1e6 : 0.0);
    const sim::FlashIo::Stats &fs = b->soc().fio.stats();
    std::fprintf(stderr,
                 "nand busy time: %" PRIu64 " ns\n"
                 "nand erases:    %" PRIu64 "\n"
                 "nand pages:     %" PRIu64 " programmed, %" PRIu64 " read\n"
                 "nand spares:    %" PRIu64 " programmed, %" PRIu64 " read\n"
                 "console time:   %" PRIu64 " ns\n",
                 fs.busy_ps / 1000, fs.erases, fs.page_programs, fs.page_reads, fs.spare_programs,
                 fs.spare_reads, b->soc().uart.tx_busy_ps() / 1000);
  }
  return status;
}
