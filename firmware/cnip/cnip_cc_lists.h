// What the device takes from its channel: the DC (and what applying one
// sets going: the own CR's address, the session, the SNTP client, the
// transport's security and aggregation), the CM, the SL and the members'
// CRs.  Each is checked against its sender and its datetime, and decoded
// beside the one in use, so that a body that cannot be read leaves the
// device as it was.
#pragma once

#include "firmware/cnip/cnip_cc_inst.h"

// What became of a received structure.
constexpr int CNIP_CCRTR_APPLIED = 1;
constexpr int CNIP_CCRTR_IGNORED = 0;
constexpr int CNIP_CCRTR_REFUSED = -1;  // answered with a refusing ACK
constexpr int CNIP_CCRTR_HELD = -2;     // a DC of another CS, to be held back

// The DC in use applied; 0.
int cnip_ccrtr_process_dc_data(cnip_ccrtr_inst* inst);
// The CM and the SL forgotten, with the member CRs they no longer list.
void cnip_ccrtr_clear_structures(cnip_ccrtr_inst* inst);
// A received DC, CM, SL or CR (whole, not a segment): CNIP_CCRTR_*.
int cnip_ccrtr_update_struct(cnip_ccrtr_inst* inst, const cnip_msg* msg);
// The server taken on a foreign DC has answered: it is the device's
// server now, also across a restart.
void cnip_ccrtr_roam_answered(cnip_ccrtr_inst* inst);
