#include "firmware/kdi/kdi_rdnt.h"

#include "firmware/kdi/kdi_sys.h"

KdiHandle KdiRdntOpen(const char*, const char*, uint32_t, uint32_t, KdiDevice*, KdiDevice*) { return 0; }

uint32_t KdiRdntClose(KdiDevice*) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntSetConfig(KdiDevice*, const KdiConfig*) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntClearRefData(KdiDevice*) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntSetNodeId(KdiDevice*, const uint8_t*) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntSetDomainTE(KdiDevice*, uint32_t, const uint8_t*) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntSetGroup(KdiDevice*, uint32_t, uint32_t, uint32_t) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntSetFilter(KdiDevice*, uint32_t) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntGetFilter(KdiDevice*, uint32_t*) { return KDI_ERROR_INVALID_HANDLE; }
uint32_t KdiRdntWritePacket(KdiDevice*, const uint8_t*, uint32_t, uint32_t* written, uint32_t) {
  if (written != nullptr) *written = 0;
  return KDI_ERROR_INVALID_HANDLE;
}

uint32_t KdiRdntCallBackInterrupt(KdiDevice* dev) {
  _KdiSysCSUnlock(dev->cs);
  return KDI_ERROR_INVALID_HANDLE;
}

uint32_t KdiRdntGetIndices(const KdiDevice*, uint32_t*, uint32_t*) { return 0; }
uint32_t KdiRdntFirstIndex(uint32_t index) { return index; }
