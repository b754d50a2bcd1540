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
#include "firmware/tavro/pktqueue.h"
#include "firmware/tavro/pktrec.h"

struct TavroUnitCtx;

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

// Row 1: releases every confirmed packet.
int32_t ProcessConfirmation(uint32_t);
