// Serial-port master on controller 0 (eight chip selects), polled transfers of 16-bit
// frames, and the NOR read entry, which this build does not serve.
#pragma once
#include <stdint.h>

// Settings of one chip select, filled by spi_master_config.
struct spi_ctrl_record {
  uint8_t mode;                // 0-8
  uint8_t cpol;                // bit 1 of mode
  uint8_t cpha;                // bit 0 of mode
  uint8_t frame_format;        // 0 Motorola (modes 0-3), 1 TI (4), 2 Microwire (5-8)
  uint8_t frame_size;          // frame-size code 0-15
  uint8_t control_frame_size;  // control-frame-size code 0-15
  uint16_t divider;            // baud divider; 0: none
  uint32_t baud;               // requested bit rate in Hz; 0xffffffff: no divider
  uint8_t mw_bit2;             // Microwire: (mode - 5) >> 1
  uint8_t mw_bit1;             // Microwire: direction of the last transfer (1 write, 0 read)
  uint8_t mw_bit0;             // Microwire: (mode - 5) & 1; 1: one control word for a whole read
  uint8_t reserved;
};
static_assert(sizeof(spi_ctrl_record) == 16, "spi_ctrl_record layout");
static_assert(__builtin_offsetof(spi_ctrl_record, divider) == 6, "spi_ctrl_record layout");
static_assert(__builtin_offsetof(spi_ctrl_record, baud) == 8, "spi_ctrl_record layout");
static_assert(__builtin_offsetof(spi_ctrl_record, mw_bit0) == 14, "spi_ctrl_record layout");

constexpr uint32_t SPI_CHIP_SELECTS = 8;
extern spi_ctrl_record spi_ctrl_info[SPI_CHIP_SELECTS];

// Poll bounds: the idle wait before and after a transfer (a controller still busy then
// has failed) and the wait for room in the transmit FIFO, and the polls of a receive
// loop without a word coming in.
struct spi_poll_limits {
  uint32_t idle;
  uint32_t rx_idle;
};
extern spi_poll_limits spi_poll_limit;

// Controller 0 only, chip select 0-7, mode 0-8; frame_sizes: low nibble the frame-size
// code, high nibble the control-frame-size code. 0, or -1 for a refused set-up (also a
// bit rate the divider cannot give) with nothing changed.
int32_t spi_master_config(uint8_t controller, uint8_t chip_select, uint8_t mode, uint8_t frame_sizes, uint32_t baud);
// Transfers: 0, or -1 when refused, when the controller reports an error, stays busy or
// stops taking words, or when fewer words than asked came in.
int32_t spi_master_write(uint8_t controller, uint8_t chip_select, const uint16_t *data, uint16_t count);
// In modes 5-8 the buffer first supplies the control words, then receives the data.
int32_t spi_master_read(uint8_t controller, uint8_t chip_select, uint16_t *buffer, uint16_t count);
// Modes 0-4 only.
int32_t spi_master_write_read(uint8_t controller, uint8_t chip_select, const uint16_t *write_data,
                              uint16_t *read_data, uint16_t write_count, uint16_t read_count);

void spi_init(uint32_t boot);
void spi_slave_handler(void);
void spi_config_ena_pin_polarity(void);
int32_t nor_read_data(void);
