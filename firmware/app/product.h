// The product's answers to the framework's hooks (apart from the main loop
// and the device configuration): which ports may be used, the stack's and
// each node's init records, the routing modules (statistics, router or
// switch) with their callbacks, the per-port initialisation and
// activation, the port LED thread and the final steps.  One image serves
// device ids 10 (Brisa), 11 (Dravel Max) and 16 (Brisa Duo).
#pragma once

#include <cstdint>

#include "firmware/app/boot.h"
#include "firmware/tavro/tavro_stack.h"

// Set once per start by VerifyDevConfig.
extern uint32_t bEia709Rtr;     // configured router; else learning switch
extern uint32_t bRtrAvailable;  // router or switch can be chosen (device ids 10 and 11)
extern uint32_t bMPRouter;      // one router or switch instance per external port

// Port indicator tables, one entry per port of the table (allocated by
// InitStack).
extern uint32_t* bPortDisabled;
extern uint32_t* bPortFlooding;
extern uint32_t* bPortOverload;
extern uint32_t* bPortWarning;
extern uint32_t uiPortIndicators;  // entries of the four tables
// Bit (i mod 8) of byte (i / 8) set while port i is overloaded.
extern uint8_t nvoOverload[2];
// The stack's indexes of the five application network variables.
extern int32_t nvIdx[5];
// Per chip and IP port: 0 not known, 1 online, 2 offline (router mode).
extern uint32_t* port_status;

// The application network variables by index.
constexpr int32_t NV_SYSTEM_TEMP = 0;
constexpr int32_t NV_SUPPLY_VOLT = 1;
constexpr int32_t NV_UPTIME = 2;
constexpr int32_t NV_OVERLOAD = 3;
constexpr int32_t NV_SYSTEM_TIME = 4;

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

// nvoOverload rebuilt from the overload table, as sent: each byte
// bit-reversed.
void OverloadBytes(uint8_t out[2]);
uint8_t BitReverse(uint8_t b);
