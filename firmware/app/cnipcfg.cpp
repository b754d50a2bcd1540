/*
 * Keeps the router's IP record in memory and connects it to a configuration change. An edit works
 * on a copy taken by get_record; put_record brings the copy back into CnipConfig and syncs the
 * area, and its result tells the change whether that worked.
 */
#include "firmware/app/cnipcfg.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/tavro/errorlog.h"

CnipConfigRecord CnipConfig;

namespace {

int store() {
  // The sync names only the area, so CnipConfig has to be mapped to it first, which CNIPDetect
  // does.
  if (OssiNvMemSync(CNIPCFG_NV_ID) != OSSI_OK) {
    _TavroErrorFunctionLong(0x3000042, "Could not sync NV memory area for CNIP configuration");
    return -1;
  }
  return 0;
}

int get_record(void* copy) {
  std::memcpy(copy, &CnipConfig, sizeof CnipConfig);
  return 0;
}

int put_record(const void* copy) {
  std::memcpy(&CnipConfig, copy, sizeof CnipConfig);
  // Texts of the record are used as C strings.
  CnipConfig.host_name[sizeof CnipConfig.host_name - 1] = 0;
  CnipConfig.domain_name[sizeof CnipConfig.domain_name - 1] = 0;
  return store();
}

void reset_cnipcfg() { std::memset(&CnipConfig, 0, sizeof CnipConfig); }

}  // namespace

void SyncCnipConfig() { store(); }

const CfgRecord kCnipConfigRecord{CFGREC_CNIP, sizeof(CnipConfigRecord), CNIPCFG_NV_ID, 0, get_record, put_record};

CnipConfigRecord* CnipCfgEdit(CfgChange& change) {
  return static_cast<CnipConfigRecord*>(change.edit(kCnipConfigRecord));
}

BSP_STARTUP_ENTRY(app_cnipcfg, "cnipcfg", 90, nullptr, reset_cnipcfg);
