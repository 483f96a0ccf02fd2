// Meta record: where every partition 0-19 lies, with the media-partition layout that
// the writer computes afresh each time, the reader, and the zone rule.
#include <string.h>

#include "bld/crc32.h"
#include "bld/uart.h"
#include "clock/util.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/flprog.h"
#include "programmer/flprog_buffers.h"
#include "programmer/result.h"
#include "sector_media/sm.h"

namespace {

constexpr uint32_t META_CRC_BYTES = offsetof(meta_record, crc32);

// Media partitions: configured sizes and minimum reserves per zone.
constexpr uint32_t RAW_BYTES = 0x600000;
constexpr uint32_t PRF_BYTES = 0x40000;
constexpr uint32_t CAL_BYTES = 0x80000;
constexpr int32_t RAW_MIN_RSV = 24;
constexpr int32_t STG_MIN_RSV = 24;
constexpr int32_t PRF_MIN_RSV = 5;
constexpr int32_t CAL_MIN_RSV = 5;
constexpr uint32_t ZONE_BLOCKS = 1000;
constexpr int32_t ZONE_RATE = 24;  // reserve blocks per 1000
// Unmarked blocks at the device end kept for the two bad-block-table copies.
constexpr int64_t BBT_RESERVE_BLOCKS = 2;

constexpr uint32_t MEDIA_PARTS = META_PARTS - PART_ID_RAW;  // raw, stg2, stg, prf, cal

struct media_layout {
  uint32_t first[MEDIA_PARTS];
  uint32_t count[MEDIA_PARTS];
};

bool on_nand(uint32_t dev) { return dev == PART_DEV_NAND || dev == PART_DEV_ALT_NAND; }

uint32_t blocks_for(uint32_t bytes, uint32_t block_bytes) {
  if (block_bytes == 0) return 0;
  return bytes / block_bytes + (bytes % block_bytes != 0 ? 1 : 0);
}

int64_t with_reserve(uint32_t n, int32_t min_rsv) {
  int32_t zones, rsv;
  calc_zone_reserve(static_cast<int32_t>(n), min_rsv, &zones, &rsv);
  return static_cast<int64_t>(n) + static_cast<int64_t>(zones) * rsv;
}

bool factory_bad(uint32_t block) { return nand_is_bad_block(block) == NAND_BLOCK_INITIAL_BAD; }

// Walks count blocks down from top - 1 (never below block 0), one block further for each
// factory-bad block met; the grown count.
int64_t walk_down(int64_t top, int64_t count) {
  for (int64_t i = 0; i < count && top - 1 - i >= 0; i++) {
    if (factory_bad(static_cast<uint32_t>(top - 1 - i))) count++;
  }
  return count;
}

// The same upwards from start, never past the device's last block.
int64_t walk_up(int64_t start, int64_t count, int64_t total) {
  for (int64_t i = 0; i < count && start + i < total; i++) {
    if (factory_bad(static_cast<uint32_t>(start + i))) count++;
  }
  return count;
}

// An overlapping range is kept, but only the part of it that lies on the device: the
// record must not name blocks that do not exist.
void place(media_layout &l, uint32_t id, int64_t first, int64_t count, int64_t total) {
  int64_t last = first + count;
  if (first < 0) first = 0;
  if (last > total) last = total;
  if (last < first) last = first;
  l.first[id - PART_ID_RAW] = static_cast<uint32_t>(first);
  l.count[id - PART_ID_RAW] = static_cast<uint32_t>(last - first);
}

void layout_failed(uint32_t id, int32_t status, uint32_t bytes) {
  fw_prog_log.entry[id].status = status;
  flprog_result()->part_result[id] = RESULT_ERR_MEDIA_LAYOUT << 24 | bytes;
}

void overlapped(uint32_t id, int64_t d, uint32_t block_bytes, const char *what, int32_t status, uint32_t bytes) {
  uart_putstr("Need ");
  uart_putdec(static_cast<uint32_t>(d));
  uart_putstr(" more blocks (");
  uart_putdec(static_cast<uint32_t>(d) * block_bytes);
  uart_putstr(what);
  uart_putstr("\r\n");
  layout_failed(id, status, bytes);
  uart_putstr("Warning: Partition overlapped!!");
  uart_putstr("\r\n");
}

// From the device end down: the bad-block-table reserve, cal, prf; from the end of the
// image partitions up: raw, then stg in what is left below prf.
void media_layout_compute(media_layout &l) {
  const int64_t total = static_cast<int64_t>(flnand.banks) * flnand.blocks_per_bank;
  const uint32_t bb = flnand.pages_per_block * flnand.main_size;
  int64_t used = 0;
  for (uint32_t i = 0; i < PART_IMAGE_COUNT; i++) used += flnand.nblk[i];

  int64_t k = 0, marked = 0;
  for (int64_t b = total - 1; b >= 0; b--) {
    k++;
    if (!flprog_block_unmarked(static_cast<uint32_t>(b))) marked++;
    if (k >= BBT_RESERVE_BLOCKS + marked) break;
  }
  const int64_t end = total - k;
  if (used >= end) {
    uart_putstr("Exceed ");
    uart_putdec(static_cast<uint32_t>(used - end));
    uart_putstr(" blocks. No space for media partition!");
    uart_putstr("\r\n");
    layout_failed(PART_ID_CAL, FLPROG_ERR_CAL_LAYOUT, CAL_BYTES);
    return;
  }

  int64_t count = walk_down(end, with_reserve(blocks_for(CAL_BYTES, bb), CAL_MIN_RSV));
  const int64_t cal = end - count;
  place(l, PART_ID_CAL, cal, count, total);
  if (used > cal) {
    overlapped(PART_ID_CAL, used - cal, bb, " bytes) for CAL partition.", FLPROG_ERR_CAL_LAYOUT, CAL_BYTES);
    return;
  }

  count = walk_down(cal, with_reserve(blocks_for(PRF_BYTES, bb), PRF_MIN_RSV));
  const int64_t prf = cal - count;
  place(l, PART_ID_PRF, prf, count, total);
  if (used > prf) {
    overlapped(PART_ID_PRF, used - prf, bb, " bytes) for PRF partition.", FLPROG_ERR_PRF_LAYOUT, PRF_BYTES);
    return;
  }

  count = walk_up(used, with_reserve(blocks_for(RAW_BYTES, bb), RAW_MIN_RSV), total);
  place(l, PART_ID_RAW, used, count, total);
  if (used + count > prf) {
    overlapped(PART_ID_RAW, used + count - prf, bb, " bytes) for RAW partition.", FLPROG_ERR_RAW_LAYOUT, RAW_BYTES);
    return;
  }

  // stg ends at a multiple of its zone count, so that its zones line up below prf.
  const int64_t start = used + count;
  const int64_t free = prf - start;
  if (free <= 0) return;
  int32_t zones, rsv;
  calc_zone_reserve(static_cast<int32_t>(free), STG_MIN_RSV, &zones, &rsv);
  count = free - prf % zones;
  if (static_cast<int64_t>(zones) * rsv < count) place(l, PART_ID_STG, start, count, total);
}

int32_t set_meta_failed(void) {
  uart_putstr("set meta failed\r\n");
  return FLPROG_ERR_SET_META;
}

}  // namespace

void calc_zone_reserve(int32_t n, int32_t min_rsv, int32_t *zones, int32_t *rsv) {
  const int32_t z = n > static_cast<int32_t>(ZONE_BLOCKS) ? (n - 1) / static_cast<int32_t>(ZONE_BLOCKS) + 1 : 1;
  const int32_t q = n > 0 ? n / z : 0;  // at most 1000: no overflow below
  const int32_t r = (ZONE_RATE * q + static_cast<int32_t>(ZONE_BLOCKS) - 1) / static_cast<int32_t>(ZONE_BLOCKS);
  *zones = z;
  *rsv = r >= min_rsv ? r : min_rsv;
}

bool flprog_blocks_on_device(uint32_t first, uint32_t count) {
  const uint64_t total = static_cast<uint64_t>(flnand.banks) * flnand.blocks_per_bank;
  return count == 0 || (first < total && count <= total - first);
}

int32_t flprog_set_meta(void) {
  uint32_t boot = rct_boot_from();

  meta_record rec;
  memset(&rec, 0, sizeof(rec));
  for (uint32_t i = 0; i < META_PARTS; i++) {
    const char *name = g_part_str[i];
    for (uint32_t j = 0; j < sizeof(rec.part_info[i].name) && name[j] != 0; j++) rec.part_info[i].name[j] = name[j];
    rec.part_dev[i] = g_part_dev[i];
  }
  rec.magic = META_MAGIC;

  media_layout layout;
  memset(&layout, 0, sizeof(layout));
  bool any_nand = false;
  for (uint32_t i = 0; i < META_PARTS; i++) any_nand = any_nand || on_nand(g_part_dev[i]);
  if (any_nand) media_layout_compute(layout);

  for (uint32_t i = 0; i < META_PARTS; i++) {
    meta_part_info &e = rec.part_info[i];
    if (on_nand(g_part_dev[i])) {
      if (i < PART_IMAGE_COUNT) {
        e.sblk = flnand.sblk[i];
        e.nblk = flnand.nblk[i];
      } else {
        e.sblk = flnand.sblk[i] = layout.first[i - PART_ID_RAW];
        e.nblk = flnand.nblk[i] = layout.count[i - PART_ID_RAW];
      }
    } else if (g_part_dev[i] == PART_DEV_SECTOR_MEDIA) {
      const sm_partition *p = sm_get_part(static_cast<int32_t>(i));
      e.sblk = p->start;
      e.nblk = p->count;
    }
  }
  rec.crc32 = crc32(&rec, META_CRC_BYTES);

  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&rec);
  memset(page_data, 0, sizeof(page_data));
  memcpy(page_data, bytes, META_SIZE);

  if (boot & BOOT_MEDIA_SECTOR_MASK) return 0;
  if (!(boot & BOOT_MEDIA_NAND)) return set_meta_failed();

  // The table write has just erased the block and filled only its first 4096 bytes.
  if (!flprog_prog_ptb_area(META_OFFSET, bytes, META_SIZE)) return set_meta_failed();
  return 0;
}

int32_t flprog_get_meta(uint8_t *buf) {
  int32_t r = flprog_read_ptb_area(META_OFFSET, buf, META_SIZE);
  if (r >= 0) return r;
  uart_putstr("Get meta failed\r\n");
  memset(buf, 0xff, META_SIZE);
  return FLPROG_ERR_GET_META;
}

int32_t flprog_update_part_info_from_meta(void) {
  if (!(rct_boot_from() & BOOT_MEDIA_NAND_MASK)) return 0;
  meta_record rec;
  memset(&rec, 0, sizeof(rec));
  int32_t r = flprog_get_meta(reinterpret_cast<uint8_t *>(&rec));
  if (r < 0) return r;
  for (uint32_t i = 0; i < META_PARTS; i++) {
    if (!on_nand(g_part_dev[i])) continue;
    const meta_part_info &e = rec.part_info[i];
    // A range read from the flash that runs off the device is not taken.
    if (!flprog_blocks_on_device(e.sblk, e.nblk)) continue;
    flnand.sblk[i] = e.sblk;
    flnand.nblk[i] = e.nblk;
  }
  return 0;
}
