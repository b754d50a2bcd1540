#include "firmware/kdi/kdi_mni.h"

#include <cstring>

#include "firmware/kdi/kdi_drv.h"

KdiMniDev KdiMniDevs[KDI_MNI_COUNT];

void KdiMniInitDev(uint32_t index) {
  KdiMniDev& m = KdiMniDevs[index - KDI_INDEX_SUB_CHIP];
  m = KdiMniDev{};
  if (index < KDI_INDEX_SUB_CNIP) {
    m.channel = (index - KDI_INDEX_SUB_CHIP) / 2;
    m.subport = (index - KDI_INDEX_SUB_CHIP) % 2;
    m.has_parent = 1;
  } else if (index < KDI_INDEX_SUB_NULL) {
    m.channel = KDI_INDEX_CNIP;
    m.subport = index - KDI_INDEX_SUB_CNIP;
    m.has_parent = 1;
  } else {
    m.channel = KDI_INDEX_NULL;
    m.subport = index - KDI_INDEX_SUB_NULL;
    m.has_parent = 0;
  }
}

uint32_t KdiL2Receive(KdiDevice* dev, const uint8_t* frame, const uint8_t* trailer, uint32_t length) {
  if (length < 2) {
    ++dev->counters[5];
    return 2;
  }
  bool long_frames = (dev->filter & 0x10000) != 0;
  if (long_frames ? length + 2 >= 8192 : length > 253) {
    ++dev->counters[6];
    return KDI_ERROR_OUT_OF_RANGE;
  }
  dev->posted |= KDI_EVENT_RECEIVE;
  dev->inj_frame = frame;
  dev->inj_trailer = trailer;
  dev->inj_len = length;
  return KdiDrvCallBackInterrupt(dev);
}

uint32_t KdiL2NodePin(KdiDevice* dev) {
  dev->posted |= KDI_EVENT_SERVICE_PIN;
  return KdiDrvCallBackInterrupt(dev);
}

uint32_t KdiMniOpen(KdiDevice*, const char*) { return 1; }

uint32_t KdiMniDetectXcvr(KdiDevice*, uint32_t* type, uint32_t* value) {
  if (type != nullptr) *type = 0;
  if (value != nullptr) *value = 0;
  return 1;
}

uint32_t KdiMniSelectXcvr(KdiDevice* dev, uint32_t* id, uint32_t* port) {
  uint32_t index = KdiIndexOf(dev);
  if (index < KDI_INDEX_SUB_CHIP || id == nullptr || port == nullptr) return KDI_ERROR_CHANNEL_NO_XCVR;
  KdiMniDev& m = KdiMniDevs[index - KDI_INDEX_SUB_CHIP];
  if (*id != 100) {
    m.xcvr_id = *id;
    m.xcvr_port = *port;
    return KDI_OK;
  }
  return KDI_ERROR_CHANNEL_NO_XCVR;  // no channel has a selected transceiver yet
}

uint32_t KdiMniReadRam(KdiDevice*, uint8_t*, uint32_t, uint32_t, uint32_t* done) {
  if (done != nullptr) *done = 0;
  return KDI_ERROR_NOT_SUPPORTED;
}
uint32_t KdiMniWriteRam(KdiDevice*, const uint8_t*, uint32_t, uint32_t, uint32_t* done) {
  if (done != nullptr) *done = 0;
  return KDI_ERROR_NOT_SUPPORTED;
}
uint32_t KdiMniReadRegister(KdiDevice*, uint32_t, uint8_t*, uint32_t) { return KDI_ERROR_NOT_SUPPORTED; }
uint32_t KdiMniWriteRegister(KdiDevice*, uint32_t, const uint8_t*, uint32_t) { return KDI_ERROR_NOT_SUPPORTED; }
