// Model of the MACB Ethernet controller at 0x54006000 (vector 28), with
// its receive and transmit descriptor rings and its management port to the
// MII PHY (mii_phy.h).
//
// DMA: the controller reads and writes descriptors and buffers in memory
// through the 32-bit addresses written into its queue pointers and
// descriptor words.  On this host the board's "RAM" is process memory, so
// a bus address is a host address; the image gives the controller only
// memory that the network stack places below 4 GB (platform/bsdnet/mbuf.h),
// and the model turns the 32-bit words straight back into host pointers.
// Descriptor words are accessed atomically (ownership and used bits with
// acquire/release), as the driver accesses them.
//
// Registers: 0x00 network control (bit 0 loopback, 2 receive enable, 3
// transmit enable, 4 management port enable, 5 clear statistics, 9 start
// transmission, 10 halt), 0x04 configuration (bit 4 copy all frames, 5 no
// broadcast, 6 multicast hash, 14-15 receive buffer offset, 17 discard
// FCS), 0x08 status (bit 2 management idle), 0x14 transmit status (bit 0
// used bit read, 2 retry limit, 4 buffers exhausted, 5 complete, 6
// underrun; write 1 to clear), 0x18/0x1C queue pointers, 0x20 receive status
// (bit 0 no buffer, 1 received, 2 overrun; write 1 to clear), 0x24
// interrupt status (clears on reading), 0x28/0x2C/0x30 interrupt enable,
// disable, mask, 0x34 PHY maintenance, 0x40-0x8C statistics (clear on
// reading), 0x90/0x94 hash, 0x98-0xB4 specific addresses, 0xFC module id.
//
// A received frame (from the wire or looped back) is written over
// consecutive free descriptors of 128 bytes (the first one after the
// configured offset); when the descriptor after a frame is not free, or a
// frame finds none, the no-buffer bit and interrupt 2 follow.  Frames are
// sent one by one at the link's bit rate, each one's first descriptor
// marked used when done; the list ends at a descriptor with the used bit
// (interrupt 3).  Frames carry no FCS on the wire; with configuration bit
// 17 clear the controller appends it to what it stores.
#pragma once

#include <cstdint>
#include <span>

namespace hw::macb {

constexpr uint32_t kBase = 0x54006000;
constexpr unsigned kVector = 28;
constexpr uint32_t kModuleId = 0x0001010A;

void attach();
void detach();

// Where sent frames go (the LAN wire; see media/lan.h), and a frame from
// the wire.  Called with or without the platform lock.
using TxFn = void (*)(void* ctx, std::span<const uint8_t> frame);
void set_wire(TxFn fn, void* ctx);
void wire_receive(std::span<const uint8_t> frame);

// ---- for tests --------------------------------------------------------------
uint32_t reg(uint32_t offset);  // without read side effects
void set_module_id(uint32_t id);
// The next frame to be sent fails: its first descriptor gets the error bit
// (28 underrun, 27 buffers exhausted or 29 retry limit) and the used bit,
// transmission stops and the matching interrupt (4, 6 or 5) follows.
void fail_next_tx(uint32_t descriptor_bit);
// A controller whose management port never reports idle.
void set_mdio_stuck(bool stuck);
struct Counts {
  uint64_t sent = 0;         // frames put on the wire (or looped back)
  uint64_t received = 0;     // frames stored in the ring
  uint64_t no_buffer = 0;    // frames dropped for want of a descriptor
  uint64_t filtered = 0;     // frames not for this station
  uint64_t rx_disabled = 0;  // frames that arrived while reception was off
};
Counts counts();

}  // namespace hw::macb
