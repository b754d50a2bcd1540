// The stack's two nodes on a channel of their own, for the targets that
// feed the stack from the wire: the boot flash with its partitions mounted
// (set up once), then for every input a fresh stack with port 1 as node A
// (1/1 of domain 0x4B, configured) and port 2 as node B (unconfigured,
// reached by its unique id), and a tap on the channel that sends the
// input's frames and records the answers.  Every input starts from the
// same flash: stop() takes the stack down and unmounts the partitions,
// start() puts the flash back as set-up left it and mounts them again.
#pragma once

#include <cstdint>
#include <vector>

#include "firmware/kdi/kdi.h"

namespace fuzztavro {

using Bytes = std::vector<uint8_t>;

// The unique id of port 1's controller; port 2's ends one higher.
constexpr uint8_t kUniqueId[6] = {0x00, 0x0C, 0x4A, 0x10, 0x20, 0x30};

// Once, inside the executive.
void setup();
// Per input: the stack started with both nodes; A and B their handles.
void start();
void stop();
KdiHandle node_a();
KdiHandle node_b();

// Sends a frame from the tap (with its CRC) and lets ms of simulated time
// pass.
void send(const Bytes& frame, uint32_t ms);
// The frames the tap saw since the last call, without their CRC.
std::vector<Bytes> take_frames();
// Lets ms pass while the application takes every packet the stack gives
// it, checks it and confirms it.
void serve_application(uint32_t ms);

[[noreturn]] void fail(const char* what);

}  // namespace fuzztavro
