// The CEA-852 transport endpoint: one CEA-852 address of the router on the
// IP side.  A UDP socket bound to an address and port, a receive thread
// that splits every datagram into packets, checks them (version, protocol,
// digest) and hands each survivor to the owner's receive callback or to the
// handler of its vendor code, and the transmit path: digest, TCP or UDP,
// one datagram per destination, and aggregation of data packets into
// bunches per destination.  Optional parts on the same record: a TCP
// daemon with up to four connections, and a second socket for multicast
// groups on another port.
//
// Packets travel as `cnip_msg` records; a callback owns the message it
// gets.  Counters, vendor handlers, the connection table and the
// aggregation list are touched in short sections with task dispatching
// disabled; no lock is held across a callback.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux_ep.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/ossi/ossi.h"

// Opens an endpoint on the address and port (host order; 0 = any, port 0
// = a free one).  0 and the endpoint; the negated errno when the socket
// cannot be made or bound; -1 for another failure; the TCP daemon's result
// when it cannot start.
int cnip_demux_init(uint32_t ip, uint16_t port, uint8_t open_flags, cnip_demux_rcv_cb cb, void* user,
                    cnip_demux** out);
// Closes the endpoint (null: 0).  0; -62 when the aggregation thread did
// not confirm within 1 s (the close stops there) or the receive thread
// within 10 s; -1 when a semaphore or the wake-up socket could not be made.
// The owner must not touch the endpoint afterwards.
int cnip_demux_shutdown(cnip_demux* di);
// To the socket: sends the message to its destinations; the message is
// consumed in every case.  0 when sent (a UDP datagram that failed included); -11 while a
// required TCP connection is being set up, -1 when TCP was required without
// UDP fallback and failed.
int cnip_demux_xmt_msg(cnip_demux* di, cnip_msg* msg);
// Adds (callback) or cancels (null) the handler of a vendor code: 0, or -1
// for a null endpoint, a code that has a handler already or a full table.
int cnip_demux_register_vendor(cnip_demux* di, uint16_t vendor, cnip_demux_rcv_cb cb, void* user);
// The packet type that travels without digest under that vendor code
// (type 0 clears it): 0, or -1 when another exemption is set.
int cnip_demux_register_nonauth_msg(cnip_demux* di, uint16_t vendor, uint8_t type);
// Turns authentication on (flags bit 0, a 16-byte secret) or off: 0, or -1
// for a null secret or another length (nothing changes then).
int cnip_demux_set_security(cnip_demux* di, uint8_t flags, const uint8_t* secret, int secret_len);
// Turns aggregation on (flags bit 2) with the time in ms, or off (what is
// bunched leaves at once): 0, or -1 when the aggregation thread cannot
// start.
int cnip_demux_set_aggregation(cnip_demux* di, uint8_t flags, uint8_t ms);
// Joins a multicast group {IP, port (0: the endpoint's)} (host order).
int cnip_demux_mcast_join(cnip_demux* di, const cnip_addr* group);
int cnip_demux_stat_get(cnip_demux* di, cnip_demux_stat* out);
int cnip_demux_stat_clear(cnip_demux* di);

// The internal steps, for tests and the diagnostics (the digest and the
// send of one datagram are in cnip_demux_ep.h).
// The connection state of a peer (0 none) and its socket (-1 none).
uint32_t cnip_demux_connlist_get_sock(cnip_demux* di, const cnip_addr* peer, int* sock);
