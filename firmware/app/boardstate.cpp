/*
 * Holds the state shared across the firmware and the few helpers that derive values from it. The
 * port total depends on appConfig, which Boot fills, and the DIP switches are worked out on first
 * request and then served from a cache.
 */
#include "firmware/app/boardstate.h"

#include <cstring>

#include "firmware/app/bootsupport.h"
#include "firmware/board/startup.h"
#include "platform/executive/executive.h"

BootArg bootArg{};
AppConfig appConfig{};

uint32_t AppPortCount() {
  return appConfig.uiQnPorts + appConfig.uiIpPorts + appConfig.uiInternalPorts + appConfig.uiReserved;
}

// Clears the whole record first, so product settings must be filled in after this call.
void InitBootArg(BootArg* arg) {
  *arg = BootArg{};
  arg->uiMinPorts = 1;
  arg->uiDefXcvrRs485 = 9;
  arg->uiDefXcvrPlt22 = 1105;
  arg->uiDefXcvrTp1250 = 114;
}

uint32_t bEia709Rtr = 0;
uint32_t bRtrAvailable = 0;
uint32_t bMPRouter = 0;

uint32_t* bPortDisabled = nullptr;
uint32_t* bPortFlooding = nullptr;
uint32_t* bPortOverload = nullptr;
uint32_t* bPortWarning = nullptr;
uint32_t uiPortIndicators = 0;
uint8_t nvoOverload[2] = {};
int32_t nvIdx[5] = {-1, -1, -1, -1, -1};
uint32_t* port_status = nullptr;

uint8_t BitReverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = uint8_t(r | ((b >> i) & 1) << (7 - i));
  return r;
}

void OverloadBytes(uint8_t out[2]) {
  // With thread switching off, both bytes come from the same moment.
  _Thread_Disable_dispatch();
  out[0] = BitReverse(nvoOverload[0]);
  out[1] = BitReverse(nvoOverload[1]);
  _Thread_Enable_dispatch();
}

namespace {

uint32_t uiDipSwitch[7] = {};
uint32_t valid = 0;

// Drops only the cached switches; bootArg and appConfig are cleared by reset_boot.
void reset_boardstate() {
  std::memset(uiDipSwitch, 0, sizeof uiDipSwitch);
  valid = 0;
}

}  // namespace

const uint32_t* GetDIPSwitch() {
  if (!valid) {
    uint32_t flags[2];
    ReadBootLdrFlags(flags);
    uint32_t bist = bootArg.pfnDefaultDetermineBist != nullptr ? bootArg.pfnDefaultDetermineBist() : 0;
    // During a self-test the product's default mask replaces the real switches. Otherwise flags[1]
    // = 0x580 shifts down to 5: entries 0 and 2 are 1.
    uint32_t mask = bist != 0 ? (bootArg.pfnGetDefaultDipMask != nullptr ? bootArg.pfnGetDefaultDipMask(bist) : 0)
                              : (flags[1] >> BOOTLDR_DIP_SHIFT) & 0x7F;
    for (uint32_t k = 0; k < 7; ++k) uiDipSwitch[k] = (mask >> k) & 1;
    valid = 1;
  }
  return uiDipSwitch;
}

BSP_STARTUP_ENTRY(app_boardstate, "boardstate", 90, nullptr, reset_boardstate);
