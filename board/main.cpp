// ramflasher-board: runs a program on the emulated board, streams its console to stdout
// and tells the shell through its exit status whether every image was written.
//
// The flash file and the card files are touched only once the program has loaded and
// every option has been checked; from then on the run holds their locks, and every way
// the run ends (breakpoint, crash, limit, signal) writes the flash back the same way. A
// card writes its file as it goes. A signal before the run ends the board at once, with
// nothing changed; one after it is reported, and no wait for a reader outlasts it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>

#include "board/board.h"
#include "board/console_log.h"
#include "board/host_files.h"
#include "board/options.h"

namespace {

int signal_now() { return *board::stop_signal(); }

// A standard file the board was started without (`>&-`) is held by /dev/null, opened for
// reading so that writes to it still fail: else the first file the board opened would take
// its number, and the console would go into it (a new card file, the flash file).
void hold_closed_standard_files() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);  // the lowest free number: fd
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Before the run, a signal ends the board where it is met: nothing has been changed yet.
bool interrupted(std::string &error) {
  if (!signal_now()) return false;
  error = "interrupted (" + board::signal_name(signal_now()) + ") before the run";
  return true;
}

// The board's reports on stderr. A stderr that waits for its reader (a pipe nobody reads)
// keeps a report back only until the next stop signal.
void say(const std::string &text) {
  static const bool may_wait = board::may_wait(2);
  (void)board::write_all(2, text.data(), text.size(), may_wait);
}

__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&s[0], s.size() + 1, fmt, again);
  va_end(again);
  return s;
}

int fail(const std::string &msg) {
  say("ramflasher-board: " + msg + "\n");
  return 2;
}

int console_failed(const board::ConsoleOut &out) {
  return fail(std::string("cannot write the console to standard output: ") + std::strerror(out.error()));
}

// In the user's own words: the numbers as they were written.
std::string dump_range_text(const board::Options::Dump &d) {
  return "--dump '" + d.text + "': the range is not in DRAM or the high pages";
}

std::vector<board::OutputPath> outputs_of(const board::Options &opt) {
  // Standard output too, where it is a regular file: the shell's `>` or `>>` onto a file
  // of the run would lose the console or change the file.
  std::vector<board::OutputPath> out{{"standard output", "", 1}};
  if (!opt.soc.nand.file.empty()) out.push_back({"--flash", opt.soc.nand.file});
  for (const auto &c : opt.soc.sd.card) {
    if (c.kind != sim::SdCardKind::None && !c.file.empty()) out.push_back({"--card", c.file});
  }
  if (!opt.console_times.empty()) out.push_back({"--console-times", opt.console_times});
  for (const auto &d : opt.dumps) out.push_back({"--dump", d.file});
  return out;
}

std::string card_label(unsigned slot) { return std::string("--card ") + board::card_slot_name(slot); }

// Every output is checked before the run, which may take many seconds: a file the run
// could not write is refused while nothing has changed.
bool check_outputs_writable(const board::Options &opt, std::string &error) {
  struct Output {
    std::string prefix, noun, path;
    bool renamed;
    bool regular;  // the chip or card itself: a device or a FIFO would be replaced or block;
                   // else a regular file or a character device (a FIFO would block)
  };
  std::vector<Output> outs;
  if (!opt.soc.nand.file.empty()) outs.push_back({"", "the flash file", opt.soc.nand.file, true, true});
  for (unsigned i = 0; i < sim::SD_SLOTS; i++) {
    const sim::SdCardConfig &c = opt.soc.sd.card[i];
    if (c.kind != sim::SdCardKind::None && !c.file.empty())
      outs.push_back({card_label(i) + ": ", "the card file", c.file, false, true});
  }
  if (!opt.console_times.empty()) outs.push_back({"", "the --console-times file", opt.console_times, false, false});
  for (const auto &d : opt.dumps) outs.push_back({"", "the --dump file", d.file, false, false});
  for (const auto &o : outs) {
    struct stat st;
    if (::stat(o.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        !(o.regular ? S_ISREG(st.st_mode) : board::output_kind_ok(st))) {
      error = o.prefix + o.noun + " " + o.path +
              (o.regular ? " is no regular file" : " is neither a regular file nor a character device") +
              " (the run did not start)";
      return false;
    }
    bool exists = false;
    std::string reason;
    if (board::check_writable(o.path, o.renamed, exists, reason)) continue;
    error = o.prefix + "cannot write " + o.noun + " " + o.path + ": " + reason + " (the run did not start" +
            (exists ? "; the file is left as it was)" : ")");
    return false;
  }
  return true;
}

// A card file holds the card's sectors exactly; an empty or new one is a new card.
bool check_card_size(const std::string &path, uint64_t sectors, std::string &error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return true;
  const uint64_t want = sectors * 512;
  if (static_cast<uint64_t>(st.st_size) == want) return true;
  error = "the card file " + path + " has " + std::to_string(st.st_size) + " bytes, but a card of " +
          std::to_string(sectors) + " sectors of 512 bytes needs " + std::to_string(want) +
          "; the file was left as it is";
  return false;
}

// A chip loaded from its file keeps the file's marks: --bad-block acts on a new chip only.
void report_unmarked(const sim::NandChip &chip, const board::Options &opt) {
  struct stat st;
  const bool is_new = ::stat(opt.soc.nand.file.c_str(), &st) != 0 || st.st_size == 0;
  if (is_new) return;
  for (const auto &f : opt.soc.nand.faults.factory_bad) {
    say(format("ramflasher-board: --bad-block %u makes no mark: the flash file %s is not a new chip, and its "
               "block %u carries %s\n",
               f.block, opt.soc.nand.file.c_str(), f.block,
               chip.factory_bad(f.block) ? "the maker's mark already" : "no maker's mark"));
  }
}

// Guest memory to a file, a piece at a time.
bool write_dump(board::Board &b, const board::Options::Dump &d, std::string &error) {
  board::OutputFile f(d.file);
  std::vector<uint8_t> buf(std::min<uint32_t>(d.len, 1u << 16));
  for (uint64_t off = 0; off < d.len; off += buf.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), d.len - off));
    if (!b.read_mem(static_cast<uint32_t>(d.addr + off), buf.data(), n)) {
      f.close(error);
      error = dump_range_text(d);
      return false;
    }
    f.write(buf.data(), n);
  }
  return f.close(error);
}

// The whole input, up to a cap that keeps a device like /dev/zero from growing it without
// end. Waiting for it (a pipe, a terminal, a FIFO without a writer yet) is what may last
// before the run, so the stop signals are blocked here and let through only while ppoll
// waits: one that comes at any moment ends the wait, and none is lost between the check
// of the flag and the wait.
bool read_console_input(const std::string &path, std::string &out, std::string &error) {
  constexpr size_t CAP = 16u << 20;
  // A FIFO opens at once instead of when its writer comes; poll then waits for the writer.
  const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "--console-input " + path + ": " + std::strerror(errno);
    return false;
  }
  const sigset_t stop = board::stop_signal_set();
  sigset_t before, waiting;
  sigprocmask(SIG_BLOCK, &stop, &before);
  waiting = before;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&stop, sig) == 1) sigdelset(&waiting, sig);
  }
  bool ok = true;
  char buf[65536];
  while (ok) {
    if (interrupted(error)) {
      ok = false;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      error = "--console-input " + path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = "--console-input " + path + ": " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (out.size() + static_cast<size_t>(n) > CAP) {
      error = "--console-input " + path + ": more than 16 MiB";
      ok = false;
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd != 0) ::close(fd);
  return ok;
}

void report_cut(board::Board &b, const board::Options &opt) {
  const uint64_t after = opt.soc.nand.faults.cut_after_ops;
  if (!after) return;
  const sim::NandChip &chip = b.soc().fio.chip(0);
  if (chip.cut_seen()) {
    say(format("ramflasher-board: power cut after %" PRIu64 " flash operation%s: chip 0 failed every operation from %" PRIu64
               " ns on\n",
               after, after == 1 ? "" : "s", chip.cut_ps() / 1000));
  } else {
    say(format("ramflasher-board: no power cut: the run made %" PRIu64 " of the %" PRIu64
               " flash operations before it\n",
               chip.ops(), after));
  }
}

void print_stats(board::Board &b) {
  std::string text;
  const double wall = b.wall_seconds();
  const uint64_t insns = b.instructions();
  text += format("instructions:   %" PRIu64 "\n"
                 "virtual time:   %" PRIu64 " ns\n"
                 "wall time:      %.6f s\n"
                 "emulated MIPS:  %.1f\n",
                 insns, b.virtual_ps() / 1000, wall, wall > 0 ? insns / wall / 1e6 : 0.0);
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) == 0) text += format("peak resident:  %ld KiB\n", ru.ru_maxrss);
  const sim::FlashIo::Stats &fs = b.soc().fio.stats();
  text += format("nand busy time: %" PRIu64 " ns\n"
                 "nand erases:    %" PRIu64 "\n"
                 "nand pages:     %" PRIu64 " programmed, %" PRIu64 " read\n"
                 "nand spares:    %" PRIu64 " programmed, %" PRIu64 " read\n"
                 "console time:   %" PRIu64 " ns\n",
                 fs.busy_ps / 1000, fs.erases, fs.page_programs, fs.page_reads, fs.spare_programs, fs.spare_reads,
                 b.soc().uart.tx_busy_ps() / 1000);
  const board::Board::FastForwardStats ff = b.fast_forward_stats();
  text += format("fast-forward:   %" PRIu64 " poll loops, %" PRIu64 " instructions counted without running\n", ff.skips,
                 ff.insns);
  if (!b.coherence_check()) {
    text += "coherence:      off\n";
  } else {
    const board::CoherenceStats cs = b.coherence_stats();
    text += format("coherence:      on, %" PRIu64 " coprocessor writes in the code that ran; %" PRIu64 " line and %" PRIu64
                   " whole-cache operations, %" PRIu64 " drains\n",
                   cs.code_sites, cs.line_ops, cs.whole_ops, cs.drains);
  }
  if (!b.alignment_check()) {
    text += "alignment:      off\n";
  } else {
    text += format("alignment:      on, %" PRIu64 " ldrd, strd and exclusive accesses in the code that ran\n",
                   b.alignment_stats().code_sites);
  }
  say(text);
}

}  // namespace

int main(int argc, char **argv) {
  hold_closed_standard_files();
  board::catch_stop_signals();
  board::Options opt;
  std::string error;
  if (!board::parse_options(argc, argv, opt, error)) {
    say("ramflasher-board: " + error + "\ntry --help\n");
    return 2;
  }
  board::ConsoleOut out(1);
  if (opt.help) {
    out.text(board::usage());
    if (out.cut()) return fail("interrupted (" + board::signal_name(signal_now()) + ")");
    return out.error() ? console_failed(out) : 0;
  }
  std::vector<board::OutputPath> inputs{{"the program", opt.program}};
  if (!opt.console_input.empty()) inputs.push_back({"--console-input", opt.console_input});
  if (!board::check_distinct_outputs(outputs_of(opt), inputs, error)) return fail(error);
  if (!check_outputs_writable(opt, error)) return fail(error);

  // The board starts without the flash file and without cards; the cards then go in one
  // by one, in memory (which checks their capacities, and a refusal names its card), and
  // the files are taken once everything else is known to be good.
  const std::string &flash = opt.soc.nand.file;
  sim::SocConfig cfg = opt.soc;
  cfg.nand.file.clear();
  for (auto &c : cfg.sd.card) c = sim::SdCardConfig{};
  std::unique_ptr<board::Board> b;
  try {
    b = std::make_unique<board::Board>(cfg);
  } catch (const std::exception &e) {
    return fail(e.what());
  }
  for (unsigned i = 0; i < sim::SD_SLOTS; i++) {
    sim::SdCardConfig c = opt.soc.sd.card[i];
    if (c.kind == sim::SdCardKind::None) continue;
    c.file.clear();
    try {
      b->soc().insert_card(i, c);
    } catch (const std::exception &e) {
      return fail(card_label(i) + ": " + e.what());
    }
  }
  if (!b->load(opt.program, error)) return fail(error);
  for (const auto &p : opt.pokes) {
    if (!b->poke32(p.addr, p.value)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "--poke 0x%08x: not in DRAM or the high pages", p.addr);
      return fail(buf);
    }
  }
  for (const auto &d : opt.dumps) {
    if (!b->is_guest_memory(d.addr, d.len)) return fail(dump_range_text(d));
  }
  b->set_cpsr(opt.cpsr);
  b->set_max_insns(opt.max_insns);
  b->set_trace(opt.trace, opt.trace_blocks);
  b->set_coherence_check(opt.coherence);
  b->set_alignment_check(opt.alignment);
  b->set_fast_forward(opt.fast_forward);
  b->set_interrupt_flag(board::stop_signal());
  if (interrupted(error)) return fail(error);

  sim::Soc &soc = b->soc();
  if (!opt.console_input.empty()) {
    std::string bytes;
    if (!read_console_input(opt.console_input, bytes, error)) return fail(error);
    soc.uart.push_rx(bytes, uint64_t{opt.console_gap_us} * 1'000'000);
  }
  if (interrupted(error)) return fail(error);
  board::FileLock lock;
  if (!flash.empty()) {
    if (!lock.acquire(flash, "flash file", error)) return fail(error);
    if (!soc.fio.chip(0).load_file(flash, error)) return fail(error);
    report_unmarked(soc.fio.chip(0), opt);
  }
  board::FileLock card_locks[sim::SD_SLOTS];
  for (unsigned i = 0; i < sim::SD_SLOTS; i++) {
    const sim::SdCardConfig &c = opt.soc.sd.card[i];
    if (c.kind == sim::SdCardKind::None || c.file.empty()) continue;
    if (!card_locks[i].acquire(c.file, "card file", error)) return fail(card_label(i) + ": " + error);
    if (!check_card_size(c.file, soc.sd_card[i]->sectors(), error)) return fail(card_label(i) + ": " + error);
    try {
      soc.insert_card(i, c);
    } catch (const std::exception &e) {
      return fail(card_label(i) + ": " + e.what() + "; the file was left as it is");
    }
  }
  // The flash file is read, which takes a moment: a signal meanwhile still ends the board
  // with its lock files gone and nothing written.
  if (interrupted(error)) return fail(error);
  // Holding the lock, no write-back of this file can be under way.
  if (!flash.empty()) {
    const board::LeftWriteBacks left =
        board::remove_unfinished_write_backs(flash, soc.fio.chip(0).geometry().chip_bytes());
    for (const auto &f : left.removed)
      say("ramflasher-board: removed " + f + ", left by a write-back that did not finish\n");
    for (const auto &f : left.whole)
      say("ramflasher-board: kept " + f + ", a whole chip left by a write-back that did not finish; the flash "
          "file may hold part of it\n");
  }

  // The console as on a serial terminal: every byte as it is sent.
  board::ConsoleLog console;
  soc.uart.on_tx = [&](uint8_t c) {
    out.byte(c);
    if (!opt.console_times.empty()) console.byte(c, soc.clock.now_ns());
  };

  const board::StopInfo stop = b->run();
  int status = board::exit_status(stop, b->result());
  if (stop.reason != board::Stop::Breakpoint) say("\nramflasher-board: " + stop.what + "\n");
  // A console that could not be written fails the run, which goes on to its end all the
  // same. One that a stop signal cut (a reader that went away, or one that did not read)
  // is no error of its own: the signal's report says it.
  if (out.error()) status = console_failed(out);
  report_cut(*b, opt);

  // The flash keeps what the run did, also after a crash, the limit or a signal, so that
  // the next run starts from it.
  if (!flash.empty() && !soc.fio.chip(0).save_file(flash, error)) status = fail(error);
  for (const auto &d : opt.dumps) {
    if (!write_dump(*b, d, error)) status = fail(error);
  }
  if (!opt.console_times.empty()) {
    const std::string text = console.format();
    board::OutputFile f(opt.console_times);
    f.write(text.data(), text.size());
    if (!f.close(error)) status = fail(error);
  }
  if (stop.reason == board::Stop::Breakpoint && !opt.quiet && !out.error()) {
    out.text("\n" + board::format_result(b->result()));
    if (out.error()) status = console_failed(out);
  }
  if (opt.stats) print_stats(*b);
  // A signal after the run cut short no write-back, but it may have cut a write that
  // waited, and the record (which it keeps from standard output): the status says it came.
  if (signal_now() && stop.reason != board::Stop::Interrupted)
    status = fail("interrupted (" + board::signal_name(signal_now()) + ") after the run");
  return status;
}
