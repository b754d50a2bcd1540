// The CEA-852 device's stored context: what a restarted device comes back
// into its channel with (session, DC, CM, SL, its own CR in NV area
// 256 + 4 x instance; the members' CRs in NV block file 259 + 4 x
// instance), written as a whole on every sync with a rate limit for
// routine changes.
//
// Not built yet: until it is, every device runs volatile.  The read sets
// the DC defaults and loads nothing, a sync writes nothing (0), no member
// CR is stored or loaded, and the membership never differs from a stored
// one.
#pragma once

#include <cstdint>

struct cnip_ccrtr_inst;

constexpr int CNIP_NVCTX_SYNC_NOW = 0;
constexpr int CNIP_NVCTX_SYNC_RATELIMIT = 1;

// Sets the DC defaults; the image size, 0 when volatile, -1 on failure.
int cnip_ccrtr_nvctx_read(cnip_ccrtr_inst* inst);
// The image size when written, 0 when volatile or postponed, -1.
int cnip_ccrtr_nvctx_sync(cnip_ccrtr_inst* inst, int mode);
// 1 when the device's CM differs from the one in the image, else 0.
int cnip_ccrtr_nvctx_cm_changed(cnip_ccrtr_inst* inst, const void* image);
// The member CRs loaded, 0 when none, negative on failure.
int cnip_ccrtr_nvctx_chnl_cr_read(cnip_ccrtr_inst* inst);
// Bytes stored, 0 when not stored, negative on failure.
int cnip_ccrtr_nvctx_cr_write(cnip_ccrtr_inst* inst, int index, int lazy);
// Member CRs written, negative when no file is open.
int cnip_ccrtr_nvctx_chnl_cr_write(cnip_ccrtr_inst* inst, int lazy);
// Closes the member CR file and removes it.
void cnip_ccrtr_nvctx_chnl_cr_remove(cnip_ccrtr_inst* inst);
