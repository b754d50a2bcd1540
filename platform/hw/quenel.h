// Model of the Quenel CEA-709 port controller: a block of 256 byte
// registers at its base address (the two on-chip controllers of the QN7K at
// 0x80000000 and 0x80001000, vectors 22 and 23), raising its interrupt line
// at the controller's vector through the interrupt controller while any
// enabled status bit is set.
//
// Registers (a status bit is cleared by writing 1 to it):
//   0-3     interrupt status 0-3; 8-11 their enables
//           status 0: bit 0 new error flags (register 41), bit 1 service pin,
//           bit 2 frames in the receive FIFO, bit 5 a frame was sent;
//           status 1: bit 0 collision counter, bit 1 normal buffer free,
//           bit 2 priority buffer free, bit 4 a transceiver parameter byte
//           was taken, bit 6 the parameter transfer failed; status 2: counter
//           registers 49, 50, 51, 52, 53, 54, 55, 56 changed (bits 0-7);
//           status 3: bit 5 receive progress (the receiver is done with a
//           frame: stored, or dropped for its CRC, its address or want of
//           room)
//   16-25   unique node id (16-21), identification (22-24, 25 bits 3-7)
//   25-26   comm-port inputs (25 bits 0-2, 26): the transceiver module's
//           identification pins answer output bits 2-3 while bit 6 is set
//   27      transceiver parameter read back
//   28      bit 2 the receive buffer holds bytes not read, bit 4 a frame is
//           passing into it (a held receiver, below), bit 5 layer-2 count
//           nonzero, bit 6 priority buffer empty, bit 7 normal buffer empty;
//           so bits 2, 4, 5 read 0x00, 0x04 or 0x14 while the receive
//           pointers are steady (0x10, a frame passing into an empty
//           buffer, does not occur: its bytes are in the buffer at once)
//   29      bit 0 SPROM input; 30 revision (low nibble)
//   32-33   frames received, 34-35 frames accepted by the address filter:
//           16 bits, reading the high byte takes and clears the count
//   36-40   status bytes of the last frame stored
//   41      bit 6 transmit buffer error, bit 7 identification valid
//   48-56   eight-bit event counters, cleared when read
//   64-112  timing, comm-port and mode registers (kept as written);
//           74-75 comm-port direction, 76-77 comm-port output (76 bits 3-7
//           also the parameter index and strobe: bit 7 rising takes byte
//           78 into slot index - 1, or with bit 6 reads the slot back into
//           27), 96-100 the address filter, 101 control (writing bit 6 starts
//           transmission), 102 bit 7 with register 73 bits 5-6 both set is
//           the loopback self-test, 103 frame memory pages; 96 bit 6 marks
//           every record as a frame that arrived whole (status byte 1 bit
//           0); 100 bits 0-3 read 4, where the status bytes sit counted from
//           a record's end
//   104-111 layout: receive buffer, priority buffer, normal buffer, end
//           (16 bits each, high byte first), applied by writing 129
//   133     receive FIFO: records {0x80 | length bits 8-12, length bits 0-7,
//           the frame, its CRC, status bytes 0-3}; reads 0 when empty
//   134-135 priority and normal transmit buffer data: records {0x80 | frame
//           byte 0 bits 6-7 >> 1 | length bits 8-12, length bits 0-7, frame}
//   136-138 frame memory address high, low, and data
//   144-157 buffer pointers: receive read (144, 146), receive write (148,
//           with the bytes of frames a held receiver took),
//           priority write and read (150, 152), normal write and read (154,
//           156)
//
// The controller recognises addresses from the 92-byte table at frame
// memory 0-91 and registers 96-100 and writes the status bytes into each
// record; revisions above 3 drop frames not addressed to the node, older
// ones store every frame and leave the domain match bits to the driver.
// A frame with a bad CRC is dropped and counted in register 50; a frame that
// does not fit the receive buffer is counted in register 54.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hw::quenel {

constexpr uint32_t kOnChipBase0 = 0x80000000;
constexpr uint32_t kOnChipBase1 = 0x80001000;
constexpr unsigned kOnChipVector0 = 22;
constexpr unsigned kOnChipVector1 = 23;
constexpr uint32_t kBlockSize = 0x100;

// Probe codes of transceiver modules (what the identification pins give).
constexpr uint8_t kModuleRs485 = 0xCC;
constexpr uint8_t kModuleXf = 0xE4;  // with input bit 4; without it FT
constexpr uint8_t kModuleFt10 = 0xF0;
constexpr uint8_t kModulePowerLine = 0xA0;
constexpr uint8_t kModuleFibre = 0x88;
constexpr uint8_t kModuleNone = 0xFF;

struct Options {
  uint32_t base = kOnChipBase0;
  unsigned vector = kOnChipVector0;
  uint8_t revision = 4;
  uint32_t mem_size = 1024;  // frame memory; addresses wrap at this size
  std::array<uint8_t, 6> unique_id{{0x00, 0x0C, 0x4A, 0x00, 0x00, 0x01}};
  std::array<uint8_t, 4> ident{{0x01, 0x02, 0x03, 0x04}};  // registers 22-24, 25 bits 3-7
  uint8_t module = kModuleRs485;
  bool module_bit4 = false;
};

// Maps the controller; returns its port id (0, 1, ...).
int attach(const Options& opt);
void detach(int port);
void detach_all();

// The controller's line.  send puts a frame (with its CRC) on the wire and
// calls done when it has left it; without a line a frame leaves at once and
// nobody hears it.  media/cea709.h connects a port to a channel.
using LineDoneFn = void (*)(void* ctx);
using LineSendFn = bool (*)(void* line, const uint8_t* frame, size_t length, LineDoneFn done, void* done_ctx);
void set_line(int port, LineSendFn send, void* line);
// A frame (with its CRC) from the line.  Platform lock may be held.
void receive(int port, const uint8_t* frame, size_t length);

// ---- for tests: what the hardware would show, and faults to make ---------------
uint8_t reg(int port, unsigned r);  // without the side effects of a read
void set_reg(int port, unsigned r, uint8_t value);
uint8_t mem(int port, uint32_t address);
void press_service_pin(int port);
void raise_xmt_buffer_error(int port);
// Adds n events to counter register 48-56 and sets its status bit.
void add_count(int port, unsigned counter_reg, uint8_t n);
// A controller that does not answer: registers 136/137 read 0xFF.
void set_answering(int port, bool answering);
// The buffer pointers stop following the layout.
void set_layout_stuck(int port, bool stuck);
// A receiver held in the middle of frames: what comes meanwhile is in the
// receive buffer (register 148 and register 28 show it) but not readable;
// released, the frames arrive whole, or damaged (bad CRC, counted).
void hold_receiver(int port);
void release_receiver(int port, bool whole);
// The transceiver parameter transfer fails (status 1 bits 4 and 6).
void set_sti_failure(int port, bool fail);
// Register 41 bit 7; making it valid also raises status 0 bit 0.
void set_ident_valid(int port, bool valid);
void set_module(int port, uint8_t code, bool bit4);
// The seven parameter slots taken by the transfer.
std::array<uint8_t, 7> sti_params(int port);
uint64_t frames_sent(int port);
uint64_t frames_received(int port);

}  // namespace hw::quenel
