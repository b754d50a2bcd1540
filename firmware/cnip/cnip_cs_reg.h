// Registration, roaming and membership changes: a DEVREG and a DC
// response taken, a device that registers from a new address or under new
// node ids recognised, devices added automatically, members added, moved
// and their addresses changed.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_call.h"
#include "firmware/cnip/cnip_cs_ctx.h"

// A registration (DEVREG) and a DC response received.
void cnip_cs_devreg(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_dc_response(cnip_cs_ctx* cs, evqueue_event* ev);
// What the configuration requests do to members.
int cnip_cs_member_add_internal(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* info, uint32_t* uid_out);
int cnip_cs_devctx_move(cnip_cs_ctx* cs, cnip_chnl* from, cnip_chnl* to, cnip_devctx** dev);
int cnip_cs_devctx_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx** dev);
