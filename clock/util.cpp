/*
 * Clock, reset, USB and boot-source queries are forwarded to one of two HAL back ends, and a few
 * registers are driven directly. For calls that both back ends serve, g_haladdr decides: when it
 * equals KIV_HAL_IMAGE_BASE the call goes through the function table of the full HAL image,
 * otherwise to the kiv_mini_ functions. Two further groups ignore g_haladdr, one always using the
 * mini functions and the other always the full image. Calls of that last group need the image in
 * place at its base first, because its table is read on each call.
 */
#include "clock/util.h"

#include <stdint.h>

#include "bld/io.h"
#include "clock/kivhal.h"
#include "clock/kivhalmini.h"
#include "nand/fio_regs.h"

// Compared for equality only: any value other than KIV_HAL_IMAGE_BASE, including the initial 0,
// selects the mini functions. It is read again on each call, so a change takes effect at once.
uint32_t g_haladdr;

namespace {

// Registers the board layer touches directly.
constexpr uint32_t RCT_BASE = 0x70170000;
constexpr uint32_t RCT_CLK_SRC_SEL = RCT_BASE + 0x2dc;
constexpr uint32_t RCT_PLL1_CTRL = RCT_BASE + 0x014;
constexpr uint32_t RCT_PLL9_CTRL = RCT_BASE + 0x054;
constexpr uint32_t RCT_REG_078 = RCT_BASE + 0x078;
constexpr uint32_t RCT_REG_0FC = RCT_BASE + 0x0fc;
constexpr uint32_t RCT_REG_260 = RCT_BASE + 0x260;
constexpr uint32_t WORD_60013700 = 0x60013700;
constexpr uint32_t FIO_DMA_ROUTE = 0x6000a050;
constexpr uint32_t FIO_DMA_ROUTE_BITS = (1u << 1) | (1u << 3);
constexpr uint32_t FIO_DMA_ENABLE = 0x6000b054;
constexpr uint32_t FIO_DMA_ENABLE_BITS = (1u << 8) | (1u << 9);

constexpr uint32_t DRAM_FIRST = 0xc0000000;
// Inclusive: the last byte of the range, not one past it.
constexpr uint32_t DRAM_LAST = 0xcfffffff;

constexpr uint32_t FIO_RESET_US = 3000;
constexpr uint32_t UART_REF_HZ = 24000000;
// Shared by the SSI and SSI2 setters, in both back ends.
constexpr uint32_t SSI_HZ = 13500000;
constexpr uint32_t IR_HZ = 13000;
constexpr uint32_t USB_PORT1_ENABLE = 1;
constexpr uint32_t USB_PORT1_SUSPEND = 2;
constexpr uint32_t ETH_ENABLED_BIT = 7;

// Image offsets of the func_offset words in the full HAL image's function table.
enum HalEntry : uint32_t {
  HAL_SET_OPERATING_MODE = 0x218,
  HAL_GET_SYSTEM_CONFIGURATION = 0x230,
  HAL_GET_BOOT_TYPE = 0x238,
  HAL_GET_IDSP_CLOCK = 0x258,
  HAL_GET_CORE_CLOCK = 0x278,
  HAL_GET_DDR_CLOCK = 0x298,
  HAL_GET_SENSOR_CLOCK = 0x2c0,
  HAL_GET_AUDIO_CLOCK = 0x350,
  HAL_USB_DEVICE_SOFT_RESET = 0x368,
  HAL_SET_USB_PORT1_STATE = 0x390,
  HAL_SET_UART_CLOCK = 0x3a8,
  HAL_GET_UART_CLOCK = 0x3b0,
  HAL_SET_MOTOR_CLOCK = 0x3e0,
  HAL_GET_MOTOR_CLOCK = 0x3e8,
  HAL_SET_IR_CLOCK = 0x3f8,
  HAL_GET_IR_CLOCK = 0x400,
  HAL_SET_SSI_CLOCK = 0x410,
  HAL_GET_SSI_CLOCK = 0x418,
  HAL_SET_SSI2_CLOCK = 0x428,
  HAL_GET_SSI2_CLOCK = 0x430,
  HAL_SET_PWM_CLOCK = 0x440,
  HAL_GET_ADC_CLOCK = 0x460,
  HAL_SET_SD_CLOCK = 0x470,
  HAL_GET_SD_CLOCK = 0x478,
  HAL_RESET_FIO = 0x500,
  HAL_RESET_CHIP = 0x518,
  HAL_GET_ARM_CLOCK = 0x650,
};

// Calls the full HAL image's entry whose func_offset word lies at image offset entry.
uint32_t hal_image_call(uint32_t base, uint32_t entry, uint32_t a0 = 0) {
  // The table word holds an offset from the image base, not an address. If the word at base +
  // 0x278 reads 0x1000, the function called is at base + 0x1000. Nothing is checked before the
  // jump, so base must point at a loaded image.
  uint32_t func_offset = *bus_ptr<const volatile uint32_t>(base + entry);
  kiv_hal_func_t *fn = bus_ptr<kiv_hal_func_t>(base + func_offset);
  // The entry gets four arguments whatever it uses; those after a0 are 0.
  return fn(a0, 0, 0, 0);
}

uint32_t full_hal_call(uint32_t entry, uint32_t a0 = 0) { return hal_image_call(KIV_HAL_IMAGE_BASE, entry, a0); }

bool full_hal_selected() { return g_haladdr == KIV_HAL_IMAGE_BASE; }

// Call only after full_hal_selected() has returned true, since g_haladdr is used here as the image
// base.
uint32_t selected_hal_call(uint32_t entry, uint32_t a0 = 0) { return hal_image_call(g_haladdr, entry, a0); }

uint32_t core_clock_hz() {
  return full_hal_selected() ? selected_hal_call(HAL_GET_CORE_CLOCK) : kiv_mini_get_core_clock_frequency();
}

// Image entries return unsigned words; this gives back the signed status, so 0xffffffff becomes
// -1.
int32_t status(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

// ---------------------------------------------------------------- two back ends

uint32_t rct_boot_from(void) {
  int32_t type = full_hal_selected() ? status(selected_hal_call(HAL_GET_BOOT_TYPE)) : kiv_mini_get_boot_type();
  // Types 0 and 1 both mean NAND. Type 2 and unknown values give 0, which callers must treat as no
  // medium found.
  switch (type) {
    case 0:
    case 1:
      return BOOT_MEDIA_NAND;
    case 3:
      return BOOT_MEDIA_PROM;
    case 4:
      return BOOT_MEDIA_SDMMC;
    default:
      return 0;
  }
}

int32_t rct_set_sd_pll(uint32_t hz) {
  return full_hal_selected() ? status(selected_hal_call(HAL_SET_SD_CLOCK, hz)) : kiv_mini_set_sd_clock_frequency(hz);
}

uint32_t get_sd_freq_hz(void) {
  return full_hal_selected() ? selected_hal_call(HAL_GET_SD_CLOCK) : kiv_mini_get_sd_clock_frequency();
}

int32_t rct_set_uart_pll(void) {
  return full_hal_selected() ? status(selected_hal_call(HAL_SET_UART_CLOCK, UART_REF_HZ))
                             : kiv_mini_set_uart_clock_frequency(UART_REF_HZ);
}

uint32_t get_uart_freq_hz(void) {
  return full_hal_selected() ? selected_hal_call(HAL_GET_UART_CLOCK) : kiv_mini_get_uart_clock_frequency();
}

int32_t rct_set_ssi_pll(void) {
  return full_hal_selected() ? status(selected_hal_call(HAL_SET_SSI_CLOCK, SSI_HZ))
                             : kiv_mini_set_ssi_clock_frequency(SSI_HZ);
}

uint32_t get_ssi_freq_hz(void) {
  return full_hal_selected() ? selected_hal_call(HAL_GET_SSI_CLOCK) : kiv_mini_get_ssi_clock_frequency();
}

int32_t rct_set_ssi2_pll(void) {
  return full_hal_selected() ? status(selected_hal_call(HAL_SET_SSI2_CLOCK, SSI_HZ))
                             : kiv_mini_set_ssi2_clock_frequency(SSI_HZ);
}

uint32_t get_ssi2_freq_hz(void) {
  return full_hal_selected() ? selected_hal_call(HAL_GET_SSI2_CLOCK) : kiv_mini_get_ssi2_clock_frequency();
}

int32_t rct_reset_fio(void) {
  return full_hal_selected() ? status(selected_hal_call(HAL_RESET_FIO, FIO_RESET_US)) : kiv_mini_reset_all(FIO_RESET_US);
}

uint32_t get_core_bus_freq_hz(void) { return core_clock_hz(); }
uint32_t get_ahb_bus_freq_hz(void) { return core_clock_hz(); }
// Derived from the core clock rather than read: a 216000000 Hz core gives 108000000.
uint32_t get_apb_bus_freq_hz(void) { return core_clock_hz() >> 1; }

// Converts a time in ns to core clock cycles, at least 1. At 216 MHz, khz is 216000 and period_ps
// 4629; 20 ns then gives 24628 / 4629 = 5 cycles in FLASH_TIMING_CEIL mode and 17686 / 4629 = 3 in
// any other mode.
uint32_t flash_timing(int32_t mode, uint32_t ns) {
  uint32_t khz = core_clock_hz() / 1000;
  if (khz == 0) return 1;  // a stopped or sub-kHz core clock
  // khz cannot exceed 4294967, so the period is at least 232 ps and the divisions below never
  // divide by zero. Truncation shortens the period, so cycle counts err upward.
  uint32_t period_ps = 1000000000u / khz;
  // Wraps in 32 bits once ns exceeds 4294967.
  uint32_t t_ps = ns * 1000;
  int32_t cycles;
  if (mode == FLASH_TIMING_CEIL) {
    cycles = static_cast<int32_t>((t_ps + period_ps - 1) / period_ps);
  } else {
    // Signed arithmetic matters here: a time under half a period makes the numerator negative,
    // which truncates to 0 and is raised to 1 below. Unsigned, it would wrap to a huge count.
    cycles = (static_cast<int32_t>(t_ps) - static_cast<int32_t>(period_ps / 2)) / static_cast<int32_t>(period_ps);
  }
  return cycles < 1 ? 1 : static_cast<uint32_t>(cycles);
}

// ---------------------------------------------------------------- mini HAL only

uint32_t rct_get_system_configuration(void) { return kiv_mini_get_system_configuration(); }
// This group stays on the mini functions even while the full image is selected, so
// rct_set_sd_clock_frequency and rct_set_sd_pll can reach different back ends.
int32_t rct_get_boot_type(void) { return kiv_mini_get_boot_type(); }
int32_t rct_reset_all(void) { return kiv_mini_reset_all(FIO_RESET_US); }
uint32_t rct_get_core_clock_frequency(void) { return kiv_mini_get_core_clock_frequency(); }
uint32_t rct_get_ssi2_clock_frequency(void) { return kiv_mini_get_ssi2_clock_frequency(); }
int32_t rct_set_ssi2_clock_frequency(uint32_t hz) { return kiv_mini_set_ssi2_clock_frequency(hz); }
uint32_t rct_get_ssi_clock_frequency(void) { return kiv_mini_get_ssi_clock_frequency(); }
int32_t rct_set_ssi_clock_frequency(uint32_t hz) { return kiv_mini_set_ssi_clock_frequency(hz); }
uint32_t rct_get_uart_clock_frequency(void) { return kiv_mini_get_uart_clock_frequency(); }
int32_t rct_set_uart_clock_frequency(uint32_t hz) { return kiv_mini_set_uart_clock_frequency(hz); }
uint32_t rct_get_sd_clock_frequency(void) { return kiv_mini_get_sd_clock_frequency(); }
int32_t rct_set_sd_clock_frequency(uint32_t hz) { return kiv_mini_set_sd_clock_frequency(hz); }

// ---------------------------------------------------------------- full HAL image only

int32_t rct_set_operating_mode(uint32_t mode) { return status(full_hal_call(HAL_SET_OPERATING_MODE, mode)); }
uint32_t rct_is_eth_enabled(void) { return (full_hal_call(HAL_GET_SYSTEM_CONFIGURATION) >> ETH_ENABLED_BIT) & 1; }
// g_haladdr is not consulted in this group; the image is called at its fixed base even when the
// mini functions are selected.
uint32_t get_idsp_freq_hz(void) { return full_hal_call(HAL_GET_IDSP_CLOCK); }
uint32_t get_ddr_freq_hz(void) { return full_hal_call(HAL_GET_DDR_CLOCK); }
uint32_t get_so_freq_hz(void) { return full_hal_call(HAL_GET_SENSOR_CLOCK); }
uint32_t get_audio_freq_hz(void) { return full_hal_call(HAL_GET_AUDIO_CLOCK); }
int32_t rct_usb_reset(void) { return status(full_hal_call(HAL_USB_DEVICE_SOFT_RESET)); }
int32_t rct_enable_usb(void) { return status(full_hal_call(HAL_SET_USB_PORT1_STATE, USB_PORT1_ENABLE)); }
int32_t rct_suspend_usb(void) { return status(full_hal_call(HAL_SET_USB_PORT1_STATE, USB_PORT1_SUSPEND)); }
int32_t rct_set_motor_freq_hz(uint32_t hz) { return status(full_hal_call(HAL_SET_MOTOR_CLOCK, hz)); }
uint32_t get_motor_freq_hz(void) { return full_hal_call(HAL_GET_MOTOR_CLOCK); }
int32_t rct_set_ir_pll(void) { return status(full_hal_call(HAL_SET_IR_CLOCK, IR_HZ)); }
uint32_t get_ir_freq_hz(void) { return full_hal_call(HAL_GET_IR_CLOCK); }
int32_t rct_set_pwm_freq_hz(uint32_t hz) { return status(full_hal_call(HAL_SET_PWM_CLOCK, hz)); }
uint32_t get_adc_freq_hz(void) { return full_hal_call(HAL_GET_ADC_CLOCK); }
int32_t rct_reset_chip(void) { return status(full_hal_call(HAL_RESET_CHIP)); }
uint32_t get_arm_bus_freq_hz(void) { return full_hal_call(HAL_GET_ARM_CLOCK); }

// ---------------------------------------------------------------- registers, no HAL

void clock_source_select(uint32_t v) {
  // Writes only on a difference, so selecting the current source causes no register write.
  if (reg_read32(RCT_CLK_SRC_SEL) != v) reg_write32(RCT_CLK_SRC_SEL, v);
}

void enable_fio_dma(void) {
  reg_clear32(FIO_DMA_ENABLE, FIO_DMA_ENABLE_BITS);
  reg_clear32(FIO_DMA_ROUTE, FIO_DMA_ROUTE_BITS);
}

void fio_exit_random_mode(void) { reg_clear32(FLASH_CTRL, FLASH_CTRL_RANDOM_READ); }

void rct_pll_init(void) {
  if (reg_read32(RCT_CLK_SRC_SEL) != 0) reg_write32(RCT_CLK_SRC_SEL, 0);
  reg_write32(WORD_60013700, 0x40);
  // Runs only when bit 31 of the PLL 1 control register is set and the 0x078 register already
  // reads 1. The write of 1 therefore leaves that value unchanged; it is made while the 0x260
  // register holds 1, which is then returned to 0, so keep the three writes in order.
  if ((reg_read32(RCT_PLL1_CTRL) & 0x80000000u) && reg_read32(RCT_REG_078) == 1) {
    reg_write32(RCT_REG_260, 1);
    reg_write32(RCT_REG_078, 1);
    reg_write32(RCT_REG_260, 0);
  }
  reg_set32(RCT_REG_0FC, 0xf0000000u);
  // Bit 0 is cleared first so that the next write raises it from 0 to 1 even if it was already
  // set. 0x100001 is KIV_PLL_CTRL_PROGRAMMED with KIV_PLL_CTRL_UPDATE in the field layout of
  // clock/pll.h.
  reg_clear32(RCT_PLL9_CTRL, 0x1);
  reg_set32(RCT_PLL9_CTRL, 0x100001);
}

// Each address is tested on its own and both must lie in DRAM. The pair 0xc0000000 and 0xcfffffff
// gives 0; with 0xd0000000 as the second, the result is -1, so pass the last address, not the end
// past it.
int32_t check_mem_access(uint32_t a, uint32_t b) {
  bool a_ok = a >= DRAM_FIRST && a <= DRAM_LAST;
  bool b_ok = b >= DRAM_FIRST && b <= DRAM_LAST;
  return a_ok && b_ok ? 0 : -1;
}

// ---------------------------------------------------------------- empty and constant

void rct_set_adc_clk_src(void) {}
void rct_switch_core_freq(void) {}
void rct_set_sdxc_pll(void) {}
void rct_usb_change(void) {}
void rct_set_usb_ext_clk(void) {}
void rct_set_usb_int_clk(void) {}
void rct_set_usb_debounce(void) {}
void rct_x_usb_clksrc(void) {}
// A constant, not a measured rate; do not use it in divider arithmetic.
uint32_t get_host_freq_hz(void) { return 0xffffffff; }

// Stores through all three pointers unconditionally, so none may be null.
void get_stepping_info(uint32_t *a, uint32_t *b, uint32_t *c) {
  *a = 7;
  *b = 5;
  *c = 0;
}

uint32_t rct_is_cf_trueide(void) { return 0; }
