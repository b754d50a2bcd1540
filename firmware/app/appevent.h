// Application events: the main thread, once started, receives event bits
// and calls the callback registered for each bit.  Event sources (the
// stack task, the timer server, the digital-input callback) only send the
// bits; every callback runs in the application thread, bit 0 first.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"
#include "firmware/tavro/tavro_stack.h"

using AppEventCallback = void (*)(uint32_t bit);

extern uint32_t appEventMask;
extern AppEventCallback appEventCallbackTab[32];
extern OssiThreadId appEventId;
// The bits the main thread registered for the stack's packets and the
// status button (0: none).
extern uint32_t buttonPressedEvent;
extern uint32_t buttonReleasedEvent;
extern uint32_t packetRcvEvent;

// The lowest free bit with the callback, as its value; 0 when all 32 are
// taken.
uint32_t AppEventRegister(AppEventCallback callback);
void AppEventUnregister(uint32_t bits);
uint32_t AppEventGetMask();
void AppEventSetId(OssiThreadId id);
OssiThreadId AppEventGetId();
// Calls the callback of every received bit that has one, bit 0 first.
void AppEventProcess(uint32_t received);
// Sends bits to the application thread (0x3000010 on failure).
void AppEventSend(uint32_t bits);

// The stack's packet signal: sends packetRcvEvent.
void PacketRcvCallback(TavroUnitCtx* dev);
void PacketRcvEventHandler(uint32_t bit);
// The status button's one-shot input callback.
void StatusButtonCallback(uint32_t input, uint32_t level, uintptr_t user);
// The next callback when the button reaches level (1 down, 0 up).
void RegisterButton(uint32_t level);
void StatusButtonEventHandler(uint32_t bits);
