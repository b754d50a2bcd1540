// The multicast socket of the CEA-852 transport endpoint: a second socket
// on another port for groups that use it, read by a thread of its own into
// the receive side.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_demux_ep.h"

// Joins the socket to the group on the interface (host order): 0, or the
// negated errno.
int cnip_demux_sock_mcast_join(int sock, uint32_t group, uint32_t iface);
// Opens the second socket on the port and starts its thread: 0, or what
// failed.
int cnip_demux_mcast_init(cnip_demux* di, uint16_t port);
// Ends the thread and closes the socket (0 when there is none).
int cnip_demux_mcast_shutdown(cnip_demux* di);
