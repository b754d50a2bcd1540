// The stack packets' queues and pools: the queues between the
// application and the stack task, the pools the packets come from, and
// the hand-over of a received packet to the application.  Every layer
// that makes or takes a packet stands on them.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/pktrec.h"
#include "platform/executive/executive.h"

struct TavroUnitCtx;

extern PacketQueue msgQueue;
extern PacketQueue respQueue;
extern PacketQueue dataInQueue;
extern PacketQueue confirmQueue;
extern OssiBufPool* msgOutBuffer;
extern OssiBufPool* respOutBuffer;
extern OssiBufPool* msgInBuffer;
extern uint32_t confirmCnt;

// The extra room of every response element, which an NV response uses
// in front of its data.
constexpr uint32_t TAVRO_NV_RESP_EXTRA = 4;

// Task dispatching off for the guard's scope.
struct PacketDispatchLock {
  PacketDispatchLock() { _Thread_Disable_dispatch(); }
  ~PacketDispatchLock() { _Thread_Enable_dispatch(); }
  PacketDispatchLock(const PacketDispatchLock&) = delete;
  PacketDispatchLock& operator=(const PacketDispatchLock&) = delete;
};

// Queues (task dispatching disabled; never at interrupt level).
void PacketQueueInit(PacketQueue* q);
void PacketQueuePut(PacketQueue* q, void* packet);
void* PacketQueueGet(PacketQueue* q);

// On the stack task: hands a packet to the application (the device's
// queue when it has a callback, else the global receive queue) and counts
// received data packets; then signals the application.
void QueueIncomingPacket(TavroUnitCtx* dev, void* packet);
void SignalIncomingPacket(TavroUnitCtx* dev);
// Creates and frees the two outgoing pools (stack start and end).
int TavroPacketPoolsInit(uint32_t msg_count, uint32_t msg_data, uint32_t resp_count, uint32_t resp_data);
void TavroPacketPoolsFree();
