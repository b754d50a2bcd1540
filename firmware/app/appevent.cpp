/*
 * Hands out the 32 bits of an event word and dispatches received bits to the functions registered
 * for them. The mask and the table change together: a bit set in the mask is taken, and the table
 * entry of the same number is its callback. Interrupt-like sources only send a bit, and the
 * matching handler later calls the function in bootArg. The thread id has to be set before the
 * first send, and an event variable of 0 sends nothing.
 */
#include "firmware/app/appevent.h"

#include "firmware/app/boardstate.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/dinput.h"
#include "firmware/tavro/errorlog.h"

uint32_t appEventMask = 0;
AppEventCallback appEventCallbackTab[32] = {};
OssiThreadId appEventId = 0;
uint32_t buttonPressedEvent = 0;
uint32_t buttonReleasedEvent = 0;
uint32_t packetRcvEvent = 0;

uint32_t AppEventRegister(AppEventCallback callback) {
  for (uint32_t b = 0; b < 32; ++b) {
    uint32_t bit = 1u << b;
    if (appEventMask & bit) continue;
    appEventMask |= bit;
    appEventCallbackTab[b] = callback;
    return bit;
  }
  return 0;
}

void AppEventUnregister(uint32_t bits) {
  appEventMask &= ~bits;
  for (uint32_t b = 0; b < 32; ++b) {
    if (bits & (1u << b)) appEventCallbackTab[b] = nullptr;
  }
}

uint32_t AppEventGetMask() { return appEventMask; }
void AppEventSetId(OssiThreadId id) { appEventId = id; }
OssiThreadId AppEventGetId() { return appEventId; }

void AppEventProcess(uint32_t received) {
  for (uint32_t b = 0; b < 32; ++b) {
    uint32_t bit = 1u << b;
    // The table is read again for each bit, so a callback that unregisters a higher bit also stops
    // that bit's call in the same pass.
    if ((received & bit) && appEventCallbackTab[b] != nullptr) appEventCallbackTab[b](bit);
  }
}

void AppEventSend(uint32_t bits) {
  if (bits == 0) return;
  if (_OssiEventSend(appEventId, bits) != OSSI_OK) {
    _TavroErrorFunctionLong(0x3000010, "Error while sending event to application thread");
  }
}

void PacketRcvCallback(TavroUnitCtx*) { AppEventSend(packetRcvEvent); }

void PacketRcvEventHandler(uint32_t) {
  if (bootArg.pfnProcessIncomingPacket != nullptr) bootArg.pfnProcessIncomingPacket();
}

void StatusButtonCallback(uint32_t, uint32_t level, uintptr_t) {
  AppEventSend(level ? buttonPressedEvent : buttonReleasedEvent);
}

void RegisterButton(uint32_t level) {
  // One registration covers one level, which is why the press handler asks for the release and the
  // release handler for the next press.
  if (dinput_reg_cb(DINPUT_BUTTON, int32_t(level), StatusButtonCallback, 0) < 0) {
    _TavroErrorFunctionLong(0x3000018, "Could not register status button callback function");
  }
}

void StatusButtonEventHandler(uint32_t bits) {
  if ((bits & buttonPressedEvent) && bootArg.pfnStatusButtonPressed != nullptr) bootArg.pfnStatusButtonPressed();
  if ((bits & buttonReleasedEvent) && bootArg.pfnStatusButtonReleased != nullptr) bootArg.pfnStatusButtonReleased();
}

namespace {

void reset_appevent() {
  buttonPressedEvent = buttonReleasedEvent = packetRcvEvent = 0;
  appEventMask = 0;
  for (auto& c : appEventCallbackTab) c = nullptr;
  appEventId = 0;
}

}  // namespace

BSP_STARTUP_ENTRY(app_appevent, "appevent", 90, nullptr, reset_appevent);
