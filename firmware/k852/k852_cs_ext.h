// The K852 extension of the configuration server: while the router is its
// channel's configuration server, routers behind NAT routers probe the
// server's port for their public address (0x91, answered 0xD1) and tools
// and routers send it non-authenticated diagnostics (0xEF: the
// authentication request and the NAT diagnostics).  The extension answers
// exactly these, in the server's own thread, with the bodies the router's
// back-end uses; every other K852 packet that reaches the server is
// dropped.  Its context lives as long as the server (the server tells it
// when it stops).
//
// An authentication answer carries a digest keyed with the first channel's
// secret (tools test a secret with it); NAT diagnostics are answered to the
// sender's address, at the reply-to port when one is given.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"

struct cnip_cs_ctx;

struct k852_cs_ext {
  uint32_t state;  // 0 after every message
  uint16_t device_id;
  cnip_cs_ctx* cs;
};

constexpr int K852_CS_EXT_MAX = 8;  // servers with an extension at a time

// 0; -22 for an invalid server; -12 without memory; otherwise the negative
// result of the failed registration (a second one on the same server
// fails and leaves the first in place).
int32_t k852_cs_ext_register(cnip_cs_ctx* cs, uint16_t device_id);
// The server's plug-in callback; it owns the message (none: the server
// stops).
void k852_cs_ext_rcv_msg(cnip_cs_ctx* cs, cnip_msg* msg, uint32_t user);
