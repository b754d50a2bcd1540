// The product's answers to the framework's hooks (apart from the main loop
// and the device configuration): which ports may be used, the stack's and
// each node's init records, the routing modules (statistics, router or
// switch) with their callbacks, the per-port initialisation and
// activation, the port LED thread and the final steps.  One image serves
// device ids 10 (Brisa), 11 (Dravel Max) and 16 (Brisa Duo).  What it
// decides at each start, which the other modules read, is boardstate.h.
#pragma once

#include <cstdint>

#include "firmware/app/boardstate.h"
#include "firmware/tavro/tavro_stack.h"

// The device ids the image runs on: Brisa, Dravel Max, Brisa Duo.
extern const uint32_t uiDeviceIds[3];

// The product's main: fills the record and runs Boot.
void FillBootArg(BootArg* arg);

// Hooks.
void InitSystemPre();
uint32_t GetPortAvailableMask();
uint32_t GetPortMNIMask();
int GetNDPortAvailable(uint32_t index);
void GetStackInit(TavroInitParams* init);
void GetQnInit(int32_t port, TavroQnInitParams* init, const char** sd);
void VerifyDevConfig(int result);
void InitStack();
void InitPort(int32_t port);
void InitSystemPost();
void ActivatePort(int32_t port);
void PrintBootFinalMsg();
void InitDone();
// Hook: the configuration server before the CEA-852 device (CNIPServerStart),
// then the server settings a journal left waiting.
int ServerPreStart(int quiet);

// Routing-module callbacks.
void StatErrorCb(int32_t port, uint32_t kind, uintptr_t user);
void StatStatusCb(int32_t port, uint32_t flags, uintptr_t user);
void StatActivityCb(int32_t port, uint32_t kind, uintptr_t user);
void RouterErrorCb(int32_t instance, uint32_t kind, uintptr_t user);
void SwitchErrorCb(int32_t slot, uint32_t kind, uintptr_t user);
void RouterStatusCb(int32_t port, uint32_t flags, uintptr_t user);
void SwitchStatusCb(int32_t port, uint32_t flags, uintptr_t user);
// For ports 0-7 (the bus-loop monitor of the diagnostic node).
void SetPortWarning(int32_t port, uint32_t value);

void PortLedThread(uintptr_t arg1, uintptr_t arg2);
int ShutdownKdiRmtBe(const char* list, void* arg, void* arg2, void* user);
