// The package header that the linker builds behind the last embedded image
// (bld/ramflasher.ld): where each partition's image lies, and the build's partition
// configuration. Little-endian words, 0x624 bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "bld/memmap.h"

constexpr uint32_t PACKAGE_MAGIC = 0x33219fbd;
constexpr uint32_t PACKAGE_HEADER_SIZE = 0x624;
constexpr uint32_t PACKAGE_SLOTS = 32;      // begin, end, size: one slot per partition id
constexpr uint32_t PACKAGE_MP_SLOTS = 10;   // media-partition parameters
constexpr uint32_t PACKAGE_CMDLINE_SIZE = 1024;

struct package_header {
  // Offsets from the load address of image i's header and of the byte behind the image;
  // both 0 for an absent image.
  uint32_t begin[PACKAGE_SLOTS];
  uint32_t end[PACKAGE_SLOTS];
  uint32_t magic;
  uint32_t size[PACKAGE_SLOTS];       // partition sizes of ids 0-19
  uint32_t zonet[PACKAGE_MP_SLOTS];   // prf, cal, raw, stg, stg2
  // rb_pzt, mrb_pz, trlb: raw, stg2, stg, prf, cal.
  uint32_t rb_pzt[PACKAGE_MP_SLOTS];
  uint32_t mrb_pz[PACKAGE_MP_SLOTS];
  uint32_t trlb[PACKAGE_MP_SLOTS];
  char cmdline[PACKAGE_CMDLINE_SIZE];  // NUL-padded
};
static_assert(offsetof(package_header, begin) == 0x000, "package header layout");
static_assert(offsetof(package_header, end) == 0x080, "package header layout");
static_assert(offsetof(package_header, magic) == 0x100, "package header layout");
static_assert(offsetof(package_header, size) == 0x104, "package header layout");
static_assert(offsetof(package_header, zonet) == 0x184, "package header layout");
static_assert(offsetof(package_header, rb_pzt) == 0x1ac, "package header layout");
static_assert(offsetof(package_header, mrb_pz) == 0x1d4, "package header layout");
static_assert(offsetof(package_header, trlb) == 0x1fc, "package header layout");
static_assert(offsetof(package_header, cmdline) == 0x224, "package header layout");
static_assert(sizeof(package_header) == PACKAGE_HEADER_SIZE, "package header is 0x624 bytes");

// The program's own package header. On the host, a zeroed stand-in that tests fill.
inline const package_header *flprog_package(void) {
  return reinterpret_cast<const package_header *>(__END_FIRMWARE_IMAGE__);
}
