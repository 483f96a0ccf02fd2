// rfimage: puts the 256-byte image header in front of a body, for one image partition.
//
//   rfimage -p PART -v MAJOR.MINOR -d YYYY/M/D [-a MEM_ADDR] [-f FLAG]
//           [--bst-count N] [--bst0-crc32 CRC] [--bst0-img-len LEN]
//           [--set FIELD=VALUE]... BODY OUTPUT
//
// The header's CRC-32 and length are those of the body; the body must fit the partition.
// --set then stores a value of its own in a field, to make the faulty headers that test
// packages need. The output appears only when it is complete. Every other option is
// given once; every refusal exits with status 2.
#include <getopt.h>

#include <string>
#include <vector>

#include "bld/crc32.h"
#include "nand/part_table.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "tools/rftool.h"

namespace {

// Option parsing fills one Options record, and nothing is checked across options until the whole
// command line has been read. The partition name then becomes a table index, which selects the
// size limit for reading the body into memory. The header is built in a zeroed buffer from the
// parsed values and the body just read, with the --set overrides stored last. Only after that is
// the output opened, so a refusal at any earlier step creates no file. Errors leave main through
// usage_error or fail, whose result is the exit status.
const char USAGE[] =
    "usage: rfimage -p PART -v MAJOR.MINOR -d YYYY/M/D [-a MEM_ADDR] [-f FLAG]\n"
    "               [--bst-count N] [--bst0-crc32 CRC] [--bst0-img-len LEN]\n"
    "               [--set FIELD=VALUE]... BODY OUTPUT\n"
    "  -p, --part PART       image partition: bst bld hal pba pri sec bak rmd rom dsp lnx\n"
    "                        swp add adc (ptb holds the partition table, never an image)\n"
    "  -v, --ver-num M.N     version, each part 0-65535, not 0.0\n"
    "  -d, --ver-date Y/M/D  date: year 1-65535, month 1-12, day 1-31\n"
    "  -a, --mem-addr ADDR   memory address of the body (default 0)\n"
    "  -f, --flag FLAG       header flag word (default 0)\n"
    "  --bst-count, --bst0-crc32, --bst0-img-len\n"
    "                        bootstrap container fields (bst only, default 0)\n"
    "  --set FIELD=VALUE     store VALUE in a header field once the header is made, for\n"
    "                        test images (crc32 ver_num ver_date img_len mem_addr flag\n"
    "                        magic bst_count bst0_crc32 bst0_img_len)\n"
    "Numbers are decimal or 0x-hexadecimal. Each option but --set is given once. Exit\n"
    "status 0, or 2 when anything is refused or cannot be done.\n";

int usage_error(const std::string &msg) { return rftool::usage_error("rfimage", msg); }
int fail(const std::string &msg) { return rftool::fail("rfimage", msg); }

// The index returned is also the partition id: main compares it with PART_ID_PTB and PART_ID_BST
// and indexes PART_TABLE_SIZE with it. The match is exact and case-sensitive, and ptb is found
// like any other name so that main can refuse it with its own message.
int find_part(const char *name) {
  for (uint32_t i = 0; i < PART_TABLE_COUNT; i++) {
    if (strcmp(name, PART_TABLE_NAME[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::string part_list() {
  std::string s;
  for (uint32_t i = 0; i < PART_TABLE_COUNT; i++) {
    // The separator depends on s being empty rather than on i being 0, so the list has no leading
    // blank even if the skipped entry comes first.
    if (i != PART_ID_PTB) s += std::string(s.empty() ? "" : " ") + PART_TABLE_NAME[i];
  }
  return s;
}

struct Options {
  // These point into argv and are parsed only after the option loop; null means the option was not
  // given.
  const char *part = nullptr, *ver = nullptr, *date = nullptr;
  uint32_t mem_addr = 0, flag = 0, bst_count = 0, bst0_crc32 = 0, bst0_img_len = 0;
  // Set when any of the three bst options appears, even with the value 0, so the check against
  // other partitions does not depend on the values.
  bool container = false;
  std::vector<std::pair<uint32_t, uint32_t>> set;  // header offset, value
};

// The names --set accepts, each with the byte offset of its 32-bit word in the header. The list in
// USAGE repeats these names and has to be kept in step.
const struct {
  const char *name;
  uint32_t offset;
} FIELDS[] = {{"crc32", IH_CRC32},     {"ver_num", IH_VER_NUM},     {"ver_date", IH_VER_DATE},
              {"img_len", IH_IMG_LEN}, {"mem_addr", IH_MEM_ADDR},   {"flag", IH_FLAG},
              {"magic", IH_MAGIC},     {"bst_count", IH_BST_COUNT}, {"bst0_crc32", IH_BST0_CRC32},
              {"bst0_img_len", IH_BST0_IMG_LEN}};

// FIELD=VALUE of --set: the field's offset and the value, or false.
bool parse_set(const char *arg, std::pair<uint32_t, uint32_t> &out) {
  const char *eq = strchr(arg, '=');
  if (eq == nullptr) return false;
  // The name is the text before the first '='. For "flag=0x10" it is "flag", and parse_u32 gets
  // "0x10" and stores 16; an empty value is refused there.
  const std::string name(arg, eq);
  for (const auto &f : FIELDS) {
    if (name == f.name) {
      out.first = f.offset;
      return rftool::parse_u32(eq + 1, out.second);
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  rftool::catch_signals("rfimage");
  enum { OPT_BST_COUNT = 256, OPT_BST0_CRC, OPT_BST0_LEN, OPT_SET };
  static const option longopts[] = {
      {"part", required_argument, nullptr, 'p'},
      {"ver-num", required_argument, nullptr, 'v'},
      {"ver-date", required_argument, nullptr, 'd'},
      {"mem-addr", required_argument, nullptr, 'a'},
      {"flag", required_argument, nullptr, 'f'},
      {"bst-count", required_argument, nullptr, OPT_BST_COUNT},
      {"bst0-crc32", required_argument, nullptr, OPT_BST0_CRC},
      {"bst0-img-len", required_argument, nullptr, OPT_BST0_LEN},
      {"set", required_argument, nullptr, OPT_SET},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;
  bool given[OPT_SET] = {};
  for (int c; (c = getopt_long(argc, argv, "p:v:d:a:f:h", longopts, nullptr)) != -1;) {
    uint32_t *num = nullptr;
    const char *name = "";
    switch (c) {
      case 'p': o.part = optarg, name = "-p/--part"; break;
      case 'v': o.ver = optarg, name = "-v/--ver-num"; break;
      case 'd': o.date = optarg, name = "-d/--ver-date"; break;
      case 'a': num = &o.mem_addr, name = "-a/--mem-addr"; break;
      case 'f': num = &o.flag, name = "-f/--flag"; break;
      case OPT_BST_COUNT: num = &o.bst_count, name = "--bst-count"; break;
      case OPT_BST0_CRC: num = &o.bst0_crc32, name = "--bst0-crc32"; break;
      case OPT_BST0_LEN: num = &o.bst0_img_len, name = "--bst0-img-len"; break;
      case OPT_SET: {
        std::pair<uint32_t, uint32_t> f;
        if (!parse_set(optarg, f)) {
          return usage_error(std::string("invalid --set '") + optarg +
                             "': expected FIELD=VALUE with a header field and a 32-bit number");
        }
        o.set.push_back(f);
        break;
      }
      case 'h': fputs(USAGE, stdout); return 0;
      default: return usage_error(rftool::bad_option(argv));
    }
    // A second value would silently win over the first.
    if (*name && !rftool::first_time(given[c])) return usage_error(std::string(name) + " given more than once");
    if (num) {
      if (!rftool::parse_u32(optarg, *num)) {
        return usage_error(std::string("invalid number '") + optarg + "' for " + name +
                           ": expected a 32-bit value, decimal or 0x-hexadecimal");
      }
      if (c >= OPT_BST_COUNT) o.container = true;
    }
  }
  if (!o.part) return usage_error("missing --part");
  if (!o.ver) return usage_error("missing --ver-num");
  if (!o.date) return usage_error("missing --ver-date");
  if (argc - optind != 2) return usage_error("expected BODY and OUTPUT");
  const std::string body_path = argv[optind], out_path = argv[optind + 1];

  const int id = find_part(o.part);
  if (id == static_cast<int>(PART_ID_PTB)) return usage_error("ptb holds the partition table and never an image");
  if (id < 0) {
    return usage_error(std::string("unknown partition '") + o.part + "' (image partitions: " + part_list() + ")");
  }
  if (o.container && id != static_cast<int>(PART_ID_BST)) {
    return usage_error(std::string("the --bst-count, --bst0-crc32 and --bst0-img-len fields belong to bst, not ") +
                       o.part);
  }
  uint32_t ver[2];
  if (!rftool::parse_fields(o.ver, '.', 2, 0xffff, ver) || (ver[0] == 0 && ver[1] == 0)) {
    return usage_error(std::string("invalid version '") + o.ver + "': expected MAJOR.MINOR, each 0-65535, not 0.0");
  }
  uint32_t date[3];
  if (!rftool::parse_fields(o.date, '/', 3, 0xffff, date) || date[0] == 0 || date[1] < 1 || date[1] > 12 ||
      date[2] < 1 || date[2] > 31) {
    return usage_error(std::string("invalid date '") + o.date +
                       "': expected YYYY/M/D with year 1-65535, month 1-12, day 1-31");
  }
  // The output replaces its file by a rename once it is complete: were it the body's
  // file, the body would be gone.
  if (rftool::same_file(body_path, out_path)) {
    return fail("the output '" + out_path + "' is the body file '" + body_path + "': the image needs a file of its own");
  }

  // The bootstrap goes into a 2048-byte slot whatever its partition's size says.
  const uint32_t limit = id == static_cast<int>(PART_ID_BST) ? BST_MAX_LEN : PART_TABLE_SIZE[id];
  std::vector<uint8_t> image(IMAGE_HEADER_SIZE);
  std::vector<uint8_t> body;
  bool too_big = false;
  std::string error;
  if (!rftool::read_limited(body_path, limit, body, too_big, error)) {
    if (too_big) {
      return fail("body '" + body_path + "' is larger than the " + std::to_string(limit) + " bytes that partition " +
                  o.part + " takes");
    }
    return fail("cannot read body '" + body_path + "': " + error);
  }

  uint8_t *h = image.data();
  const uint32_t len = static_cast<uint32_t>(body.size());
  rftool::put_le32(h + IH_CRC32, crc32(body.data(), len));
  rftool::put_le32(h + IH_VER_NUM, ver[0] << 16 | ver[1]);
  rftool::put_le32(h + IH_VER_DATE, date[0] << 16 | date[1] << 8 | date[2]);
  rftool::put_le32(h + IH_IMG_LEN, len);
  rftool::put_le32(h + IH_MEM_ADDR, o.mem_addr);
  rftool::put_le32(h + IH_FLAG, o.flag);
  rftool::put_le32(h + IH_MAGIC, IMAGE_HEADER_MAGIC);
  rftool::put_le32(h + IH_BST_COUNT, o.bst_count);
  rftool::put_le32(h + IH_BST0_CRC32, o.bst0_crc32);
  rftool::put_le32(h + IH_BST0_IMG_LEN, o.bst0_img_len);
  for (const auto &f : o.set) rftool::put_le32(h + f.first, f.second);

  rftool::AtomicFile out;
  if (!out.open(out_path, error) || !out.write(image.data(), image.size(), error) ||
      !out.write(body.data(), body.size(), error) || !out.commit(error)) {
    return fail(error);
  }
  return 0;
}
