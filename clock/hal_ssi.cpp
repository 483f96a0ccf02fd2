// Serial-port controller clock: divider 3.
#include "clock/divider.h"
#include "bld/io.h"
#include "clock/kivhal.h"

// The quotient is rounded down, so the port can run faster than asked: with the APB clock at 60
// MHz, a request for 7 MHz stores 8 and gives 7.5 MHz.
uint32_t kiv_set_ssi_clock_frequency_func(uint32_t a0, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(kiv_set_clock_frequency(KIV_DIVIDER_SSI, a0));
}

uint32_t kiv_get_ssi_clock_frequency_func(uint32_t, uint32_t, uint32_t, uint32_t) {
  return kiv_get_clock_frequency(KIV_DIVIDER_SSI);
}

uint32_t kiv_get_ssi_clock_configuration_func(uint32_t a0, uint32_t, uint32_t, uint32_t) {
  return static_cast<uint32_t>(
      kiv_get_divider_configuration(KIV_DIVIDER_SSI, bus_ptr<kiv_divider_configuration>(a0)));
}
