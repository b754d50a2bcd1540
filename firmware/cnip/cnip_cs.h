// The CEA-852 configuration server: the channels of an IP network and, in
// each channel, the member devices.  The server registers devices, sends
// each one its device configuration (DC), collects each one's channel
// routing (CR), and pushes the channel membership list (CM) and the send
// list (SL) to all of them; it keeps its state in an NV area and one NV
// block file per channel (cnip_cs_nvctx).
//
// All server state belongs to one owner thread, `cnip_cs_process`.  Other
// threads reach it only through its three event queues: the endpoint's
// receive thread posts received packets, the timer service posts timer
// expiries, and the synchronous API below posts set and query requests and
// waits for them (15 s; the stop 20 s).  A request travels in a record
// allocated for the call, holding copies of the caller's records, which the
// side that finishes last (the caller or the owner thread) frees; a caller
// that timed out therefore never has its own records written later.
//
// Members are told apart by their addresses: the sender address of a
// packet, the private address a packet claims in its NAT extension header,
// and, with roaming, the node ids a registration lists.  None of it is
// authenticated unless the channel uses MD5; CEA-852 peers speak it so.
//
// The server is made of: its records and lookups (cnip_cs_ctx), the lists
// (cnip_cs_lists), the packets (cnip_cs_msg), the requests of the calls
// (cnip_cs_call), the calls themselves (cnip_cs_api), the member state
// machine (cnip_cs_state), the channels and their member records
// (cnip_cs_chnl), registration and membership changes (cnip_cs_reg),
// update propagation and answers (cnip_cs_propagate), the requests carried
// out on the owner thread (cnip_cs_config), and, here, its start and stop
// and the owner thread; its stored state is cnip_cs_nvctx.  Callers
// include this header, which brings in the records and calls of the parts.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_api.h"
#include "firmware/cnip/cnip_cs_call.h"
#include "firmware/cnip/cnip_cs_ctx.h"
#include "firmware/cnip/cnip_cs_lists.h"
#include "firmware/cnip/cnip_cs_chnl.h"
#include "firmware/cnip/cnip_cs_propagate.h"
#include "firmware/cnip/cnip_cs_reg.h"
#include "firmware/cnip/cnip_cs_state.h"
#include "firmware/cnip/cnip_cs_msg.h"

// ---------------------------------------------------------------- called from other threads

// 0 and the handle once the owner thread runs, or -1.
int cnip_cs_init(const cnip_cs_init_cfg* cfg, cnip_cs_ctx** out);
// 0 once the owner thread has stopped and released everything (0 at once
// for a null or invalid handle); -62 when it did not confirm within 20 s.
int cnip_cs_shutdown(cnip_cs_ctx* cs);

// ---------------------------------------------------------------- inside the owner thread

uint32_t cnip_cs_process_event(cnip_cs_ctx* cs, evqueue_event* ev);
