#include "firmware/tavro/pres_lay.h"

#include "firmware/tavro/tavro_pkt.h"

int32_t ProcessMsgOrNv(uint32_t) {
  auto* m = static_cast<TavroMsgOut*>(PacketQueueGet(&msgQueue));
  if (m == nullptr) return 1;
  m->status = TAVRO_ST_TAKEN;
  TavroCompletePacket(m, TAVRO_ST_FAILED);
  return 0;
}
