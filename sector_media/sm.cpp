#include "sector_media/sm.h"

#include <string.h>

#include "bld/uart.h"

sm_device G_smdev = {{}, 0, 0, SM_SECTOR_SIZE, 0};

static int32_t sm_init_failure(int32_t type, int32_t r) {
  uart_putstr("Secotr-Media initial failure: ");
  uart_putdec(static_cast<uint32_t>(type));
  uart_putstr("\r\n");
  return r;
}

int32_t sm_dev_init_flprog(int32_t type) {
  // No sector media: nothing is touched, the layer stays not initialised.
  if (type < 0) return type;

  memset(&G_smdev, 0, sizeof(G_smdev));
  G_smdev.sector_size = SM_SECTOR_SIZE;
  G_smdev.slot_type = type;
  // The SD/MMC card driver is not part of this build yet: every slot type fails here.
  return sm_init_failure(type, -1);
}

uint32_t sm_is_init(void) { return G_smdev.initialised; }

sm_device *sm_get_dev(void) { return &G_smdev; }

sm_partition *sm_get_part(int32_t id) {
  if (id < 0 || id >= static_cast<int32_t>(SM_PARTS)) return nullptr;
  return &G_smdev.part[id];
}
