// The extension-module bus: modules (the router, the switch, the
// statistics) add functions to the stack without the stack knowing them.
// A module has one global handler for stack-wide events and extension API
// calls, and handlers per device for the device's events.  Every handler
// runs on the stack task; other threads reach a module through the
// mailbox requests 37 and 38.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;

// TavroExtModuleEvent.
constexpr uint32_t TAVRO_EXT_INIT = 0;
constexpr uint32_t TAVRO_EXT_SHUTDOWN = 1;
constexpr uint32_t TAVRO_EXT_API = 2;
constexpr uint32_t TAVRO_EXT_FRAME_RECEIVED = 3;
constexpr uint32_t TAVRO_EXT_FRAME_SENT = 4;
constexpr uint32_t TAVRO_EXT_MODE_CHANGE = 5;
constexpr uint32_t TAVRO_EXT_STARTED = 6;
constexpr uint32_t TAVRO_EXT_STOPPED = 7;
constexpr uint32_t TAVRO_EXT_XMIT_ERROR = 8;
constexpr uint32_t TAVRO_EXT_RESET = 9;

// 0 not mine; > 0 handled; < 0 not handled, and ends a delivery that stops
// at the first non-zero result.
using TavroExtModuleHandler = int (*)(uint32_t event, void* arg, uintptr_t user);

struct TavroExtApiArgs {
  uint32_t code;
  void* in;
  void* out;
};

// Arguments of the device events.
struct TavroExtFrameReceived {
  TavroMsgIn* packet;
};
struct TavroExtFrame {  // events 4 and 8
  int32_t index;
  const uint8_t* frame;
  uint32_t length;
  uint32_t kdi_result;  // event 8 only
};
struct TavroExtModeChange {
  KdiHandle handle;
  uint32_t* filter;  // the receive filter value about to be set
};

struct TavroExtRecord {
  TavroExtRecord* next;
  TavroExtModuleHandler fn;
  uintptr_t user;
  uint8_t removed;  // unregistered while a delivery was under way
};

struct TavroModReg {
  int32_t count;
  TavroExtRecord** device;  // one chain head per device
  TavroExtRecord* global;
  uint32_t posting;         // deliveries under way
  uint8_t dirty;            // records wait to be freed
};

extern TavroModReg modReg;

int TavroExtModuleInit(int32_t devices);
void TavroExtModuleShutdown();
int TavroExtModuleRegisterGlobal(TavroExtModuleHandler fn, uintptr_t user);
int TavroExtModuleRegisterDevice(int32_t index, TavroExtModuleHandler fn, uintptr_t user);
int TavroExtModuleUnregisterGlobal(TavroExtModuleHandler fn, uintptr_t user);
int TavroExtModuleUnregisterDevice(int32_t index, TavroExtModuleHandler fn, uintptr_t user);
// With all set: every handler is called and the result is the number that
// returned > 0; else delivery stops at the first non-zero result, which is
// the result (0 when none).
int TavroExtModulePostEventGlobal(uint32_t event, void* arg, int all);
// -1 for an index outside the devices.
int TavroExtModulePostEventDevice(int32_t index, uint32_t event, void* arg, int all);

// Mailbox requests 37 and 38 (from any thread but the stack task): 37
// calls fn(0, pointer to a copy of arg, user) on the stack task, so that
// the module registers its handlers there (0; 12 without fn; 20); 38
// offers the call to the global handlers as event 2 (0 taken; 23 none
// took it; 20).
int TavroExtModuleRegister(TavroExtModuleHandler fn, uint32_t arg, uintptr_t user);
int TavroExtModuleAPICall(uint32_t code, void* in, void* out);

struct TavroApiBlock;
void TavroExtModuleRegisterBe(TavroApiBlock* block);
void TavroExtModuleAPICallBe(TavroApiBlock* block);
