// The receive side of the CEA-852 transport endpoint: a datagram split into
// packets, each checked (version, protocol, digest, each failure counted)
// and handed to the owner's receive callback or to the handler of its vendor
// code.  Shared by the endpoint's own socket, its TCP connections and its
// multicast socket.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_demux_ep.h"

// Check failures of one message.
constexpr uint32_t CNIP_DEMUX_FAIL_VERSION = 0x1;
constexpr uint32_t CNIP_DEMUX_FAIL_PROTOCOL = 0x2;
constexpr uint32_t CNIP_DEMUX_FAIL_AUTH = 0x4;

// Frees a list of messages.
void cnip_demux_free_list(cnip_msg* m);
// Reads one datagram from the socket into buf and splits it into a list of
// messages: their count, or negative when the socket failed.
int cnip_demux_msg_rcv(cnip_demux* di, int sock, uint8_t* buf, cnip_msg** out);
int cnip_demux_msg_authenticate(cnip_demux* di, cnip_msg* m);
// Every check of one message, each counted on its own: the failures.
uint32_t cnip_demux_check_one(cnip_demux* di, cnip_msg* m);
// Drops the messages of the list that fail a check.
void cnip_demux_msg_check(cnip_demux* di, cnip_msg** list);
// Hands one message (every message of a list) to its receiver.
void cnip_demux_deliver_one(cnip_demux* di, cnip_msg* m);
void cnip_demux_msg_deliver(cnip_demux* di, cnip_msg* list);
