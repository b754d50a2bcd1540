#include "firmware/cnip/cnip_cc_rtr.h"

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/kdi/kdi_cnip.h"

namespace {

// No device runs yet, so no handle is one.
bool is_device(const cnip_ccrtr_inst*) { return false; }

const KdiCnipServices kServices = {
    cnip_ccrtr_open,         cnip_cc_cri_register, cnip_cc_cri_set,        cnip_cc_cri_release,
    cnip_core_register_cn_cb, cnip_core_rcv_cn,    cnip_core_get_stat,     cnip_ccrtr_options_get,
    cnip_ccrtr_options_set,
};

}  // namespace

int32_t cnip_ccrtr_open(int32_t, cnip_ccrtr_inst** handle) {
  if (handle != nullptr) *handle = nullptr;
  return -22;
}

int32_t cnip_cc_cri_register(cnip_ccrtr_inst* handle) { return is_device(handle) ? 0 : -1; }

int32_t cnip_cc_cri_set(cnip_ccrtr_inst* handle, int32_t, const cnip_cri*) { return is_device(handle) ? 0 : -1; }

void cnip_cc_cri_release(cnip_ccrtr_inst*, int32_t) {}

int32_t cnip_ccrtr_options_get(cnip_ccrtr_inst* handle, cnip_ccrtr_options*) { return is_device(handle) ? 0 : -1; }

int32_t cnip_ccrtr_options_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_options*) {
  return is_device(handle) ? 0 : -1;
}

void cnip_cc_rtr_startup() { KdiCnipRegister(&kServices); }

BSP_STARTUP_ENTRY(cnip_cc_rtr, "cnip_cc_rtr", 60, cnip_cc_rtr_startup, nullptr);
