// The escape-module registry: management tools reach the router's parts
// through network-management requests with code 0x7D whose data name a
// module and a command (the last byte makes the data's byte sum 0).
// Modules register per device or for all devices, with a message handler
// and a request handler that see every incoming message and request before
// the stack's own layers.  The stack's own modules are 0x80 (the stack:
// statistics, error log, modules, identity, proxy, reset) and 0x81 (the
// chip: status, configuration, registers, RAM).  Everything runs on the
// stack task; other threads register through the extension-module call of
// the mailbox.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;
struct TavroMsgOut;

constexpr uint8_t ESC_CODE = 0x7D;
constexpr uint8_t ESC_OK = 0x3D;
constexpr uint8_t ESC_FAILED = 0x1D;
constexpr uint8_t ESC_HANDLERS_ONLY = 255;
constexpr uint8_t ESC_STACK_MODULE = 0x80;
constexpr uint8_t ESC_CHIP_MODULE = 0x81;
constexpr uint32_t ESC_SERIAL = 12;

// A handler gets the received packet; 0 when it took it.
using EscHandler = int (*)(TavroMsgIn* packet);

struct EscModule {
  uint8_t id;
  uint8_t version;
  uint32_t mask;  // bit i: device i; all ones: every device
  EscModule* next;
};
struct EscHandlerNode {
  EscHandler fn;
  uint8_t id;
  EscHandlerNode* next;
};
extern EscModule* pModuleList;
extern uint32_t iModuleCount;
extern EscHandlerNode* pUserMgmtList;
extern EscHandlerNode* pUserReqList;
extern uint8_t TavroSerial[ESC_SERIAL];

// 1 registered, 0 refused (a handle that is no opened device, a module id
// already registered with other handlers, no memory).  Handle 0: every
// device.
int ESCRegisterNmModuleEx(uint8_t id, uint8_t version, EscHandler msg, EscHandler req, KdiHandle handle);
int ESCRegisterNmModule(uint8_t id, uint8_t version, EscHandler msg, EscHandler req);
int ESCDeregisterNmModuleEx(uint8_t id, EscHandler msg, EscHandler req, KdiHandle handle);
int ESCDeregisterNmModule(uint8_t id, EscHandler msg, EscHandler req);
// Offers a received message / request to the handlers in list order: 0
// when one took it, 1 when none did.
int ESCProcessUserManagementMessage(TavroMsgIn* r);
int ESCProcessUserManagementRequest(TavroMsgIn* r);
// 1 when the request may be served; 0 refused (a configured node that
// wants authenticated management, an unauthenticated request: last error
// 160).
int ESCCheckAuth(TavroMsgIn* r);
// 1 when the data bytes sum to 0 modulo 256 (or there are none).
int ChecksumOk(const TavroMsgIn* r);
int ESCSetSerial(const uint8_t* serial12);
// The registry's start (modules 0x80 and 0x81) and end.
void ESCInitModuleList();
void ESCCleanupModuleList();
// The completion routine of requests proxied by module 0x80.
int ESCTavroNmNdProxyResp(TavroMsgOut* m, TavroMsgIn* response, uintptr_t user);
