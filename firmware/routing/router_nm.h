// The router halves as CEA-709 nodes: the router network-management
// commands (0x61, 0x6C-0x6E, 0x74-0x7C, the far-side escape 0x7E) through
// the handler-only escape module 255, and management module 0x8F (the port
// enable and flood masks).  Everything runs on the stack task.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;
struct TavroMsgOut;

constexpr uint8_t RTR_MGMT_MODULE = 0x8F;

// 0 when the packet was taken (and released), 1 to leave it to the stack.
int ProcessRtrCommand(TavroMsgIn* packet, int respond);
int ProcessRtrMgmtMessage(TavroMsgIn* packet);
int ProcessRtrMgmtRequest(TavroMsgIn* packet);
int ProcessRouterMgmtMessage(TavroMsgIn* packet);
int ProcessRouterMgmtRequest(TavroMsgIn* packet);
// The completion of a far-side packet; its user value is the escape.
int RtrFarSideEscapeCb(TavroMsgOut* packet, TavroMsgIn* response, uintptr_t user);

// Module 0x8F on one device; 1 registered.
int RegisterRouterMgmtExModuleEx(KdiHandle device);
int DeregisterRouterMgmtExModuleEx(KdiHandle device);
// Both sides of an active instance: module 255 and 0x8F (false: nothing
// of it is left registered), and their removal.
bool RouterRegisterMgmt(int32_t instance);
void RouterDeregisterMgmt(int32_t instance);
