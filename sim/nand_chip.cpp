/*
 * Holds one NAND chip's contents in memory, applies erases, programs and reads to them with the
 * configured faults, and loads and saves them as a host file. A block gets memory at its first
 * mutable access and a null block stands for an erased one, until storage() moves everything into
 * a flat array. An operation passes its range and rule checks, then start_op(), which counts it
 * towards the power cut, before it touches data. Stuck bits are forced into the stored data after
 * each change, while sound_bits_ keeps the levels that healthy cells would hold, and those go to
 * the file.
 */
#include "sim/nand_chip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/nand_ecc.h"

namespace sim {

namespace {

// Advances the caller's state on each call, so one starting state gives the same sequence on every
// run and host.
uint64_t splitmix(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Bit positions (byte offset in the page, bit) that a BitFlip knob inverts: fixed for a
// given seed and page, so every read of the page shows the same flips.
std::vector<std::pair<uint32_t, uint8_t>> flip_positions(const NandGeometry &g, const NandFaults::BitFlip &f,
                                                         uint32_t seed) {
  // With 2048 main bytes there are 4 sectors, so the choice is among 96 ECC bits or 16384 data
  // bits.
  uint32_t sectors = g.main_size / 512;
  uint32_t bits = f.in_ecc ? sectors * 24 : g.main_size * 8;
  // Without this limit the loop below could not end, as it collects distinct positions and there
  // are no more than `bits` of them.
  uint32_t count = f.count < bits ? f.count : bits;
  uint64_t state = (uint64_t(seed) << 32) ^ (uint64_t(f.block) << 16) ^ f.page ^ (f.in_ecc ? 0x5a5a0000ull : 0);
  std::vector<uint32_t> chosen;
  while (chosen.size() < count) {
    uint32_t b = static_cast<uint32_t>(splitmix(state) % bits);
    // A position drawn twice would be inverted twice and so show no flip; it is drawn again
    // instead.
    bool dup = false;
    for (uint32_t c : chosen) dup |= c == b;
    if (!dup) chosen.push_back(b);
  }
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (uint32_t b : chosen) {
    uint32_t byte = b / 8;
    // ECC bits are numbered through the sectors' 3-byte codes and then mapped to the spare area:
    // bit 30 is byte 3, which is byte 0 of sector 1's code, bit 6.
    if (f.in_ecc) byte = g.main_size + ecc_spare_offset(g.main_size, byte / 3) + byte % 3;
    out.emplace_back(byte, static_cast<uint8_t>(b % 8));
  }
  return out;
}

}  // namespace

// Tells whether a page offset falls on one of the 3 code bytes that each 512-byte sector has in
// the spare area.
bool NandChip::ecc_byte(const NandGeometry &g, uint32_t byte) {
  if (byte < g.main_size) return false;
  for (uint32_t sec = 0; sec < g.main_size / 512; sec++) {
    const uint32_t first = g.main_size + ecc_spare_offset(g.main_size, sec);
    if (byte >= first && byte < first + 3) return true;
  }
  return false;
}

// Refuses a geometry or fault knob that does not fit the chip, so that the operations can index
// pages and bytes from the knobs without checking them again.
NandChip::NandChip(Context &ctx, const NandGeometry &g, const NandFaults &f, uint32_t index)
    : ctx_(ctx), geo_(g), faults_(f), index_(index), erased_page_(g.page_bytes(), 0xff) {
  // The spare area must reach past the last sector's code: 2048 main bytes need 16 * 3 + 11 = 59
  // spare bytes, 512 need 9.
  if (g.main_size == 0 || g.main_size % 512 ||
      g.spare_size < (g.main_size == 512 ? 9 : 16 * (g.main_size / 512 - 1) + 11) ||
      g.pages_per_block == 0 || g.blocks == 0 || g.nop == 0) {
    throw std::invalid_argument("NAND geometry not modelled: main areas of whole 512-byte sectors with room for "
                                "their ECC in the spare area, and at least one program a page");
  }
  auto check = [&](uint32_t block, uint32_t pg, const char *knob) {
    if (block >= g.blocks || pg >= g.pages_per_block) {
      throw std::invalid_argument(std::string("NAND fault knob ") + knob + " outside the chip: block " +
                                  std::to_string(block) + ", page " + std::to_string(pg));
    }
  };
  for (auto &b : f.factory_bad) {
    check(b.block, b.page, "factory_bad");
    if (b.page > 1) throw std::invalid_argument("NAND fault knob factory_bad: the maker marks page 0 or 1");
  }
  // An erase fault names a block alone; page 0 exists in every accepted geometry, so this checks
  // just the block.
  for (auto &e : f.erase_fail) check(e.block, 0, "erase_fail");
  for (auto &p : f.program_fail) check(p.block, p.page, "program_fail");
  for (auto &b : f.bit_flips) check(b.block, b.page, "bit_flips");
  for (auto &p : f.spare_read_fail) check(p.block, p.page, "spare_read_fail");
  for (auto &c : f.controller_errors) {
    check(c.block, c.page, "controller_errors");
    if (c.bit != 25 && c.bit != 26) throw std::invalid_argument("NAND fault knob controller_errors: bit 25 or 26");
  }
  for (auto &s : f.stuck_bits) {
    check(s.block, s.page, "stuck_bits");
    if (s.byte >= g.page_bytes() || s.bit > 7 || s.value > 1) {
      throw std::invalid_argument("NAND fault knob stuck_bits: byte, bit or level outside the page");
    }
  }
  for (auto &c : f.corruptions) {
    check(c.block, c.page, "corruptions");
    if (c.byte >= g.page_bytes() || c.mask == 0) {
      throw std::invalid_argument("NAND fault knob corruptions: byte outside the page, or no bit to change");
    }
    // corrupt() adjusts the ECC to match a changed data byte, which keeps the change silent; a
    // changed code byte would show as an ECC error.
    if (ecc_byte(g, c.byte)) {
      throw std::invalid_argument("NAND fault knob corruptions: byte " + std::to_string(c.byte) +
                                  " holds ECC (a change there is an ECC error, not a silent one)");
    }
  }
  // Widened before the multiplication, so that the page count is not cut to 32 bits.
  uint64_t pages = uint64_t(g.blocks) * g.pages_per_block;
  erases_.assign(g.blocks, 0);
  main_flags_.assign(pages, 0);
  prog_counts_.assign(pages, 0);
  make_fresh();
}

// Writable start of a block. In the sparse form this allocates the block, so callers that just
// look should use block_view() and keep erased blocks free of memory.
uint8_t *NandChip::block_data(uint32_t block) {
  if (flat_) return data_.data() + block * block_bytes();
  auto &b = blocks_[block];
  if (!b) {
    b.reset(new uint8_t[block_bytes()]);
    std::memset(b.get(), 0xff, block_bytes());
  }
  return b.get();
}

// Returns null for a block without memory, which the callers must treat as all 0xff. flat_ is
// tested first because blocks_ is empty in the flat form.
const uint8_t *NandChip::block_view(uint32_t block) const {
  return flat_ ? data_.data() + block * block_bytes() : blocks_[block].get();
}

// Changes to the flat form on the first call and stays there until make_fresh() or load_file()
// goes back to blocks. Pointers from page() into the separate blocks end with the change, as their
// memory is freed.
std::vector<uint8_t> &NandChip::storage() {
  if (!flat_) {
    data_.assign(geo_.chip_bytes(), 0xff);
    for (uint32_t b = 0; b < geo_.blocks; b++) {
      if (blocks_[b]) std::memcpy(data_.data() + b * block_bytes(), blocks_[b].get(), block_bytes());
    }
    blocks_.clear();
    flat_ = true;
  }
  return data_;
}

// Sets the contents of a new chip. The order matters: marks and sound levels are noted before the
// stuck bits are applied, or a stuck bit in the mark byte would count as a maker's mark and the
// sound levels would be the faulty ones. Erase counts and page flags are left to the caller.
void NandChip::make_fresh() {
  flat_ = false;
  data_ = {};
  blocks_.clear();
  blocks_.resize(geo_.blocks);
  // The mark is spare byte 5 on chips with 512-byte main areas and spare byte 0 on the others.
  uint32_t mark = geo_.main_size == 512 ? 5 : 0;
  for (auto &b : faults_.factory_bad) spare(b.block, b.page)[mark] = 0x00;
  note_factory_marks();
  note_sound_bits();
  apply_stuck_all();
}

// Marks a block bad when the mark byte of its page 0 or 1 is anything but 0xff. A block without
// memory is erased and so has no mark.
void NandChip::note_factory_marks() {
  const uint32_t mark = geo_.main_size == 512 ? 5 : 0;
  factory_.assign(geo_.blocks, 0);
  for (uint32_t b = 0; b < geo_.blocks; b++) {
    const uint8_t *v = block_view(b);
    if (!v) continue;
    for (uint32_t p = 0; p < 2 && p < geo_.pages_per_block; p++) {
      if (v[uint64_t(p) * geo_.page_bytes() + geo_.main_size + mark] != 0xff) factory_[b] = 1;
    }
  }
}

// Must run while the data is still free of stuck levels. There is one entry for each stuck_bits
// knob, at the same index.
void NandChip::note_sound_bits() {
  sound_bits_.resize(faults_.stuck_bits.size());
  for (size_t i = 0; i < sound_bits_.size(); i++) {
    const auto &s = faults_.stuck_bits[i];
    sound_bits_[i] = (page(s.block, s.page)[s.byte] >> s.bit) & 1;
  }
}

// Forces the page's stuck cells to their level; it has to follow each change of the page, since an
// erase or program writes over them.
void NandChip::apply_stuck(uint32_t block, uint32_t pg) {
  for (auto &s : faults_.stuck_bits) {
    if (s.block != block || s.page != pg) continue;
    uint8_t &byte = page(block, pg)[s.byte];
    if (s.value)
      byte |= uint8_t(1u << s.bit);
    else
      byte &= uint8_t(~(1u << s.bit));
  }
}

void NandChip::apply_stuck_all() {
  for (auto &s : faults_.stuck_bits) apply_stuck(s.block, s.page);
}

// Writable page, main area first and spare area behind it. The pointer lasts until the block's
// memory goes, which in the sparse form happens at the next successful erase of the block.
uint8_t *NandChip::page(uint32_t block, uint32_t pg) {
  if (block >= geo_.blocks || pg >= geo_.pages_per_block) throw std::out_of_range("NAND page outside the chip");
  return block_data(block) + uint64_t(pg) * geo_.page_bytes();
}

// Gives the shared all-0xff page for a block without memory, so looking at a page allocates
// nothing.
const uint8_t *NandChip::page_view(uint32_t block, uint32_t pg) const {
  if (block >= geo_.blocks || pg >= geo_.pages_per_block) throw std::out_of_range("NAND page outside the chip");
  if (const uint8_t *b = block_view(block)) return b + uint64_t(pg) * geo_.page_bytes();
  return erased_page_.data();
}

uint32_t NandChip::erase_count(uint32_t block) const { return block < erases_.size() ? erases_[block] : 0; }

bool NandChip::main_programmed(uint32_t block, uint32_t pg) const {
  return block < geo_.blocks && pg < geo_.pages_per_block && main_flags_[page_index(block, pg)];
}

uint32_t NandChip::program_count(uint32_t block, uint32_t pg) const {
  return block < geo_.blocks && pg < geo_.pages_per_block ? prog_counts_[page_index(block, pg)] : 0;
}

// A limit of 0 means no cut. With a limit of 3, three operations are carried out and the cut holds
// from the end of the third.
bool NandChip::power_cut() const { return faults_.cut_after_ops && ops_ >= faults_.cut_after_ops; }

// Called once the checks have passed, so operations refused for their address or a broken rule do
// not count. The observer hears of an operation before the cut is tested, and therefore also of
// those the cut stops.
bool NandChip::start_op(const Op &op) {
  if (on_op) on_op(op);
  if (power_cut()) {
    // Keeps the time of the first operation that the cut stopped; later ones do not move it.
    if (!cut_seen_) cut_ps_ = ctx_.clock.now_ps();
    cut_seen_ = true;
    return false;
  }
  ops_++;
  return true;
}

// The address counts main-area bytes alone: with 64 pages of 2048 bytes, block 2 page 3 is page
// 131, address 268288.
void NandChip::protocol_error(uint32_t block, uint32_t pg, const std::string &what) const {
  // Locator: the page's byte address on the chip, as the controller forms it.
  uint64_t addr = uint64_t(block * geo_.pages_per_block + pg) * geo_.main_size;
  ctx_.errors.report("nand" + std::to_string(index_), static_cast<uint32_t>(addr), block * geo_.pages_per_block + pg,
                     what + " (block " + std::to_string(block) + ", page " + std::to_string(pg) + ")");
}

// Refuses empty accesses too. The column is compared before it is subtracted, so the difference
// cannot wrap: in a 2112-byte page, column 2048 takes 64 bytes but not 65.
bool NandChip::in_range(uint32_t block, uint32_t pg, uint32_t column, uint32_t len, const char *op) const {
  if (block >= geo_.blocks || pg >= geo_.pages_per_block || len == 0 || column > geo_.page_bytes() ||
      len > geo_.page_bytes() - column) {
    ctx_.errors.report("nand" + std::to_string(index_), block, pg,
                       std::string(op) + " outside the chip's pages (column " + std::to_string(column) + ", " +
                           std::to_string(len) + " bytes)");
    return false;
  }
  return true;
}

// Returns false with the contents unchanged if the erase is refused, cut off or made to fail by a
// knob.
bool NandChip::erase(uint32_t block) {
  if (!in_range(block, 0, 0, 1, "erase")) return false;
  if (factory_bad(block)) {
    protocol_error(block, 0, "erase of a block with the maker's bad-block mark");
    return false;
  }
  if (!start_op({Op::Kind::Erase, block, 0, 0, 0})) return false;
  for (auto &e : faults_.erase_fail) {
    // `after` is the number of erases that still succeed: 0 fails the first one, 2 fails the
    // third. Failed erases are not counted, so the block goes on failing.
    if (e.block == block && erases_[block] >= e.after) return false;
  }
  erases_[block]++;
  uint32_t first = page_index(block, 0);
  for (uint32_t p = 0; p < geo_.pages_per_block; p++) {
    main_flags_[first + p] = 0;
    prog_counts_[first + p] = 0;
  }
  if (flat_)
    std::memset(block_data(block), 0xff, block_bytes());
  else
    blocks_[block].reset();
  // A healthy cell reads 1 after an erase, whatever level the stuck cell shows.
  for (size_t i = 0; i < sound_bits_.size(); i++) {
    if (faults_.stuck_bits[i].block == block) sound_bits_[i] = 1;
  }
  for (uint32_t p = 0; p < geo_.pages_per_block; p++) apply_stuck(block, p);
  return true;
}

// Stores the AND of old and new bytes: 0x3c programmed over 0xf0 leaves 0x30. A false result may
// come with changed contents, as a program that a knob makes fail is carried out in part.
bool NandChip::program(uint32_t block, uint32_t pg, uint32_t column, const uint8_t *src, uint32_t len) {
  if (!in_range(block, pg, column, len, "program")) return false;
  if (factory_bad(block)) {
    protocol_error(block, pg, "program of a block with the maker's bad-block mark");
    return false;
  }
  uint32_t pi = page_index(block, pg);
  // A program that starts in the spare area leaves the main flag alone, but it counts towards the
  // page's program limit like any other.
  bool main = column < geo_.main_size;
  // Programming only clears bits, so a page may be programmed again: it then holds the AND
  // of both. Only the part's partial-program limit is a rule.
  if (prog_counts_[pi] >= geo_.nop) {
    protocol_error(block, pg, "more than " + std::to_string(geo_.nop) + " programs of the page since its erase");
    return false;
  }
  if (!start_op({Op::Kind::Program, block, pg, column, len})) return false;
  bool fail = false;
  for (auto &p : faults_.program_fail) fail |= p.block == block && p.page == pg;
  // A copy, because corrupt() changes the bytes on their way to the page and the caller's buffer
  // has to stay as it is.
  std::vector<uint8_t> data(src, src + len);
  corrupt(block, pg, column, data);
  uint8_t *dst = page(block, pg) + column;
  // A failing program stops half way: of 2112 bytes the first 1056 reach the page.
  uint32_t n = fail ? len / 2 : len;
  for (uint32_t i = 0; i < n; i++) dst[i] &= data[i];
  // The sound level follows the same AND, taken from the data and not from the page, where the
  // stuck level hides it. Bytes that a failing program did not reach are left out.
  for (size_t i = 0; i < sound_bits_.size(); i++) {
    const auto &s = faults_.stuck_bits[i];
    if (s.block == block && s.page == pg && s.byte >= column && s.byte - column < n)
      sound_bits_[i] &= (data[s.byte - column] >> s.bit) & 1;
  }
  if (main) main_flags_[pi] = 1;
  // Counted for a failing program as well, since it has used one of the page's programs.
  prog_counts_[pi]++;
  apply_stuck(block, pg);
  return !fail;
}

// Changes the bytes of a program as the corruptions knobs ask, before they are stored. Knobs are
// taken in turn, each working on what the earlier ones left, so several changes in one sector add
// up in its code.
void NandChip::corrupt(uint32_t block, uint32_t pg, uint32_t column, std::vector<uint8_t> &data) const {
  const uint32_t main = geo_.main_size, end = column + static_cast<uint32_t>(data.size());
  auto covered = [&](uint32_t byte) { return byte >= column && byte < end; };
  for (const auto &c : faults_.corruptions) {
    // The changed byte must lie in the area where the program starts: a full-page program from
    // column 0 takes main-area changes and skips those of the spare area.
    if (c.block != block || c.page != pg || !covered(c.byte) || (c.byte < main) != (column < main)) continue;
    if (c.byte >= main) {
      data[c.byte - column] ^= c.mask;
      continue;
    }
    // The sector's code before and after the change; the ECC bytes this program carries
    // (a program with the controller's ECC) move by the difference.
    const uint32_t sec = c.byte / 512, first = 512 * sec;
    // The code covers 512 bytes, so it can be recomputed just when the program carries the whole
    // sector. Otherwise the data changes and the ECC bytes stay.
    const bool whole = covered(first) && covered(first + 511);
    uint8_t before[3] = {}, after[3] = {};
    if (whole) hamming512(&data[first - column], before);
    data[c.byte - column] ^= c.mask;
    if (!whole) continue;
    hamming512(&data[first - column], after);
    for (uint32_t j = 0; j < 3; j++) {
      const uint32_t e = main + ecc_spare_offset(main, sec) + j;
      // The difference is XORed in, which is right for a code stored plain or as its complement:
      // ~a ^ (a ^ b) is ~b.
      if (covered(e)) data[e - column] ^= static_cast<uint8_t>(before[j] ^ after[j]);
    }
  }
}

// Faults of a read appear in the caller's buffer and leave the stored page alone. On a false
// result the buffer has not been written.
bool NandChip::read(uint32_t block, uint32_t pg, uint32_t column, uint8_t *dst, uint32_t len) {
  if (!in_range(block, pg, column, len, "read")) return false;
  if (!start_op({Op::Kind::Read, block, pg, column, len})) return false;
  // The spare_read_fail knob concerns reads that start in the spare area; one that starts in the
  // main area and runs into the spare area succeeds.
  if (column >= geo_.main_size) {
    for (auto &p : faults_.spare_read_fail) {
      if (p.block == block && p.page == pg) return false;
    }
  }
  if (const uint8_t *b = block_view(block))
    std::memcpy(dst, b + uint64_t(pg) * geo_.page_bytes() + column, len);
  else
    std::memset(dst, 0xff, len);
  for (auto &f : faults_.bit_flips) {
    if (f.block != block || f.page != pg) continue;
    for (auto [byte, bit] : flip_positions(geo_, f, faults_.seed)) {
      // Positions count from the start of the page, so a partial read shows the flips that fall in
      // its range.
      if (byte >= column && byte - column < len) dst[byte - column] ^= uint8_t(1u << bit);
    }
  }
  return true;
}

// Does not go through start_op(), so reading the ID brings the power cut no nearer.
uint32_t NandChip::read_id() const { return faults_.no_id || power_cut() ? 0 : geo_.id; }

namespace {

// Goes on after short writes and interrupted calls. On false, errno holds the cause for the
// caller's message.
bool write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so one is given here; taking it as progress would loop
    // forever.
    if (w == 0) errno = ENOSPC;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// A new file beside `name` in the folder `dir` that no other process uses: the name
// carries the process id.
int open_sibling(int dir, const std::string &name, std::string &tmp) {
  const long name_max = folder_name_max(dir);
  for (unsigned n = 0; n < WRITE_BACK_TRIES; n++) {
    tmp = write_back_name(name, name_max, static_cast<long>(::getpid()), n);
    if (tmp.empty()) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL makes an existing name fail with EEXIST, and just that case is worth another name.
    // Any other error goes back with its errno.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The new file takes the old one's place: its owner and group as far as this process may
// give them (root any; another user a group of its own, as the file's group may be one),
// and then its mode, which a change of owner or group clears the set-id bits of, as a write
// by a user other than root does: so this comes once the contents are written.
void take_owner_and_mode(int fd, const struct stat &old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  (void)::fchmod(fd, old.st_mode & 07777);
}

}  // namespace

// Follows links in the last part of the path, so that a save replaces the file and not the link to
// it. A relative target counts from the link's folder: out/flash linking to ../img/n gives
// out/../img/n.
std::string link_target(const std::string &path) {
  std::string p = path;
  // As many links as the kernel follows; a longer chain is left to fail as it does there.
  for (int i = 0; i < 40; i++) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    // The end of the chain: a name that is not a link, or one that does not exist yet.
    if (n <= 0) break;
    const std::string to(buf, static_cast<size_t>(n));
    p = to[0] == '/' || p.find('/') == std::string::npos ? to : p.substr(0, p.rfind('/') + 1) + to;
  }
  return p;
}

// Splits the resolved path: "n.bin" lies in ".", "/n.bin" in "/", and "a/n.bin" in "a".
FlashFilePlace flash_file_place(const std::string &path) {
  FlashFilePlace place;
  place.file = link_target(path);
  const size_t slash = place.file.rfind('/');
  place.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : place.file.substr(0, slash);
  place.name = slash == std::string::npos ? place.file : place.file.substr(slash + 1);
  return place;
}

// Shortens the name, not the suffix, which makes it unique: "flash.bin" with pid 42 and a limit of
// 12 becomes "flash.tmp-42". Empty if the suffix leaves no room for a character of the name.
std::string write_back_name(const std::string &name, long name_max, long pid, unsigned n) {
  const std::string suffix = ".tmp-" + std::to_string(pid) + (n ? "-" + std::to_string(n) : "");
  if (name_max <= 0 || suffix.size() >= static_cast<size_t>(name_max)) return "";
  return name.substr(0, std::min(name.size(), static_cast<size_t>(name_max) - suffix.size())) + suffix;
}

// fpathconf gives -1 both on failure and where there is no limit; 255 is used for either.
long folder_name_max(int dir_fd) {
  const long m = ::fpathconf(dir_fd, _PC_NAME_MAX);
  return m > 0 ? m : 255;
}

bool NandChip::write_contents(int fd) const {
  // Byte by byte, not sparse: erased blocks are 0xFF on the disk too.
  std::vector<uint8_t> erased(block_bytes(), 0xff), with_sound_bits;
  for (uint32_t b = 0; b < geo_.blocks; b++) {
    const uint8_t *v = block_view(b);
    if (!v) v = erased.data();
    for (size_t i = 0; i < sound_bits_.size(); i++) {
      const auto &s = faults_.stuck_bits[i];
      if (s.block != b) continue;
      // The block is copied at its first stuck bit, and further ones go into the same copy. The
      // stored data keeps its stuck levels.
      if (with_sound_bits.data() != v) {
        with_sound_bits.assign(v, v + block_bytes());
        v = with_sound_bits.data();
      }
      uint8_t &byte = with_sound_bits[uint64_t(s.page) * geo_.page_bytes() + s.byte];
      byte = static_cast<uint8_t>((byte & ~(1u << s.bit)) | unsigned(sound_bits_[i]) << s.bit);
    }
    if (!write_all(fd, v, block_bytes())) return false;
  }
  return true;
}

// Writes a new file beside the old one and puts it in place when it is complete, so an error
// before that leaves the old contents untouched. On false, `error` says what state the file is in.
bool NandChip::save_file(const std::string &path, std::string &error) const {
  // Everything goes through the folder, so that a path near the longest the system takes
  // still works with the longer name of the new file.
  const FlashFilePlace place = flash_file_place(path);
  const int dir = ::open(place.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat old_st;
  const bool existed = dir >= 0 && ::fstatat(dir, place.name.c_str(), &old_st, 0) == 0;
  const std::string keeps = existed && old_st.st_size > 0 ? " (the file is left as it was)" : " (nothing was written)";
  // The error number comes in as an argument because later calls, close() among them, may change
  // errno.
  auto failed = [&](int err, const std::string &what) {
    error = "cannot write the flash file " + path + ": " + std::strerror(err) + what;
    if (dir >= 0) ::close(dir);
    return false;
  };
  if (dir < 0) return failed(errno, keeps);

  std::string tmp;
  const int fd = open_sibling(dir, place.name, tmp);
  if (fd < 0) return failed(errno, keeps);
  bool ok = write_contents(fd);
  if (ok && existed) take_owner_and_mode(fd, old_st);
  // The data must be on the disk before the rename, or a crash could leave the name on a file
  // without its contents.
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  // A failed close() is an error of its own, but it must not replace the cause of an earlier one.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // A file of one name is replaced by the new one, which a rename does whole. Other names
  // of the file would keep the old one: there the file itself is rewritten, once its new
  // contents are safe beside it.
  const bool in_place = existed && old_st.st_nlink > 1;
  if (ok && !in_place && ::renameat(dir, tmp.c_str(), dir, place.name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return failed(err, keeps);
  }
  if (in_place) {
    // Opened without O_TRUNC, so old bytes go just as new ones replace them.
    const int file = ::openat(dir, place.name.c_str(), O_WRONLY | O_CLOEXEC);
    ok = file >= 0 && write_contents(file);
    if (ok) (void)::fchmod(file, old_st.st_mode & 07777);  // the writes cleared its set-id bits
    ok = ok && ::fsync(file) == 0;
    err = errno;
    if (file >= 0 && ::close(file) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      // The new file is kept here, as it may be the one whole copy; the message gives its name in
      // the resolved folder.
      const std::string shown = place.file.substr(0, place.file.size() - place.name.size()) + tmp;
      error = "cannot write the flash file " + path + " in place (it has other names): " + std::strerror(err) +
              " (the file may be part written; its new contents are whole in " + shown + ")";
      ::close(dir);
      return false;
    }
    ::unlinkat(dir, tmp.c_str(), 0);
  }
  // The rename itself reaches the disk with the folder; a folder that cannot be synced
  // still holds the complete file.
  (void)::fsync(dir);
  ::close(dir);
  return true;
}

// Reads the whole file into local buffers and takes them over at the end, so a failed load leaves
// the chip as it was. The count of operations towards a power cut runs on across a load.
bool NandChip::load_file(const std::string &path, std::string &error) {
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    error = "cannot look at the flash file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Empty is how a run that holds a new file's lock leaves it until its write-back.
  if (!exists || st.st_size == 0) {
    // A new chip: erased, with the maker's marks that the knobs ask for.
    make_fresh();
    // make_fresh() does not touch these, and they may come from earlier use of the chip.
    std::fill(erases_.begin(), erases_.end(), 0);
    std::fill(main_flags_.begin(), main_flags_.end(), 0);
    std::fill(prog_counts_.begin(), prog_counts_.end(), 0);
    return true;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size != geo_.chip_bytes()) {
    error = "flash file " + path + " has " + std::to_string(size) + " bytes, but a chip of " +
            std::to_string(geo_.blocks) + " blocks of " + std::to_string(geo_.pages_per_block) + " pages of " +
            std::to_string(geo_.main_size) + "+" + std::to_string(geo_.spare_size) + " bytes needs " +
            std::to_string(geo_.chip_bytes()) + "; the file was left as it is";
    return false;
  }
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot read the flash file " + path + ": " + std::strerror(errno);
    return false;
  }
  // An existing file keeps its contents; what has been programmed is inferred from them.
  auto erased = [](const uint8_t *q, uint64_t n) { return std::all_of(q, q + n, [](uint8_t v) { return v == 0xff; }); };
  std::vector<std::unique_ptr<uint8_t[]>> blocks(geo_.blocks);
  std::vector<uint8_t> buf(block_bytes()), main_flags(main_flags_.size()), prog_counts(prog_counts_.size());
  for (uint32_t b = 0; b < geo_.blocks; b++) {
    if (std::fread(buf.data(), 1, buf.size(), f) != buf.size()) {
      std::fclose(f);
      error = "cannot read the flash file " + path + ": short read";
      return false;
    }
    for (uint32_t p = 0; p < geo_.pages_per_block; p++) {
      const uint8_t *pp = buf.data() + uint64_t(p) * geo_.page_bytes();
      bool main = !erased(pp, geo_.main_size);
      main_flags[page_index(b, p)] = main;
      // The file does not tell how often a page was programmed, so a page with any byte other than
      // 0xff starts at 1, and one programmed with 0xff alone looks erased.
      prog_counts[page_index(b, p)] = main || !erased(pp + geo_.main_size, geo_.spare_size);
    }
    if (!erased(buf.data(), buf.size())) {
      blocks[b].reset(new uint8_t[buf.size()]);
      std::memcpy(blocks[b].get(), buf.data(), buf.size());
    }
  }
  std::fclose(f);
  flat_ = false;
  data_ = {};
  blocks_.swap(blocks);
  main_flags_.swap(main_flags);
  prog_counts_.swap(prog_counts);
  // Erase counts are not in the file and start again at 0, which also restarts the `after` count
  // of the erase_fail knobs.
  std::fill(erases_.begin(), erases_.end(), 0);
  // Same order as in make_fresh(), for the same reason. The factory_bad knobs are not applied
  // here: the marks are those found in the file.
  note_factory_marks();
  note_sound_bits();
  apply_stuck_all();
  return true;
}

}  // namespace sim
