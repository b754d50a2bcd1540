// The redundancy parameters page of the Brisa Duo: the Administrator sets
// the configuration properties of the diagnostic node's functional blocks
// ("/red/parameters") and copies them to the twin router
// ("/red/parameters/copy").  The values live in the blocks; the page reads
// them through their getters and saves them as one change of the node's
// parameters record (rednodecfg), which the blocks take whole or not at
// all.
#pragma once

#include "firmware/web/webpage.h"

void print_red_parameters(webs_t wp, const WebSession* session);
void print_red_parameters_copy(webs_t wp, const WebSession* session);
