// The MACB Ethernet controller as the driver and its PHY management see
// it: register offsets and bits, interrupt causes and the receive and
// transmit descriptor formats.
#pragma once

#include <cstdint>

// ---- controller registers (offsets) ---------------------------------------------
constexpr uint32_t MACB_NCR = 0x00;
constexpr uint32_t MACB_NCFGR = 0x04;
constexpr uint32_t MACB_NSR = 0x08;
// Status bits are cleared by writing ones to them.
constexpr uint32_t MACB_TSR = 0x14;
constexpr uint32_t MACB_RBQP = 0x18;
constexpr uint32_t MACB_TBQP = 0x1C;
constexpr uint32_t MACB_RSR = 0x20;
constexpr uint32_t MACB_ISR = 0x24;
constexpr uint32_t MACB_IER = 0x28;
constexpr uint32_t MACB_IDR = 0x2C;
// A write starts a management frame; after a read frame the low 16 bits hold the PHY's data.
constexpr uint32_t MACB_MAN = 0x34;
constexpr uint32_t MACB_STATS = 0x40;  // 20 counters up to 0x8C, cleared by reading
constexpr uint32_t MACB_HRB = 0x90;
constexpr uint32_t MACB_HRT = 0x94;
constexpr uint32_t MACB_SA1B = 0x98;
constexpr uint32_t MACB_SA1T = 0x9C;
constexpr uint32_t MACB_MID = 0xFC;

constexpr uint32_t MACB_NCR_LB = 1u << 0;
constexpr uint32_t MACB_NCR_RE = 1u << 2;
constexpr uint32_t MACB_NCR_TE = 1u << 3;
constexpr uint32_t MACB_NCR_MPE = 1u << 4;
constexpr uint32_t MACB_NCR_CLRSTAT = 1u << 5;
constexpr uint32_t MACB_NCR_TSTART = 1u << 9;
constexpr uint32_t MACB_NCR_THALT = 1u << 10;
constexpr uint32_t MACB_NCFGR_RUN = 0x28043;
constexpr uint32_t MACB_NSR_IDLE = 1u << 2;
// Bits 0-6 and 8-13; bit 7, transmit complete, is left out.
constexpr uint32_t MACB_INT_ENABLE = 0x3F7F;

// Interrupt causes.
constexpr unsigned MACB_INT_MDIO = 0;
// Causes are bit numbers, so a register mask is 1u << cause.
constexpr unsigned MACB_INT_RCOMP = 1;
constexpr unsigned MACB_INT_RXUBR = 2;
constexpr unsigned MACB_INT_TXUBR = 3;
constexpr unsigned MACB_INT_TUND = 4;
constexpr unsigned MACB_INT_RLE = 5;
constexpr unsigned MACB_INT_TXERR = 6;
constexpr unsigned MACB_INT_TCOMP = 7;

// Descriptor bits.
constexpr uint32_t MACB_RX_OWN = 1u << 0;
// Ownership and wrap share the address word with the buffer address, so receive buffers must be
// aligned to 4 bytes.
constexpr uint32_t MACB_RX_WRAP = 1u << 1;
// Start, end and length are in the second descriptor word.
constexpr uint32_t MACB_RX_SOF = 1u << 14;
constexpr uint32_t MACB_RX_EOF = 1u << 15;
constexpr uint32_t MACB_RX_LEN = 0x7FF;
// A longer frame spans several descriptors, the first marked start and the last marked end: 1518
// bytes take 12 buffers.
constexpr uint32_t MACB_RX_BUFSIZE = 128;
constexpr uint32_t MACB_TX_LAST = 1u << 15;
constexpr uint32_t MACB_TX_EXHAUSTED = 1u << 27;
constexpr uint32_t MACB_TX_UNDERRUN = 1u << 28;
constexpr uint32_t MACB_TX_RETRY = 1u << 29;
constexpr uint32_t MACB_TX_WRAP = 1u << 30;
// Set by the controller once the frame is done; it must be clear in a descriptor handed over for
// sending.
constexpr uint32_t MACB_TX_USED = 1u << 31;
