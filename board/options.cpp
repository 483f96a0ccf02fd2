/*
 * Turns the command line into an Options value, or into one error text when something is refused.
 * parse_options walks the arguments once and writes plain settings straight into the result; a
 * --card value goes through parse_card on the spot, while NAND fault knobs wait in a queue until
 * check_knob can measure them against the chip's geometry. The small number and field parsers
 * below serve all three and only return false, leaving the wording of the error to their callers.
 * Nothing here opens a file or looks at guest memory: file names are stored as given, and
 * addresses are checked for form alone. After a failure the result may be partly filled, so a
 * caller must drop it.
 */
#include "board/options.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

namespace board {

namespace {

// What a chip type named by --chip fixes: its read-ID answer, its block count and its limit on
// partial programs. Page and spare sizes are the same for both types and are set at the end of
// parse_options.
struct ChipType {
  const char *name;
  uint32_t id;
  uint32_t blocks;
  uint32_t nop;  // partial programs of a page between erases, from the datasheet
};
// The first entry is the chip used without --chip, so the order matters. The names are repeated by
// hand in usage() and in the --chip error, which must follow a change here.
constexpr ChipType CHIPS[] = {
    {"s34ml02g1", 0x01da9095, 2048, 4},
    {"k9f4g08u0a", 0xecdc1095, 4096, 4},
};

// Decimal, or hexadecimal after 0x.
bool parse_number(const std::string &s, uint64_t &v) {
  // An empty string is no number, so an empty field such as the middle one of "3::5" is refused by
  // every parser built on this one.
  if (s.empty()) return false;
  size_t i = 0;
  unsigned base = 10;
  // The prefix counts only with a digit place behind it: a bare "0x" stays in base 10 and fails at
  // the 'x'. A leading 0 alone does not mean octal, so "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t r = 0;
  for (; i < s.size(); i++) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests for overflow before the multiplication, which would otherwise wrap unseen. For
    // 18446744073709551615 the last step has r = 1844674407370955161 and d = 5, the limit is that
    // same number, and it passes; with a last digit of 6 the limit drops by one and the number is
    // refused.
    if (r > (UINT64_MAX - d) / base) return false;
    r = r * base + d;
  }
  // Written only on success, so a caller's default survives a refused number.
  v = r;
  return true;
}

// The range is checked in 64 bits before narrowing: 4294967296 is refused instead of becoming 0.
bool parse_u32(const std::string &s, uint32_t &v) {
  uint64_t r;
  if (!parse_number(s, r) || r > UINT32_MAX) return false;
  v = static_cast<uint32_t>(r);
  return true;
}

// Hexadecimal, with or without 0x.
bool parse_hex32(std::string s, uint32_t &v) {
  // One prefix is taken off here and put back below, so that both spellings reach parse_number as
  // base 16. A doubled prefix as in "0x0x1" fails there, at the second 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  // The limit is on digits, not on value: nine digits are refused even if the first is a 0.
  if (s.empty() || s.size() > 8) return false;
  return parse_u32("0x" + s, v);
}

// Keeps empty parts and returns at least one part, also for an empty string: "a::b" gives "a", ""
// and "b". parse_card relies on this when it reads parts[0] without a check.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return parts;
    start = p + 1;
  }
}

// Parses "A:B[:C...]" into numbers; `min`..`max` fields, all of them numbers.
bool parse_fields(const std::string &s, size_t min, size_t max, std::vector<uint32_t> &out) {
  const auto parts = split(s, ':');
  if (parts.size() < min || parts.size() > max) return false;
  // From here on a failure can leave some of the fields in out, so callers read it only after
  // true.
  out.clear();
  for (const auto &p : parts) {
    uint32_t v;
    if (!parse_u32(p, v)) return false;
    out.push_back(v);
  }
  return true;
}

// Ties a slot's name in a --card value to its index in SdConfig::card and in the array of slots
// already taken. The first entry of the table is the slot of a value that names none.
struct CardSlot {
  const char *name;
  unsigned slot;
};
// By the slot type the program gives the sector-media layer: sd0 3, sd1 4, fio 11.
constexpr CardSlot CARD_SLOTS[] = {{"sd0", sim::SD_SLOT_SD0}, {"sd1", sim::SD_SLOT_SD1}, {"fio", sim::SD_SLOT_SD0_FIO}};
// Maps the card type as typed to the emulated kind. The comparison is exact, so "SDHC" is refused.
struct CardKind {
  const char *name;
  sim::SdCardKind kind;
};
constexpr CardKind CARD_KINDS[] = {{"sdsc", sim::SdCardKind::SdV1},
                                   {"sdhc", sim::SdCardKind::Sdhc},
                                   {"mmc", sim::SdCardKind::Mmc},
                                   {"emmc", sim::SdCardKind::Emmc}};

// Where the file name of a --card value starts: behind the first ':' that is not one of
// a corrupt knob's own (SECTOR:BYTE, and :MASK when that field is a number); npos: none.
size_t card_file_colon(const std::string &val) {
  // Stands at the start of a comma-separated piece on every turn, which is why comparing eight
  // characters from it is enough to recognise a corrupt knob.
  size_t at = 0;
  for (;;) {
    const size_t end = val.find_first_of(",:", at);
    if (end == std::string::npos) return end;
    if (val[end] == ':' && val.compare(at, 8, "corrupt=") == 0) {
      // The colon just found separates SECTOR from BYTE, so the search goes on behind BYTE. In
      // "sdhc,corrupt=5:16:card.img" the next colon follows 16; "card.img" is no number, so that
      // colon starts the file name. In "sdhc,corrupt=5:16:1:card.img" the 1 is taken as MASK and
      // the colon after it is the one returned.
      const size_t byte_end = val.find_first_of(",:", end + 1);
      size_t next = byte_end;
      if (byte_end != std::string::npos && val[byte_end] == ':') {
        const size_t mask_end = val.find_first_of(",:", byte_end + 1);
        uint64_t mask;
        // Without a further separator mask_end is npos, and the huge count simply makes substr
        // take the rest. A file whose name is a plain number is therefore read as the mask unless
        // a mask is written before it.
        if (parse_number(val.substr(byte_end + 1, mask_end - byte_end - 1), mask)) next = mask_end;
      }
      // Ends the search when the knob is the last thing in the value (npos) or is followed by the
      // file name; a comma means that another knob follows.
      if (next == std::string::npos || val[next] == ':') return next;
      at = next + 1;
      continue;
    }
    if (val[end] == ':') return end;
    at = end + 1;
  }
}

// [SLOT=]KIND[,KNOB...][:FILE] into the slot's card; a slot takes one card.
bool parse_card(const std::string &val, sim::SdConfig &sd, bool (&given)[sim::SD_SLOTS], std::string &error) {
  // Sets the error and returns false, so that each check can refuse and leave in one statement.
  auto bad = [&](const std::string &why) {
    error = "bad value for --card: '" + val + "' (" + why + ")";
    return false;
  };
  // The file name comes last and may itself hold ':', ',' and '='.
  const size_t colon = card_file_colon(val);
  // With no colon found, the count is npos and the whole value is the card's description.
  std::string card = val.substr(0, colon);
  const std::string file = colon == std::string::npos ? "" : val.substr(colon + 1);
  if (colon != std::string::npos && file.empty()) return bad("no file name after ':'");
  const CardSlot *slot = &CARD_SLOTS[0];
  const size_t eq = card.find('='), comma = card.find(',');
  // An '=' names a slot only when it comes before the first comma. In "sdhc,sectors=64" it comes
  // later and belongs to the knob; in "sd1=sdhc" there is no comma, and npos is larger than any
  // position.
  if (eq != std::string::npos && eq < comma) {
    const std::string name = card.substr(0, eq);
    slot = std::find_if(std::begin(CARD_SLOTS), std::end(CARD_SLOTS), [&](const CardSlot &c) { return name == c.name; });
    if (slot == std::end(CARD_SLOTS)) return bad("the slot is sd0, sd1 or fio");
    card = card.substr(eq + 1);
  }
  const auto parts = split(card, ',');
  const auto *kind =
      std::find_if(std::begin(CARD_KINDS), std::end(CARD_KINDS), [&](const CardKind &k) { return parts[0] == k.name; });
  if (kind == std::end(CARD_KINDS)) return bad("expected a card type: sdsc, sdhc, mmc or emmc");
  // Slots are compared after the default is filled in, so "sdhc" and "sd0=mmc" clash.
  if (given[slot->slot]) return bad(std::string("slot ") + slot->name + " already has a card");
  given[slot->slot] = true;

  // Built up apart from the configuration and stored only at the end, so a refused value leaves
  // the slot's entry as it was. A knob with a single value keeps its last one when repeated, while
  // each corrupt adds an entry.
  sim::SdCardConfig c;
  c.kind = kind->kind;
  c.file = file;
  const std::string in_slot = std::string("slot ") + slot->name + ": ";
  for (size_t i = 1; i < parts.size(); i++) {
    const std::string &k = parts[i];
    const size_t e = k.find('=');
    const std::string name = k.substr(0, e);
    // Handled before the other knobs because its value is a group of fields, which the
    // single-number parse below would refuse.
    if (name == "corrupt") {
      std::vector<uint32_t> v;
      if (e == std::string::npos || !parse_fields(k.substr(e + 1), 2, 3, v))
        return bad(in_slot + "expected corrupt=SECTOR:BYTE[:MASK]");
      if (v[1] > 511) return bad(in_slot + "corrupt's BYTE must be 0..511");
      const uint32_t mask = v.size() > 2 ? v[2] : 0xff;
      // A mask of 0 would change no bit, and one above 0xff would lose its upper bits in the cast
      // to a byte: 0x100 would become 0.
      if (mask == 0 || mask > 0xff) return bad(in_slot + "corrupt's MASK must be 1..0xff");
      c.faults.corruptions.push_back({v[0], v[1], static_cast<uint8_t>(mask)});
      continue;
    }
    // Stays 0 for a knob without '='; the two checks on counted then make sure that a number is
    // present exactly where the knob takes one. That is also why "wp=1" is reported as an unknown
    // knob.
    uint32_t n = 0;
    if (e != std::string::npos && !parse_u32(k.substr(e + 1), n)) return bad(name + " needs a number (N)");
    const bool counted = name == "sectors" || name == "silent-after" || name == "busy-polls" ||
                         name == "write-errors" || name == "read-errors";
    if (counted && e == std::string::npos) return bad(name + " needs a value: " + name + "=N");
    if (!counted && e != std::string::npos) return bad("unknown knob '" + k + "'");
    if (name == "sectors") {
      // Zero has to be refused because c.sectors == 0 is how the capacity check below recognises a
      // card without the knob.
      if (n == 0) return bad("sectors must be at least 1");
      c.sectors = n;
    } else if (name == "silent-after") {
      if (n == 0) return bad("silent-after must be at least 1");
      c.faults.silent_after = n;
    } else if (name == "busy-polls") {
      c.faults.busy_polls = n;
    } else if (name == "write-errors") {
      c.faults.failed_writes = n;
    } else if (name == "read-errors") {
      c.faults.failed_reads = n;
    } else if (name == "wp") {
      c.faults.write_protect = true;
    } else if (name == "stuck-busy") {
      c.faults.stuck_busy = true;
    } else {
      return bad("unknown knob '" + k + "'");
    }
  }
  // The capacity is known once every knob is read (sectors= may follow corrupt=).
  const uint64_t sectors = c.sectors ? c.sectors : sim::SdCard::default_sectors(c.kind);
  // Runs after the loop so that the order of knobs does not matter: "sdhc,corrupt=70:0,sectors=64"
  // is refused just as with the two swapped, since the last sector is 63.
  for (const auto &x : c.faults.corruptions) {
    if (x.sector >= sectors)
      return bad(in_slot + "corrupt's SECTOR must be 0.." + std::to_string(sectors - 1) + ", the card's sectors");
  }
  sd.card[slot->slot] = c;
  return true;
}

// Checks one fault knob against the geometry and appends it to the matching list in f; a refused
// value appends nothing. The geometry must be final before the call, since the limits and the
// texts of the errors come from it. A name that matches no branch returns true without effect, so
// a knob added to the queue in parse_options needs its branch here too.
bool check_knob(const std::string &opt, const std::string &val, const sim::NandGeometry &g, sim::NandFaults &f,
                std::string &error) {
  std::vector<uint32_t> v;
  auto bad = [&](const std::string &why) {
    error = "bad value for " + opt + ": '" + val + "' (" + why + ")";
    return false;
  };
  // Blocks and pages count from 0, so the count itself is already out of range: with 2048 blocks
  // the last valid one is 2047.
  auto block_ok = [&](uint32_t b) { return b < g.blocks; };
  auto page_ok = [&](uint32_t p) { return p < g.pages_per_block; };
  const std::string blocks = "blocks 0.." + std::to_string(g.blocks - 1);
  const std::string pages = "pages 0.." + std::to_string(g.pages_per_block - 1);

  if (opt == "--bad-block") {
    if (!parse_fields(val, 1, 2, v)) return bad("expected BLOCK[:PAGE]");
    if (!block_ok(v[0])) return bad(blocks);
    const uint32_t page = v.size() > 1 ? v[1] : 0;
    if (page > 1) return bad("the maker's mark is in page 0 or 1");
    f.factory_bad.push_back({v[0], page});
  } else if (opt == "--erase-fail") {
    if (!parse_fields(val, 1, 2, v)) return bad("expected BLOCK[:AFTER]");
    if (!block_ok(v[0])) return bad(blocks);
    // Without AFTER the number of good erases is 0.
    f.erase_fail.push_back({v[0], v.size() > 1 ? v[1] : 0});
  } else if (opt == "--program-fail" || opt == "--spare-read-fail") {
    if (!parse_fields(val, 2, 2, v)) return bad("expected BLOCK:PAGE");
    if (!block_ok(v[0])) return bad(blocks);
    if (!page_ok(v[1])) return bad(pages);
    (opt == "--program-fail" ? f.program_fail : f.spare_read_fail).push_back({v[0], v[1]});
  } else if (opt == "--bit-flip") {
    // The optional "ecc" is no number, so it is taken off first and the rest is joined again for
    // parse_fields: "5:2:3:ecc" becomes "5:2:3". It counts only as the fourth field, so "5:2:ecc"
    // without a COUNT is refused.
    auto parts = split(val, ':');
    bool ecc = false;
    if (parts.size() == 4) {
      if (parts[3] != "ecc") return bad("the fourth field can only be 'ecc'");
      ecc = true;
      parts.pop_back();
    }
    std::string nums;
    for (size_t i = 0; i < parts.size(); i++) nums += (i ? ":" : "") + parts[i];
    if (!parse_fields(nums, 2, 3, v)) return bad("expected BLOCK:PAGE[:COUNT[:ecc]]");
    if (!block_ok(v[0])) return bad(blocks);
    if (!page_ok(v[1])) return bad(pages);
    const uint32_t count = v.size() > 2 ? v[2] : 1;
    // The number of bits there are to flip. With 2048 main bytes that is 2048 * 8 = 16384, or for
    // the ECC 3 bytes for each of 4 pieces of 512, so 12 * 8 = 96. The inner choice of 1 keeps the
    // ECC limit above 0 for a main area smaller than 512 bytes.
    const uint64_t bits = (ecc ? 3u * (g.main_size / 512 ? g.main_size / 512 : 1) : g.main_size) * 8ull;
    if (count == 0 || count > bits) return bad("COUNT must be 1.." + std::to_string(bits));
    f.bit_flips.push_back({v[0], v[1], count, ecc});
  } else if (opt == "--corrupt") {
    if (!parse_fields(val, 3, 4, v)) return bad("expected BLOCK:PAGE:BYTE[:MASK]");
    if (!block_ok(v[0])) return bad(blocks);
    if (!page_ok(v[1])) return bad(pages);
    if (v[2] >= g.page_bytes()) return bad("BYTE must be 0.." + std::to_string(g.page_bytes() - 1));
    // Comes after the range check, so ecc_byte is asked only about bytes inside the page.
    if (sim::NandChip::ecc_byte(g, v[2])) return bad("BYTE is an ECC byte; --bit-flip B:P:N:ecc changes those");
    const uint32_t mask = v.size() > 3 ? v[3] : 0xff;
    if (mask == 0 || mask > 0xff) return bad("MASK must be 1..0xff");
    f.corruptions.push_back({v[0], v[1], v[2], static_cast<uint8_t>(mask)});
  } else if (opt == "--stuck-bit") {
    if (!parse_fields(val, 5, 5, v)) return bad("expected BLOCK:PAGE:BYTE:BIT:VALUE");
    if (!block_ok(v[0])) return bad(blocks);
    if (!page_ok(v[1])) return bad(pages);
    if (v[2] >= g.page_bytes()) return bad("BYTE must be 0.." + std::to_string(g.page_bytes() - 1));
    if (v[3] > 7) return bad("BIT must be 0..7");
    if (v[4] > 1) return bad("VALUE must be 0 or 1");
    // The casts lose nothing, because BIT is at most 7 and VALUE at most 1 by now.
    f.stuck_bits.push_back({v[0], v[1], v[2], static_cast<uint8_t>(v[3]), static_cast<uint8_t>(v[4])});
  } else if (opt == "--ctrl-error") {
    using Op = sim::NandFaults::ControllerError::Op;
    static const std::pair<const char *, Op> ops[] = {{"erase", Op::Erase},
                                                      {"program", Op::Program},
                                                      {"read", Op::Read},
                                                      {"spare-program", Op::SpareProgram},
                                                      {"spare-read", Op::SpareRead}};
    // Only the part before the first colon is the operation's name; the rest is numbers.
    const size_t colon = val.find(':');
    const std::string name = val.substr(0, colon);
    const auto *op = std::find_if(std::begin(ops), std::end(ops), [&](const auto &o) { return name == o.first; });
    // The order of the tests matters: parse_fields runs only once a colon is known to exist, since
    // npos + 1 would wrap to 0 and hand it the whole value.
    if (op == std::end(ops) || colon == std::string::npos || !parse_fields(val.substr(colon + 1), 1, 3, v))
      return bad("expected OP:BLOCK[:PAGE[:BIT]], OP erase, program, read, spare-program or spare-read");
    if (!block_ok(v[0])) return bad(blocks);
    // PAGE defaults to 0 and BIT to 25. The page is checked for every operation, erase included.
    const uint32_t page = v.size() > 1 ? v[1] : 0, bit = v.size() > 2 ? v[2] : 25;
    if (!page_ok(page)) return bad(pages);
    if (bit != 25 && bit != 26) return bad("BIT must be 25 or 26");
    f.controller_errors.push_back({op->second, v[0], page, static_cast<uint8_t>(bit)});
  }
  return true;
}

}  // namespace

// The reverse of the lookup in parse_card, for messages. The result points to constant text that
// lives as long as the program, and an index without a name gives "?" and not a null pointer.
const char *card_slot_name(unsigned slot) {
  for (const auto &c : CARD_SLOTS)
    if (c.slot == slot) return c.name;
  return "?";
}

// The defaults and names in this text are written out by hand and not taken from the tables or
// from Options, so a changed default, chip, slot or knob has to be changed here as well.
const char *usage() {
  return "usage: ramflasher-board [options] PROGRAM.elf|PROGRAM.bin\n"
         "\n"
         "Runs the program on the emulated board from 0xc0100000 to its closing breakpoint and\n"
         "prints the result record. Exit status: 0 every image written, 1 an image failed or\n"
         "no result record, 2 crash, protocol, coherence or alignment error, instruction limit or\n"
         "a usage error.\n"
         "\n"
         "  --boot nand|sd|prom|unknown   boot device (system-configuration word); sdmmc = sd\n"
         "  --sysconfig HEX               raw system-configuration word\n"
         "  --max-insns N                 instruction limit (default 20000000000)\n"
         "  --cpsr HEX                    status word at entry (default 0x1d3)\n"
         "  --poke ADDR=VALUE             write a guest word before the start (repeatable)\n"
         "  --dump ADDR:LEN:FILE          save LEN (N) bytes of guest memory at exit (repeatable)\n"
         "  --console-times FILE          virtual time (ns) and text of every console line\n"
         "  --console-input FILE|-        bytes sent to the console's receive line from the start\n"
         "  --console-gap US              microseconds between those bytes (default: back to back)\n"
         "  --stats                       instructions, virtual time, wall time, MIPS (stderr)\n"
         "  --no-coherence                run without the data-cache coherence check around DMA\n"
         "  --no-alignment-check          run without the alignment check of every access\n"
         "  --no-fast-forward             run every turn of a poll loop (same counts, more wall time)\n"
         "  --trace                       every peripheral access (stderr)\n"
         "  --trace-blocks                every basic block (stderr)\n"
         "  -q, --quiet                   do not print the result record\n"
         "  -h, --help                    this summary\n"
         "  --                            the next argument is the program, even if it begins with -\n"
         "NAND:\n"
         "  --flash FILE                  flash file of chip 0 (created erased when missing)\n"
         "  --chip s34ml02g1|k9f4g08u0a   chip type (default s34ml02g1)\n"
         "  --nand-id HEX                 read-ID answer instead of the chip type's\n"
         "  --chips N                     chips on the chip enables, 1..4\n"
         "  --bad-block B[:PAGE]          factory-bad block of a new chip, mark in page 0 or 1\n"
         "  --erase-fail B[:AFTER]        erases of B fail after AFTER good ones\n"
         "  --program-fail B:P            programs of page P of block B fail\n"
         "  --bit-flip B:P[:COUNT[:ecc]]  bits read inverted in the page (or its ECC bytes)\n"
         "  --corrupt B:P:BYTE[:MASK]     programs of the page store BYTE with MASK's bits inverted\n"
         "                                and an ECC that agrees: only the read-back compare sees it\n"
         "  --stuck-bit B:P:BYTE:BIT:VAL  a bit of the page stuck at VAL\n"
         "  --spare-read-fail B:P         spare reads of the page fail\n"
         "  --ctrl-error OP:B[:P[:BIT]]   the controller ends OP on the block (or a transfer over\n"
         "                                page P) with error bit 25 or 26, not carrying it out\n"
         "  --no-id                       the chip does not answer READ ID\n"
         "  --cut-after N                 power cut after N flash operations\n"
         "  --seed N                      seed for the random choices of the knobs\n"
         "SD/MMC cards (the programming run starts no card; a test build of the program may):\n"
         "  --card [SLOT=]TYPE[,KNOB...][:FILE]\n"
         "                                a card in SLOT (sd0, the default; sd1; fio) of TYPE sdsc,\n"
         "                                sdhc, mmc or emmc, kept in FILE (in memory without one);\n"
         "                                knobs sectors=N, wp, silent-after=N, busy-polls=N,\n"
         "                                write-errors=N, read-errors=N, stuck-busy,\n"
         "                                corrupt=SECTOR:BYTE[:MASK] (repeatable)\n"
         "N is decimal or 0x-hexadecimal; HEX, ADDR and VALUE are hexadecimal. An option that\n"
         "takes one value takes it once; a value that begins with - needs the --opt=VALUE form.\n";
}

bool parse_options(int argc, const char *const *argv, Options &o, std::string &error) {
  // Skips the program's own name, which requires argc to be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Fault knobs are checked once the chip type, and with it the geometry, is known.
  std::vector<std::pair<std::string, std::string>> knobs;
  // Points to a name in CHIPS and not into the argument, whose copy is gone after its turn of the
  // loop. Null means that --chip was not given.
  const char *chip = nullptr;
  // Needed beside the value because 0 is an ID that may be asked for.
  bool have_id = false;
  uint32_t nand_id = 0;

  // An option that takes a value must be listed here as well as handled below. Left out,
  // "--name=5" would be refused as taking no value, and in "--name 5" the 5 would be read as the
  // program.
  static const char *const with_value[] = {
      "--boot",     "--sysconfig",    "--max-insns",    "--cpsr",     "--poke",     "--dump",
      "--console-times", "--console-input", "--console-gap", "--flash",   "--chip",         "--nand-id",  "--chips",    "--bad-block",
      "--erase-fail", "--program-fail", "--bit-flip",   "--corrupt",   "--stuck-bit", "--spare-read-fail",
      "--cut-after", "--seed", "--ctrl-error", "--card"};
  // Options that may come more than once; every other option with a value takes it once
  // (--boot and --sysconfig set the same word).
  static const char *const repeatable[] = {"--poke",         "--dump",     "--bad-block",  "--erase-fail",
                                           "--program-fail", "--bit-flip", "--corrupt", "--stuck-bit",  "--spare-read-fail",
                                           "--ctrl-error",   "--card"};
  std::set<std::string> given;
  bool card_given[sim::SD_SLOTS] = {};
  bool options_end = false;
  std::string took_last;  // the option that took the last argument as its value

  for (size_t i = 0; i < args.size(); i++) {
    std::string opt = args[i], val;
    // After "--" everything is the program, and so is a lone "-". A second one is an error.
    if (options_end || opt.empty() || opt[0] != '-' || opt == "-") {
      if (!o.program.empty()) {
        error = "more than one program given: " + o.program + ", " + opt;
        return false;
      }
      o.program = opt;
      continue;
    }
    if (opt == "--") {
      options_end = true;
      continue;
    }
    // The first '=' separates name and value, so "--poke=c0100000=5" gives the value "c0100000=5".
    const size_t eq = opt.find('=');
    bool needs = false;
    const std::string name = opt.substr(0, eq);
    for (const char *w : with_value) needs = needs || name == w;
    if (needs) {
      if (eq != std::string::npos) {
        // May be empty, as in "--flash=", which is why the options that take a file name test for
        // that themselves.
        val = opt.substr(eq + 1);
      } else if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] == '-' &&
                 !(name == "--console-input" && args[i + 1] == "-")) {
        // A forgotten value must not swallow the next option ("-" is standard input to
        // --console-input).
        error = opt + " needs a value, but the next argument '" + args[i + 1] + "' is an option (write " + opt +
                "=VALUE for a value that begins with -)";
        return false;
      } else if (i + 1 < args.size()) {
        // Moves the loop past the value, so that it is not read as an argument again. If it was
        // the last one, the option is remembered: in "--flash prog.elf" the program's name was
        // probably swallowed, and the "no program given" error can then say so.
        val = args[++i];
        if (i + 1 == args.size()) took_last = name;
      } else {
        error = opt + " needs a value";
        return false;
      }
      // From here on the option is known by its bare name, both in the comparisons below and in
      // the errors of bad().
      opt = name;
      bool once = true;
      for (const char *r : repeatable) once = once && name != r;
      // insert reports false for a name already in the set. --sysconfig is entered as --boot, so
      // one of each clashes like two of the same.
      if (once && !given.insert(name == "--sysconfig" ? "--boot" : name).second) {
        error = name == "--boot" || name == "--sysconfig"
                    ? "--boot and --sysconfig set the same word: give one of them, once"
                    : name + " given more than once";
        return false;
      }
    } else if (eq != std::string::npos) {
      error = "option " + name + " takes no value";
      return false;
    }
    auto bad = [&](const std::string &why) {
      error = "bad value for " + opt + ": '" + val + "' (" + why + ")";
      return false;
    };

    if (opt == "-h" || opt == "--help") {
      // Parsing goes on, so a wrong option elsewhere is still an error. What --help waives is the
      // missing program, at the end.
      o.help = true;
    } else if (opt == "-q" || opt == "--quiet") {
      o.quiet = true;
    } else if (opt == "--stats") {
      o.stats = true;
    } else if (opt == "--no-coherence") {
      o.coherence = false;
    } else if (opt == "--no-alignment-check") {
      o.alignment = false;
    } else if (opt == "--no-fast-forward") {
      o.fast_forward = false;
    } else if (opt == "--trace") {
      o.trace = true;
    } else if (opt == "--trace-blocks") {
      o.trace_blocks = true;
    } else if (opt == "--no-id") {
      o.soc.nand.faults.no_id = true;
    } else if (opt == "--boot") {
      if (val == "nand") o.soc.sysconfig = sim::SYSCONFIG_NAND;
      else if (val == "sd" || val == "sdmmc") o.soc.sysconfig = sim::SYSCONFIG_SDMMC;
      else if (val == "prom") o.soc.sysconfig = sim::SYSCONFIG_PROM;
      else if (val == "unknown") o.soc.sysconfig = sim::SYSCONFIG_UNKNOWN;
      else return bad("expected nand, sd, prom or unknown");
    } else if (opt == "--sysconfig") {
      if (!parse_hex32(val, o.soc.sysconfig)) return bad("expected a 32-bit hexadecimal word");
    } else if (opt == "--max-insns") {
      // Parsed straight into the result; the zero test runs only if the number was valid.
      if (!parse_number(val, o.max_insns) || o.max_insns == 0) return bad("expected a positive count");
    } else if (opt == "--cpsr") {
      if (!parse_hex32(val, o.cpsr)) return bad("expected a 32-bit hexadecimal word");
      // The default 0x1d3 has the mode 0x13 in its low five bits and passes, while 0x10, the user
      // mode of ARM, is refused.
      const uint32_t mode = o.cpsr & 0x1f;
      if (mode != 0x11 && mode != 0x12 && mode != 0x13 && mode != 0x17 && mode != 0x1b && mode != 0x1f) {
        return bad("the mode field must name a privileged mode");
      }
      if (o.cpsr & 0x20) return bad("the program starts in ARM state (T bit clear)");
    } else if (opt == "--poke") {
      const size_t e = val.find('=');
      Options::Poke p;
      // The '=' is looked for first, so both substr calls get a valid position. Whether the
      // address lies in guest memory is known only to the board, and main asks it after loading
      // the program.
      if (e == std::string::npos || !parse_hex32(val.substr(0, e), p.addr) || !parse_hex32(val.substr(e + 1), p.value))
        return bad("expected ADDR=VALUE, both hexadecimal");
      if (p.addr % 4) return bad("ADDR must be word-aligned");
      o.pokes.push_back(p);
    } else if (opt == "--dump") {
      const auto parts = split(val, ':');
      Options::Dump d;
      d.text = val;
      // The file name may itself contain ':'.
      if (parts.size() < 3) return bad("expected ADDR:LEN:FILE");
      // ADDR is hexadecimal even without a prefix, while LEN is decimal without one: "100:100:f"
      // saves one hundred bytes from 0x100.
      if (!parse_hex32(parts[0], d.addr)) return bad("ADDR '" + parts[0] + "' is not a 32-bit hexadecimal address");
      if (!parse_u32(parts[1], d.len)) {
        return bad("LEN '" + parts[1] + "' is not a 32-bit length, decimal or 0x-hexadecimal");
      }
      if (d.len == 0) return bad("the length is 0: there is nothing to save");
      // Cuts the name from the original text by the lengths of the first two fields and their
      // colons. For "c0100000:256:out:1.bin" that is 8 + 3 + 2 = 13, which leaves "out:1.bin"
      // whole.
      d.file = val.substr(parts[0].size() + parts[1].size() + 2);
      if (d.file.empty()) return bad("no file name");
      o.dumps.push_back(d);
    } else if (opt == "--console-times") {
      if (val.empty()) return bad("no file name");
      o.console_times = val;
    } else if (opt == "--console-input") {
      if (val.empty()) return bad("no file name (- for standard input)");
      o.console_input = val;
    } else if (opt == "--console-gap") {
      if (!parse_u32(val, o.console_gap_us)) return bad("expected microseconds (N)");
    } else if (opt == "--flash") {
      if (val.empty()) return bad("no file name");
      o.soc.nand.file = val;
    } else if (opt == "--card") {
      // parse_card has already written the error, so bad() is not used here.
      if (!parse_card(val, o.soc.sd, card_given, error)) return false;
    } else if (opt == "--chip") {
      chip = nullptr;
      for (const auto &c : CHIPS)
        if (val == c.name) chip = c.name;
      if (!chip) return bad("expected s34ml02g1 or k9f4g08u0a");
    } else if (opt == "--nand-id") {
      if (!parse_hex32(val, nand_id)) return bad("expected a 32-bit hexadecimal word");
      have_id = true;
    } else if (opt == "--chips") {
      if (!parse_u32(val, o.soc.nand.chips) || o.soc.nand.chips < 1 || o.soc.nand.chips > 4)
        return bad("expected 1..4");
    } else if (opt == "--cut-after") {
      if (!parse_number(val, o.soc.nand.faults.cut_after_ops) || o.soc.nand.faults.cut_after_ops == 0)
        return bad("expected a positive count of flash operations");
    } else if (opt == "--seed") {
      if (!parse_u32(val, o.soc.nand.faults.seed)) return bad("expected a 32-bit number");
    } else if (opt == "--bad-block" || opt == "--erase-fail" || opt == "--program-fail" || opt == "--bit-flip" ||
               opt == "--corrupt" || opt == "--stuck-bit" || opt == "--spare-read-fail" || opt == "--ctrl-error") {
      // Only queued, because --chip may still follow: "--bad-block 3000 --chip k9f4g08u0a" is
      // valid with that chip's 4096 blocks but would be refused against the default's 2048.
      knobs.emplace_back(opt, val);
    } else {
      error = "unknown option " + opt;
      return false;
    }
  }

  sim::NandGeometry &g = o.soc.nand.geometry;
  for (const auto &c : CHIPS) {
    // Takes the entry named by --chip, or the first one when the option was not given.
    if (chip ? std::strcmp(chip, c.name) == 0 : &c == &CHIPS[0]) {
      g.id = c.id;
      g.blocks = c.blocks;
      g.nop = c.nop;
    }
  }
  g.main_size = 2048;
  g.spare_size = 64;
  g.pages_per_block = 64;
  // Must come after the table's ID is stored, or it would be overwritten. It replaces the ID
  // alone: blocks and page sizes stay those of the chip type.
  if (have_id) g.id = nand_id;
  // The geometry is complete now, as check_knob needs. Knobs are checked in the order given, and
  // the first bad one ends the parse.
  for (const auto &k : knobs) {
    if (!check_knob(k.first, k.second, g, o.soc.nand.faults, error)) return false;
  }
  if (o.help) return true;
  if (o.program.empty()) {
    error = "no program given";
    if (!took_last.empty()) error += " (" + took_last + " took the last argument as its value)";
    return false;
  }
  return true;
}

}  // namespace board
