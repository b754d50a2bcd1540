// Controls of the board's network stack for the platform and tests: frames
// fed in as if the stack sent them, what reaches Ethernet input, and the
// stack's stop between tests.  The image sees netif.h.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bsdnet/ifnet.h"

// Stops the stack (tests): forgets every interface.  Drivers' tasks must
// have been stopped before.
void bsdnet_shutdown();

// Queues a frame given as bytes for sending, as the stack does (split over
// several mbufs when long); false when it cannot be queued.
bool bsdnet_send_frame(ifnet* ifp, std::span<const uint8_t> frame);

// What reaches Ethernet input after ARP has looked at it: the frame's
// bytes, header included.  One hook; null removes it.  Called with the
// stack's lock held in the driver's task.
using bsdnet_input_hook = void (*)(void* ctx, ifnet* ifp, std::span<const uint8_t> frame);
void bsdnet_set_input_hook(bsdnet_input_hook fn, void* ctx);
