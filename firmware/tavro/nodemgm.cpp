#include "firmware/tavro/nodemgm.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"

int32_t iNmInstallUnitIndex;

namespace {

constexpr uint8_t kServicePinCode = 0x7F;
constexpr uint32_t kServicePinLength = 15;

void reset_nodemgm() { iNmInstallUnitIndex = 0; }

// The service pin message goes back to its pool when it has left.
int free_when_done(TavroMsgOut* m, TavroMsgIn* response, uintptr_t) {
  if (response == nullptr) OssiBufferPoolFree(m);
  return 1;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_nodemgm, "nodemgm", 60, nullptr, reset_nodemgm);

int32_t NmServicePinMessage(uint32_t device) {
  if (unitCtx == nullptr || int32_t(device) >= iNumQnRequested) return 1;
  TavroUnitCtx* dev = &unitCtx[device];
  if (dev->state != TAVRO_DEV_RUNNING) return 1;
  RegisterKdiEvents(dev);
  TavroMsgOut* m = TavroInitMsgOut(dev->handle, nullptr, int32_t(kServicePinLength), -1, 0, 0, kServicePinCode,
                                   TAVRO_SVC_UNACKD);
  if (m == nullptr) {
    _ErrorFunctionLong(0x00070002, "Could not allocate memory for NP message");
    return 1;
  }
  iNmInstallUnitIndex = 0;
  m->completion = free_when_done;
  std::memset(m->dest, 0, sizeof m->dest);
  m->dest[0] = TAVRO_AT_BROADCAST;
  m->domain_length = 0;
  m->src_subnet = 0;
  m->src_node = 0;
  uint8_t* d = m->data;
  d[0] = kServicePinCode;
  std::memcpy(d + 1, dev->node.mem.ro, 6);
  std::memcpy(d + 7, dev->node.mem.ro + 13, 8);
  m->status = TAVRO_ST_TAKEN;
  if (SndMessage(m) < 0) OssiBufferPoolFree(m);
  return 1;
}

// Until the commands are executed, requests and messages are dropped.
void ProcessNmRequestMessage(TavroMsgIn* r) { TavroConfirmPacket(r); }
int ProcessNmMessage(TavroMsgIn* r) {
  TavroConfirmPacket(r);
  return 0;
}
