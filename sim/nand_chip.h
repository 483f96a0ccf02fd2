// NAND chip model: pages of main + spare bytes, erased = 0xFF, programming ANDs bits in,
// datasheet-like busy times, and deterministic fault knobs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core.h"

namespace sim {

struct NandGeometry {
  uint32_t id = 0x01da9095;  // read-ID bytes: maker in 31:24, device, third, fourth
  uint32_t main_size = 2048;
  uint32_t spare_size = 64;
  uint32_t pages_per_block = 64;
  uint32_t blocks = 2048;
  // Programs a page takes between two erases (the datasheet's NOP), main and spare alike.
  uint32_t nop = 4;
  uint64_t page_bytes() const { return main_size + spare_size; }
  uint64_t chip_bytes() const { return page_bytes() * pages_per_block * blocks; }
};

// Fault knobs, in the manner of Linux's nandsim. All deterministic; random choices take
// `seed`.
struct NandFaults {
  struct FactoryBad {
    uint32_t block;
    uint32_t page = 0;  // 0 or 1: the page whose marker byte carries the maker's mark
  };
  struct EraseFail {
    uint32_t block;
    uint32_t after = 0;  // this many erases succeed, every later one fails
  };
  struct PageFail {
    uint32_t block, page;
  };
  struct BitFlip {
    uint32_t block, page;
    uint32_t count = 1;   // bits flipped on every read of the page
    bool in_ecc = false;  // flip bits of the stored ECC bytes instead of the main area
  };
  struct StuckBit {
    uint32_t block, page;
    uint32_t byte;    // offset in the page (main then spare)
    uint8_t bit;      // 0..7
    uint8_t value;    // the level the bit is stuck at: 0 or 1
  };
  // A program of the page that stores one byte changed, with an ECC that agrees with what
  // is stored: a misdirected or torn program, a disturbed page or an address fault, which
  // only a compare of the data read back can see.
  struct Corruption {
    uint32_t block, page;
    uint32_t byte;        // offset in the page (main then spare), not one of the ECC bytes
    uint8_t mask = 0xff;  // the bits of the byte that reach the cells inverted
  };
  std::vector<FactoryBad> factory_bad;
  std::vector<EraseFail> erase_fail;
  std::vector<PageFail> program_fail;     // the page's program reports a status failure
  std::vector<BitFlip> bit_flips;
  std::vector<StuckBit> stuck_bits;
  std::vector<Corruption> corruptions;
  std::vector<PageFail> spare_read_fail;  // a spare read that covers this page fails
  // The flash controller ends an operation on the chip with one of its error bits
  // (FLASH_DMA_STATUS bit 25, or 26) instead of carrying it out.
  struct ControllerError {
    enum class Op : uint8_t { Erase, Program, Read, SpareProgram, SpareRead };
    Op op;
    uint32_t block;
    uint32_t page = 0;  // a transfer matches when it covers this page; an erase, its block
    uint8_t bit = 25;   // 25 or 26
  };
  std::vector<ControllerError> controller_errors;
  bool no_id = false;                     // the chip does not answer READ_ID (reads 0)
  uint64_t cut_after_ops = 0;             // power cut after this many flash operations (0: never)
  uint32_t seed = 1;
};

struct NandConfig {
  NandGeometry geometry;
  uint32_t chips = 1;      // 1..4 chips on the chip enables
  NandFaults faults;       // applied to chip 0
  // Flash image file of chip 0 ("" = in memory only). The controller model loads it when
  // it is built (a missing or empty file gives a new chip and is not created yet; a file
  // of the wrong size throws std::runtime_error with the message); whoever owns the run
  // saves it with chip(0).save_file().
  std::string file;
  // Where DMA buffers may lie. Size 0 (the host build, where a bus address is a host
  // pointer): anywhere outside the peripheral window 0x60000000-0x7fffffff and the first
  // 64 KiB. The board sets its DRAM window (0xc0000000, 256 MiB).
  uint32_t dram_base = 0;
  uint32_t dram_size = 0;
};

// Storage is kept per block: an erased block holds no bytes. storage() turns it into one
// flat array for good (tests that look at the whole chip); page() works either way.
//
// Fault behaviour, all deterministic:
// - factory_bad: marker byte 0x00 (spare byte 0, or 5 on 512-byte pages) in the given
//   page, written when the chip is created; a chip loaded from an existing file keeps the
//   file's contents and gets no marks from the knobs.
// - erase_fail: once `after` erases of the block have succeeded, every later erase of it
//   fails and leaves the block as it was.
// - program_fail: every program touching the page (main or spare) reports a failure; the
//   first half of the bytes of that program land (ANDed in), the rest do not, and the
//   page counts as programmed.
// - bit_flips: `count` distinct bits, chosen from `seed` and the page, read inverted on
//   every read (main area, or the stored ECC bytes with in_ecc); the storage is intact.
// - stuck_bits: the bit holds its level in the storage after every erase and program.
//   The defect belongs to the chip, not to the data: save_file() writes the level that
//   the erases and programs would have left in a sound cell.
// - corruptions: a program that starts in the byte's area (the main area for a main
//   byte, the spare area for a spare byte) takes the byte with the bits of `mask`
//   inverted, and the ECC bytes of the byte's sector that the same program carries change
//   with it, so that they are the controller's code of what is stored. The page then reads
//   back different data with no ECC error; the storage (and the flash file) holds what
//   the program stored.
// - spare_read_fail: a read that starts in the spare area of the page fails (a main-area
//   read with the controller's ECC does not).
// - no_id: READ_ID answers 0.
// - controller_errors: the controller model (not the chip) ends a matching erase, page
//   program, page read or spare transfer with the error bit and leaves the flash and the
//   DMA buffer as they were.
// - cut_after_ops: after that many operations (erase, program and read of one page each)
//   every operation fails and changes nothing, and READ_ID answers 0. cut_seen() and
//   cut_ps() tell whether and when the first operation met the cut.
//
// Programming ANDs the bytes into the page, main and spare alike, as on a real part: a
// page programmed again without an erase holds the AND of the old and the new data, and
// its stored ECC the AND of both codes. A page takes geometry().nop programs between two
// erases; one more is a protocol error, refused.
//
// Factory-bad blocks: a block whose page-0 or page-1 marker byte is not 0xFF when the chip
// is made (the knobs' marks) or loaded from a file carries the maker's mark. A programmer
// must never erase or program such a block: either is a protocol error, refused.
class NandChip {
 public:
  NandChip(Context &ctx, const NandGeometry &g, const NandFaults &f, uint32_t index);

  // One operation the chip is asked to carry out (what the op counter counts).
  struct Op {
    enum class Kind : uint8_t { Erase, Program, Read };
    Kind kind;
    uint32_t block, page;
    uint32_t column, len;  // bytes of the page (main then spare); an erase: 0 and 0
  };
  // Called for each operation before it is counted and before the power cut applies, so
  // that a test may cut the power at this very operation (faults().cut_after_ops = ops()).
  std::function<void(const Op &)> on_op;

  const NandGeometry &geometry() const { return geo_; }
  // The knobs. A test may change them between operations; factory marks and the first
  // levels of stuck bits are applied only when the chip is made.
  NandFaults &faults() { return faults_; }
  const NandFaults &faults() const { return faults_; }
  // Raw storage, page by page (main then spare), for tests and the board's file.
  uint8_t *page(uint32_t block, uint32_t page);
  // The same for reading only: an erased block stays unallocated (its pages read as one
  // shared erased page), so that a test may look at the whole chip in little memory.
  const uint8_t *page_view(uint32_t block, uint32_t page) const;
  const uint8_t *spare_view(uint32_t block, uint32_t pg) const { return page_view(block, pg) + geo_.main_size; }
  uint8_t *spare(uint32_t block, uint32_t pg) { return page(block, pg) + geo_.main_size; }
  std::vector<uint8_t> &storage();
  // Erases made so far per block, and whether a page area was programmed since its erase.
  uint32_t erase_count(uint32_t block) const;
  bool main_programmed(uint32_t block, uint32_t page) const;
  // Program operations on the page since its erase (main and spare programs alike); a
  // loaded file's page that is not erased counts as programmed once.
  uint32_t program_count(uint32_t block, uint32_t page) const;
  uint64_t ops() const { return ops_; }
  // The block carried the maker's mark when the chip was made or loaded.
  bool factory_bad(uint32_t block) const { return block < factory_.size() && factory_[block]; }
  bool power_cut() const;
  bool cut_seen() const { return cut_seen_; }
  uint64_t cut_ps() const { return cut_ps_; }  // virtual time of the first operation refused by the cut

  // Loads the chip from a flash file (pages in order, main then spare each). A missing or
  // empty file gives a new chip, erased with the factory marks, and is left as it is; a
  // file of another size is refused (returns false with a message), never truncated or
  // resized.
  bool load_file(const std::string &path, std::string &error);
  // Writes the chip to a new file beside `path` (write_back_name) and renames it over
  // `path` once it is complete on the disk: a write-back that fails or is cut short leaves
  // the old file whole, and a new file that cannot be written leaves nothing. A symbolic
  // link keeps pointing at its file; the file keeps its mode, and its owner and group as
  // far as this process may give them. A file with other names (hard links) keeps them:
  // once the new file is complete it is written into the file itself and then removed,
  // and if that fails it stays, whole, and the message names it.
  bool save_file(const std::string &path, std::string &error) const;

  // Operations used by the controller model. Each returns false on a failure the chip
  // would report in its status (erase or program fail, power cut).
  bool erase(uint32_t block);
  bool program(uint32_t block, uint32_t page, uint32_t column, const uint8_t *src, uint32_t len);
  bool read(uint32_t block, uint32_t page, uint32_t column, uint8_t *dst, uint32_t len);
  uint32_t read_id() const;

  // Busy times, picoseconds.
  static constexpr uint64_t T_READ_PS = 25'000'000;        // page read, 25 us
  static constexpr uint64_t T_PROG_PS = 200'000'000;       // page program, 200 us
  static constexpr uint64_t T_ERASE_PS = 3'500'000'000;    // block erase, 3.5 ms
  static constexpr uint64_t T_BYTE_PS = 25'000;            // 25 ns per byte on the bus
  static constexpr uint64_t T_RESET_PS = 5'000'000;        // RESET, 5 us
  static constexpr uint64_t T_CMD_PS = 200'000;            // READ_ID, READ_STATUS: 200 ns

  uint32_t index() const { return index_; }
  // The byte of a page (main then spare) holds one of the controller's ECC bytes.
  static bool ecc_byte(const NandGeometry &g, uint32_t byte);

 private:
  Context &ctx_;
  NandGeometry geo_;
  NandFaults faults_;
  uint32_t index_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> erased_page_;  // page_bytes() of 0xFF, for page_view()
  std::vector<uint32_t> erases_;
  std::vector<uint8_t> main_flags_;   // per page: main area programmed since the erase
  std::vector<uint8_t> prog_counts_;  // per page: program operations since the erase
  std::vector<uint8_t> factory_;      // per block: the maker's mark, as made or loaded
  uint64_t ops_ = 0;
  bool cut_seen_ = false;
  uint64_t cut_ps_ = 0;
  // Per stuck bit: the level the cell would hold without the defect.
  std::vector<uint8_t> sound_bits_;
  bool flat_ = false;                                // data_ holds the whole chip
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // else: per block, null = erased

  uint32_t page_index(uint32_t block, uint32_t pg) const { return block * geo_.pages_per_block + pg; }
  uint64_t block_bytes() const { return geo_.page_bytes() * geo_.pages_per_block; }
  uint8_t *block_data(uint32_t block);              // made real (0xFF) if erased
  const uint8_t *block_view(uint32_t block) const;  // null when erased
  void make_fresh();  // erased, with the factory marks of the knobs
  void corrupt(uint32_t block, uint32_t pg, uint32_t column, std::vector<uint8_t> &data) const;
  void apply_stuck(uint32_t block, uint32_t pg);
  void apply_stuck_all();
  void note_sound_bits();  // takes the sound levels from the storage, before apply_stuck_all()
  void note_factory_marks();
  // The file's contents, block after block, written to `fd` from its offset. False with
  // errno set when a write fails.
  bool write_contents(int fd) const;
  bool start_op(const Op &op);  // counts the operation; false after the power cut
  void protocol_error(uint32_t block, uint32_t pg, const std::string &what) const;
  bool in_range(uint32_t block, uint32_t pg, uint32_t column, uint32_t len, const char *op) const;
};

// The file a path names once the symbolic links of its last name are followed (a
// relative link from the link's folder), whether or not that file exists: `path` itself
// unless it is a link.
std::string link_target(const std::string &path);

// Where a flash file's write-back happens: the folder of the file `path` names (see
// link_target) and its name there.
struct FlashFilePlace {
  std::string file;  // link_target(path)
  std::string dir;   // its folder: "." for a name without one
  std::string name;  // its last name
};
FlashFilePlace flash_file_place(const std::string &path);

// The name of a write-back's new file beside the flash file `name` in a folder whose names
// have at most `name_max` bytes: NAME.tmp-PID, or NAME.tmp-PID-N for N from 1 to
// WRITE_BACK_TRIES - 1 where the names before were taken. Where that would be too long,
// NAME is cut short so that the suffix fits; "" where not one byte of it would.
constexpr unsigned WRITE_BACK_TRIES = 100;
std::string write_back_name(const std::string &name, long name_max, long pid, unsigned n);
// The longest name the folder open on `dir_fd` takes, 255 where it does not say.
long folder_name_max(int dir_fd);

}  // namespace sim
