// The CEA-852 query tool: asks one CEA-852 device for one of its
// structures (device configuration, channel membership, send list, channel
// routing or statistics) the way a configuration server does, and decodes
// the answer.  A tool has a transport endpoint of its own on an ephemeral
// port and room for one outstanding request.  Synchronous queries wait for
// the answer (reassembled from its segments) up to a timeout in ticks;
// an asynchronous query hands the answer to a callback.
//
// The answer is taken from any port of the device asked: devices answer
// from their CEA-852 port, not always the one asked.  Nothing else of the
// sender is checked, as CEA-852 peers speak it (an MD5 secret set with
// cnip_tool_set_security authenticates the device's packets).
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_stat.h"  // cnip_stat: the answer words go to its body
#include "firmware/cnip/cnip_demux.h"
#include "firmware/cnip/cnip_sar.h"
#include "firmware/ossi/ossi.h"

constexpr uint32_t CNIP_TOOL_TAG = 0xc00c1e03;

struct cnip_tool;

// Asynchronous answers: (tool, answer, user value); the callee owns the
// answer.  Runs on the endpoint's receive thread.
using cnip_tool_cb = void (*)(cnip_tool* tool, cnip_msg* answer, uint32_t user);

struct cnip_tool_req {
  OssiSemId sem;          // synchronous queries: released when the answer is there
  uint8_t type;           // 0x60, 0x63, 0x64, 0x66 or 0x68
  uint32_t ip;            // the device asked
  uint16_t port;
  cnip_sar_ctx* sar;      // request head and the segments collected
  cnip_msg* answer;       // the whole answer once it has arrived
  cnip_tool_cb cb;        // asynchronous queries
  uint32_t user;
};

struct cnip_tool {
  uint32_t tag;           // CNIP_TOOL_TAG while alive
  cnip_demux* demux;
  cnip_tool_req* pending;
};

cnip_tool* cnip_tool_init();
// 0, or the endpoint's result when it cannot be shut down (the tool stays).
int cnip_tool_shutdown(cnip_tool* tool);
int cnip_tool_set_security(cnip_tool* tool, uint8_t flags, const uint8_t* secret, int secret_len);

// The decoding queries: -1 when no answer came, else the codec's result.
int cnip_tool_query_dc(cnip_tool* tool, const cnip_addr* peer, cnip_dc* dc, uint32_t timeout);
int cnip_tool_query_cm(cnip_tool* tool, const cnip_addr* peer, cnip_cm* cm, uint32_t timeout);
int cnip_tool_query_sl(cnip_tool* tool, const cnip_addr* peer, cnip_sl* sl, uint32_t timeout);
int cnip_tool_query_cr(cnip_tool* tool, const cnip_addr* peer, cnip_cr* cr, uint32_t ip, uint16_t port,
                       uint32_t timeout);
int cnip_tool_query_stat(cnip_tool* tool, const cnip_addr* peer, cnip_stat* stat, uint8_t flags, uint32_t timeout);

// The answer message (the caller frees it), or null.
cnip_msg* cnip_tool_query_struct(cnip_tool* tool, const cnip_addr* peer, uint8_t type, uint8_t flags, uint32_t ip,
                                 uint16_t port, uint32_t timeout);
// 0; -22 for a bad tool or no callback; -11 while a request is pending;
// -12 without memory; or the negative send result.
int cnip_tool_query_struct_async(cnip_tool* tool, const cnip_addr* peer, uint8_t type, uint8_t flags, uint32_t ip,
                                 uint16_t port, cnip_tool_cb cb, uint32_t user);
// 0, or -22 for a bad tool: drops the pending request.
int cnip_tool_query_struct_cancel(cnip_tool* tool);
