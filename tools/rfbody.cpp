// rfbody: a deterministic stand-in body of a given length and CRC-32.
//
//   rfbody [--seed N] --crc32 CRC LEN OUTPUT
//
// LEN - 4 bytes of pseudo-random data from the seed, then four bytes chosen so that the
// CRC-32 of all LEN bytes is CRC. The same arguments always give the same bytes.
#include <getopt.h>

#include <string>

#include "bld/crc32.h"
#include "tools/rftool.h"

namespace {

const char USAGE[] =
    "usage: rfbody [--seed N] --crc32 CRC LEN OUTPUT\n"
    "  --seed N     seed of the data (default 0)\n"
    "  --crc32 CRC  the CRC-32 of the whole body\n"
    "  LEN          body length in bytes, at least 4\n"
    "Numbers are decimal or 0x-hexadecimal; each option is given once. Exit status 0, or\n"
    "2 when anything is refused or cannot be done.\n";

int usage_error(const std::string &msg) { return rftool::usage_error("rfbody", msg); }
int fail(const std::string &msg) { return rftool::fail("rfbody", msg); }

// splitmix64: fast, and the whole sequence follows from the seed.
uint64_t next_random(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint32_t crc_update(uint32_t reg, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) reg = crc32_tab[(reg ^ p[i]) & 0xff] ^ (reg >> 8);
  return reg;
}

// The four bytes that take the CRC register from reg to target (both before the final
// inversion). Four steps of the register give
//   target = T[i3] ^ T[i2] >> 8 ^ T[i1] >> 16 ^ T[i0] >> 24
// for the table indices i0..i3 the bytes select, and the top bytes of the table entries
// are all different, so the indices follow from target one after the other, from i3
// down. Each byte is then the index XOR the register's low byte at that step.
void steer(uint32_t reg, uint32_t target, uint8_t out[4]) {
  uint8_t idx[4];
  uint32_t x = target;
  for (int k = 3; k >= 0; k--) {
    uint32_t j = 0;
    while ((crc32_tab[j] >> 24) != (x >> 24)) j++;
    idx[k] = static_cast<uint8_t>(j);
    x = (x ^ crc32_tab[j]) << 8;
  }
  for (int k = 0; k < 4; k++) {
    out[k] = static_cast<uint8_t>((reg ^ idx[k]) & 0xff);
    reg = crc32_tab[idx[k]] ^ (reg >> 8);
  }
}

}  // namespace

int main(int argc, char **argv) {
  rftool::catch_signals("rfbody");
  static const option longopts[] = {
      {"seed", required_argument, nullptr, 's'},
      {"crc32", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  uint32_t seed = 0, crc = 0;
  bool have_seed = false, have_crc = false;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "s:c:h", longopts, nullptr)) != -1;) {
    switch (c) {
      case 's':
        if (!rftool::first_time(have_seed)) return usage_error("--seed given more than once");
        if (!rftool::parse_u32(optarg, seed)) return usage_error(std::string("invalid seed '") + optarg + "'");
        break;
      case 'c':
        if (!rftool::first_time(have_crc)) return usage_error("--crc32 given more than once");
        if (!rftool::parse_u32(optarg, crc)) return usage_error(std::string("invalid CRC-32 '") + optarg + "'");
        break;
      case 'h': fputs(USAGE, stdout); return 0;
      default: return usage_error(rftool::bad_option(argv));
    }
  }
  if (!have_crc) return usage_error("missing --crc32");
  if (argc - optind != 2) return usage_error("expected LEN and OUTPUT");
  uint32_t len;
  bool too_wide;
  const std::string bad_len = std::string("invalid length '") + argv[optind] + "': ";
  if (!rftool::parse_u32(argv[optind], len, &too_wide)) {
    return usage_error(bad_len + (too_wide ? "it does not fit in 32 bits (at most 4294967295 bytes)"
                                           : "expected a number of bytes, decimal or 0x-hexadecimal"));
  }
  if (len < 4) return usage_error(bad_len + "the CRC needs at least 4 bytes to steer");
  const std::string out_path = argv[optind + 1];

  std::string error;
  rftool::AtomicFile out;
  if (!out.open(out_path, error)) return fail(error);
  uint64_t state = seed;
  uint32_t reg = 0xffffffffu;
  static uint8_t chunk[1 << 16];
  for (uint32_t left = len - 4; left > 0;) {
    const uint32_t n = left < sizeof chunk ? left : static_cast<uint32_t>(sizeof chunk);
    for (uint32_t i = 0; i < n; i += 8) {
      const uint64_t r = next_random(state);
      for (uint32_t b = 0; b < 8 && i + b < n; b++) chunk[i + b] = static_cast<uint8_t>(r >> (8 * b));
    }
    reg = crc_update(reg, chunk, n);
    if (!out.write(chunk, n, error)) return fail(error);
    left -= n;
  }
  uint8_t tail[4];
  steer(reg, crc ^ 0xffffffffu, tail);
  if ((crc_update(reg, tail, 4) ^ 0xffffffffu) != crc) return fail("internal error: the CRC did not come out");
  if (!out.write(tail, 4, error) || !out.commit(error)) return fail(error);
  return 0;
}
