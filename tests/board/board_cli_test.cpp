// ramflasher-board as the shell sees it: exit statuses, reports on stderr, files it reads
// and writes, and its options.
#include <cstring>
#include <filesystem>
#include <vector>

#include "board/options.h"
#include "tests/board/board_support.h"

namespace {

using boardtest::hexarg;
using boardtest::run_board_exe;
using boardtest::TempDir;

// Single quotes keep the shell from splitting or expanding the text. A quote inside the text would
// end the quoting early, so paths given here must hold none.
std::string q(const std::string &s) { return "'" + s + "'"; }

// Writes the command and its two arguments into three consecutive words from 0xc0d90000 and names
// the probe last. The result begins with a space, so a test can put further options straight in
// front of it.
std::string probe_cmd(uint32_t cmd, uint32_t arg0 = 0, uint32_t arg1 = 0) {
  return " --poke c0d90000=" + hexarg(cmd) + " --poke c0d90004=" + hexarg(arg0) + " --poke c0d90008=" + hexarg(arg1) +
         " " + q(RF_PROBE_ELF);
}

// A copy of the probe with some bytes changed.
std::string patched_probe(const TempDir &tmp, const std::string &name,
                          const std::vector<std::pair<size_t, std::vector<uint8_t>>> &patches, size_t truncate = 0) {
  // Each patch is a byte offset into the ELF file and the bytes that replace what is there. The
  // cut comes after the patches, and a `truncate` of 0 keeps the whole file.
  std::vector<uint8_t> d;
  std::string error;
  EXPECT_TRUE(board::read_file(RF_PROBE_ELF, d, error)) << error;
  // Nothing checks the range here: offset plus length must lie inside the probe's file. The copy
  // overwrites and never inserts, so the offsets of all later bytes stay as they were.
  for (const auto &p : patches) std::memcpy(d.data() + p.first, p.second.data(), p.second.size());
  if (truncate) d.resize(truncate);
  const std::string path = tmp.file(name);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
  return path;
}

// The patched ELF fields are little-endian, so 0x00008000 becomes the bytes 00 80 00 00.
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// ---------------------------------------------------------------- programs it refuses

TEST(BoardCli, RefusesProgramsItCannotRun) {
  // The patched copies lie in this directory, so it has to outlive the loop that runs the board on
  // them.
  TempDir tmp;
  std::vector<uint8_t> head;
  std::string error;
  ASSERT_TRUE(board::read_file(RF_PROBE_ELF, head, error));
  // The program header of the segment loaded at 0xc0100000; others (the unwind table's)
  // may come before it.
  auto word = [&](size_t at) {
    // The top byte is widened to unsigned before its shift: 0xc0, the top byte of 0xc0100000,
    // shifted left by 24 would not fit in an int, and the comparison below is with an unsigned
    // address.
    return head[at] | head[at + 1] << 8 | head[at + 2] << 16 | static_cast<uint32_t>(head[at + 3]) << 24;
  };
  // Offsets of the 32-bit ELF header: 28 holds the file offset of the program headers, 42 the size
  // of one and 44 their number, the last two as halfwords.
  const uint32_t phentsize = head[42] | head[43] << 8, phnum = head[44] | head[45] << 8;
  uint32_t phoff = word(28);
  // Stops at the header whose type is 1 (a loadable segment) and whose virtual address, at +8, is
  // 0xc0100000. Counting from 1 keeps `phoff` inside the table: with three headers it moves at
  // most twice, and with no match among the earlier ones it rests on the last.
  for (uint32_t i = 1; i < phnum && !(word(phoff) == 1 && word(phoff + 8) == 0xc0100000); i++) phoff += phentsize;
  // Each patch breaks one property and leaves the rest of the header valid, so the message can be
  // tied to its cause: the machine at 18 (3 is x86), the class at 4, the byte order at 5, the
  // magic at 0. The 60-byte file still has its whole 52-byte header but not what the header points
  // to. The program linked elsewhere has its entry (24) and the segment's virtual and physical
  // addresses (+8, +12) moved together.
  struct Case {
    std::string path, message;
  } cases[] = {
      {tmp.file("missing.elf"), "cannot open"},
      {patched_probe(tmp, "x86.elf", {{18, {3, 0}}}), "not an ARM program"},
      {patched_probe(tmp, "class64.elf", {{4, {2}}}), "not a 32-bit ELF"},
      {patched_probe(tmp, "bigendian.elf", {{5, {2}}}), "not a little-endian"},
      {patched_probe(tmp, "truncated.elf", {}, 60), "outside the file"},
      {patched_probe(tmp, "elsewhere.elf", {{24, le32(0x00008000)}, {phoff + 8, le32(0x8000)}, {phoff + 12, le32(0x8000)}}),
       "linked at 0x00008000"},
      {patched_probe(tmp, "garbage.elf", {{0, {'j', 'u', 'n', 'k'}}}), "not an ELF file"},
  };
  for (const auto &c : cases) {
    const auto r = run_board_exe(q(c.path));
    // Status 2 is the board's own refusal; status 1 would mean that the program ran and left no
    // good record.
    EXPECT_EQ(r.status, 2) << c.path << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.path << ": " << r.err;
  }
}

// ---------------------------------------------------------------- runs that end badly

TEST(BoardCli, CrashesAndLimitsReportWhere) {
  // The program with its clean-by-line instruction turned into an invalidate by line: the
  // first page it programs from a buffer it wrote loses the stores on a real core.
  const uint32_t clean_line = boardtest::code_word_address(boardtest::target_elf(), 0xee070f3a);
  const std::string invalidating = " --poke " + hexarg(clean_line) + "=ee070f36 " + q(RF_TARGET_ELF);
  // The probe is driven into one kind of stop per case. The expected pieces are looked for
  // separately, since the pc and cpsr values change with the build.
  struct Case {
    const char *name;
    std::string args;
    std::vector<std::string> expect;
  } cases[] = {
      {"limit", " --max-insns 100000" + probe_cmd(probe::SPIN), {"instruction limit of 100000", "pc 0x", "cpsr 0x"}},
      {"protocol", probe_cmd(probe::WRITE, 0x70005100, 1), {"protocol error", "0x70005100", "pc 0x", "cpsr 0x"}},
      {"abort", probe_cmd(probe::WRITE, 0xffff0000, 1), {"data abort", "write to 0xffff0000", "pc 0x", "cpsr 0x"}},
      {"unmapped", probe_cmd(probe::READ, 0x80000000), {"unmapped address 0x80000000", "pc 0x", "cpsr 0x"}},
      {"coherence", invalidating, {"coherence error: a DMA read of 2048 bytes", "whose CPU stores an invalidate",
                                   "in the block at pc 0x", "cpsr 0x"}},
  };
  for (const auto &c : cases) {
    const auto r = run_board_exe(c.args);
    // A run that the board stops ends with 2 whatever the result record holds, which tells it from
    // a program that finished and reported a failure.
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    for (const auto &e : c.expect) EXPECT_NE(r.err.find(e), std::string::npos) << c.name << ": " << r.err;
  }
}

// The check is on unless switched off; --stats tells which. (The probe ends at its
// breakpoint without a record: status 1.)
TEST(BoardCli, CoherenceCheckCanBeSwitchedOff) {
  auto r = run_board_exe("--stats" + probe_cmd(probe::OBSERVE));
  EXPECT_EQ(r.status, 1) << r.err;
  // The newline in front ties the match to the start of a line. When the check is on, more text
  // follows the comma; when it is off, the line ends right after the word.
  EXPECT_NE(r.err.find("\ncoherence:      on, "), std::string::npos) << r.err;
  r = run_board_exe("--stats --no-coherence" + probe_cmd(probe::OBSERVE));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("\ncoherence:      off\n"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- the record decides

TEST(BoardCli, ExitStatusFollowsTheRecord) {
  // Without this word at the start of the record, the rest of it is not believed: the case with no
  // pokes at all gives status 1.
  const std::string magic = " --poke c0d80000=b0329ac3";
  // Result word i lies at 0xc0d80008 + 4 * i, after the magic and the fail mask at 0xc0d80004.
  // Word 5, for example, is at 0xc0d8001c.
  auto word = [](unsigned i, uint32_t v) { return " --poke " + hexarg(0xc0d80008 + 4 * i) + "=" + hexarg(v); };
  // A failure shows either in the top byte of a result word or in the fail mask, and one of them
  // is enough. 0x005fa104 has top byte 0 and passes, while 0x065fa104 has 6 and fails. 0x06000000
  // fails although its length is 0, and a mask of 4 fails with no result word set.
  struct Case {
    const char *name;
    std::string pokes;
    int status;
  } cases[] = {
      {"no_magic", "", 1},
      {"magic_nothing_written", magic, 0},
      {"image_ok", magic + word(5, 0x005fa104) + word(0, 0x00000900), 0},
      {"image_failed", magic + word(5, 0x065fa104) + " --poke c0d80004=00000020", 1},
      {"validation_failed", magic + word(9, 0x03222900), 1},
      {"media_layout_failed", magic + word(19, 0x0b080000), 1},
      {"failure_with_length_bits_zero", magic + word(11, 0x06000000), 1},
      {"fail_mask_only", magic + " --poke c0d80004=00000004", 1},
  };
  for (const auto &c : cases) {
    const auto r = run_board_exe(c.pokes + probe_cmd(probe::OBSERVE));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
  }
}

// Every word decoded, its status by name; one run carries them all.
TEST(BoardCli, PrintsTheRecordUnlessQuiet) {
  // The low 24 bits are the length and the top byte the status: 0x0101ee94 gives 0x01ee94 = 126612
  // and status 1. The meaning of a status can depend on the word: 11 has no name in word 12 but
  // tells of a media partition in words 15, 18 and 19. A word of 0 prints as nothing recorded, not
  // as a success of length 0.
  const struct {
    unsigned word;
    uint32_t value;
    const char *line;
  } words[] = {
      {0, 0x00000900, " 0  bst   0x00000900  length     2304  status 0 (program ok)"},
      {1, 0x00000000, " 1  ptb   0x00000000  nothing recorded"},
      {2, 0x0101ee94, " 2  bld   0x0101ee94  length   126612  status 1 (wrong magic number)"},
      {3, 0x0200eadc, " 3  hal   0x0200eadc  length    60124  status 2 (invalid length)"},
      {4, 0x03000200, " 4  pba   0x03000200  length      512  status 3 (invalid CRC32 code)"},
      {5, 0x065fa104, " 5  pri   0x065fa104  length  6267140  status 6 (program image failed)"},
      {6, 0x04000100, " 6  sec   0x04000100  length      256  status 4 (invalid version number)"},
      {7, 0x05000100, " 7  bak   0x05000100  length      256  status 5 (invalid version date)"},
      {8, 0x07000100, " 8  rmd   0x07000100  length      256  status 7 (get ptb failed)"},
      {9, 0x08222900, " 9  rom   0x08222900  length  2238720  status 8 (set ptb failed)"},
      {10, 0x133f9100, " 10 dsp   0x133f9100  length  4165888  status 19 (set meta failed)"},
      {11, 0x14000100, " 11 lnx   0x14000100  length      256  status 20 (get meta failed)"},
      {12, 0x0b000100, " 12 swp   0x0b000100  length      256  status 11 (a status without a name)"},
      {13, 0xff000100, " 13 add   0xff000100  length      256  status 255 (a status without a name)"},
      {15, 0x0b600000, " 15 raw   0x0b600000  length  6291456  status 11 (the media partition could not be placed)"},
      {18, 0x0b040000, " 18 prf   0x0b040000  length   262144  status 11 (the media partition could not be placed)"},
      {19, 0x0b080000, " 19 cal   0x0b080000  length   524288  status 11 (the media partition could not be placed)"},
  };
  std::string args = " --poke c0d80000=b0329ac3 --poke c0d80004=00000020";
  for (const auto &w : words) args += " --poke " + hexarg(0xc0d80008 + 4 * w.word) + "=" + hexarg(w.value);
  auto r = run_board_exe(args + probe_cmd(probe::OBSERVE));
  // Matches the heading, the legend and the start of the first row as one string, so their order
  // and spacing are part of the check.
  EXPECT_NE(r.out.find("\nresult record at 0xc0d80000\n  magic      0xb0329ac3 (RESULT_MAGIC)\n  fail_mask  0x00000020\n"
                       "  length: bits 0-23 of a word, the image with its 256-byte header (raw, prf, cal: the "
                       "partition's size)\n  status: bits 24-31\n  0  bst"),
            std::string::npos)
      << r.out;
  // The space added here is the first of the row's two-column indent; the newlines on both sides
  // make it match a whole row, with nothing after it.
  for (const auto &w : words) EXPECT_NE(r.out.find("\n " + std::string(w.line) + "\n"), std::string::npos) << w.line;
  r = run_board_exe("-q" + args + probe_cmd(probe::OBSERVE));
  EXPECT_EQ(r.out.find("result record"), std::string::npos) << r.out;
}

TEST(BoardCli, DumpSavesGuestMemory) {
  TempDir tmp;
  // The first dump is valid and the second is not. That the first file does not exist afterwards
  // shows that the ranges are checked before any file is made.
  auto r = run_board_exe("-q --dump c0d90000:12:" + q(tmp.file("cmd.bin")) + " --dump 0x60000000:4:" +
                         q(tmp.file("io.bin")) + probe_cmd(probe::RETURN, 0x01020304, 0xa0b0c0d0));
  EXPECT_EQ(r.status, 2) << "a dump of the peripheral window is refused before the run\n" << r.err;
  EXPECT_EQ(r.err, "ramflasher-board: --dump '0x60000000:4:" + tmp.file("io.bin") +
                       "': the range is not in DRAM or the high pages\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("cmd.bin")));
  // The same range as before, its length now in hex: the option takes 12 and 0xc alike, while the
  // address is hex without a prefix.
  r = run_board_exe("-q --dump c0d90000:0xc:" + q(tmp.file("cmd.bin")) + probe_cmd(probe::RETURN, 0x01020304, 0xa0b0c0d0));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string cmd = boardtest::slurp(tmp.file("cmd.bin"));
  // Has to stop the test on a short file, because the comparison below reads 12 bytes.
  ASSERT_EQ(cmd.size(), 12u);
  // The three words as they lie in guest memory, low byte first: the command, which is 3, then
  // 0x01020304 as 04 03 02 01 and 0xa0b0c0d0 as d0 c0 b0 a0.
  EXPECT_EQ(std::memcmp(cmd.data(), "\x03\x00\x00\x00\x04\x03\x02\x01\xd0\xc0\xb0\xa0", 12), 0);
}

// ---------------------------------------------------------------- the flash file

TEST(BoardCli, FlashFileSurvivesARun) {
  TempDir tmp;
  const std::string flash = tmp.file("nand.flash");
  // 2048 blocks of 64 pages, each page with its 2048 data bytes followed by 64 spare bytes:
  // 276824064 bytes in the file.
  const uint64_t chip_bytes = 2048ull * 64 * (2048 + 64);
  // Byte 100 of page 5 in block 0, file offset 10660: data that no bad-block mark touches.
  const long probe_at = 5 * 2112 + 100;
  // Opens the file anew on every call, so it sees what the latest run saved. A file that cannot be
  // opened gives -1, which matches no expected byte and fails the check.
  auto byte_at = [&](long off) {
    std::FILE *f = std::fopen(flash.c_str(), "rb");
    if (!f) return -1;
    std::fseek(f, off, SEEK_SET);
    const int c = std::fgetc(f);
    std::fclose(f);
    return c;
  };
  // The mark is the first spare byte, column 2048, of a block's page 0. For block 9 that is 9 * 64
  // * 2112 + 2048 = 1218560.
  const long marker_9 = 9L * 64 * 2112 + 2048, marker_10 = 10L * 64 * 2112 + 2048;
  // The file does not exist yet, so this run makes a new chip, and there --bad-block does write
  // its mark.
  auto r = run_board_exe("-q --flash " + q(flash) + " --bad-block 9" + probe_cmd(probe::OBSERVE));
  ASSERT_EQ(r.status, 1) << r.err;  // the probe leaves no record
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(std::filesystem::file_size(flash), chip_bytes) << "a new chip, all of it";
  // Erased flash reads as 0xff; the first byte, the last byte and the one to be changed stand for
  // the rest.
  for (long off : {0L, probe_at, static_cast<long>(chip_bytes - 1)}) EXPECT_EQ(byte_at(off), 0xff) << off;
  EXPECT_EQ(byte_at(marker_9), 0x00) << "the maker's mark of a new chip";
  {
    // Update mode changes one byte in place. Opening with "wb" would empty the file, and the next
    // run would not find a whole chip.
    std::FILE *f = std::fopen(flash.c_str(), "r+b");
    std::fseek(f, probe_at, SEEK_SET);
    std::fputc(0x42, f);
    std::fclose(f);
  }
  // A chip from its file keeps the file's marks, and --bad-block says that it makes none.
  r = run_board_exe("-q --flash " + q(flash) + " --bad-block 9 --bad-block 10:1" + probe_cmd(probe::OBSERVE));
  EXPECT_EQ(r.status, 1) << r.err;
  // These lines are notices, not a refusal: the run goes on and ends with the probe's usual status
  // 1. They appear in spite of -q.
  EXPECT_EQ(r.err, "ramflasher-board: --bad-block 9 makes no mark: the flash file " + flash +
                       " is not a new chip, and its block 9 carries the maker's mark already\n"
                       "ramflasher-board: --bad-block 10 makes no mark: the flash file " + flash +
                       " is not a new chip, and its block 10 carries no maker's mark\n");
  EXPECT_EQ(std::filesystem::file_size(flash), chip_bytes);
  EXPECT_EQ(byte_at(probe_at), 0x42) << "the next run starts from the file and saves it back";
  EXPECT_EQ(byte_at(marker_9), 0x00);
  // The option asked for page 1 of block 10, so the spare byte looked at is one page, 2112 bytes,
  // beyond that of page 0. It is still erased.
  EXPECT_EQ(byte_at(marker_10 + 2112), 0xff);

  // A file that is not a whole chip is refused and left alone.
  std::FILE *f = std::fopen(tmp.file("short.flash").c_str(), "wb");
  std::fputs("short", f);
  std::fclose(f);
  r = run_board_exe("-q --flash " + q(tmp.file("short.flash")) + probe_cmd(probe::OBSERVE));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("short.flash"), std::string::npos) << r.err;
  // The refused file keeps its five bytes: it is neither filled up to a chip nor replaced by a new
  // one.
  EXPECT_EQ(boardtest::slurp(tmp.file("short.flash")), "short");
}

// ---------------------------------------------------------------- options

bool parse(std::vector<std::string> args, board::Options &o, std::string &error) {
  // Element 0 stands for the program's name, as in a real argv. The pointers lead into `args`,
  // which lives until this function returns, so Options must keep copies of the strings. No null
  // pointer ends the array; the count alone bounds it.
  std::vector<const char *> argv{"ramflasher-board"};
  for (const auto &a : args) argv.push_back(a.c_str());
  return board::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(BoardOptions, KnobsReachTheModelConfiguration) {
  board::Options o;
  std::string error;
  // Mixes `--opt value` with `--opt=value` and ends with the program. Block 4000 is allowed
  // because the chosen chip has 4096 blocks; on the default chip of 2048 it would be out of range.
  ASSERT_TRUE(parse({"--chip", "k9f4g08u0a", "--chips=3", "--boot", "sd", "--bad-block", "4000:1", "--erase-fail",
                     "7:2", "--program-fail", "8:63", "--bit-flip", "9:1:3:ecc", "--bit-flip", "9:2",
                     "--stuck-bit", "10:0:2111:7:0", "--spare-read-fail", "11:5", "--no-id", "--cut-after",
                     "0x100", "--seed", "77", "--cpsr", "1d1", "--max-insns", "5000", "p.elf"},
                    o, error))
      << error;
  const auto &n = o.soc.nand;
  EXPECT_EQ(n.geometry.id, 0xecdc1095u);
  EXPECT_EQ(n.geometry.blocks, 4096u);
  EXPECT_EQ(n.chips, 3u);
  // --boot sets the same field that --sysconfig sets directly, and for that reason giving both is
  // refused in the test of bad values.
  EXPECT_EQ(o.soc.sysconfig, sim::SYSCONFIG_SDMMC);
  ASSERT_EQ(n.faults.factory_bad.size(), 1u);
  EXPECT_EQ(n.faults.factory_bad[0].block, 4000u);
  EXPECT_EQ(n.faults.factory_bad[0].page, 1u);
  ASSERT_EQ(n.faults.erase_fail.size(), 1u);
  EXPECT_EQ(n.faults.erase_fail[0].after, 2u);
  ASSERT_EQ(n.faults.program_fail.size(), 1u);
  EXPECT_EQ(n.faults.program_fail[0].page, 63u);
  ASSERT_EQ(n.faults.bit_flips.size(), 2u);
  // The fields are block, page, count and the word ecc. The last two may be left out: "9:2" means
  // one flipped bit, outside the ECC.
  EXPECT_EQ(n.faults.bit_flips[0].count, 3u);
  EXPECT_TRUE(n.faults.bit_flips[0].in_ecc);
  EXPECT_EQ(n.faults.bit_flips[1].count, 1u);
  EXPECT_FALSE(n.faults.bit_flips[1].in_ecc);
  ASSERT_EQ(n.faults.stuck_bits.size(), 1u);
  // The highest values allowed: byte 2111 is the last of a 2112-byte page with its spare area, and
  // bit 7 the last of a byte. The test of bad values takes 2112 and 8.
  EXPECT_EQ(n.faults.stuck_bits[0].byte, 2111u);
  EXPECT_EQ(n.faults.stuck_bits[0].bit, 7u);
  ASSERT_EQ(n.faults.spare_read_fail.size(), 1u);
  EXPECT_TRUE(n.faults.no_id);
  EXPECT_EQ(n.faults.cut_after_ops, 0x100u);
  EXPECT_EQ(n.faults.seed, 77u);
  // --cpsr is read as hex without a prefix, while --max-insns "5000" is decimal and --cut-after
  // takes 0x.
  EXPECT_EQ(o.cpsr, 0x1d1u);
  EXPECT_EQ(o.max_insns, 5000u);
  EXPECT_EQ(o.program, "p.elf");

  board::Options d;
  // A bare id changes the id alone: the geometry stays at the default 2048 blocks. The cpsr, not
  // given here, shows its default too.
  ASSERT_TRUE(parse({"--nand-id", "0x12345678", "--sysconfig", "00010400", "x.bin"}, d, error)) << error;
  EXPECT_EQ(d.soc.nand.geometry.id, 0x12345678u);
  EXPECT_EQ(d.soc.nand.geometry.blocks, 2048u);
  EXPECT_EQ(d.soc.sysconfig, 0x00010400u);
  EXPECT_EQ(d.cpsr, 0x1d3u);
}

TEST(BoardOptions, BadValuesAreRefused) {
  // Many values lie one step past a limit: block 2048, page 64, byte 2112, bit 8, 5 chips. Others
  // are malformed, empty or too large for 32 bits. The pairs near the end repeat an option that
  // holds a single value, or set one field in two ways.
  const std::vector<std::vector<std::string>> cases = {
      {"--bad-block", "x"},          {"--bad-block", "2048"},        {"--bad-block", "1:2"},
      {"--erase-fail", "1:2:3"},     {"--program-fail", "1"},        {"--program-fail", "1:64"},
      {"--bit-flip", "1:2:0"},       {"--bit-flip", "1:2:3:eccx"},   {"--stuck-bit", "1:2:2112:0:1"},
      {"--stuck-bit", "1:2:3:8:1"},  {"--stuck-bit", "1:2:3:7:2"},   {"--spare-read-fail", "-1:0"},
      {"--chips", "0"},              {"--chips", "5"},               {"--chip", "floppy"},
      {"--boot", "usb"},             {"--sysconfig", "zz"},          {"--nand-id", "123456789"},
      {"--max-insns", "0"},          {"--cpsr", "10"},               {"--cpsr", "1f3"},
      {"--poke", "c0000002=1"},      {"--poke", "c0000000"},         {"--dump", "c0000000:0:f"},
      {"--dump", "c0000000:4:"},     {"--cut-after", "0"},           {"--seed", "99999999999"},
      {"--frobnicate"},              {"--flash"},                    {"--flash", "--stats"},
      {"--flash", "a", "--flash", "b"}, {"--max-insns", "5", "--max-insns", "6"}, {"--boot", "sd", "--sysconfig", "0"},
      {"--seed", "1", "--seed=2"},   {"--console-times", "-"},
  };
  for (auto args : cases) {
    board::Options o;
    std::string error;
    // With a program present, its absence is not what makes the parse fail. The exception is an
    // option listed without its value, such as "--flash", which takes p.elf as the value and
    // leaves no program.
    args.push_back("p.elf");
    std::string text;
    for (const auto &a : args) text += a + " ";
    EXPECT_FALSE(parse(args, o, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // The one line that says what is wrong, not the whole option summary.
  const auto r = run_board_exe("--bad-block 99999 x.elf");
  EXPECT_EQ(r.status, 2);
  // The range in the message comes from the default chip. Comparing the whole text shows that
  // nothing else is printed.
  EXPECT_EQ(r.err, "ramflasher-board: bad value for --bad-block: '99999' (blocks 0..2047)\ntry --help\n");
}

TEST(BoardOptions, ControllerErrorKnob) {
  using Op = sim::NandFaults::ControllerError::Op;
  board::Options o;
  std::string error;
  // The form is OP:BLOCK[:PAGE[:BIT]]. "erase:7" leaves out two fields and gets page 0 and bit 25.
  ASSERT_TRUE(parse({"--ctrl-error", "erase:7", "--ctrl-error=program:8:63:26", "--ctrl-error", "read:9:1",
                     "--ctrl-error", "spare-program:10:2:25", "--ctrl-error", "spare-read:11:0:26", "p.elf"},
                    o, error))
      << error;
  const auto &e = o.soc.nand.faults.controller_errors;
  // Must stop the test on another count, as the loop below indexes `want` by the size of `e`.
  ASSERT_EQ(e.size(), 5u);
  const struct {
    Op op;
    uint32_t block, page;
    uint8_t bit;
  } want[] = {{Op::Erase, 7, 0, 25}, {Op::Program, 8, 63, 26}, {Op::Read, 9, 1, 25},
              {Op::SpareProgram, 10, 2, 25}, {Op::SpareRead, 11, 0, 26}};
  for (size_t i = 0; i < e.size(); i++) {
    EXPECT_EQ(e[i].op, want[i].op) << i;
    EXPECT_EQ(e[i].block, want[i].block) << i;
    EXPECT_EQ(e[i].page, want[i].page) << i;
    EXPECT_EQ(e[i].bit, want[i].bit) << i;
  }
  // Bit 24 is refused where 25 and 26 are taken, and a fifth field is an error even when the first
  // four are valid.
  for (const char *bad : {"erase", "erase:2048", "program:1:64", "read:1:0:24", "spare:1", "erase:1:2:25:0", ":1"}) {
    board::Options b;
    EXPECT_FALSE(parse({"--ctrl-error", bad, "p.elf"}, b, error)) << bad;
    EXPECT_NE(error.find("--ctrl-error"), std::string::npos) << error;
  }
}

TEST(BoardOptions, CardOption) {
  board::Options o;
  std::string error;
  // A value is [SLOT=]TYPE[,OPTION...][:FILE]. With no slot named the card goes into sd0. The file
  // begins after the first ':' and is taken as it stands, so the later ':', ',' and '=' in
  // "/tmp/a:b,c=d" belong to its name.
  ASSERT_TRUE(parse({"--card", "sdhc", "--card", "sd1=emmc,sectors=0x1000,wp,busy-polls=3:/tmp/a:b,c=d", "--card",
                     "fio=mmc,silent-after=5,write-errors=2,read-errors=1,stuck-busy", "p.elf"},
                    o, error))
      << error;
  const sim::SdCardConfig &a = o.soc.sd.card[sim::SD_SLOT_SD0];
  EXPECT_EQ(a.kind, sim::SdCardKind::Sdhc);
  EXPECT_EQ(a.sectors, 0u) << "the type's own capacity";
  EXPECT_EQ(a.file, "");
  const sim::SdCardConfig &b = o.soc.sd.card[sim::SD_SLOT_SD1];
  EXPECT_EQ(b.kind, sim::SdCardKind::Emmc);
  EXPECT_EQ(b.sectors, 0x1000u);
  EXPECT_TRUE(b.faults.write_protect);
  EXPECT_EQ(b.faults.busy_polls, 3u);
  EXPECT_EQ(b.file, "/tmp/a:b,c=d");
  const sim::SdCardConfig &f = o.soc.sd.card[sim::SD_SLOT_SD0_FIO];
  EXPECT_EQ(f.kind, sim::SdCardKind::Mmc);
  EXPECT_EQ(f.faults.silent_after, 5u);
  EXPECT_EQ(f.faults.failed_writes, 2u);
  EXPECT_EQ(f.faults.failed_reads, 1u);
  EXPECT_TRUE(f.faults.stuck_busy);
  EXPECT_FALSE(f.faults.write_protect);

  board::Options v1;
  ASSERT_TRUE(parse({"--card=sdsc:card.img", "p.elf"}, v1, error)) << error;
  EXPECT_EQ(v1.soc.sd.card[sim::SD_SLOT_SD0].kind, sim::SdCardKind::SdV1);
  EXPECT_EQ(v1.soc.sd.card[sim::SD_SLOT_SD0].file, "card.img");

  // "sdhc" followed by "sd0=mmc" is refused because both fill slot sd0, one by default and one by
  // name. An option without a value, such as wp, refuses one, and a ':' with no file name after it
  // is an error.
  const std::vector<std::vector<std::string>> bad = {
      {"--card", "floppy"},           {"--card", "sd2=sdhc"},       {"--card", "sdhc,sectors=0"},
      {"--card", "sdhc,sectors"},     {"--card", "sdhc,sectors=x"}, {"--card", "sdhc,wp=1"},
      {"--card", "sdhc,frob"},        {"--card", "sdhc:"},          {"--card", "=sdhc"},
      {"--card", "sdhc,silent-after=0"}, {"--card", "sdhc", "--card", "sd0=mmc"},
  };
  for (auto args : bad) {
    board::Options x;
    args.push_back("p.elf");
    std::string text;
    for (const auto &arg : args) text += arg + " ";
    EXPECT_FALSE(parse(args, x, error)) << text;
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(error.rfind("bad value for --card: '", 0), 0u) << text << ": " << error;
  }
}

// corrupt=SECTOR:BYTE[:MASK] takes ':' of its own: the file begins at the next ':' (a
// field that is a number being the MASK).
TEST(BoardOptions, CardCorruptKnob) {
  using C = sim::SdCardFaults::Corruption;
  // The sizes are compared first, so that the index stays inside both lists.
  auto same = [](const std::vector<C> &a, const std::vector<C> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (a[i].sector != b[i].sector || a[i].byte != b[i].byte || a[i].mask != b[i].mask) return false;
    return true;
  };
  // In "3:4:card.img" the third field is not a number, so it is the file and the mask stays at its
  // default 0xff. In "3:4:7:8" the 7 is the mask and the file is "8"; a file with a numeric name
  // therefore needs the mask written out before it. 8388607 is the last sector of an eMMC card of
  // the default size.
  const struct {
    const char *value;
    std::vector<C> corrupt;
    const char *file;
  } good[] = {
      {"fio=sdsc,corrupt=2:511,corrupt=0x10:0:0x80,sectors=4096:/tmp/c:1", {{2, 511, 0xff}, {16, 0, 0x80}}, "/tmp/c:1"},
      {"sdhc,corrupt=3:4:card.img", {{3, 4, 0xff}}, "card.img"},
      {"sdhc,corrupt=3:4:7:8", {{3, 4, 7}}, "8"},
      {"emmc,corrupt=8388607:0,wp", {{8388607, 0, 0xff}}, ""},
  };
  std::string error;
  for (const auto &g : good) {
    board::Options o;
    ASSERT_TRUE(parse({"--card", g.value, "p.elf"}, o, error)) << g.value << ": " << error;
    // Holds for this table, where "fio" is the one slot named and the other values leave the slot
    // out.
    const unsigned slot = g.value[0] == 'f' ? sim::SD_SLOT_SD0_FIO : sim::SD_SLOT_SD0;
    EXPECT_TRUE(same(o.soc.sd.card[slot].faults.corruptions, g.corrupt)) << g.value;
    EXPECT_EQ(o.soc.sd.card[slot].file, g.file) << g.value;
  }

  // The sector limit follows the card, either by its type or by sectors=. In the third case
  // sectors= comes after corrupt=, so the range can be judged only once the whole value has been
  // read.
  const struct {
    const char *value, *why;
  } bad[] = {
      {"sdhc,corrupt=8388608:0", "slot sd0: corrupt's SECTOR must be 0..8388607, the card's sectors"},
      {"sd1=mmc,corrupt=262144:5", "slot sd1: corrupt's SECTOR must be 0..262143, the card's sectors"},
      {"fio=sdhc,corrupt=2048:0,sectors=2048", "slot fio: corrupt's SECTOR must be 0..2047, the card's sectors"},
      {"sdhc,corrupt=0:512", "slot sd0: corrupt's BYTE must be 0..511"},
      {"sd1=sdsc,corrupt=0:0:0", "slot sd1: corrupt's MASK must be 1..0xff"},
      {"sdhc,corrupt=0:0:0x100:f", "slot sd0: corrupt's MASK must be 1..0xff"},
      {"sdhc,corrupt=5", "slot sd0: expected corrupt=SECTOR:BYTE[:MASK]"},
      {"sdhc,corrupt", "slot sd0: expected corrupt=SECTOR:BYTE[:MASK]"},
      {"sdhc,corrupt=x:1", "slot sd0: expected corrupt=SECTOR:BYTE[:MASK]"},
  };
  for (const auto &b : bad) {
    board::Options o;
    EXPECT_FALSE(parse({"--card", b.value, "p.elf"}, o, error)) << b.value;
    EXPECT_EQ(error, std::string("bad value for --card: '") + b.value + "' (" + b.why + ")");
  }
  // Through the board: the option's line and exit status 2.
  const auto r = run_board_exe("--card sd1=sdhc,corrupt=0:600 " + q(RF_PROBE_ELF));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ramflasher-board: bad value for --card: 'sd1=sdhc,corrupt=0:600' (slot sd1: corrupt's BYTE must "
                   "be 0..511)\ntry --help\n");
}

// A forgotten value must not take the next option or the program as its value.
TEST(BoardOptions, MissingValueTakesNothing) {
  board::Options o;
  std::string error;
  // The next argument begins with a dash, so it is not taken as the value, and the message tells
  // how to pass such a value on purpose.
  EXPECT_FALSE(parse({"--flash", "--stats", "p.elf"}, o, error));
  EXPECT_EQ(error, "--flash needs a value, but the next argument '--stats' is an option (write --flash=VALUE for a "
                   "value that begins with -)");
  board::Options o2;
  // "p.elf" does not begin with a dash, so it is taken as the value. What is then missing is the
  // program, and the message names the option that took it.
  EXPECT_FALSE(parse({"--console-times", "p.elf"}, o2, error));
  EXPECT_EQ(error, "no program given (--console-times took the last argument as its value)");

  // What the user means can be said: --opt=VALUE, and -- before a program named with a dash.
  board::Options w;
  // A value joined by '=' may begin with a dash, and after "--" the next argument is the program
  // even if it looks like an option.
  ASSERT_TRUE(parse({"--flash=--odd", "--stats", "--", "-p.elf"}, w, error)) << error;
  EXPECT_EQ(w.soc.nand.file, "--odd");
  EXPECT_TRUE(w.stats);
  EXPECT_EQ(w.program, "-p.elf");
  board::Options rep;
  // Options that describe a list add an entry each time, and --stats may be repeated without
  // effect, unlike --flash or --seed, where a second value is an error.
  ASSERT_TRUE(parse({"--dump", "c0000000:4:a", "--dump", "c0000004:0x4:b", "--poke", "c0000000=1", "--poke",
                     "c0000004=2", "--bad-block", "1", "--bad-block", "2", "--stats", "--stats", "p.elf"},
                    rep, error))
      << error;
  EXPECT_EQ(rep.dumps.size(), 2u);
  EXPECT_EQ(rep.dumps[1].len, 4u);
  EXPECT_EQ(rep.pokes.size(), 2u);
  EXPECT_EQ(rep.soc.nand.faults.factory_bad.size(), 2u);

  // The board stops before it makes a file named after the option.
  TempDir tmp;
  // Runs in the empty directory, where a flash file made under the relative name "--stats" would
  // show up.
  const auto r = run_board_exe("--flash --stats " + q(RF_PROBE_ELF), tmp.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, 41), "ramflasher-board: --flash needs a value, ") << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

}  // namespace

// Console input from the board's standard input reaches the program's line editor, which
// echoes it.
TEST(BoardConsoleInput, StandardInputReachesTheLineEditor) {
  // Ends with the colon after the dump's length, so that the quoted path of the observations file
  // can be joined directly.
  const std::string cmd = "--poke " + hexarg(probe::COMMAND_ADDR) + "=" + hexarg(probe::GETCMD) + " --poke " +
                          hexarg(probe::COMMAND_ADDR + 4) + "=00000010 --dump " + hexarg(probe::OBS_ADDR) + ":" +
                          std::to_string(sizeof(probe::Observations)) + ":";
  TempDir tmp;
  const std::string obs = tmp.file("obs"), line = tmp.file("line"), keys = tmp.file("keys");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it as the board's input.
  std::ofstream(keys) << "ab\bc\r";
  const auto r = run_board_exe("-q --console-input - --console-gap 1000 " + cmd + q(obs) + " --dump " +
                               hexarg(probe::LINE_ADDR) + ":16:" + q(line) + " " + q(RF_PROBE_ELF) + " <" + q(keys));
  ASSERT_EQ(r.status, 1) << "the probe leaves no result record; anything else is a crash" << r.err;
  // The backspace is echoed as back, space, back, which wipes the 'b' from the screen, and the
  // carriage return is echoed as a full line end.
  EXPECT_EQ(r.out, "ab\b \bc\r\n");
  probe::Observations o{};
  const std::string bytes = boardtest::slurp(obs);
  // The copy below takes sizeof o bytes from the string, so a dump of another size has to end the
  // test here.
  ASSERT_EQ(bytes.size(), sizeof o);
  std::memcpy(&o, bytes.data(), sizeof o);
  // Two characters are left of the three typed: 'b' was erased, and the carriage return is not
  // counted.
  EXPECT_EQ(o.value, 2u);
  // The length 3 is given explicitly to keep the terminating zero in the expected string; without
  // it the check would not show that the line ends after "ac".
  EXPECT_EQ(boardtest::slurp(line).substr(0, 3), std::string("ac\0", 3));
}
