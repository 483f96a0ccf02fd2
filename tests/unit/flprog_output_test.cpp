// Image validation and the console reports of the programming run.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "flprog_fixture.h"

namespace {
// Images go at odd addresses; the last case places one flush with the end of the array,
// so a body read past its package runs off the buffer.
uint8_t area[4096 + 1];

// Eight lowercase digits with leading zeros, as the CRC failure line prints them; the ninth byte
// holds the terminator.
std::string hex8(uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof s, "%08x", v);
  return s;
}
}  // namespace

using FlprogOutput = NandTest;

// The bytes 90 eb 24 a3 at offset 1 read as 0xa324eb90. The write at offset 3 then puts 0x44 first
// and 0x11 last, in b[6], and must leave b[7] alone.
TEST_F(FlprogOutput, FieldAccessIsLittleEndianAtAnyAlignment) {
  uint8_t b[8] = {0, 0x90, 0xeb, 0x24, 0xa3, 0, 0, 0};
  EXPECT_EQ(flprog_get_le32(b + 1), IMAGE_HEADER_MAGIC);
  flprog_put_le32(b + 3, 0x11223344);
  EXPECT_EQ(b[3], 0x44);
  EXPECT_EQ(b[6], 0x11);
  EXPECT_EQ(b[7], 0);
}

// The order is magic, version, date, length, CRC. Rows named "x before y" break both fields and
// expect only the earlier one to be reported.
TEST_F(FlprogOutput, ValidationChecksInOrderAndReportsTheFirstFailure) {
  constexpr uint32_t BODY = 1000;
  uint8_t *const img = area + 1;
  // Taken from an unaltered build before the table is set up, because the wrong-CRC row expects
  // both numbers in its line: the computed one, and the stored one that crc_delta makes one
  // higher.
  const uint32_t good_crc = [&] {
    build_image(img, BODY);
    return flprog_get_le32(img + IH_CRC32);
  }();
  const std::string crc_ok = "verifying image crc ... done\r\n";
  const std::string too_long = "image length exceeds its package!\r\n";
  const struct {
    const char *what;
    ImageFields f;
    // Signed and wide, so a row can shrink the package: 1256 - 1001 = 255 is one byte short of a
    // header, and 1256 - 1256 = 0 is empty.
    int64_t pkg_delta;  // added to 256 + BODY
    std::string console;
    int32_t result;
  } cases[] = {
      {"good", {}, 0, crc_ok, 0},
      {"package larger than the image", {}, 1000, crc_ok, 0},
      {"wrong magic", {.magic = 0xa324eb91}, 0, "wrong magic!\r\n", -1},
      {"magic before version", {.ver_num = 0, .magic = 0}, 0, "wrong magic!\r\n", -1},
      {"version 0", {.ver_num = 0}, 0, "invalid version!\r\n", -4},
      {"version before date", {.ver_num = 0, .ver_date = 0}, 0, "invalid version!\r\n", -4},
      {"date 0", {.ver_date = 0}, 0, "invalid date!\r\n", -5},
      {"date before length", {.ver_date = 0}, -1, "invalid date!\r\n", -5},
      {"wrong CRC", {.crc_delta = 1}, 0,
       "verifying image crc ... 0x" + hex8(good_crc) + " != 0x" + hex8(good_crc + 1) + " failed!\r\n", -3},
      {"body one byte past the package", {}, -1, too_long, -2},
      {"length before CRC", {.crc_delta = 1}, -1, too_long, -2},
      {"package shorter than a header", {}, -int64_t(BODY) - 1, too_long, -2},
      {"empty package", {}, -int64_t(BODY) - 256, too_long, -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each row, so damage from the row before does not carry over.
    build_image(img, BODY, c.f);
    EXPECT_EQ(flprog_validate_image(img, static_cast<uint32_t>(256 + BODY + c.pkg_delta)), c.result);
    EXPECT_EQ(take_console(), c.console);
  }

  // A header that claims an empty package's worth of body is accepted with no body read.
  build_image(img, 0);
  EXPECT_EQ(flprog_validate_image(img, 256), 0);
  EXPECT_EQ(take_console(), crc_ok);
}

TEST_F(FlprogOutput, BodyLengthFromTheHeaderNeverReadsPastThePackage) {
  // The package ends with the array; the header claims one byte more, then the most.
  constexpr uint32_t BODY = 64;
  uint8_t *const img = area + sizeof area - 256 - BODY;
  // The largest claim catches a sum done in 32 bits: 256 + 0xffffffff wraps to 255, which would
  // seem to fit the 320-byte package.
  for (uint32_t claimed : {BODY + 1, 0xffffffffu}) {
    build_image(img, BODY);
    // Overwritten after the build, so the other fields stay valid and the length check alone can
    // refuse the image.
    flprog_put_le32(img + IH_IMG_LEN, claimed);
    EXPECT_EQ(flprog_validate_image(img, 256 + BODY), -2) << claimed;
    EXPECT_EQ(take_console(), "image length exceeds its package!\r\n");
  }
}

// The version is two 16-bit halves, high before low, so 0x00000001 prints as 0.1. The date holds
// the year in the high half, then a byte each for month and day: 0x07e0, 3 and 4 give 2016/3/4,
// without padding.
TEST_F(FlprogOutput, HeaderDump) {
  uint8_t *const img = area + 3;
  build_image(img, 16, {.ver_num = 0x00000001, .ver_date = 0x07e00304, .mem_addr = 0xc0100000, .flag = 0x9});
  flprog_put_le32(img + IH_CRC32, 0xab722dd9);
  // Far more than the 16 bytes built: the dump prints fields as they stand and does not validate
  // them.
  flprog_put_le32(img + IH_IMG_LEN, 0x5fa004);
  output_header(img, 0);
  EXPECT_EQ(take_console(),
            "\tcrc32:\t\t0xab722dd9\r\n"
            "\tver_num:\t0.1\r\n"
            "\tver_date:\t2016/3/4\r\n"
            "\timg_len:\t6266884\r\n"
            "\tmem_addr:\t0xc0100000\r\n"
            "\tflag:\t\t0x00000009\r\n"
            "\tmagic:\t\t0xa324eb90\r\n");
  // Both halves at or near their maximum, to show that they print as unsigned numbers.
  flprog_put_le32(img + IH_VER_NUM, 0xfffeffff);
  flprog_put_le32(img + IH_VER_DATE, 0x07e00c1f);
  output_header(img, 0);
  const std::string out = take_console();
  EXPECT_NE(out.find("\tver_num:\t65534.65535\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tver_date:\t2016/12/31\r\n"), std::string::npos) << out;
}

// Known codes give the same text with either sign, while unknown ones are printed with the sign
// they came with. INT32_MIN has no positive counterpart, so a lookup that simply negates the code
// would overflow on it.
TEST_F(FlprogOutput, FailureLine) {
  const struct {
    int32_t code;
    const char *line;
  } cases[] = {
      {0, "\r\nprogram ok\r\n"},
      {1, "\r\nfailed: (wrong magic number)!\r\n"},
      {-1, "\r\nfailed: (wrong magic number)!\r\n"},
      {-2, "\r\nfailed: (invalid length)!\r\n"},
      {-3, "\r\nfailed: (invalid CRC32 code)!\r\n"},
      {-6, "\r\nfailed: (program image failed)!\r\n"},
      {8, "\r\nfailed: (set ptb failed)!\r\n"},
      {-8, "\r\nfailed: (set ptb failed)!\r\n"},
      {9, "\r\nfailed: (unknown error 9)!\r\n"},
      {-9, "\r\nfailed: (unknown error -9)!\r\n"},
      {-19, "\r\nfailed: (unknown error -19)!\r\n"},
      {INT32_MAX, "\r\nfailed: (unknown error 2147483647)!\r\n"},
      {INT32_MIN, "\r\nfailed: (unknown error -2147483648)!\r\n"},
  };
  for (const auto &c : cases) {
    output_failure(c.code);
    EXPECT_EQ(take_console(), c.line) << c.code;
  }
}

// The low 24 bits are the length and the top byte the status. 0x065fa104 is status 6 with length
// 0x5fa104, which prints as a failure; 0x80000001 shows that the highest bit counts as status too.
TEST_F(FlprogOutput, ReportLineNeedsALength) {
  const struct {
    uint32_t word;
    const char *line;
  } cases[] = {
      {0, ""},
      {0x01000000, ""},  // a status alone prints nothing
      {0x00000900, "bst:\tsuccess\r\n"},
      {0x00ffffff, "bst:\tsuccess\r\n"},
      {0x065fa104, "bst:\t*** FAILED! ***\r\n"},
      {0x80000001, "bst:\t*** FAILED! ***\r\n"},
  };
  for (const auto &c : cases) {
    output_report("bst", c.word);
    EXPECT_EQ(take_console(), c.line) << std::hex << c.word;
  }
}

// Bit 0 of the kind marks a factory-bad block and bit 1 a late one; 4 has neither bit set and
// falls through to "other".
TEST_F(FlprogOutput, BadBlockNoticeAndProgress) {
  const struct {
    int32_t kind;
    const char *first;
  } cases[] = {
      {1, "initial bad block. <block "},
      {3, "initial bad block. <block "},  // the factory bit wins
      {2, "late developed bad block. <block "},
      {0, "other bad block. <block "},
      {4, "other bad block. <block "},
  };
  for (const auto &c : cases) {
    output_bad_block(1234, c.kind);
    EXPECT_EQ(take_console(), std::string(c.first) + "1234>\r\nTry next block...\r\n") << c.kind;
  }
  // The second argument does not appear in the output. The line ends in a carriage return without
  // a newline, so on a terminal the next progress value overwrites it.
  EXPECT_EQ(output_progress(100, 7), 0);
  EXPECT_EQ(output_progress(0, 0), 0);
  EXPECT_EQ(take_console(), "progress: 100%\rprogress: 0%\r");
}
