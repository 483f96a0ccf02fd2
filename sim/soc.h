// The modelled SoC: every peripheral model on one bus, with one clock and one error log.
// Used by the host tests (through the host register backend) and by the emulated board.
#pragma once
#include <cstdint>
#include <memory>

#include "sim/core.h"
#include "sim/cpu_model.h"
#include "sim/flash_io.h"
#include "sim/gpio.h"
#include "sim/misc.h"
#include "sim/rct.h"
#include "sim/ssi.h"
#include "sim/sd_card.h"
#include "sim/sd_host.h"
#include "sim/timer.h"
#include "sim/uart.h"
#include "sim/vic.h"

namespace sim {

// System-configuration words for the boot devices the program knows.
constexpr uint32_t SYSCONFIG_NAND = 0x00000000;     // boot type 0
constexpr uint32_t SYSCONFIG_PROM = 0x00010000;     // boot type 3
constexpr uint32_t SYSCONFIG_SDMMC = 0x00040000;    // boot type 4
constexpr uint32_t SYSCONFIG_UNKNOWN = 0x00010400;  // boot type -1

// SD slots: controller 0 reaches slot 0 with FLASH_CTRL bit 0 clear and slot 1 (its
// pins shared with the flash I/O controller) with the bit set; controller 1 has slot 2.
constexpr unsigned SD_SLOT_SD0 = 0, SD_SLOT_SD0_FIO = 1, SD_SLOT_SD1 = 2, SD_SLOTS = 3;
struct SdConfig {
  SdCardConfig card[SD_SLOTS];  // kind None: an empty slot
  SdHostFaults host;            // applied to both controllers
};

struct SocConfig {
  uint32_t sysconfig = SYSCONFIG_NAND;
  NandConfig nand;
  SdConfig sd;
};

class Soc {
 public:
  Soc(const SocConfig &cfg, MemPort &mem);
  Soc(const Soc &) = delete;
  Soc &operator=(const Soc &) = delete;

  SocConfig config;
  VirtualClock clock;
  ErrorLog errors;
  MemPort &mem;
  Context ctx;
  Bus bus;

  Rct rct;
  Uart uart;
  Gpio gpio;
  Vic vic0, vic1;
  MiscWord fio_dma_route;   // 0x6000a050
  MiscWord fio_dma_enable;  // 0x6000b054
  MiscWord word_60013700;   // 0x60013700
  FlashIo fio;
  Ssi ssi;
  Timers timers;
  SdHost sd0, sd1;
  std::unique_ptr<SdCard> sd_card[SD_SLOTS];
  // Puts a card into a slot, or takes it out (kind None); returns the card.
  SdCard *insert_card(unsigned slot, const SdCardConfig &card);

  CpuModel cpu;  // the host build's CPU facade; the board has a real (emulated) core
};

}  // namespace sim
