#include "firmware/tavro/rcv.h"

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"

int InitRcv(uint32_t count, uint32_t data) {
  msgInBuffer = OssiBufferPoolCreate(uint32_t(sizeof(TavroMsgIn) + data), count, 0);
  return msgInBuffer != nullptr ? 0 : -1;
}

void CleanUpRcv() {
  OssiBufferPoolDestroy(msgInBuffer);
  msgInBuffer = nullptr;
}

int32_t ProcessIncoming(uint32_t) { return 1; }

// Without the transmit side a response cannot leave: the response and the
// request it answers go back to their pools.
int32_t ProcessResp(uint32_t) {
  auto* r = static_cast<TavroRespOut*>(PacketQueueGet(&respQueue));
  if (r == nullptr) return 1;
  TavroMsgIn* request = r->request;
  OssiBufferPoolFree(r);
  if (request != nullptr) OssiBufferPoolFree(request);
  return 0;
}

int32_t CleanupTimerExpired(uint32_t) { return 1; }

void ConfirmMsgIn(TavroMsgIn* in) { OssiBufferPoolFree(in); }
