// TCP of the CEA-852 transport endpoint: a daemon that takes connections,
// a slave thread per connection that reads its packets into the receive
// side, the connections the endpoint makes itself, and the send of a
// message on one.  The connection table changes with task dispatching
// disabled; the TCP transmit lock serialises sends and the end of a
// connection.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_demux_ep.h"

// Starts the listening socket and the daemon (the receive thread, when the
// endpoint opens with TCP): 0, or what failed.
int cnip_demux_tcp_daemon_init(cnip_demux* di);
// Ends the daemon and every connection.
void cnip_demux_tcp_shutdown(cnip_demux* di);
// Sends the message on the connection to its one destination, connecting
// first when there is none: the bytes sent; -11 while the connection is
// being set up; -1 when it failed.
int cnip_demux_xmt_tcp(cnip_demux* di, cnip_msg* msg);
// The connection state of a peer (CNIP_CONN_*), with its socket and slave
// when asked (either may be null).
uint32_t cnip_demux_connlist_get(cnip_demux* di, const cnip_addr* peer, int* sock, OssiThreadId* slave);
