// The member state machine of the server: WAIT_DC until the member's DC
// is in, WAIT_DCACK until it takes the DC sent, WAIT_CR while its CR is
// collected, READY, DEL_WAIT while a member being removed is told so,
// ERROR and DONE; with the enabling and disabling of members.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_ctx.h"

void cnip_csdev_process_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev);
// An event of the server's own for the member, handled at once.
void cnip_cs_internal_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t type);
// A member, or the members of a channel that match the flag mask,
// enabled or disabled.
int cnip_cs_devctx_enable(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool on);
int cnip_cs_chnl_enable_members(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t mask, bool on);
