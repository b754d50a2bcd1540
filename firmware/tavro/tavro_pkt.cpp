/*
 * Prepares, sends, receives and releases the packets that pass between application threads and the
 * stack. TavroSendPacket only puts a prepared message on msgQueue; TavroFlushPackets signals the
 * scheduler row that deals with it. Received packets and indications are taken from the shared or
 * a device's own queue and given back through TavroConfirmPacket, which frees them, queues the
 * attached response or leaves them to ProcessConfirmation. The kind in the packet head decides
 * which structure a pointer is read as, so it is tested before every cast to a specific packet
 * type in the public calls.
 */
#include "firmware/tavro/tavro_pkt.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nvapi.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_sched.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint32_t kConfirmWarning = 0x00070003;
constexpr uint8_t kNvFetchResponse = 0x33;

uint8_t kind_of(const void* p) { return static_cast<const TavroPacketHead*>(p)->kind; }

bool is_out(uint8_t k) { return k == TAVRO_PK_MSG_OUT || k == TAVRO_PK_REQ_OUT || k == TAVRO_PK_NV_OUT || k == TAVRO_PK_NVPOLL_OUT; }
// A range test: it relies on the indication kinds being numbered without a gap from
// TAVRO_PK_ONLINE to TAVRO_PK_NV_INFO.
bool is_indication(uint8_t k) { return k >= TAVRO_PK_ONLINE && k <= TAVRO_PK_NV_INFO; }

// Null for an unknown handle and for a device that is not running, so callers cannot tell the two
// apart.
TavroUnitCtx* running_device(KdiHandle h) {
  TavroUnitCtx* dev = GetQnCtxFromHandle(h);
  return dev != nullptr && dev->state == TAVRO_DEV_RUNNING ? dev : nullptr;
}

// The common part of the four preparation calls.
TavroMsgOut* prepare(TavroUnitCtx* dev, void* buffer, int32_t length, uint8_t kind) {
  // The length is kept in 16-bit fields, so 65535 is the most that fits.
  if (length < 0 || length > 0xFFFF) return nullptr;
  void* mem = buffer;
  // A caller's own buffer must hold the descriptor and the data behind it; its size is not known
  // here. The TavroGet...Length calls give the number of bytes needed.
  if (mem == nullptr) {
    if (msgOutBuffer == nullptr) return nullptr;
    mem = OssiBufferPoolAlloc(msgOutBuffer, uint32_t(sizeof(TavroMsgOut) + size_t(length)));
    if (mem == nullptr) return nullptr;
  }
  auto* m = static_cast<TavroMsgOut*>(mem);
  // Clears the descriptor only; the data bytes behind it keep whatever the buffer held.
  std::memset(m, 0, sizeof *m);
  m->head.kind = kind;
  m->length = uint16_t(length);
  m->alloc_length = uint16_t(length);
  m->nv_index = -1;
  m->addr_index = -1;
  m->dev_index = uint8_t(dev->index);
  m->handle = dev->handle;
  m->dev = dev;
  m->status = TAVRO_ST_PREPARED;
  m->start = reinterpret_cast<uint8_t*>(m + 1);
  m->data = m->start;
  // Decides ownership later: TavroFree and TavroConfirmPacket return only a buffer that was taken
  // from the pool here.
  m->by_stack = buffer == nullptr ? 1 : 0;
  return m;
}

TavroMsgOut* msg_out(KdiHandle h, void* buffer, int32_t length, int32_t addr_index, uint8_t priority,
                     uint8_t authenticated, uint8_t code, uint8_t service, uint8_t kind) {
  TavroUnitCtx* dev = running_device(h);
  if (dev == nullptr) return nullptr;
  TavroMsgOut* m = prepare(dev, buffer, length, kind);
  if (m == nullptr) return nullptr;
  m->addr_index = addr_index;
  m->priority = priority;
  m->authenticated = authenticated;
  m->code = code;
  m->service = service;
  return m;
}

// The size of an NV from the stack, through the mailbox; false when it
// could not be had (a timeout, or no such device or NV).
bool nv_size(KdiHandle h, int32_t index, int32_t* size) {
  int32_t s = 0;
  if (TavroGetNvSizeEx(h, index, &s) != 0) return false;
  // A reported size of 255 counts as no size, just like a negative one.
  if (s < 0 || s == 255) return false;
  *size = s;
  return true;
}

void free_packet(void* p) { OssiBufferPoolFree(p); }

// A negative length counts as 0, which leaves the size of the descriptor alone.
int length_of(int32_t length, size_t descriptor, uint32_t* out) {
  if (out == nullptr) return 12;
  *out = uint32_t(descriptor + size_t(length < 0 ? 0 : length));
  return 0;
}

// Queues a request's response for row 2.
bool queue_response(TavroMsgIn* in) {
  // False tells TavroConfirmPacket that no response is attached, so the packet has to take the
  // ordinary confirmation path.
  TavroRespOut* r = in->response;
  if (r == nullptr) return false;
  {
    PacketDispatchLock lock;
    PacketQueuePut(&respQueue, r);
  }
  TavroSchedSignal(TAVRO_ROW_RESP);
  return true;
}

// Confirmations are released in batches; one that ends a request the node
// sent itself is not kept waiting, since its sender waits for it.
void confirm_like_message(void* p, bool urgent) {
  bool signal = urgent;
  {
    PacketDispatchLock lock;
    PacketQueuePut(&confirmQueue, p);
    ++confirmCnt;
    // A setting of 0 or less means batches of 20: the first 19 confirmations only wait in the
    // queue, and the 20th resets the count and signals the row for all of them.
    uint32_t batch = stackInitGlobals.w[TAVRO_IP_CONFIRM_BATCH] > 0 ? uint32_t(stackInitGlobals.w[TAVRO_IP_CONFIRM_BATCH]) : 20;
    if (confirmCnt >= batch || urgent) {
      confirmCnt = 0;
      signal = true;
    }
  }
  if (signal) TavroSchedSignal(TAVRO_ROW_CONFIRM);
}

// A buffer handed out by one of the stack's pools and not yet returned.
bool live_pool_buffer(const void* p) {
  // Reads the pool header that lies just in front of the buffer, so the pointer must have come
  // from a pool.
  const auto* h = reinterpret_cast<const OssiBufHeader*>(static_cast<const uint8_t*>(p) - OSSI_BUF_HDR_SIZE);
  return (h->flags & OSSI_BUF_INUSE) != 0;
}

}  // namespace

// ---- preparing ------------------------------------------------------------------------

TavroMsgOut* TavroInitMsgOut(KdiHandle h, void* buffer, int32_t length, int32_t addr_index, uint8_t priority,
                             uint8_t authenticated, uint8_t code, uint8_t service) {
  if (service > TAVRO_SVC_UNACKD) return nullptr;
  return msg_out(h, buffer, length, addr_index, priority, authenticated, code, service, TAVRO_PK_MSG_OUT);
}

TavroMsgOut* TavroInitReqOut(KdiHandle h, void* buffer, int32_t length, int32_t addr_index, uint8_t priority,
                             uint8_t authenticated, uint8_t code) {
  return msg_out(h, buffer, length, addr_index, priority, authenticated, code, TAVRO_SVC_REQUEST, TAVRO_PK_REQ_OUT);
}

TavroMsgOut* TavroInitNvOut(KdiHandle h, void* buffer, int32_t length, int32_t nv_index) {
  // Tested first so that no mailbox request is spent on a device that is not running.
  if (running_device(h) == nullptr) return nullptr;
  // A timed-out size lookup must not pass for a 20-byte NV.
  if (length < 0 && !nv_size(h, nv_index, &length)) return nullptr;
  // Looked up again because nv_size() may have waited for the stack task, and the device can have
  // been stopped or closed meanwhile.
  TavroUnitCtx* dev = running_device(h);
  if (dev == nullptr) return nullptr;
  TavroMsgOut* m = prepare(dev, buffer, length, TAVRO_PK_NV_OUT);
  if (m != nullptr) m->nv_index = int16_t(nv_index);
  return m;
}

TavroMsgOut* TavroInitNvReqOut(KdiHandle h, void* buffer, int32_t length, int32_t nv_index) {
  // Unlike TavroInitNvOut, a negative length is refused here and not looked up.
  if (length < 0) return nullptr;
  TavroUnitCtx* dev = running_device(h);
  if (dev == nullptr) return nullptr;
  TavroMsgOut* m = prepare(dev, buffer, length, TAVRO_PK_NVPOLL_OUT);
  if (m != nullptr) m->nv_index = int16_t(nv_index);
  return m;
}

int TavroGetMsgOutLength(int32_t length, uint32_t* out) { return length_of(length, sizeof(TavroMsgOut), out); }
int TavroGetReqOutLength(int32_t length, uint32_t* out) { return length_of(length, sizeof(TavroMsgOut), out); }
int TavroGetNvOutLength(int32_t length, uint32_t* out) { return length_of(length, sizeof(TavroMsgOut), out); }
int TavroGetNvReqOutLength(int32_t length, uint32_t* out) { return length_of(length, sizeof(TavroMsgOut), out); }

// ---- responses -----------------------------------------------------------------------------

namespace {

// Allocates a response and ties it to its request in both directions: confirming the request finds
// the response, and freeing the response can clear the link. The extra bytes lie between the
// descriptor and the data, so that a header can later be written in front of the data without
// moving it.
TavroRespOut* alloc_resp(TavroMsgIn* request, int32_t length, uint32_t extra) {
  if (request == nullptr || length < 0 || length > 0xFFFF || respOutBuffer == nullptr) return nullptr;
  void* mem = OssiBufferPoolAlloc(respOutBuffer, uint32_t(sizeof(TavroRespOut) + size_t(length) + extra));
  if (mem == nullptr) return nullptr;
  auto* r = static_cast<TavroRespOut*>(mem);
  std::memset(r, 0, sizeof *r);
  r->head.kind = TAVRO_PK_RESP_OUT;
  r->nv_index = -1;
  r->alloc_length = uint16_t(length);
  r->data = reinterpret_cast<uint8_t*>(r + 1) + extra;
  r->cur = r->data;
  r->cur_length = uint16_t(length);
  r->request = request;
  request->response = r;
  return r;
}

}  // namespace

TavroRespOut* TavroAllocRespOut(TavroMsgIn* request, int32_t length, uint8_t code) {
  TavroRespOut* r = alloc_resp(request, length, 0);
  if (r != nullptr) r->code = code;
  return r;
}

TavroRespOut* TavroAllocNvRespOut(TavroMsgIn* poll, int32_t length) {
  if (poll == nullptr) return nullptr;
  // A negative length asks the stack for the size of the polled NV; if that fails, no response is
  // made.
  if (length < 0 && !nv_size(poll->handle, poll->nv_index, &length)) return nullptr;
  TavroRespOut* r = alloc_resp(poll, length, TAVRO_NV_RESP_EXTRA);
  if (r == nullptr) return nullptr;
  if (poll->nm) {
    // A network-management NV fetch: code 0x33 and the NV index in front
    // of the value (one byte, or 255 and two bytes from 255 on).
    r->code = kNvFetchResponse;
    uint16_t index = uint16_t(poll->nv_index);
    // The header is written backwards from the data. Index 5 adds the single byte 5; index 300 is
    // 0x012C and adds 255, 0x01, 0x2C in sending order, so cur_length grows by 3.
    // TAVRO_NV_RESP_EXTRA must leave room for the longer form.
    if (index < 255) {
      *--r->cur = uint8_t(index);
      r->cur_length = uint16_t(r->cur_length + 1);
    } else {
      *--r->cur = uint8_t(index);
      *--r->cur = uint8_t(index >> 8);
      *--r->cur = 255;
      r->cur_length = uint16_t(r->cur_length + 3);
    }
  } else {
    r->head.kind = TAVRO_PK_NVRESP_OUT;
    r->nv_index = poll->nv_index;
  }
  return r;
}

// ---- sending and releasing ------------------------------------------------------------------

int TavroSendPacket(void* packet) {
  if (packet == nullptr) return 12;
  uint8_t k = kind_of(packet);
  if (!is_out(k)) return 9;
  auto* m = static_cast<TavroMsgOut*>(packet);
  TavroUnitCtx* dev = m->dev;
  // The handle must still lead to the device the packet was prepared for, so a packet that
  // outlived its device is refused.
  if (dev == nullptr || GetQnCtxFromHandle(m->handle) != dev || dev->state != TAVRO_DEV_RUNNING) return 14;
  if (k == TAVRO_PK_MSG_OUT || k == TAVRO_PK_REQ_OUT) {
    // A negative index passes as no table entry. Others must lie below word 1 of the accepted
    // parameters, so the default of 15 allows 0 to 14.
    if (m->addr_index >= 0 && m->addr_index >= dev->params.w[1]) return 3;
  } else if (m->nv_index < 0 || uint32_t(m->nv_index) >= dev->node.mem.nv_table_size) {
    return 5;
  }
  m->status = TAVRO_ST_QUEUED;
  PacketDispatchLock lock;
  PacketQueuePut(&msgQueue, m);
  // Counted under the same lock as the queueing; take() lowers the count when the packet comes
  // back to a receiver.
  ++dev->stats.held_out;
  return 0;
}

int TavroFlushPackets() { return TavroSchedSignal(TAVRO_ROW_MSG); }

// Meant for packets that were prepared but not sent. Received packets and indications give 8,
// since they go back through TavroConfirmPacket.
int TavroFree(void* packet) {
  if (packet == nullptr) return 12;
  uint8_t k = kind_of(packet);
  if (is_out(k)) {
    // A caller's own buffer stays with the caller.
    if (static_cast<TavroMsgOut*>(packet)->by_stack) free_packet(packet);
    return 0;
  }
  if (k == TAVRO_PK_RESP_OUT || k == TAVRO_PK_NVRESP_OUT) {
    auto* r = static_cast<TavroRespOut*>(packet);
    // Clears the link from the request, so that confirming it later does not queue a freed
    // response. A link to a different response is left alone.
    if (r->request != nullptr && r->request->response == r) r->request->response = nullptr;
    free_packet(packet);
    return 0;
  }
  return 8;
}

// Ends the application's use of a packet; 21 means that it was confirmed before. The caller must
// not touch the packet after a 0, unless it is an outgoing one in the caller's own buffer.
int TavroConfirmPacket(void* packet) {
  if (packet == nullptr) return 12;
  uint8_t k = kind_of(packet);
  if (is_out(k)) {
    auto* m = static_cast<TavroMsgOut*>(packet);
    if (m->confirmed) return 21;
    m->confirmed = 1;
    if (m->by_stack) free_packet(m);
    return 0;
  }
  if (is_indication(k)) {
    // An indication already returned to its pool cannot be confirmed again.
    auto* ind = static_cast<TavroIndication*>(packet);
    if (ind->confirmed || !live_pool_buffer(ind)) return 21;
    ind->confirmed = 1;
    free_packet(ind);
    return 0;
  }
  if (!tavro_pk_in(k)) return 9;
  auto* in = static_cast<TavroMsgIn*>(packet);
  if (in->confirmed) return 21;
  in->confirmed = 1;
  switch (k) {
    case TAVRO_PK_RESP_IN:
    case TAVRO_PK_NVRESP_IN:
      free_packet(in);
      return 0;
    case TAVRO_PK_REQ_IN:
    case TAVRO_PK_NVPOLL_IN:
      // With a response attached, the request goes no further here: the response is queued and
      // still points to it. Without one it joins the confirmation queue below.
      if (queue_response(in)) return 0;
      break;
    case TAVRO_PK_NV_IN:
      if (in->drop_on_confirm) {
        free_packet(in);
        return 0;
      }
      // An NV update that arrived as a network-management request can carry a response as well.
      if (in->nm && in->service == TAVRO_SVC_REQUEST && queue_response(in)) return 0;
      break;
    default:
      break;
  }
  // Urgent only for a request that has an originator; the rest wait for the batch to fill.
  confirm_like_message(in, in->originator != nullptr && k == TAVRO_PK_REQ_IN);
  return 0;
}

uint8_t* TavroGetDataPointer(void* packet) {
  if (packet == nullptr) return nullptr;
  uint8_t k = kind_of(packet);
  if (is_out(k)) return static_cast<TavroMsgOut*>(packet)->start;
  // Points at the value itself, behind any NV index bytes that TavroAllocNvRespOut wrote in front
  // of it.
  if (k == TAVRO_PK_RESP_OUT || k == TAVRO_PK_NVRESP_OUT) return static_cast<TavroRespOut*>(packet)->data;
  if (tavro_pk_in(k)) return static_cast<TavroMsgIn*>(packet)->data;
  return nullptr;
}

// ---- receiving ---------------------------------------------------------------------------------

namespace {

// Removes the next packet, or returns null when the queue is empty, and lowers the held count of
// its device in the same locked step. The counts stop at 0, and indications are not counted.
void* take(PacketQueue* q) {
  PacketDispatchLock lock;
  void* p = PacketQueueGet(q);
  if (p == nullptr) return nullptr;
  uint8_t k = kind_of(p);
  if (is_out(k)) {
    TavroUnitCtx* dev = static_cast<TavroMsgOut*>(p)->dev;
    if (dev != nullptr && dev->stats.held_out > 0) --dev->stats.held_out;
  } else if (tavro_pk_in(k)) {
    TavroUnitCtx* dev = static_cast<TavroMsgIn*>(p)->dev;
    if (dev != nullptr && dev->stats.held_in > 0) --dev->stats.held_in;
  }
  return p;
}

}  // namespace

void* TavroReceivePacket() { return take(&dataInQueue); }

void* TavroReceivePacketEx(KdiHandle h) {
  // The device need not be running, so packets left in its queue can still be fetched after a
  // stop.
  TavroUnitCtx* dev = GetQnCtxFromHandle(h);
  if (dev == nullptr) return nullptr;
  return take(&dev->rcv_queue);
}

int TavroRegisterCallback(KdiHandle h, void (*callback)(KdiHandle, uintptr_t), uintptr_t user) {
  if (callback == nullptr) return 12;
  TavroUnitCtx* dev = GetQnCtxFromHandle(h);
  if (dev == nullptr) return 1;
  // The callback can only be changed while the device is not running; function and user value are
  // then set together under the lock.
  if (dev->state == TAVRO_DEV_RUNNING) return 11;
  PacketDispatchLock lock;
  dev->callback = callback;
  dev->callback_user = user;
  return 0;
}

int32_t ProcessConfirmation(uint32_t) {
  // Empties the whole queue, so one signal is enough for a full batch.
  while (void* p = PacketQueueGet(&confirmQueue)) {
    uint8_t k = kind_of(p);
    switch (k) {
      case TAVRO_PK_MSG_IN:
      case TAVRO_PK_REQ_IN:
      case TAVRO_PK_NV_IN:
      case TAVRO_PK_NVPOLL_IN:
        ConfirmMsgIn(static_cast<TavroMsgIn*>(p));
        break;
      // TavroConfirmPacket does not queue these kinds, so one found here is only reported.
      case TAVRO_PK_RESP_IN:
      case TAVRO_PK_NVRESP_IN:
      case TAVRO_PK_ONLINE:
      case TAVRO_PK_OFFLINE:
      case TAVRO_PK_RESET_BEGIN:
      case TAVRO_PK_WINK:
        _ErrorFunctionLong(kConfirmWarning, "Tried to confirm response in packet!");
        break;
      default:
        // Kinds above TAVRO_PK_NVRESP_OUT that have no case of their own pass without a message.
        if (k <= TAVRO_PK_NVRESP_OUT) _ErrorFunctionLong(kConfirmWarning, "Tried to confirm invalid packet!");
        break;
    }
  }
  return 1;
}
