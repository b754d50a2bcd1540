// Stack packets: everything the application exchanges with a stack device
// travels in one pool element holding a descriptor and, behind it, the
// data.  Outgoing messages, requests and NV updates and polls come back to
// the application as completions; received messages, requests, NV updates
// and polls, responses and indications are given back with
// TavroConfirmPacket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/pktrec.h"

struct TavroUnitCtx;

extern PacketQueue msgQueue;
extern PacketQueue respQueue;
extern PacketQueue dataInQueue;
extern PacketQueue confirmQueue;
extern OssiBufPool* msgOutBuffer;
extern OssiBufPool* respOutBuffer;
extern OssiBufPool* msgInBuffer;
extern uint32_t confirmCnt;

// Queues (task dispatching disabled; never at interrupt level).
void PacketQueueInit(PacketQueue* q);
void PacketQueuePut(PacketQueue* q, void* packet);
void* PacketQueueGet(PacketQueue* q);

// ---- preparing outgoing packets ---------------------------------------------
TavroMsgOut* TavroInitMsgOut(KdiHandle h, void* buffer, int32_t length, int32_t addr_index, uint8_t priority,
                             uint8_t authenticated, uint8_t code, uint8_t service);
TavroMsgOut* TavroInitReqOut(KdiHandle h, void* buffer, int32_t length, int32_t addr_index, uint8_t priority,
                             uint8_t authenticated, uint8_t code);
TavroMsgOut* TavroInitNvOut(KdiHandle h, void* buffer, int32_t length, int32_t nv_index);
TavroMsgOut* TavroInitNvReqOut(KdiHandle h, void* buffer, int32_t length, int32_t nv_index);
int TavroGetMsgOutLength(int32_t length, uint32_t* out);
int TavroGetReqOutLength(int32_t length, uint32_t* out);
int TavroGetNvOutLength(int32_t length, uint32_t* out);
int TavroGetNvReqOutLength(int32_t length, uint32_t* out);

// ---- responses ------------------------------------------------------------------
TavroRespOut* TavroAllocRespOut(TavroMsgIn* request, int32_t length, uint8_t code);
TavroRespOut* TavroAllocNvRespOut(TavroMsgIn* poll, int32_t length);

// ---- sending and releasing ----------------------------------------------------------
int TavroSendPacket(void* packet);
int TavroFlushPackets();
int TavroFree(void* packet);
int TavroConfirmPacket(void* packet);
uint8_t* TavroGetDataPointer(void* packet);

// ---- receiving --------------------------------------------------------------------------
void* TavroReceivePacket();
void* TavroReceivePacketEx(KdiHandle h);
int TavroRegisterCallback(KdiHandle h, void (*callback)(KdiHandle, uintptr_t), uintptr_t user);

// On the stack task: hands a packet to the application (the device's
// queue when it has a callback, else the global receive queue) and counts
// received data packets; then signals the application.
void QueueIncomingPacket(TavroUnitCtx* dev, void* packet);
void SignalIncomingPacket(TavroUnitCtx* dev);
// Row 1: releases every confirmed packet.
int32_t ProcessConfirmation(uint32_t);
// Creates and frees the two outgoing pools (stack start and end).
int TavroPacketPoolsInit(uint32_t msg_count, uint32_t msg_data, uint32_t resp_count, uint32_t resp_data);
void TavroPacketPoolsFree();
