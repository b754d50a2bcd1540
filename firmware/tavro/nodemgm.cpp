#include "firmware/tavro/nodemgm.h"

#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_stack.h"

// The message itself needs the transmit side; the chip's events are armed
// again, as after every service-pin message.
int32_t NmServicePinMessage(uint32_t device) {
  if (unitCtx != nullptr && int32_t(device) < iNumQnRequested && unitCtx[device].state == TAVRO_DEV_RUNNING) {
    RegisterKdiEvents(&unitCtx[device]);
  }
  return 1;
}
