#include "sim/flash_io.h"

#include "sim/gpio.h"

namespace sim {

// Placeholder until the full controller lands: FLASH_CTRL and the chip-enable word only.
struct FlashIo::Impl {
  struct Block : RegBlock {
    Block(Context &c, const char *n, uint32_t base) : RegBlock(c, n, base) {}
    using RegBlock::declare;
  };
  Impl(Context &c) : regs(c, "fio", 0x60001000), port(c, "fio-data", 0x60000000), dma(c, "dma", 0x60012000),
                     ext(c, "fio-ext-ce", 0x6000b04c) {
    regs.declare(0x000, 0x2);
    ext.declare(0, 0);
  }
  Block regs, port, dma, ext;
};

FlashIo::FlashIo(Context &ctx, Gpio &, const NandConfig &) : impl_(std::make_unique<Impl>(ctx)) {}
FlashIo::~FlashIo() = default;
Device &FlashIo::regs() { return impl_->regs; }
Device &FlashIo::data_port() { return impl_->port; }
Device &FlashIo::dma() { return impl_->dma; }
Device &FlashIo::ext_ce() { return impl_->ext; }
uint32_t FlashIo::chips() const { return 0; }
NandChip &FlashIo::chip(uint32_t) { throw Hang("no NAND chip modelled yet"); }
void FlashIo::reset(uint32_t) {}
uint32_t FlashIo::reg(uint32_t addr) const { return impl_->regs.reg(addr - 0x60001000); }

}  // namespace sim
