// Shared helpers of the board tests: the built programs, their symbols, in-process runs
// of the probe and runs of the ramflasher-board executable.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
