/*
 * Ties the running CEA-852 device's configuration to the configuration changes as one record.
 * CcCfgAttach must first say where the owner keeps the device; until then reads and writes fail.
 */
#include "firmware/app/ccdevcfg.h"

#include <cstring>

#include "firmware/app/ccdevrecord.h"
#include "firmware/board/startup.h"

namespace {

// Where the running one is kept (its owner's variable): one home for it.
cnip_ccrtr_inst* const* g_device = nullptr;

cnip_ccrtr_inst* running() { return g_device != nullptr ? *g_device : nullptr; }

int get_record(void* copy) {
  cnip_dc dc{};
  // Read into a local first, so a failed read leaves the caller's copy untouched.
  if (CcDevRead(running(), &dc) != 0) return -1;
  std::memcpy(copy, &dc, sizeof dc);
  return 0;
}

int put_record(const void* copy) {
  cnip_dc dc{};
  std::memcpy(&dc, copy, sizeof dc);
  return CcDevWrite(running(), dc);
}

void reset_ccdevcfg() { g_device = nullptr; }

}  // namespace

const CfgRecord kCcDeviceRecord{CFGREC_CC, sizeof(cnip_dc), 0, CFGREC_REPLAY_MERGE, get_record, put_record};

cnip_dc* CcCfgEdit(CfgChange& change) { return static_cast<cnip_dc*>(change.edit(kCcDeviceRecord)); }

void CcCfgAttach(cnip_ccrtr_inst* const* where) {
  g_device = where;
  // Replaying needs a device to write to, so an attach before one runs only remembers the place.
  if (running() != nullptr) CfgReplay(kCcDeviceRecord);
}

BSP_STARTUP_ENTRY(app_ccdevcfg, "ccdevcfg", 90, nullptr, reset_ccdevcfg);
