// The configuration requests carried out on the owner thread: the sets
// (server, channels, members, plug-ins) and the queries, each on the copies
// its call record holds; the call is done when they return.
#pragma once

#include "firmware/cnip/cnip_cs_call.h"
#include "firmware/cnip/cnip_cs_ctx.h"

void cnip_cs_process_cs_set(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_process_cs_qry(cnip_cs_ctx* cs, evqueue_event* ev);
