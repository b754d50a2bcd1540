#include "firmware/kdi/kdi_virt.h"

#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_sys.h"

uint32_t KdiL2Receive(KdiDevice* dev, const uint8_t* frame, const uint8_t* trailer, uint32_t length) {
  // The hand-over to the interrupt routine is made under the device's
  // section, so that two producers cannot mix their frames.
  if (dev->cs == nullptr || !_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (length < 2) {
    ++dev->counters[5];
    _KdiSysCSUnlock(dev->cs);
    return 2;
  }
  const bool long_frames = (dev->filter & KDI_FILTER_LONG_FRAMES) != 0;
  if (long_frames ? length + 2 >= 8192 : length > 253) {
    ++dev->counters[6];
    _KdiSysCSUnlock(dev->cs);
    return KDI_ERROR_OUT_OF_RANGE;
  }
  dev->posted |= KDI_EVENT_RECEIVE;
  dev->inj_frame = frame;
  dev->inj_trailer = trailer;
  dev->inj_len = length;
  return KdiDrvVirtualInterrupt(dev);
}

uint32_t KdiL2NodePin(KdiDevice* dev) {
  if (dev->cs == nullptr || !_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  dev->posted |= KDI_EVENT_SERVICE_PIN;
  return KdiDrvVirtualInterrupt(dev);
}
