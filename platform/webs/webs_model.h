// Controls of the board's web server for the platform and tests: where it
// listens on the host, a look at the server from a task of the board (so
// that a client inside the board process keeps simulated time exact in
// fast mode), and the reset between executives.  The image sees webs.h.
#pragma once

#include <cstdint>

namespace webs_model {

// The host address and port the running server listens on (network order
// address, host order port); false when no server runs.
bool listen_address(uint32_t* host_addr_net, uint16_t* port);
// Makes the server task look at its listen socket and its connections now
// (a client of the same board process that has just connected or sent
// something calls this, since a jump of the clock in fast mode does not
// look at the host).
void kick();
// Requests the server has handed to a handler or answered by itself.
uint64_t requests();
// Stops the server and forgets the handlers (tests, between executives).
void reset();

}  // namespace webs_model
