// Image headers: field access, validation, and the console reports of the programming run.
#include "bld/crc32.h"
#include "bld/uart.h"
#include "programmer/flprog.h"

// Reads and writes the little-endian fields of an image header, checks an image against its
// package, and prints headers, failures, bad blocks, progress and the final report on the console.
// Validation returns FLPROG_OK or a negated error code, and output_failure turns such a code back
// into text by using its magnitude as an index into this table, so the order of the strings must
// follow the codes. The report works from packed words instead, with the image length in the low
// 24 bits and the status magnitude in the top 8.
const char *const FLPROG_ERR_STR[FLPROG_ERR_COUNT] = {
    "program ok",         "wrong magic number",     "invalid length",
    "invalid CRC32 code", "invalid version number", "invalid version date",
    "program image failed", "get ptb failed",       "set ptb failed",
};

// Works byte by byte, so p needs no alignment: 78 56 34 12 gives 0x12345678. The casts come before
// the shifts so that a high top byte is not shifted into the sign bit of an int.
uint32_t flprog_get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void flprog_put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The first failing check decides the code. The header fields are read before pkg_len is looked
// at, so a whole header must be readable at the pointer.
int32_t flprog_validate_image(const uint8_t *header, uint32_t pkg_len) {
  if (flprog_get_le32(header + IH_MAGIC) != IMAGE_HEADER_MAGIC) {
    uart_putstr("wrong magic!\r\n");
    return -FLPROG_ERR_MAGIC;
  }
  if (flprog_get_le32(header + IH_VER_NUM) == 0) {
    uart_putstr("invalid version!\r\n");
    return -FLPROG_ERR_VERSION;
  }
  if (flprog_get_le32(header + IH_VER_DATE) == 0) {
    uart_putstr("invalid date!\r\n");
    return -FLPROG_ERR_DATE;
  }
  // The body length comes from the image itself: it must stay inside the package before
  // anything reads the body.
  const uint32_t img_len = flprog_get_le32(header + IH_IMG_LEN);
  // The first test keeps the subtraction from wrapping. Adding the header size to img_len instead
  // could wrap for a huge length and let it pass.
  if (pkg_len < IMAGE_HEADER_SIZE || img_len > pkg_len - IMAGE_HEADER_SIZE) {
    uart_putstr("image length exceeds its package!\r\n");
    return -FLPROG_ERR_LENGTH;
  }
  uart_putstr("verifying image crc ... ");
  // The CRC covers the body only, so a changed header field does not show up here.
  const uint32_t c = crc32(header + IMAGE_HEADER_SIZE, img_len);
  const uint32_t stored = flprog_get_le32(header + IH_CRC32);
  if (c == stored) {
    uart_putstr("done\r\n");
    return FLPROG_OK;
  }
  uart_putstr("0x");
  uart_puthex(c);
  uart_putstr(" != 0x");
  uart_puthex(stored);
  uart_putstr(" failed!\r\n");
  return -FLPROG_ERR_CRC;
}

// Version 0x00010003 prints as 1.3 and date 0x07e80105 as 2024/1/5. Nothing is validated first.
void output_header(const uint8_t *header, uint32_t) {
  const uint32_t ver = flprog_get_le32(header + IH_VER_NUM);
  const uint32_t date = flprog_get_le32(header + IH_VER_DATE);
  uart_putstr("\tcrc32:\t\t0x");
  uart_puthex(flprog_get_le32(header + IH_CRC32));
  uart_putstr("\r\n\tver_num:\t");
  uart_putdec(ver >> 16);
  uart_putstr(".");
  uart_putdec(ver & 0xffff);
  uart_putstr("\r\n\tver_date:\t");
  uart_putdec(date >> 16);
  uart_putstr("/");
  uart_putdec((date >> 8) & 0xff);
  uart_putstr("/");
  uart_putdec(date & 0xff);
  uart_putstr("\r\n\timg_len:\t");
  uart_putdec(flprog_get_le32(header + IH_IMG_LEN));
  uart_putstr("\r\n\tmem_addr:\t0x");
  uart_puthex(flprog_get_le32(header + IH_MEM_ADDR));
  uart_putstr("\r\n\tflag:\t\t0x");
  uart_puthex(flprog_get_le32(header + IH_FLAG));
  uart_putstr("\r\n\tmagic:\t\t0x");
  uart_puthex(flprog_get_le32(header + IH_MAGIC));
  uart_putstr("\r\n");
}

void output_failure(int32_t code) {
  if (code == FLPROG_OK) {
    uart_putstr("\r\n");
    uart_putstr(FLPROG_ERR_STR[FLPROG_OK]);
    uart_putstr("\r\n");
    return;
  }
  // Magnitude taken unsigned, so INT32_MIN has one too.
  const uint32_t mag = code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
  uart_putstr("\r\nfailed: (");
  if (mag < FLPROG_ERR_COUNT) {
    uart_putstr(FLPROG_ERR_STR[mag]);
  } else {
    // A status without a text of its own shows its value; uart_putdec stops at 10^9, so
    // the last digit goes out on its own.
    uart_putstr("unknown error ");
    if (code < 0) uart_putstr("-");
    // 4294967295 goes out as 429496729, then 5; a value below 10 skips this step.
    if (mag >= 10) uart_putdec(mag / 10);
    uart_putdec(mag % 10);
  }
  uart_putstr(")!\r\n");
}

void output_report(const char *name, uint32_t word) {
  // A zero length means no image was recorded, so the partition gets no line, whatever its status.
  if ((word & 0x00ffffff) == 0) return;
  uart_putstr(name);
  uart_putstr(":\t");
  uart_putstr((word & 0xff000000) != 0 ? "*** FAILED! ***\r\n" : "success\r\n");
}

void output_bad_block(uint32_t block, int32_t kind) {
  // Bit 0 wins: a kind of 3 is reported as initial.
  if (kind & 1) {
    uart_putstr("initial bad block. <block ");
  } else if (kind & 2) {
    uart_putstr("late developed bad block. <block ");
  } else {
    uart_putstr("other bad block. <block ");
  }
  uart_putdec(block);
  uart_putstr(">\r\nTry next block...\r\n");
}

int32_t output_progress(int32_t percent, int32_t) {
  uart_putstr("progress: ");
  uart_putdec(static_cast<uint32_t>(percent));
  // The bare carriage return lets the next call overwrite this line.
  uart_putstr("%\r");
  return 0;
}
