#include "firmware/kdi/kdi_cnip.h"

#include "firmware/kdi/kdi_mni.h"

KdiCnipDev KdiCnipDevice = {nullptr, -1, {-1, -1, -1, -1, -1, -1, -1, -1, -1}};

uint32_t KdiCnipOpen(KdiDevice*, uint32_t) { return 1; }

uint32_t KdiCnipSetCri(uint32_t, int32_t, uint32_t, const uint8_t*) { return KDI_ERROR_CRI; }

uint32_t KdiCnipSetDevFlags(uint32_t, uint32_t) { return KDI_ERROR_CRI; }

uint32_t KdiCnipCallback(const uint8_t* payload, uint32_t length, KdiDevice* dev) {
  // The payload comes from the IP side: a frame shorter than its own CRC is
  // dropped rather than read before the payload.
  if (payload == nullptr || dev == nullptr || length < 2) return 0;
  KdiL2Receive(dev, payload, payload + length - 2, length - 2);
  return 0;
}
