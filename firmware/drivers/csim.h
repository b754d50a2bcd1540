// Master of the chip's synchronous serial interface (CSI, block
// 0x60005000; clock, data-out and data-in on GPIO pins 16-18): handles
// with their own chip-select pin and mode, one bus lock "CSI1".
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"

constexpr uint32_t CSI_BASE = 0x60005000;
constexpr uint32_t CSI_CTRL = CSI_BASE + 0x00;
constexpr uint32_t CSI_MODE = CSI_BASE + 0x04;
constexpr uint32_t CSI_RX = CSI_BASE + 0x08;
constexpr uint32_t CSI_TX = CSI_BASE + 0x0C;

// Handle flags.
constexpr uint32_t CSIM_F_DIVIDER = 0x0F;     // clock divider selection
constexpr uint32_t CSIM_F_16BIT = 0x10;       // else 8-bit words
constexpr uint32_t CSIM_F_CS_HIGH = 0x20;     // chip select active high
constexpr uint32_t CSIM_F_MODE0 = 0x40;       // mode-table index bits
constexpr uint32_t CSIM_F_MODE1 = 0x80;
constexpr uint32_t CSIM_F_CTRL10 = 0x100;     // control bit 0x10
constexpr uint32_t CSIM_F_SELECTED = 0x10000; // the chip select is held active

struct CsimHandle {
  uint32_t spare;
  uint32_t bank;  // chip-select GPIO bank 0-4 (other: no chip select)
  uint32_t bit;   // bit in the bank
  uint32_t flags;
};

extern const uint32_t qn7k_csi_mode[4];
extern uint32_t csi_interface_initialized;
extern rtems_id csi_sem;

// Bus 0 only; null (and a message when memory runs out) otherwise.
CsimHandle* csim_open(uint32_t bus, uint32_t bank, uint32_t bit, uint32_t flags);
void csim_close(CsimHandle* h);
int csim_select(CsimHandle* h);
int csim_deselect(CsimHandle* h);
uint32_t csim_xfer_value(CsimHandle* h, uint32_t word);
// Bytes moved (the length rounded up to the word size).
uint32_t csim_xfer_buffer(CsimHandle* h, const uint8_t* tx, uint8_t* rx, uint32_t length);
