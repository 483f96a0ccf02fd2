// Flash I/O block resets: a pulse on the reset lines of RCT+0x74.
#include "clock/kivhal.h"

// Row order is fixed by the callers: the entry points below pass 0 to 4 as plain numbers.
const uint32_t kiv_reset_fio_mask_table[5] = {
    KIV_FIO_RESET_FLASH,
    KIV_FIO_RESET_XD,
    KIV_FIO_RESET_CF,
    KIV_FIO_RESET_FIO,
    KIV_FIO_RESET_FLASH | KIV_FIO_RESET_XD | KIV_FIO_RESET_CF | KIV_FIO_RESET_FIO,
};

namespace {

// Both writes replace the whole word, so the second clears every line. With mask 0xf and us = 10
// the register holds 0xf for at least 10 us, then 0, and the call returns after at least 20 us.
int32_t reset_pulse(uint32_t mask, uint32_t us) {
  kiv_rct_write(KIV_RCT_FIO_RESET, mask);
  kiv_hal_delay(us);
  kiv_rct_write(KIV_RCT_FIO_RESET, 0);
  kiv_hal_delay(us);
  return KIV_HAL_SUCCESS;
}

uint32_t reset_row(uint32_t row, uint32_t us) { return static_cast<uint32_t>(reset_pulse(kiv_reset_fio_mask_table[row], us)); }

}  // namespace

int32_t kiv_reset_fio_register(uint32_t index, uint32_t us) { return reset_pulse(kiv_reset_fio_mask_table[index], us); }

uint32_t kiv_reset_flash_func(uint32_t a0, uint32_t, uint32_t, uint32_t) { return reset_row(0, a0); }
uint32_t kiv_reset_xd_func(uint32_t a0, uint32_t, uint32_t, uint32_t) { return reset_row(1, a0); }
uint32_t kiv_reset_cf_func(uint32_t a0, uint32_t, uint32_t, uint32_t) { return reset_row(2, a0); }
uint32_t kiv_reset_fio_func(uint32_t a0, uint32_t, uint32_t, uint32_t) { return reset_row(3, a0); }
uint32_t kiv_reset_all_func(uint32_t a0, uint32_t, uint32_t, uint32_t) { return reset_row(4, a0); }
