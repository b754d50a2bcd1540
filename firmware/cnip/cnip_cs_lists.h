// The channel's lists: the membership list (CM) and the send list (SL) as
// each member is to see them, and their updates under new datetimes.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_ctx.h"

// How a member is listed for a destination (null: for the server's own
// lists).
cnip_addr cnip_csdev_cm_dest(const cnip_devctx* d, const cnip_devctx* dest);
int cnip_cs_fill_cm_list(cnip_cm_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest);
int cnip_cs_fill_sl(cnip_sl_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest);
int cnip_cs_update_cm(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_update_sl(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_post_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl);
