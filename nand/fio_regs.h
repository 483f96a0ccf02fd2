// Flash I/O controller, its DMA side and DMA channel 0: register addresses and the
// values the NAND driver writes. The SD driver and the clock layer name the shared
// registers (FLASH_CTRL, FLASH_DMA_CTRL) by the same labels.
#pragma once
#include <stdint.h>

constexpr uint32_t FLASH_DATA_PORT = 0x60000000;

constexpr uint32_t FIO_BASE = 0x60001000;
constexpr uint32_t FLASH_CTRL = FIO_BASE + 0x000;
constexpr uint32_t FLASH_CTRL_RANDOM_READ = 1u << 1;
constexpr uint32_t FLASH_CTRL_SD_SLOT = 1u << 0;

constexpr uint32_t FLASH_DMA_CTRL = FIO_BASE + 0x080;
constexpr uint32_t FLASH_DMA_ADDR = FIO_BASE + 0x084;
constexpr uint32_t FLASH_DMA_STATUS = FIO_BASE + 0x08c;
constexpr uint32_t FLASH_DMA_CTRL_IDLE = 0x00800000;
constexpr uint32_t FLASH_DMA_CTRL_BUSY = 1u << 31;
constexpr uint32_t FLASH_DMA_CTRL_SD_ROUTE = (1u << 28) | (1u << 29);
constexpr uint32_t FLASH_DMA_STATUS_DONE = 1u << 24;
constexpr uint32_t FLASH_DMA_STATUS_ERR = 1u << 25;
constexpr uint32_t FLASH_DMA_STATUS_ECC = 1u << 26;

constexpr uint32_t NAND_CONTROL = FIO_BASE + 0x120;
constexpr uint32_t NAND_COMMAND = FIO_BASE + 0x124;
constexpr uint32_t NAND_TIM0_REG = FIO_BASE + 0x128;
constexpr uint32_t NAND_TIM1_REG = FIO_BASE + 0x12c;
constexpr uint32_t NAND_TIM2_REG = FIO_BASE + 0x130;
constexpr uint32_t NAND_TIM3_REG = FIO_BASE + 0x134;
constexpr uint32_t NAND_TIM4_REG = FIO_BASE + 0x138;
constexpr uint32_t NAND_TIM5_REG = FIO_BASE + 0x13c;
constexpr uint32_t NAND_STATUS = FIO_BASE + 0x140;
constexpr uint32_t NAND_ID_VALUE = FIO_BASE + 0x144;
constexpr uint32_t NAND_DONE = FIO_BASE + 0x150;
constexpr uint32_t NAND_DONE_BIT = 1u << 0;
constexpr uint32_t NAND_STATUS_FAIL = 1u << 0;

// NAND_CONTROL bits the driver sets on top of the device's control value.
constexpr uint32_t NAND_CONTROL_BIT23 = 0x00800000;
constexpr uint32_t NAND_CONTROL_CE_MASK = 0x0000000c;  // bits 3:2, chip enables in use
constexpr uint32_t NAND_CONTROL_ADDR_HI_MASK = 0xf0000000;  // bits 35:32 of a byte address
constexpr uint32_t NAND_CONTROL_PROBE = 0x00800008;
constexpr uint32_t NAND_CONTROL_PROG_ECC = 0x04020000;
constexpr uint32_t NAND_CONTROL_READ_ECC = 0x04080400;
constexpr uint32_t NAND_CONTROL_READ = 0x00000400;
constexpr uint32_t NAND_CONTROL_SPARE = 0x0c000000;

// Command codes, ORed into the byte address in NAND_COMMAND.
constexpr uint32_t NAND_CMD_RESET = 0x2;
constexpr uint32_t NAND_CMD_ERASE = 0x9;
constexpr uint32_t NAND_CMD_READ_ID = 0xa;
constexpr uint32_t NAND_CMD_READ_STATUS = 0xc;

// FLASH_CTRL operation modes.
constexpr uint32_t FLASH_CTRL_MODE_PLAIN = 0x1;  // erase, pages without ECC
constexpr uint32_t FLASH_CTRL_MODE_PROG_ECC = 0x11;
constexpr uint32_t FLASH_CTRL_MODE_READ_ECC = 0x15;
constexpr uint32_t FLASH_CTRL_MODE_SPARE_PROG = 0x10;
constexpr uint32_t FLASH_CTRL_MODE_SPARE_READ = 0x11;

// FLASH_DMA_CTRL direction and area flags, ORed into the byte count.
constexpr uint32_t FLASH_DMA_PAGE_PROG = 0xc6800000;
constexpr uint32_t FLASH_DMA_PAGE_READ = 0x86800000;
constexpr uint32_t FLASH_DMA_SPARE_PROG = 0xc1800000;
constexpr uint32_t FLASH_DMA_SPARE_READ = 0x81800000;

constexpr uint32_t DMA_BASE = 0x60012000;
constexpr uint32_t DMA_CH0_CTRL = DMA_BASE + 0x300;
constexpr uint32_t DMA_CH0_SRC = DMA_BASE + 0x304;
constexpr uint32_t DMA_CH0_DST = DMA_BASE + 0x308;
constexpr uint32_t DMA_CH0_STATUS = DMA_BASE + 0x30c;
constexpr uint32_t DMA_CH0_DESC = DMA_BASE + 0x380;
constexpr uint32_t DMA_INT_STATUS = DMA_BASE + 0x3f0;
constexpr uint32_t DMA_CH0_CTRL_BUSY = 1u << 31;
constexpr uint32_t DMA_CH0_MEM_TO_FLASH = 0x9e800000;
constexpr uint32_t DMA_CH0_FLASH_TO_MEM = 0xae800000;
constexpr uint32_t DMA_CH0_RUN_DESC = 0xc0000000;
constexpr uint32_t DMA_INT_CH0 = 1u << 0;

// Descriptor attributes and the completion bit the engine sets in the report word.
constexpr uint32_t DMA_DESC_ATTR_MEM_TO_FLASH = 0x01710003;
constexpr uint32_t DMA_DESC_ATTR_FLASH_TO_MEM = 0x01b10003;
constexpr uint32_t DMA_DESC_REPORT_DONE = 1u << 22;

constexpr uint32_t NAND_EXT_CE_CTRL = 0x6000b04c;
constexpr uint32_t NAND_EXT_CE_EN = 1u << 2;
