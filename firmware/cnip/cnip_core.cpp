#include "firmware/cnip/cnip_core.h"

int32_t cnip_core_register_cn_cb(cnip_ccrtr_inst*, cnip_cn_cb, void*) { return -1; }

int32_t cnip_core_rcv_cn(cnip_ccrtr_inst*, const uint8_t*, uint32_t, const uint16_t*) { return -1; }

int32_t cnip_core_get_stat(cnip_ccrtr_inst*, uint32_t* words) {
  if (words != nullptr) {
    words[0] = 0;
    words[1] = 0;
  }
  return 0;
}
