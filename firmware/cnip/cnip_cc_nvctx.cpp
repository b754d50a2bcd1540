// The device's stored context: every device volatile until it is built.
#include "firmware/cnip/cnip_cc_nvctx.h"

#include "firmware/cnip/cnip_cc_rtr.h"

int cnip_ccrtr_nvctx_read(cnip_ccrtr_inst* inst) {
  if (inst == nullptr) return -1;
  inst->dc.router_type = 0;
  inst->dc.cea709_flags = 1;
  inst->dc.dev_flags = CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION;
  inst->dc.eto = 64;
  inst->dc.ato = 16;
  CNIP_DBG(CNIP_DBG_DEVICE, ": volatile option - don't create NV map\n");
  return 0;
}

int cnip_ccrtr_nvctx_sync(cnip_ccrtr_inst* inst, int) {
  if (inst != nullptr) inst->nv_write_postponed = 0;
  return 0;
}

int cnip_ccrtr_nvctx_cm_changed(cnip_ccrtr_inst*, const void*) { return 0; }

int cnip_ccrtr_nvctx_chnl_cr_read(cnip_ccrtr_inst*) { return 0; }

int cnip_ccrtr_nvctx_cr_write(cnip_ccrtr_inst*, int, int) { return 0; }

int cnip_ccrtr_nvctx_chnl_cr_write(cnip_ccrtr_inst*, int) { return 0; }

void cnip_ccrtr_nvctx_chnl_cr_remove(cnip_ccrtr_inst*) {}
