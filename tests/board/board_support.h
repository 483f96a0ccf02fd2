// Shared helpers of the board tests: the built programs, their symbols, in-process runs
// of the probe and runs of the ramflasher-board executable.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "board/elf.h"
#include "tests/board/probe_abi.h"

namespace boardtest {

inline const board::ElfFile &elf_of(const std::string &path) {
  static std::map<std::string, std::unique_ptr<board::ElfFile>> cache;
  auto &e = cache[path];
  if (!e) {
    e = std::make_unique<board::ElfFile>();
    std::string error;
    if (!e->read(path, error)) ADD_FAILURE() << error;
  }
  return *e;
}
inline const board::ElfFile &probe_elf() { return elf_of(RF_PROBE_ELF); }
inline const board::ElfFile &target_elf() { return elf_of(RF_TARGET_ELF); }

inline uint32_t sym(const board::ElfFile &elf, const std::string &name) {
  auto v = elf.symbol(name);
  if (!v) ADD_FAILURE() << "no symbol " << name;
  return v.value_or(0);
}

// The address of the one code word `word` in the program's executable segments; 0 (and a
// failure) unless there is exactly one.
inline uint32_t code_word_address(const board::ElfFile &elf, uint32_t word) {
  uint32_t found = 0, count = 0;
  for (const auto &s : elf.segments()) {
    if (!s.executable) continue;
    for (size_t off = 0; off + 4 <= s.bytes.size(); off += 4) {
      uint32_t w;
      std::memcpy(&w, s.bytes.data() + off, 4);
      if (w != word) continue;
      found = s.vaddr + static_cast<uint32_t>(off);
      count++;
    }
  }
  if (count != 1) ADD_FAILURE() << count << " code words " << std::hex << word;
  return count == 1 ? found : 0;
}

// A fresh board with a program loaded. The fixture's test fails on a load error.
inline std::unique_ptr<board::Board> make_board(const std::string &program, const sim::SocConfig &cfg = {}) {
  auto b = std::make_unique<board::Board>(cfg);
  std::string error;
  EXPECT_TRUE(b->load(program, error)) << error;
  return b;
}

// The probe, given one command in the command area.
inline std::unique_ptr<board::Board> probe_board(uint32_t cmd, uint32_t arg0 = 0, uint32_t arg1 = 0) {
  auto b = make_board(RF_PROBE_ELF);
  b->poke32(probe::COMMAND_ADDR, cmd);
  b->poke32(probe::COMMAND_ADDR + 4, arg0);
  b->poke32(probe::COMMAND_ADDR + 8, arg1);
  return b;
}

inline probe::Observations observations(board::Board &b) {
  probe::Observations o{};
  EXPECT_TRUE(b.read_mem(probe::OBS_ADDR, &o, sizeof o));
  return o;
}

// A folder of the test's own, removed with everything in it at the end.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/rfboard.XXXXXX";
    const char *d = mkdtemp(tmpl);
    // Without a folder the test must stop: its files would land elsewhere.
    if (!d) throw std::runtime_error(std::string("no temporary folder: ") + std::strerror(errno));
    path = d;
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string &name) const { return path + "/" + name; }
  std::string path;
};

// Small programs of their own, written as a raw image at 0xc0100000.
inline std::unique_ptr<board::Board> raw_board(const std::vector<uint8_t> &image) {
  TempDir tmp;
  const std::string path = tmp.file("raw.bin");
  std::FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  return make_board(path);
}

// The probe in each form a host may hand the board: as built; stripped of its symbol
// table; with every ARM mapping symbol marking data, as if the code were all literal
// pools; and as a raw image. The checks must see the same instructions in each.
struct ProgramForm {
  std::string name, path;
};
inline std::vector<ProgramForm> probe_forms(const TempDir &tmp) {
  std::ifstream in(RF_PROBE_ELF, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le = [&](size_t at, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n && at + i < d.size(); i++) v |= static_cast<uint32_t>(d[at + i]) << (8 * i);
    return v;
  };
  const uint32_t shoff = le(32, 4), shentsize = le(46, 2), shnum = le(48, 2);
  unsigned marks = 0;
  for (uint32_t i = 0; i < shnum; i++) {
    const size_t sh = shoff + size_t{i} * shentsize;
    if (le(sh + 4, 4) != 2) continue;  // SHT_SYMTAB
    const size_t str = shoff + size_t{le(sh + 24, 4)} * shentsize;
    const size_t begin = le(str + 16, 4), end = begin + le(str + 20, 4);
    for (size_t at = begin + 1; at + 2 < end && at + 2 < d.size(); at++) {
      if (d[at - 1] == 0 && d[at] == '$' && (d[at + 1] == 'a' || d[at + 1] == 't') &&
          (d[at + 2] == 0 || d[at + 2] == '.')) {
        d[at + 1] = 'd';
        marks++;
      }
    }
  }
  if (marks == 0) ADD_FAILURE() << "no mapping symbols of code in " << RF_PROBE_ELF;
  const std::string all_data = tmp.file("probe-all-data.elf");
  std::ofstream(all_data, std::ios::binary).write(reinterpret_cast<const char *>(d.data()),
                                                  static_cast<std::streamsize>(d.size()));
  return {{"the ELF file", RF_PROBE_ELF},
          {"the ELF file stripped", std::string(RF_TARGET_DIR) + "/board-probe-stripped.elf"},
          {"the ELF file, every mapping symbol saying data", all_data},
          {"the raw image", std::string(RF_TARGET_DIR) + "/board-probe.bin"}};
}

inline std::vector<uint8_t> arm(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A digest of a file's bytes and its size, read in pieces: a flash file is 264 MiB, too
// much to hold twice in a test.
struct FileDigest {
  uint64_t size = 0, hash = 1469598103934665603ull;
  bool operator==(const FileDigest &o) const { return size == o.size && hash == o.hash; }
};
inline FileDigest file_digest(const std::string &path) {
  FileDigest d;
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    for (std::streamsize i = 0; i < f.gcount(); i++) d.hash = (d.hash ^ static_cast<uint8_t>(buf[i])) * 1099511628211ull;
    d.size += static_cast<uint64_t>(f.gcount());
  }
  return d;
}

struct ExeResult {
  int status = -1;
  std::string out, err;
};

// Runs ramflasher-board with the arguments (already quoted for the shell), in the folder
// `cwd` if one is given.
inline ExeResult run_board_exe(const std::string &args, const std::string &cwd = "") {
  TempDir tmp;
  const std::string cmd = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + "'" + RF_BOARD_EXE + "' " + args + " >'" +
                          tmp.file("out") + "' 2>'" + tmp.file("err") + "'";
  const int rc = std::system(cmd.c_str());
  ExeResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(tmp.file("out"));
  r.err = slurp(tmp.file("err"));
  return r;
}

inline std::string hexarg(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

}  // namespace boardtest
