// A simulated Ethernet LAN: a wire that every attached port shares.  A frame
// sent by one port reaches every other port at once (the callback runs with
// the platform lock held, in the sender's context), so the MACB model and
// tests see each other's frames.  Frames are the bytes from the destination
// address to the end of the payload, without the frame check sequence; the
// wire does not pad short frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace media::lan {

struct Port;

// Called for every frame another port sends (platform lock held).
using RxFn = void (*)(void* ctx, std::span<const uint8_t> frame);

// The board's LAN.  There is one wire per process.
Port* attach(RxFn fn, void* ctx, const char* name);
void detach(Port* port);
// Detaches every port (between tests).
void reset();

// Sends a frame from the port to all others; frames above 1518 bytes or
// empty ones are refused (false).
bool send(Port* port, std::span<const uint8_t> frame);

// Connects the board's MACB controller model (hw/macb.h) to the wire:
// what it sends goes out on a port named "macb", what the others send
// reaches its receiver.  Connecting again replaces the earlier port.
Port* connect_macb();
void disconnect_macb();

// A port for tests: keeps every frame it sees.
struct Tap {
  Port* port = nullptr;
  std::vector<std::vector<uint8_t>> frames;
};
void tap_attach(Tap* tap, const char* name = "tap");
void tap_detach(Tap* tap);
// The frames seen so far (a copy, taken under the platform lock), and
// clearing them.
std::vector<std::vector<uint8_t>> tap_frames(Tap* tap);
void tap_clear(Tap* tap);

// Frames carried since the last reset.
uint64_t frames_carried();

}  // namespace media::lan
