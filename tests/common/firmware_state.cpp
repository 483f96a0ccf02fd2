#include "firmware_state.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "bld/memmap.h"
#include "bld/timer.h"
#include "clock/divider.h"
#include "clock/kivhal.h"
#include "clock/pll.h"
#include "clock/util.h"
#include "host_soc.h"
#include "images/package.h"
#include "nand/bbt.h"
#include "nand/nand.h"
#include "nand/partition.h"
#include "programmer/flprog_buffers.h"
#include "programmer/result.h"
#include "sector_media/sdmmc.h"
#include "sector_media/sm.h"
#include "sector_media/spi.h"

namespace {

struct Saved {
  void *at;
  std::vector<uint8_t> bytes;
};

template <typename T>
Saved save(T &object) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&object);
  return {&object, std::vector<uint8_t>(p, p + sizeof object)};
}
Saved save_bytes(void *at, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(at);
  return {at, std::vector<uint8_t>(p, p + len)};
}

// Every global a firmware header declares writable. State private to a source file is
// either reset by the firmware itself where it matters (the device list by
// nand_init_db_reset, the refused table blocks by nand_scan_bbt) or a buffer that every
// user fills before reading.
std::vector<Saved> take() {
  return {
      // bld
      save(timer1_count), save(timer2_count), save(timer3_count), save(firmware_start), save(g_hugebuf_addr),
      save_bytes(__pagetable_main, PAGETABLE_MAIN_ENTRIES * sizeof(uint32_t)),
      save_bytes(__pagetable_hv, PAGETABLE_HV_ENTRIES * sizeof(uint32_t)),
      save_bytes(__ramflasher_result, RAMFLASHER_AREA_SIZE), save_bytes(__ramflasher_command, RAMFLASHER_AREA_SIZE),
      save_bytes(__bld_hugebuf, HOST_HUGEBUF_SIZE), save_bytes(__END_FIRMWARE_IMAGE__, PACKAGE_HEADER_SIZE),
      // clock
      save(kiv_clock_frequency_table), save(kiv_hal_rct_base_address), save(kiv_pll_state_table),
      save(kiv_pll_multiplier_table), save(kiv_pll_multiplier_table_size), save(kiv_vout_multiplier_table),
      save(kiv_vout_multiplier_table_size), save(kiv_sensor_multiplier_table), save(kiv_sensor_multiplier_table_size),
      save(g_haladdr),
      // nand
      save(flnand), save(nand_db_id), save(flag_flnand_init), save(G_fio_dmadesc), save(sbuf), save(buffer),
      save(g_part_dev), save(bbt), save(BBT_EXIST), save(bbt_main_descr), save(bbt_mirror_descr),
      // programmer
      save(check_buf), save(page_data), save(fw_prog_log),
      // sector media
      save(card), save(sd_base), save(sector_mode), save(G_bld_mmc_rca), save(safe_buf), save(G_smdev),
      save(flag_sm_dev_init), save(spi_ctrl_info), save(spi_poll_limit),
  };
}

const std::vector<Saved> &load_values() {
  static const std::vector<Saved> saved = take();
  return saved;
}
// Taken before main, while every global still holds its load value.
const bool taken_early = !load_values().empty();

}  // namespace

void firmware_globals_restore() {
  (void)taken_early;
  for (const Saved &s : load_values()) std::memcpy(s.at, s.bytes.data(), s.bytes.size());
  nand_init_db_reset();
  host_set_step_ps(HOST_DEFAULT_STEP_PS);
  host_set_access_limit(HOST_DEFAULT_ACCESS_LIMIT);
  host_set_dram_end(HOST_NO_DRAM_END);
}
