// A reader for the 32-bit little-endian ARM executables the board runs: the loadable
// segments and the symbol table. Every offset and size in the file is checked against
// the file before it is used.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board {

struct ElfSegment {
  uint32_t paddr;
  uint32_t vaddr;
  uint32_t memsz;
  bool executable;             // p_flags has PF_X
  std::vector<uint8_t> bytes;  // the file's bytes (p_filesz); the rest of memsz is not loaded
};

class ElfFile {
 public:
  // Reads and checks the file: ELF magic, 32-bit class, little-endian, an executable for
  // ARM (machine 40), program headers inside the file. False with a message otherwise.
  bool read(const std::string &path, std::string &error);
  // The same for a file already in memory.
  bool parse(std::vector<uint8_t> data, std::string &error);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment> &segments() const { return segments_; }
  // A symbol's value (a global one before a local one of the same name); nothing when
  // the file has no symbol table or no such symbol.
  std::optional<uint32_t> symbol(const std::string &name) const;
  std::optional<uint32_t> symbol_size(const std::string &name) const;

  static bool has_elf_magic(const std::vector<uint8_t> &data);

 private:
  struct Symbol {
    std::string name;
    uint32_t value, size;
    bool global;
  };
  const Symbol *find(const std::string &name) const;
  void read_symbols();
  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<Symbol> symbols_;
  std::vector<uint8_t> data_;
};

// Reads a whole regular file of at most max_bytes; false with a message when it cannot (a
// directory, a device or a FIFO, a read error, a longer file).
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error,
               uint64_t max_bytes = UINT64_MAX);

}  // namespace board
