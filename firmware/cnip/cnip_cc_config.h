// The configuration requests carried out on the owner thread: what a set
// takes over and sets going (a new registration, the stored context
// written, the callbacks called at once), what a query copies into the
// request.
#pragma once

#include "firmware/cnip/cnip_cc_call.h"

// The option bits (null: those in use) applied: the member CR file, the
// auto CRI, the fixed CS; 0, or -5 when the CR file cannot be read.
int cnip_ccrtr_process_options(cnip_ccrtr_inst* inst, const cnip_ccrtr_options* o);
void cnip_ccrtr_process_cc_set(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req);
void cnip_ccrtr_process_cc_qry(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req);
