#include "firmware/app/ccdevrecord.h"

#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/util/timeh.h"

namespace {

// How long a put waits for the device's area to reach the flash.
constexpr uint32_t kSettleMs = 30000;

}  // namespace

int CcDevRead(cnip_ccrtr_inst* dev, cnip_dc* dc) {
  return dev != nullptr && cnip_ccrtr_config_get(dev, dc) == 0 ? 0 : -1;
}

int CcDevWrite(cnip_ccrtr_inst* dev, const cnip_dc& dc) {
  if (dev == nullptr || cnip_ccrtr_config_set(dev, &dc) != 0) return -1;
  return OssiNvMemSettle(uint32_t(time_ms_to_ticks(kSettleMs))) == OSSI_OK ? 0 : -1;
}
