/*
 * An ELF file is loaded whole into memory, then parsed from that buffer. ElfFile::read fetches the
 * bytes through read_file and hands them to parse, which checks the header, copies out the
 * loadable segments and finally collects the symbols. Failures up to the segments refuse the file
 * with a message, whereas trouble in the symbol table only leaves fewer symbols or none. Lookups
 * by name then work on the collected list.
 */
#include "board/elf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace board {

namespace {

constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_ARM = 40;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_X = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t EHDR_SIZE = 52, PHDR_SIZE = 32, SHDR_SIZE = 40, SYM_SIZE = 16;

// Neither le16 nor le32 checks bounds, so callers must have shown that the field lies inside the
// data. Low byte first: 28 00 (hex) reads as 40.
uint16_t le16(const std::vector<uint8_t> &d, size_t off) { return static_cast<uint16_t>(d[off] | d[off + 1] << 8); }
uint32_t le32(const std::vector<uint8_t> &d, size_t off) {
  return static_cast<uint32_t>(d[off]) | static_cast<uint32_t>(d[off + 1]) << 8 |
         static_cast<uint32_t>(d[off + 2]) << 16 | static_cast<uint32_t>(d[off + 3]) << 24;
}
// [off, off + len) lies inside a file of `size` bytes (no wrap-around).
bool inside(uint64_t off, uint64_t len, size_t size) { return off <= size && len <= size - off; }

}  // namespace

bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error, uint64_t max_bytes) {
  // Non-blocking: a FIFO opens at once, to be refused, instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // A failed open returns before this and leaves out untouched; later failures may leave it empty
  // or partly filled.
  out.clear();
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    error = "cannot read " + path + ": " +
            (!stated ? std::strerror(errno) : S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "it is no regular file");
    ::close(fd);
    return false;
  }
  // The size is only a hint for the allocation, capped by max_bytes; the loop below reads until
  // end of file whatever fstat said.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_bytes)));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // A longer file, or one that grows as it is read, stops here, not at the end of memory.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      error = path + ": more than " + std::to_string(max_bytes) + " bytes";
      ::close(fd);
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

bool ElfFile::has_elf_magic(const std::vector<uint8_t> &d) {
  return d.size() >= 4 && d[0] == 0x7f && d[1] == 'E' && d[2] == 'L' && d[3] == 'F';
}

bool ElfFile::read(const std::string &path, std::string &error) {
  std::vector<uint8_t> data;
  if (!read_file(path, data, error)) return false;
  // Messages from parse carry no path, so it is added here; those from read_file already name it.
  if (!parse(std::move(data), error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool ElfFile::parse(std::vector<uint8_t> data, std::string &error) {
  data_ = std::move(data);
  segments_.clear();
  symbols_.clear();
  const auto &d = data_;
  if (!has_elf_magic(d)) {
    error = "not an ELF file";
    return false;
  }
  // From here on, fixed header offsets up to byte 51 can be read without further checks, in
  // read_symbols too.
  if (d.size() < EHDR_SIZE) {
    error = "truncated ELF header";
    return false;
  }
  if (d[4] != ELFCLASS32) {
    error = "not a 32-bit ELF file (class " + std::to_string(d[4]) + ")";
    return false;
  }
  if (d[5] != ELFDATA2LSB) {
    error = "not a little-endian ELF file";
    return false;
  }
  if (le16(d, 18) != EM_ARM) {
    error = "not an ARM program (machine " + std::to_string(le16(d, 18)) + ", expected 40)";
    return false;
  }
  if (le16(d, 16) != ET_EXEC) {
    error = "not an executable (ELF type " + std::to_string(le16(d, 16)) + ")";
    return false;
  }
  entry_ = le32(d, 24);
  const uint32_t phoff = le32(d, 28), phentsize = le16(d, 42), phnum = le16(d, 44);
  if (phnum == 0) {
    error = "no program headers";
    return false;
  }
  // Entries may be larger than the 32 bytes used but not smaller. Once the whole table is known to
  // fit, the loop reads its fields unchecked.
  if (phentsize < PHDR_SIZE || !inside(phoff, uint64_t{phentsize} * phnum, d.size())) {
    error = "program headers lie outside the file";
    return false;
  }
  for (uint32_t i = 0; i < phnum; i++) {
    // The step is the file's own entry size: with phoff 52 and phentsize 32, entry 2 starts at
    // 116.
    const size_t ph = phoff + size_t{i} * phentsize;
    if (le32(d, ph) != PT_LOAD) continue;
    const uint32_t off = le32(d, ph + 4), vaddr = le32(d, ph + 8), paddr = le32(d, ph + 12);
    const uint32_t filesz = le32(d, ph + 16), memsz = le32(d, ph + 20), flags = le32(d, ph + 24);
    if (!inside(off, filesz, d.size())) {
      error = "a loadable segment lies outside the file";
      return false;
    }
    // Guarantees bytes.size() <= memsz for every stored segment; the two differ where memory
    // extends past the file's data.
    if (filesz > memsz) {
      error = "a loadable segment has more file bytes than memory";
      return false;
    }
    ElfSegment s{paddr, vaddr, memsz, (flags & PF_X) != 0, {}};
    s.bytes.assign(d.begin() + off, d.begin() + off + filesz);
    segments_.push_back(std::move(s));
  }
  if (segments_.empty()) {
    error = "no loadable segment";
    return false;
  }
  read_symbols();
  return true;
}

void ElfFile::read_symbols() {
  // The symbol table is optional (a stripped program loads all the same); a malformed
  // one is ignored rather than trusted.
  const auto &d = data_;
  const uint32_t shoff = le32(d, 32), shentsize = le16(d, 46), shnum = le16(d, 48);
  if (shoff == 0 || shentsize < SHDR_SIZE || !inside(shoff, uint64_t{shentsize} * shnum, d.size())) return;
  for (uint32_t i = 0; i < shnum; i++) {
    const size_t sh = shoff + size_t{i} * shentsize;
    if (le32(d, sh + 4) != SHT_SYMTAB) continue;
    const uint32_t off = le32(d, sh + 16), size = le32(d, sh + 20), link = le32(d, sh + 24);
    uint32_t entsize = le32(d, sh + 36);
    // A bad table ends the search rather than moving on to another. The link test also keeps the
    // string table's header, read next, inside the checked section headers.
    if (entsize < SYM_SIZE || !inside(off, size, d.size()) || link >= shnum) return;
    const size_t strsh = shoff + size_t{link} * shentsize;
    const uint32_t stroff = le32(d, strsh + 16), strsize = le32(d, strsh + 20);
    if (!inside(stroff, strsize, d.size())) return;
    for (uint32_t s = 0; s + entsize <= size; s += entsize) {
      const size_t sym = off + s;
      const uint32_t name = le32(d, sym);
      if (name >= strsize) continue;
      const char *str = reinterpret_cast<const char *>(d.data() + stroff + name);
      // The search for the terminator stops at the table's end. With strsize 10 and name 7 at most
      // 3 bytes are looked at, and a length of 3 means no terminator was found.
      const size_t len = strnlen(str, strsize - name);
      if (len == 0 || len == strsize - name) continue;  // unnamed, or not terminated in the table
      // The binding is the upper half of the info byte: 0x12 gives 1 (global), 0x02 gives 0
      // (local).
      const bool global = (d[sym + 12] >> 4) != 0;  // STB_GLOBAL or STB_WEAK
      symbols_.push_back({std::string(str, len), le32(d, sym + 4), le32(d, sym + 8), global});
    }
    // Only the first symbol table is used.
    return;
  }
}

// The first global match wins at once, while the first local one is held back until the whole list
// has been searched. The pointer refers into symbols_, so another parse invalidates it.
const ElfFile::Symbol *ElfFile::find(const std::string &name) const {
  const Symbol *local = nullptr;
  for (const auto &s : symbols_) {
    if (s.name != name) continue;
    if (s.global) return &s;
    if (!local) local = &s;
  }
  return local;
}

std::optional<uint32_t> ElfFile::symbol(const std::string &name) const {
  const Symbol *s = find(name);
  // A symbol whose value is 0 still comes back as a present 0, distinct from a missing one.
  return s ? std::optional<uint32_t>(s->value) : std::nullopt;
}

std::optional<uint32_t> ElfFile::symbol_size(const std::string &name) const {
  const Symbol *s = find(name);
  return s ? std::optional<uint32_t>(s->size) : std::nullopt;
}

}  // namespace board
