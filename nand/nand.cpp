/*
 * Drives raw NAND through the flash I/O controller and DMA channel 0, by polling status bits
 * rather than taking interrupts. Set-up identifies the chip and fills flnand with geometry,
 * timings and partition ranges; every later operation takes its page size, block size and control
 * word from that record. The order matters: nand_init fills the record, nand_reset programs the
 * controller from it, the bad-block scan then reads the flash, and the partitions grow by its
 * result. Page and spare transfers check their range, do cache maintenance, start the DMA, collect
 * and clear the status bits, and end by asking the chip for its own status. nand_read and
 * nand_read_data build reads across blocks on top of these, stepping over bad blocks.
 */
#include "nand/nand.h"

#include <string.h>

#include "bld/cache.h"
#include "bld/gpio.h"
#include "bld/io.h"
#include "bld/uart.h"
#include "bld/vic.h"
#include "clock/util.h"
#include "nand/bbt.h"
#include "nand/ecc.h"
#include "nand/fio_regs.h"

nand_device flnand;
int32_t nand_db_id;
uint32_t flag_flnand_init;

alignas(32) fio_dma_desc G_fio_dmadesc;
alignas(32) uint8_t sbuf[64];
// Its size is also the largest page nand_read_data accepts.
alignas(32) uint8_t buffer[2048];

namespace {

// GPIO bank 1 (pins 32-63): the bank probe saves and restores these words around its use
// of the extra chip enables.
constexpr uint32_t GPIO1_BASE = 0x7000a000;
constexpr uint32_t GPIO1_DATA = GPIO1_BASE + 0x00;
constexpr uint32_t GPIO1_AFSEL = GPIO1_BASE + 0x18;
constexpr uint32_t GPIO1_MASK = GPIO1_BASE + 0x28;

// The row that stands in when the chip's ID is not in the list.
const nand_db_entry nand_default_row = {
    "Spansion S34ML02G1_256MB_PG2K",
    1,
    1,
    0x03e00150,
    0, 0, 0, 0,
    2048, 64,
    2112,
    64,
    {1024, 0},
    2048,
    {2, 2048, 2, 2, 1, 1, 2, 3, 4, 8, 256, 8, 1},
    1,
    10, 10, 20, 10, 5, 5, 5, 5, 12, 10, 100, 20,
    12, 10, 100, 70, 20, 10, 60, 0, 100, 100, 10,
};

// The list nand_db_id indexes (G_nand_db unless set up from another list).
const nand_db_entry *const *s_db_list = G_nand_db;


// Leaves the done bit set; the caller has to clear it before the next operation, or the next wait
// would end at once.
void wait_done(void) {
  while (!(reg_read32(NAND_DONE) & NAND_DONE_BIT)) {
  }
}

// Clears the done bit afterwards, so that a following wait cannot take this command's completion
// for its own.
void run_command(uint32_t cmd) {
  reg_write32(NAND_COMMAND, cmd);
  wait_done();
  reg_write32(NAND_DONE, 0);
}

// The common end of every page and spare transfer: the chip's own status.
int32_t status_check(void) {
  // Cleared first, so that the fail bit tested below comes from this status command and not from
  // an earlier one.
  reg_write32(NAND_STATUS, 0);
  run_command(NAND_CMD_READ_STATUS);
  return (reg_read32(NAND_STATUS) & NAND_STATUS_FAIL) ? -1 : 0;
}

// A transfer must stay within one block: with 64 pages per block, page 60 with 4 pages passes and
// with 5 is refused. Testing page and pages singly first keeps their sum from wrapping round to a
// small number. A record with no geometry (0 pages per block) refuses everything.
bool params_ok(uint32_t page, uint32_t pages, const void *buf, const char *msg) {
  uint32_t ppb = flnand.pages_per_block;
  if (page >= ppb || pages == 0 || pages > ppb || page + pages > ppb || buf == nullptr) {
    uart_putstr(msg);
    return false;
  }
  return true;
}

// Null stands for the built-in default row, which is not part of any list; callers have to handle
// it.
const nand_db_entry *db_row(void) { return nand_db_id == -1 ? nullptr : s_db_list[nand_db_id]; }

// With the default row in use, ECC counts as on.
bool ecc_switch(void) {
  const nand_db_entry *row = db_row();
  return row == nullptr || row->ecc != 0;
}

// Each timing has one byte in its packed word, so the count is cut to 8 bits before it can spill
// into a neighbour.
uint32_t cycles(int32_t mode, uint32_t ns) { return flash_timing(mode, ns) & 0xff; }

// The first argument lands in the top byte: pack(1, 2, 3, 4) gives 0x01020304. print_timing_word
// takes the bytes apart in the same order.
uint32_t pack(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The six timing words of a row; flash_timing is called in row order.
void compute_timings(const nand_db_entry &r, uint32_t t[6]) {
  uint32_t cls = cycles(FLASH_TIMING_CEIL, r.tCLS), als = cycles(FLASH_TIMING_CEIL, r.tALS);
  uint32_t cs = cycles(FLASH_TIMING_CEIL, r.tCS), ds = cycles(FLASH_TIMING_CEIL, r.tDS);
  uint32_t clh = cycles(FLASH_TIMING_CEIL, r.tCLH), alh = cycles(FLASH_TIMING_CEIL, r.tALH);
  uint32_t ch = cycles(FLASH_TIMING_CEIL, r.tCH), dh = cycles(FLASH_TIMING_CEIL, r.tDH);
  uint32_t wp = cycles(FLASH_TIMING_CEIL, r.tWP), wh = cycles(FLASH_TIMING_CEIL, r.tWH);
  uint32_t wb = cycles(FLASH_TIMING_CEIL, r.tWB), rr = cycles(FLASH_TIMING_CEIL, r.tRR);
  uint32_t rp = cycles(FLASH_TIMING_CEIL, r.tRP), reh = cycles(FLASH_TIMING_CEIL, r.tREH);
  // tCEH takes a different rounding mode from the other timings.
  uint32_t rb = cycles(FLASH_TIMING_CEIL, r.tRB), ceh = cycles(FLASH_TIMING_FLOOR_HALF, r.tCEH);
  uint32_t rea = cycles(FLASH_TIMING_CEIL, r.tREA), clr = cycles(FLASH_TIMING_CEIL, r.tCLR);
  uint32_t whr = cycles(FLASH_TIMING_CEIL, r.tWHR), ir = cycles(FLASH_TIMING_CEIL, r.tIR);
  uint32_t ww = cycles(FLASH_TIMING_CEIL, r.tWW), rhz = cycles(FLASH_TIMING_CEIL, r.tRHZ);
  uint32_t ar = cycles(FLASH_TIMING_CEIL, r.tAR);
  t[0] = pack(cls, als, cs, ds);
  t[1] = pack(clh, alh, ch, dh);
  t[2] = pack(wp, wh, wb, rr);
  t[3] = pack(rp, reh, rb, ceh);
  t[4] = pack(rea, clr, whr, ir);
  t[5] = pack(0, ww, rhz, ar);
}

// Changes the record alone; the registers get these values from nand_reset or nand_set_timing.
void store_timings(const uint32_t t[6]) {
  flnand.timing0 = t[0];
  flnand.timing1 = t[1];
  flnand.timing2 = t[2];
  flnand.timing3 = t[3];
  flnand.timing4 = t[4];
  flnand.timing5 = t[5];
}

// Image partitions on NAND, in consecutive blocks by their fixed sizes.
void place_partitions(void) {
  uint32_t sizes[PART_IMAGE_COUNT];
  get_part_size(sizes);
  // Without a block size there is nothing to divide by; the ranges stay as they were.
  if (flnand.block_size == 0) return;
  uint32_t next = 0;
  for (uint32_t id = 0; id < PART_IMAGE_COUNT; id++) {
    // Partitions on another device take no NAND blocks, and their entries are left untouched.
    if (g_part_dev[id] != PART_DEV_NAND) continue;
    // Rounds up to whole blocks: 300000 bytes in blocks of 131072 give 2 and a remainder, so 3.
    // Adding the remainder's block after the division avoids the overflow that rounding up before
    // it could cause.
    uint32_t n = sizes[id] / flnand.block_size + (sizes[id] % flnand.block_size ? 1 : 0);
    flnand.nblk[id] = n;
    flnand.sblk[id] = n ? next : 0;
    next += n;
  }
}

// Where the image partitions must end: the device's last block, or the lowest block that
// holds a copy of the bad-block table (the copies lie at the top).
uint32_t image_area_end(void) {
  // The result is exclusive: the first block that images may not use. With 2048 blocks and table
  // copies in 2047 and 2046 it is 2046. A negative table_block does not lower the limit.
  uint32_t end = flnand.banks * flnand.blocks_per_bank;
  const int32_t copies[2] = {bbt_main_descr.table_block, bbt_mirror_descr.table_block};
  for (int32_t b : copies) {
    if (b >= 0 && static_cast<uint32_t>(b) < end) end = static_cast<uint32_t>(b);
  }
  return end;
}

// Partitions 3-14 move and grow past factory-bad blocks; 0-2 stay where they are. No range
// reaches the blocks of the bad-block table or past the last block of the device: with
// enough bad blocks a partition is cut short there (or left without blocks), so that no
// write loop erases a table copy or addresses a block the device does not have.
void grow_partitions(void) {
  const uint32_t end = image_area_end();
  // Counts the bad blocks met so far, which is how far each later partition has to move. If a
  // partition at block 10 with 4 blocks has a bad block 11, it becomes 10 to 14, and the one that
  // started at 14 starts at 15.
  uint32_t shift = 0;
  for (uint32_t k = PART_ID_HAL; k < PART_IMAGE_COUNT; k++) {
    if (flnand.nblk[k] == 0) continue;
    flnand.sblk[k] += shift;
    if (flnand.sblk[k] >= end) {
      // Nothing is left for this partition. It becomes an empty range at the limit, so the
      // subtraction in the clamp below never sees a start beyond the end.
      flnand.sblk[k] = end;
      flnand.nblk[k] = 0;
      continue;
    }
    // The bound is read again on each pass, so blocks gained by growth are examined too, and a bad
    // one among them makes the partition grow once more.
    for (uint32_t b = flnand.sblk[k]; b < flnand.sblk[k] + flnand.nblk[k] && b < end; b++) {
      // Blocks that went bad later do not count here; they leave the ranges as they are.
      if (nand_is_bad_block(b) == NAND_BLOCK_INITIAL_BAD) {
        flnand.nblk[k]++;
        shift++;
      }
    }
    if (flnand.nblk[k] > end - flnand.sblk[k]) flnand.nblk[k] = end - flnand.sblk[k];
  }
}

// Prints picoseconds as nanoseconds with three decimals. The digits are made by hand to keep
// leading zeros: 5050 prints as 5.050, not 5.50.
void print_ns(uint32_t ps) {
  uart_putdec(ps / 1000);
  uart_putstr(".");
  uint32_t frac = ps % 1000;
  char digits[4] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                    static_cast<char>('0' + frac % 10), 0};
  uart_putstr(digits);
}

// Each name also carries the "ns" that closes the value before it, which is why only the last unit
// is printed after the loop.
void print_timing_word(const char *label, uint32_t word, uint32_t clk_ps, const char *const names[4]) {
  uart_putstr(label);
  uart_puthex(word);
  for (uint32_t i = 0; i < 4; i++) {
    uart_putstr(names[i]);
    print_ns(clk_ps * ((word >> (24 - 8 * i)) & 0xff));
  }
  uart_putstr("ns)\r\n");
}

// The controller, the DMA channel and the flash side of the DMA finish separately. All the
// conditions must hold in one pass, since the caller then clears the status bits and hands the
// buffer back.
void wait_page_program(void) {
  for (;;) {
    if (!(reg_read32(NAND_DONE) & NAND_DONE_BIT)) continue;
    if (!(reg_read32(DMA_INT_STATUS) & DMA_INT_CH0)) continue;
    if (reg_read32(DMA_CH0_CTRL) & DMA_CH0_CTRL_BUSY) continue;
    if (!(reg_read32(FLASH_DMA_STATUS) & FLASH_DMA_STATUS_DONE)) continue;
    if (reg_read32(FLASH_DMA_CTRL) & FLASH_DMA_CTRL_BUSY) continue;
    return;
  }
}

// A spare transfer by descriptor: the common steps of program and read.
int32_t spare_transfer(uint32_t block, uint32_t page, uint32_t pages, uint32_t buf, bool program) {
  fio_dma_desc &d = G_fio_dmadesc;
  // The flash end is a fixed data port in both directions; only the memory end is a real buffer.
  d.src = program ? buf : FLASH_DATA_PORT;
  d.dst = program ? FLASH_DATA_PORT : buf;
  d.report_addr = bus_addr(&d.report);
  d.attr = program ? DMA_DESC_ATTR_MEM_TO_FLASH : DMA_DESC_ATTR_FLASH_TO_MEM;
  // A done bit left from the previous transfer would end the wait below too early.
  d.report = 0;
  d.next = 0;
  d.count = pages * flnand.spare_size;

  if (program) {
    // The engine fetches both the descriptor and the data from memory, so whatever the CPU has
    // just written must leave the cache before the start. The read path also discards the lines,
    // because memory is about to change beneath them.
    _clean_d_cache();
    gpio_set(GPIO_NAND_WP);
  } else {
    _clean_flush_d_cache();
  }
  reg_write32(FLASH_CTRL, program ? FLASH_CTRL_MODE_SPARE_PROG : FLASH_CTRL_MODE_SPARE_READ);
  reg_write32(NAND_CONTROL, flnand.control | NAND_CONTROL_SPARE);
  reg_write32(DMA_CH0_DESC, bus_addr(&d));
  reg_write32(DMA_CH0_CTRL, DMA_CH0_RUN_DESC);
  reg_write32(FLASH_DMA_ADDR, addr_from_block_page(block, page));
  reg_write32(FLASH_DMA_CTRL, d.count | (program ? FLASH_DMA_SPARE_PROG : FLASH_DMA_SPARE_READ));

  // The engine writes its report into the descriptor in cached memory.
  const volatile uint32_t *report = &d.report;
  for (;;) {
    // Repeated on each pass so that the report word is read from memory; a copy kept in the cache
    // would never show the done bit.
    _clean_flush_d_cache();
    if (!(reg_read32(NAND_DONE) & NAND_DONE_BIT)) continue;
    if (reg_read32(FLASH_DMA_STATUS) == 0) continue;
    if (!(*report & DMA_DESC_REPORT_DONE)) continue;
    if (!(reg_read32(DMA_INT_STATUS) & DMA_INT_CH0)) continue;
    break;
  }
  // Saved before the registers are cleared, because the result is judged from it afterwards.
  uint32_t st = reg_read32(FLASH_DMA_STATUS);
  reg_write32(NAND_DONE, 0);
  reg_write32(FLASH_DMA_STATUS, 0);
  reg_write32(DMA_INT_STATUS, 0);
  reg_write32(DMA_CH0_STATUS, 0);
  if (program) gpio_clr(GPIO_NAND_WP);
  if (st & (FLASH_DMA_STATUS_ERR | FLASH_DMA_STATUS_ECC)) return -1;
  return status_check();
}

int32_t read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf, int32_t ecc_req) {
  // ECC needs both the device row and the caller to want it; a row with ECC off overrides the
  // request.
  bool ecc = ecc_switch() && ecc_req != 0;
  if (!params_ok(page, pages, buf, "ERR: parameter error in nand_read_pages()")) return -1;
  uint32_t bytes = pages * flnand.main_size;

  reg_write32(FLASH_DMA_CTRL, FLASH_DMA_CTRL_IDLE);
  // Dirty lines written back later would overwrite what the DMA delivers, and old lines would hide
  // it from the CPU.
  clean_flush_d_cache(reinterpret_cast<uintptr_t>(buf), bytes);
  reg_write32(FLASH_CTRL, ecc ? FLASH_CTRL_MODE_READ_ECC : FLASH_CTRL_MODE_PLAIN);
  reg_write32(NAND_CONTROL, flnand.control | (ecc ? NAND_CONTROL_READ_ECC : NAND_CONTROL_READ));
  reg_write32(DMA_CH0_STATUS, 0);
  reg_write32(DMA_CH0_SRC, FLASH_DATA_PORT);
  reg_write32(DMA_CH0_DST, bus_addr(buf));
  reg_write32(DMA_CH0_CTRL, bytes | DMA_CH0_FLASH_TO_MEM);
  reg_write32(FLASH_DMA_ADDR, addr_from_block_page(block, page));
  reg_write32(FLASH_DMA_CTRL, bytes | FLASH_DMA_PAGE_READ);

  while (!(reg_read32(DMA_INT_STATUS) & DMA_INT_CH0)) {
  }
  reg_write32(DMA_INT_STATUS, 0);
  reg_write32(DMA_CH0_STATUS, 0);
  uint32_t st = reg_read32(FLASH_DMA_STATUS);
  reg_write32(FLASH_DMA_STATUS, 0);

  if (st & FLASH_DMA_STATUS_ERR) return -1;
  if (st & FLASH_DMA_STATUS_ECC) {
    // The controller's ECC complaint is checked in software. A result of 1 means one stored parity
    // bit is wrong and the data can stand as read; 0 means the read fails.
    if (ecc_parity_err_chk(block, page, pages, buf) == 0) return -1;
  } else {
    // Only this branch waits: the re-check reads the spare area, which already waits for the done
    // bit and clears it, so a wait after it would not end.
    wait_done();
  }
  reg_write32(NAND_DONE, 0);
  return status_check();
}

}  // namespace

// ---------------------------------------------------------------- identification, set-up

uint32_t addr_from_block_page(uint32_t block, uint32_t page) {
  // Flash addresses count main-area bytes, so the page number is shifted by the page size: block
  // 2, page 3 with 64 pages of 2048 bytes is page 131, address 0x41800. The low bits stay zero,
  // leaving room for the command code. Other page sizes give 0xffffffff.
  uint32_t p = block * flnand.pages_per_block + page;
  if (flnand.main_size == 512) return p << 9;
  if (flnand.main_size == 2048) return p << 11;
  return 0xffffffff;
}

uint32_t nand_probe_banks(uint32_t id, const nand_db_entry *row) {
  if (row == nullptr) return 0;
  uint32_t afsel = reg_read32(GPIO1_AFSEL);
  uint32_t mask = reg_read32(GPIO1_MASK);
  uint32_t data = reg_read32(GPIO1_DATA);
  reg_set32(NAND_EXT_CE_CTRL, NAND_EXT_CE_EN);
  gpio_config_hw(GPIO_NAND_CE1);
  gpio_config_hw(GPIO_NAND_CE2);
  gpio_config_hw(GPIO_NAND_CE3);

  // Widened before multiplying, as several large chips together exceed 32 bits. With chips of 2
  // GiB, bank 2 starts at 0x100000000: the low word is 0, and the 1 above it goes into bits 31:28
  // of NAND_CONTROL.
  uint64_t chip_bytes = static_cast<uint64_t>(row->pages_per_block) * row->blocks_per_bank * row->main_size;
  uint32_t probe = (row->control & ~(NAND_CONTROL_ADDR_HI_MASK | NAND_CONTROL_CE_MASK)) | NAND_CONTROL_PROBE;
  uint32_t n = 0;
  for (uint32_t i = 0; i < NAND_MAX_BANKS; i++) {
    uint64_t a = i * chip_bytes;
    uint32_t hi = static_cast<uint32_t>(a >> 32) & 0xf;
    reg_write32(NAND_CONTROL, (probe & ~NAND_CONTROL_ADDR_HI_MASK) | hi << 28);
    run_command(static_cast<uint32_t>(a) | NAND_CMD_READ_ID);
    // Stops at the first bank that does not answer with the same ID, so the result counts matching
    // banks in a row from bank 0.
    if (reg_read32(NAND_ID_VALUE) != id) break;
    n++;
  }

  // The GPIO words go back, but NAND_CONTROL and the extra chip-enable bit keep their probe
  // settings until nand_reset sets them by the bank count.
  reg_write32(GPIO1_AFSEL, afsel);
  reg_write32(GPIO1_MASK, mask);
  reg_write32(GPIO1_DATA, data);
  return n;
}

// The list pointer is kept for later lookups through db_row, so the list must outlive its use by
// the driver.
int32_t nand_init_db(const nand_db_entry *const *list) {
  vic_set_type(NAND_IRQ, VIC_TYPE_LEVEL_1);
  // The flash DMA is shared with the SD driver; its routing bits must be off before NAND uses it.
  reg_clear32(FLASH_DMA_CTRL, FLASH_DMA_CTRL_SD_ROUTE);
  reg_set32(NAND_CONTROL, NAND_CONTROL_BIT23);
  run_command(NAND_CMD_RESET);

  uint32_t id = 0;
  // An ID of zero counts as no answer and is asked for again, up to NAND_READ_ID_TRIES times.
  for (uint32_t i = 0; i < NAND_READ_ID_TRIES && id == 0; i++) {
    run_command(NAND_CMD_READ_ID);
    id = reg_read32(NAND_ID_VALUE);
  }

  nand_db_entry dev;
  int32_t idx = nand_db_choose(list, id);
  s_db_list = list;
  if (idx >= 0) {
    dev = *list[idx];
    // Works on a copy, so the probed bank count can replace the listed one. The default row below
    // keeps its own count and is not probed.
    dev.banks = nand_probe_banks(id, &dev);
  } else {
    dev = nand_default_row;
  }
  nand_db_id = idx;

  uint32_t t[6];
  compute_timings(dev, t);
  store_timings(t);

  flnand.control = dev.control;
  flnand.banks = dev.banks;
  flnand.blocks_per_bank = dev.blocks_per_bank;
  flnand.main_size = dev.main_size;
  flnand.spare_size = dev.spare_size;
  flnand.pages_per_block = dev.pages_per_block;
  flnand.block_size = dev.main_size * dev.pages_per_block;

  // Needs the block size stored just above.
  place_partitions();

  // With no bank found the record is filled all the same, but flag_flnand_init is not set.
  if (flnand.banks == 0) return -1;
  flag_flnand_init = 1;
  return 0;
}

int32_t nand_init(void) { return nand_init_db(G_nand_db); }

// Affects only which row later lookups find; flnand keeps the values of the last set-up.
void nand_init_db_reset(void) {
  s_db_list = G_nand_db;
  nand_db_id = -1;
}

int32_t nand_reset(void) {
  uint32_t ctrl = reg_read32(FLASH_CTRL);
  if (ctrl & FLASH_CTRL_RANDOM_READ) reg_write32(FLASH_CTRL, (ctrl & ~FLASH_CTRL_RANDOM_READ) | 1);
  reg_write32(FLASH_DMA_STATUS, 0);
  reg_write32(FLASH_DMA_CTRL, FLASH_DMA_CTRL_IDLE);

  // The chip-enable bits are cleared before the bank count sets them again, so repeated resets
  // give the same value. It is stored in flnand.control because each later transfer builds its
  // control word from there.
  uint32_t ce = flnand.control & ~NAND_CONTROL_CE_MASK;
  switch (flnand.banks) {
    case 1:
      reg_clear32(NAND_EXT_CE_CTRL, NAND_EXT_CE_EN);
      flnand.control = ce;
      break;
    case 2:
      reg_set32(NAND_EXT_CE_CTRL, NAND_EXT_CE_EN);
      flnand.control = ce | 0x4;
      gpio_config_hw(GPIO_NAND_CE1);
      break;
    case 3:
    case 4:
      reg_set32(NAND_EXT_CE_CTRL, NAND_EXT_CE_EN);
      flnand.control = ce | 0x8;
      gpio_config_hw(GPIO_NAND_CE1);
      gpio_config_hw(GPIO_NAND_CE2);
      if (flnand.banks == 4) gpio_config_hw(GPIO_NAND_CE3);
      break;
    default:
      break;
  }

  gpio_config_sw_out(GPIO_NAND_WP);
  // The write-protect pin rests low; program and erase raise it for their own duration.
  gpio_clr(GPIO_NAND_WP);

  reg_write32(NAND_CONTROL, flnand.control);
  reg_write32(NAND_DONE, 0);
  reg_write32(NAND_TIM0_REG, flnand.timing0);
  reg_write32(NAND_TIM1_REG, flnand.timing1);
  reg_write32(NAND_TIM2_REG, flnand.timing2);
  reg_write32(NAND_TIM3_REG, flnand.timing3);
  reg_write32(NAND_TIM4_REG, flnand.timing4);
  reg_write32(NAND_TIM5_REG, flnand.timing5);
  return 0;
}

// Returns 0 even if no chip was found; nand_is_init gives that answer.
int32_t nand_dev_init(void) {
  nand_init();
  nand_reset();
  nand_scan_bbt();
  grow_partitions();
  return 0;
}

int32_t nand_update_bb_info(void) {
  grow_partitions();
  return 0;
}

// Updates the record as well as the registers, so that a later nand_reset writes the same timings
// back.
int32_t nand_set_timing(void) {
  const nand_db_entry *row = db_row();
  uint32_t t[6];
  compute_timings(row ? *row : nand_default_row, t);
  reg_write32(NAND_TIM0_REG, t[0]);
  reg_write32(NAND_TIM1_REG, t[1]);
  reg_write32(NAND_TIM2_REG, t[2]);
  reg_write32(NAND_TIM3_REG, t[3]);
  reg_write32(NAND_TIM4_REG, t[4]);
  reg_write32(NAND_TIM5_REG, t[5]);
  store_timings(t);
  return 0;
}

// Judged by the bank count alone, not by flag_flnand_init.
int32_t nand_is_init(void) { return flnand.banks >= 1 && flnand.banks <= NAND_MAX_BANKS ? 1 : 0; }

void trace_nand_timings(const char *title, int32_t show_clocks, uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3,
                        uint32_t t4, uint32_t t5) {
  uint32_t core = get_core_bus_freq_hz();
  uint32_t khz = core / 1000;
  // At a core clock of 135 MHz this is 1000000000 / 135000 = 7407 ps. A clock below 1 kHz gives 0
  // instead of a division by zero.
  uint32_t clk = khz ? 1000000000u / khz : 0;  // controller cycle in ps

  uart_putstr("\r\n");
  uart_putstr("[NAND_DBG] ");
  uart_putstr(title);
  uart_putstr("\r\n");
  uart_putstr("CORE = ");
  uart_putdec(core);
  uart_putstr(" Hz (clk=");
  uart_putdec(clk);
  uart_putstr("ps)\r\n");
  if (show_clocks) {
    uart_putstr("IDSP = ");
    uart_putdec(get_idsp_freq_hz());
    uart_putstr(" Hz\r\n");
    uart_putstr("DRAM = ");
    uart_putdec(get_ddr_freq_hz());
    uart_putstr(" Hz\r\n");
    uart_putstr(" ARM = ");
    uart_putdec(get_arm_bus_freq_hz());
    uart_putstr(" Hz\r\n");
  }

  static const char *const n0[4] = {" (tCLS=", "ns tALS=", "ns tCS=", "ns tDS="};
  static const char *const n1[4] = {" (tCLH=", "ns tALH=", "ns tCH=", "ns tDH="};
  static const char *const n2[4] = {" (tWP=", "ns tWH=", "ns tWB=", "ns tRR="};
  static const char *const n3[4] = {" (tRP=", "ns tREH=", "ns tRB=", "ns tCEH="};
  static const char *const n4[4] = {" (tREA=", "ns tCLR=", "ns tWHR=", "ns tIR="};
  print_timing_word("NAND_TIM0_REG = 0x", t0, clk, n0);
  print_timing_word("NAND_TIM1_REG = 0x", t1, clk, n1);
  print_timing_word("NAND_TIM2_REG = 0x", t2, clk, n2);
  print_timing_word("NAND_TIM3_REG = 0x", t3, clk, n3);
  print_timing_word("NAND_TIM4_REG = 0x", t4, clk, n4);

  // This word has three timings and an unused top byte, so it does not go through
  // print_timing_word.
  uart_putstr("NAND_TIM5_REG = 0x");
  uart_puthex(t5);
  uart_putstr(" (tWW=");
  print_ns(clk * ((t5 >> 16) & 0xff));
  uart_putstr("ns tRHZ=");
  print_ns(clk * ((t5 >> 8) & 0xff));
  uart_putstr("ns tAR=");
  print_ns(clk * (t5 & 0xff));
  uart_putstr("ns tCHZ=");
  print_ns(clk * ((t5 >> 8) & 0xff) - clk * (t3 & 0xff));
  uart_putstr("ns)\r\n");
  uart_putstr("\r\n");
}

// ---------------------------------------------------------------- page, spare, erase

int32_t nand_erase_block(uint32_t block) {
  // The block number is not checked against the device size; that is up to the caller.
  gpio_set(GPIO_NAND_WP);
  reg_write32(FLASH_DMA_CTRL, FLASH_DMA_CTRL_IDLE);
  reg_write32(FLASH_CTRL, FLASH_CTRL_MODE_PLAIN);
  reg_write32(NAND_CONTROL, flnand.control);
  reg_write32(NAND_DONE, 0);
  uint32_t addr = addr_from_block_page(block, 0);
  reg_write32(NAND_COMMAND, addr == 0xffffffff ? addr : addr | NAND_CMD_ERASE);
  wait_done();
  uint32_t st = reg_read32(FLASH_DMA_STATUS);
  reg_write32(NAND_DONE, 0);
  reg_write32(FLASH_DMA_STATUS, 0);
  gpio_clr(GPIO_NAND_WP);
  if (st & (FLASH_DMA_STATUS_ERR | FLASH_DMA_STATUS_ECC)) return -1;

  run_command(NAND_CMD_READ_STATUS);
  if (reg_read32(NAND_STATUS) & NAND_STATUS_FAIL) {
    // A chip that reports a failed erase is reset before the error is returned.
    run_command(NAND_CMD_RESET);
    return -1;
  }
  // A good erase wipes the block's marks: its table entry goes back to good.
  if (nand_is_bad_block(block) != 0 && nand_has_bbt() != 0) nand_update_bbt(0, block, 0);
  return 0;
}

int32_t nand_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t *buf) {
  // Writing follows the device row alone; there is no per-call choice as there is in
  // nand_read_pages.
  bool ecc = ecc_switch();
  if (!params_ok(page, pages, buf, "ERR: parameter error in nand_prog_pages()")) return -1;
  uint32_t bytes = pages * flnand.main_size;

  reg_write32(FLASH_DMA_CTRL, FLASH_DMA_CTRL_IDLE);
  // The DMA reads from memory, so data still sitting in the cache has to be written out first.
  clean_d_cache(reinterpret_cast<uintptr_t>(buf), bytes);
  gpio_set(GPIO_NAND_WP);
  reg_write32(FLASH_CTRL, ecc ? FLASH_CTRL_MODE_PROG_ECC : FLASH_CTRL_MODE_PLAIN);
  reg_write32(NAND_CONTROL, flnand.control | (ecc ? NAND_CONTROL_PROG_ECC : 0));
  reg_write32(DMA_CH0_STATUS, 0);
  reg_write32(DMA_CH0_SRC, bus_addr(buf));
  reg_write32(DMA_CH0_DST, FLASH_DATA_PORT);
  reg_write32(DMA_CH0_CTRL, bytes | DMA_CH0_MEM_TO_FLASH);
  reg_write32(FLASH_DMA_ADDR, addr_from_block_page(block, page));
  reg_write32(FLASH_DMA_CTRL, bytes | FLASH_DMA_PAGE_PROG);

  wait_page_program();
  uint32_t st = reg_read32(FLASH_DMA_STATUS);
  reg_write32(NAND_DONE, 0);
  reg_write32(FLASH_DMA_STATUS, 0);
  reg_write32(DMA_INT_STATUS, 0);
  reg_write32(DMA_CH0_STATUS, 0);
  gpio_clr(GPIO_NAND_WP);
  if (st & (FLASH_DMA_STATUS_ERR | FLASH_DMA_STATUS_ECC)) return -1;
  return status_check();
}

int32_t nand_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf, int32_t ecc) {
  return read_pages(block, page, pages, buf, ecc);
}

// Asks for ECC, though a device row with ECC off still has the last word.
int32_t nand_read_pages_ecc(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf) {
  return read_pages(block, page, pages, buf, 1);
}

int32_t nand_prog_spare(uint32_t block, uint32_t page, uint32_t pages, const uint8_t *buf) {
  if (!params_ok(page, pages, buf, "ERR: parameter error in nand_prog_spare()")) return -1;
  return spare_transfer(block, page, pages, bus_addr(buf), true);
}

int32_t nand_read_spare(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf) {
  if (!params_ok(page, pages, buf, "ERR: parameter error in nand_read_spare()")) return -1;
  return spare_transfer(block, page, pages, bus_addr(buf), false);
}

// Returns 1 if exactly one parity bit differs over all the pages, otherwise 0. In a Hamming code a
// flipped data bit changes one parity of every pair, so a lone difference points to the stored
// code and not to the data. No difference at all also gives 0: it does not explain the
// controller's complaint.
int32_t ecc_parity_err_chk(uint32_t block, uint32_t page, uint32_t pages, const uint8_t *buf) {
  uint32_t main = flnand.main_size;
  // The stored ECC bytes are known only for these two layouts, and sbuf holds one
  // 64-byte spare area.
  if ((main != 512 && main != 2048) || flnand.spare_size > sizeof(sbuf)) return 0;
  int32_t total = 0;
  for (uint32_t i = 0; i < pages; i++) {
    // Leaves no ECC bytes of an earlier page to compare with.
    memset(sbuf, 0, sizeof(sbuf));
    nand_read_spare(block, page + i, 1, sbuf);
    for (uint32_t s = 0; s < main / 512; s++) {
      uint8_t calc[3], diff[3];
      hamming_calculate_ecc_512(buf + i * main + 512 * s, calc);
      // In a 2048-byte page the code of sector 3 starts at 16 * 3 + 8 = 56; a 512-byte page has a
      // single code at 6.
      const uint8_t *stored = sbuf + (main == 2048 ? 16 * s + ECC_OFFSET_2048 : ECC_OFFSET_512);
      // The spare area holds the code complemented, so the calculated one is inverted first and
      // equal codes give 0.
      for (uint32_t j = 0; j < 3; j++) diff[j] = static_cast<uint8_t>(stored[j] ^ ~calc[j]);
      total += bit_count(diff, 3);
      if (total > 1) return 0;
    }
  }
  return total;
}

int32_t nand_read(uint32_t block, uint32_t page, uint32_t pages, uint8_t *buf) {
  uint32_t ppb = flnand.pages_per_block;
  int32_t stepped = 0;
  // The first piece ends at the block's end: with 64 pages per block, 10 pages from page 60 are
  // read as 4, then 6 from page 0 of the next good block. A start page outside the block is
  // refused by the page read.
  uint32_t chunk = pages < ppb - page ? pages : ppb - page;
  while (pages > 0) {
    while (nand_is_bad_block(block) != 0) {
      block++;
      stepped++;
    }
    if (nand_read_pages_ecc(block, page, chunk, buf) < 0) return -1;
    buf += chunk * flnand.main_size;
    block++;
    pages -= chunk;
    page = 0;
    chunk = pages < ppb ? pages : ppb;
  }
  // The caller needs this number to know where the read really ended.
  return stepped;
}

uint32_t nand_read_data(uint8_t *dst, uint32_t offset, uint32_t len) {
  uint32_t main = flnand.main_size, ppb = flnand.pages_per_block;
  // Partial pages go through the 2048-byte page buffer.
  if (len == 0 || main == 0 || main > sizeof(buffer) || flnand.block_size == 0) return 0;
  uint32_t block = offset / flnand.block_size;
  uint32_t page = (offset % flnand.block_size) / main;
  uint32_t byte = offset % main;
  uint32_t done = 0;

  // Moves the position past what was read, including bad blocks stepped over; without those, the
  // next part would start in a block already used. From page 63 of 64 with one block stepped over,
  // one page read leads to page 0 two blocks further on.
  auto advance = [&](uint32_t pages_read, int32_t stepped) {
    block += static_cast<uint32_t>(stepped);
    page += pages_read;
    block += page / ppb;
    page %= ppb;
  };

  // The read has up to three parts. With 2048-byte pages, 5000 bytes from offset 3000 start at
  // byte 952 of page 1: 1096 bytes finish that page, one whole page follows, and 1856 bytes come
  // from the last.
  if (byte != 0) {
    // Limited by len as well, for a request that ends within its first page.
    uint32_t n = main - byte < len ? main - byte : len;
    int32_t r = nand_read(block, page, 1, buffer);
    if (r < 0) return 0;
    memcpy(dst, buffer + byte, n);
    done += n;
    advance(1, r);
  }
  uint32_t whole = (len - done) / main;
  if (whole > 0) {
    // Whole pages go straight into the caller's memory, without the page buffer.
    int32_t r = nand_read(block, page, whole, dst + done);
    // A failure returns the bytes delivered so far, so a count below len is the caller's sign of
    // an error.
    if (r < 0) return done;
    done += whole * main;
    advance(whole, r);
  }
  if (done < len) {
    int32_t r = nand_read(block, page, 1, buffer);
    if (r < 0) return done;
    memcpy(dst + done, buffer, len - done);
    done = len;
  }
  return done;
}
