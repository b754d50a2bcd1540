#include "firmware/tavro/netdiag.h"

#include <cstring>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nmshared.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/pres_lay.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/unitmem.h"

namespace {

constexpr uint8_t kVersion = 128;
constexpr uint8_t kProxy = 0x52;
constexpr uint32_t kProxyTarget = 11;  // sub-command and the 10 target bytes
constexpr uint32_t kMemoryWarning = 0x00070002;


void put_counters(TavroUnitCtx* dev, NmWork* w) {
  for (int i = 0; i < 5; ++i) NmPut16(w, dev->stats.counters[i]);
}

void query_status(TavroUnitCtx* dev, NmWork* w) {
  UpdateNodeStatistics(dev);
  w->code = 0x31;
  put_counters(dev, w);
  NmPut(w, dev->node.flags.reset_cause);
  NmPut(w, TavroNodeState(dev));
  NmPut(w, kVersion);
  NmPut(w, dev->node.flags.last_error);
  NmPut(w, dev->node.mem.ro[6]);
}

void clear_status(TavroUnitCtx* dev) {
  UpdateNodeStatistics(dev);
  std::memset(dev->stats.counters, 0, sizeof dev->stats.counters);
  std::memset(dev->stats.words, 0, sizeof dev->stats.words);
  dev->stats.lock = 0;
  dev->node.flags.reset_cause = 0;
  if (WriteFlagsRecSync(dev) < 0) TavroSyncFailed();
}

// An answer to the received request that a forwarded proxy relays.
void answer(TavroMsgIn* request, uint8_t code, const uint8_t* data, uint32_t length) {
  TavroRespOut* resp = TavroAllocRespOut(request, int32_t(length), code);
  if (resp == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, "Could not get memory for resp message!");
    TavroConfirmPacket(request);
    return;
  }
  if (length != 0) std::memcpy(resp->data, data, length);
  TavroConfirmPacket(request);
}

// The completion of a forwarded proxy request: the target's answer goes
// to the requester as the answer of its request; without one it gets the
// failure code.
int relay(TavroMsgOut* m, TavroMsgIn* response, uintptr_t) {
  if (response != nullptr) {
    if (m->originator != nullptr) {
      answer(m->originator, response->code, response->data, response->length);
      m->originator = nullptr;
    }
    TavroConfirmPacket(response);
    return 0;
  }
  if (m->originator != nullptr) answer(m->originator, 0x12, nullptr, 0);
  OssiBufferPoolFree(m);
  return 1;
}

// Forwards the sub-command to the target the request describes: its
// unique id when one is given, else its subnet and node.  False when it
// could not leave (the requester is answered with the failure code).
bool forward(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* t = r->data;
  TavroMsgOut* m = TavroInitReqOut(dev->handle, nullptr, 1, -1, 0, 0, kProxy);
  if (m == nullptr) return false;
  std::memset(m->dest, 0, sizeof m->dest);
  bool id = false;
  for (int i = 5; i <= 10; ++i) id = id || t[i] != 0;
  m->dest[0] = id ? TAVRO_AT_UNIQUE_ID : TAVRO_AT_SUBNET_NODE;
  m->dest[1] = uint8_t((t[1] & 0x7F) << 1);
  m->dest[2] = TavroSwapNibbles(t[2]);
  m->dest[3] = TavroSwapNibbles(t[3]);
  m->dest[4] = t[4];
  if (id) std::memcpy(m->dest + 5, t + 5, 6);
  m->start[0] = t[0];
  m->status = TAVRO_ST_TAKEN;
  m->completion = relay;
  m->originator = r;
  if (!TavroBindDomain(m)) {
    m->originator = nullptr;
    OssiBufferPoolFree(m);
    return false;
  }
  m->data -= 1;
  m->length = uint16_t(m->length + 1);
  m->data[0] = kProxy;
  if (SndRequest(m) < 0) {
    // Never left: completed here, which answers the requester.
    m->status = TAVRO_ST_FAILED;
    TransCompleted(m);
  }
  return true;
}

void proxy(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length == 0) {
    w->code = 0x12;
    return;
  }
  const uint8_t sub = r->data[0];
  if (r->length <= 2) {
    switch (sub) {
      case 0:
        if (NodeConfigured(dev)) {
          w->send = 0;
          return;
        }
        w->code = 0x32;
        NmPutBytes(w, dev->node.mem.ro, 6);
        NmPutBytes(w, dev->node.mem.ro + 13, 8);
        NmPut(w, 0);
        NmPut(w, 0);
        return;
      case 1:
        UpdateNodeStatistics(dev);
        w->code = 0x32;
        put_counters(dev, w);
        NmPut(w, dev->node.flags.reset_cause);
        NmPut(w, TavroNodeState(dev));
        NmPut(w, uint8_t(dev->node.mem.ro[7] >> 4));
        NmPut(w, dev->node.flags.last_error);
        NmPut(w, dev->node.mem.ro[6]);
        NmPut(w, 0);
        return;
      case 2:
        w->code = 0x12;
        return;
      default:
        w->send = 0;
        return;
    }
  }
  // A target needs its ten bytes: a shorter request is refused.
  if (r->length < kProxyTarget || !forward(r)) {
    w->code = 0x12;
    return;
  }
  // The request waits, unconfirmed, for the target's answer.
  w->send = 0;
  w->handed = 1;
}

}  // namespace

void ExecuteNdRequest(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  switch (r->code) {
    case 0x51:
      return query_status(dev, w);
    case 0x52:
      return proxy(r, w);
    case 0x53:
      clear_status(dev);
      w->code = 0x33;
      return;
    case 0x54:
      w->code = 0x14;
      return;
    default:
      w->code = uint8_t(0x10 | (r->code & 0x0F));
      return;
  }
}

void ProcessNdRequestMessage(TavroMsgIn* r) {
  NmWork w{};
  w.send = 1;
  ExecuteNdRequest(r, &w);
  if (w.handed) return;
  if (!w.send) {
    TavroConfirmPacket(r);
    return;
  }
  if ((w.code & 0x30) != 0x30) w.length = 0;
  TavroRespOut* resp = TavroAllocRespOut(r, w.length, w.code);
  if (resp == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, "Could not get memory for resp message!");
    TavroConfirmPacket(r);
    return;
  }
  std::memcpy(resp->data, w.data, w.length);
  SndResponseWithCode(resp);
}

void ProcessNdMessage(TavroMsgIn* r) {
  if (r->code == 0x53) clear_status(r->dev);
  TavroConfirmPacket(r);
}
