/*
 * Moves packets between the application and the stack task through linked queues and owns the two
 * pools outgoing packets are allocated from. Queue operations run with task dispatching off, so
 * tasks cannot see a half-linked list. A received packet goes first through QueueIncomingPacket
 * and then SignalIncomingPacket, so that it is already queued when the application is told.
 */
#include "firmware/tavro/pktqueue.h"

#include "firmware/board/startup.h"
#include "firmware/tavro/tavro_ctx.h"

PacketQueue msgQueue;
PacketQueue respQueue;
PacketQueue dataInQueue;
PacketQueue confirmQueue;
OssiBufPool* msgOutBuffer;
OssiBufPool* respOutBuffer;
OssiBufPool* msgInBuffer;
uint32_t confirmCnt;

namespace {

void reset_packets() {
  msgQueue = respQueue = dataInQueue = confirmQueue = {};
  msgOutBuffer = respOutBuffer = msgInBuffer = nullptr;
  confirmCnt = 0;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_pktqueue, "tavro_pktqueue", 60, nullptr, reset_packets);

void PacketQueueInit(PacketQueue* q) {
  PacketDispatchLock lock;
  q->head = q->tail = nullptr;
}

// The link lies in the packet itself, so a packet can be on one queue at a time.
void PacketQueuePut(PacketQueue* q, void* packet) {
  auto* p = static_cast<TavroPacketHead*>(packet);
  PacketDispatchLock lock;
  p->link = nullptr;
  if (q->tail == nullptr) {
    q->head = p;
  } else {
    q->tail->link = p;
  }
  q->tail = p;
}

void* PacketQueueGet(PacketQueue* q) {
  PacketDispatchLock lock;
  TavroPacketHead* p = q->head;
  if (p == nullptr) return nullptr;
  q->head = p->link;
  // An empty queue must have a null tail, because PacketQueuePut tests the tail to decide whether
  // to set the head.
  if (q->head == nullptr) q->tail = nullptr;
  p->link = nullptr;
  return p;
}

int TavroPacketPoolsInit(uint32_t msg_count, uint32_t msg_data, uint32_t resp_count, uint32_t resp_data) {
  msgOutBuffer = OssiBufferPoolCreate(uint32_t(sizeof(TavroMsgOut) + msg_data), msg_count, 0);
  if (msgOutBuffer == nullptr) return -1;
  respOutBuffer = OssiBufferPoolCreate(uint32_t(sizeof(TavroRespOut) + resp_data + TAVRO_NV_RESP_EXTRA), resp_count, 0);
  // Both pools exist or neither does: the first is given back when the second cannot be made.
  if (respOutBuffer == nullptr) {
    OssiBufferPoolDestroy(msgOutBuffer);
    msgOutBuffer = nullptr;
    return -1;
  }
  return 0;
}

void TavroPacketPoolsFree() {
  OssiBufferPoolDestroy(msgOutBuffer);
  OssiBufferPoolDestroy(respOutBuffer);
  msgOutBuffer = respOutBuffer = nullptr;
}

void QueueIncomingPacket(TavroUnitCtx* dev, void* packet) {
  // PacketQueuePut takes the lock again; dispatch disabling nests, so the count and the queueing
  // stay one step.
  PacketDispatchLock lock;
  if (dev != nullptr && tavro_pk_in(static_cast<const TavroPacketHead*>(packet)->kind)) ++dev->stats.held_in;
  PacketQueuePut(dev != nullptr && dev->callback != nullptr ? &dev->rcv_queue : &dataInQueue, packet);
}

void SignalIncomingPacket(TavroUnitCtx* dev) {
  if (dev != nullptr && dev->callback != nullptr) {
    dev->callback(dev->handle, dev->callback_user);
  } else if (globSignalFunc != nullptr) {
    globSignalFunc(dev);
  }
}
