// The modelled SoC: every peripheral model on one bus, with one clock and one error log.
// Used by the host tests (through the host register backend) and by the emulated board.
#pragma once
#include <cstdint>

#include "sim/core.h"
#include "sim/cpu_model.h"
#include "sim/flash_io.h"
#include "sim/gpio.h"
#include "sim/misc.h"
#include "sim/rct.h"
#include "sim/timer.h"
#include "sim/uart.h"
#include "sim/vic.h"

namespace sim {

// System-configuration words for the boot devices the program knows.
constexpr uint32_t SYSCONFIG_NAND = 0x00000000;     // boot type 0
constexpr uint32_t SYSCONFIG_PROM = 0x00010000;     // boot type 3
constexpr uint32_t SYSCONFIG_SDMMC = 0x00040000;    // boot type 4
constexpr uint32_t SYSCONFIG_UNKNOWN = 0x00010400;  // boot type -1

struct SocConfig {
  uint32_t sysconfig = SYSCONFIG_NAND;
  NandConfig nand;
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
  Timers timers;

  CpuModel cpu;  // the host build's CPU facade; the board has a real (emulated) core
};

}  // namespace sim
