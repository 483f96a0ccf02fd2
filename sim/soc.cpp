/*
 * Joins the peripheral models into one system: register blocks are mapped on the shared bus, and
 * callbacks carry clocks, resets, interrupts and routing between them. The callbacks look up their
 * source when invoked, so a later register change takes effect without rewiring. Cards go in last,
 * once both SD controllers are wired, through the same insert_card that can swap them later.
 */
#include "sim/soc.h"

namespace sim {

Soc::Soc(const SocConfig &cfg, MemPort &m)
    : config(cfg),
      mem(m),
      ctx{clock, errors, m},
      bus(errors),
      rct(ctx, cfg.sysconfig),
      uart(ctx),
      gpio(ctx),
      vic0(ctx, 0, Vic::BASE0),
      vic1(ctx, 1, Vic::BASE1),
      fio_dma_route(ctx, "fio-dma-route", 0x6000a050, 0x0000000a),
      fio_dma_enable(ctx, "fio-dma-enable", 0x6000b054, 0x00000300),
      word_60013700(ctx, "word-60013700", 0x60013700, 0),
      fio(ctx, gpio, cfg.nand),
      ssi(ctx),
      timers(ctx),
      sd0(ctx, "sd0", SdHost::BASE0, cfg.nand.dram_base, cfg.nand.dram_size),
      sd1(ctx, "sd1", SdHost::BASE1, cfg.nand.dram_base, cfg.nand.dram_size) {
  bus.map(Rct::BASE, 0x1000, rct);
  bus.map(Uart::BASE, 0x1000, uart);
  for (unsigned i = 0; i < 4; i++) bus.map(Gpio::BANK_BASE[i], 0x1000, gpio.bank[i]);
  bus.map(GpioCtrl::BASE, 0x1000, gpio.ctrl);
  bus.map(Vic::BASE0, 0x1000, vic0);
  bus.map(Vic::BASE1, 0x1000, vic1);
  // Single words get 4-byte windows because 0x6000b04c and 0x6000b054 share a page but belong to
  // different models.
  bus.map(0x6000a050, 4, fio_dma_route);
  bus.map(0x6000b054, 4, fio_dma_enable);
  bus.map(0x60013700, 4, word_60013700);
  bus.map(0x60000000, 0x1000, fio.data_port());
  bus.map(0x60001000, 0x1000, fio.regs());
  bus.map(0x60012000, 0x1000, fio.dma());
  bus.map(0x6000b04c, 4, fio.ext_ce());
  bus.map(Ssi::BASE, 0x1000, ssi);
  uart.ref_clock_hz = [this] { return rct.uart_clock_hz(); };
  ssi.ref_clock_hz = [this] { return rct.ssi_clock_hz(); };
  rct.on_fio_reset = [this](uint32_t mask) { fio.reset(mask); };
  bus.map(Timers::BASE, 0x1000, timers);
  timers.apb_hz = [this] { return rct.apb_clock_hz(); };
  timers.on_underflow = [this](unsigned, uint32_t line) { vic0.latch_edge(1u << line); };
  bus.map(SdHost::BASE0, 0x1000, sd0);
  bus.map(SdHost::BASE1, 0x1000, sd1);
  for (SdHost *h : {&sd0, &sd1}) {
    h->base_clock_hz = [this] { return rct.sd_clock_hz(); };
    // Both bits are needed: 0x10000000 masks to itself, not to 0x30000000, so it counts as
    // unrouted.
    h->dma_routed = [this] { return (fio.reg(0x60001080) & 0x30000000) == 0x30000000; };
    h->faults = cfg.sd.host;
  }
  sd0.slot = [this] { return fio.reg(0x60001000) & 1; };  // FLASH_CTRL bit 0
  for (unsigned i = 0; i < SD_SLOTS; i++) insert_card(i, cfg.sd.card[i]);
}

SdCard *Soc::insert_card(unsigned slot, const SdCardConfig &card) {
  SdHost &host = slot == SD_SLOT_SD1 ? sd1 : sd0;
  unsigned port = slot == SD_SLOT_SD0_FIO ? 1 : 0;
  // Detach before the reset destroys the old card, or the controller would keep a dangling
  // pointer. sd_card owns the new card, so the returned pointer lasts until the next insert_card
  // on this slot.
  host.attach(port, nullptr);
  sd_card[slot].reset();
  if (card.kind == SdCardKind::None) return nullptr;
  sd_card[slot] = std::make_unique<SdCard>(ctx, card);
  host.attach(port, sd_card[slot].get());
  return sd_card[slot].get();
}

}  // namespace sim
