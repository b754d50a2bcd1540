// Update propagation and the answers to list requests: the pass that
// brings members' DCs up to date and purges deleted members, and the CM,
// SL and CR answers, with the segmented answers held for a fetch.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_ctx.h"

// The pass over every channel (at the tick, or at once on request); the
// tick is armed for the next pass a second after this one began.
int cnip_cs_propagate_updates(cnip_cs_ctx* cs);
// The lists of the channel pushed to its members now.
int cnip_cs_chnl_propagate_lists(cnip_cs_ctx* cs, cnip_chnl* chnl);
// A pass asked for at once (a channel set) counts as one: the next pass
// at the tick comes a second after it, never sooner.
void cnip_cs_propagate_next_in_a_second(cnip_cs_ctx* cs);
int cnip_cs_send_response(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* req);
