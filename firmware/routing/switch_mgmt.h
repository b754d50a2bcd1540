// The switch's management modules 0x85 (configuration) and 0x86
// (statistics), escape-coded requests registered on the switch's devices.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

int RegisterSwitchConfigMgmtModuleEx(KdiHandle handle);
int DeregisterSwitchConfigMgmtModuleEx(KdiHandle handle);
int RegisterSwitchStatMgmtModuleEx(KdiHandle handle);
int DeregisterSwitchStatMgmtModuleEx(KdiHandle handle);
// A request of module 0x85 or 0x86 (data from the module byte on, the sum
// byte included in length): 0 with the answer, 1 when not taken.
constexpr uint32_t SW_MGMT_ANSWER_MAX = 256;
struct SwMgmtAnswer {
  uint8_t code;
  uint32_t length;
  uint8_t data[SW_MGMT_ANSWER_MAX];
};
int SwitchMgmtCommand(const uint8_t* data, uint32_t length, SwMgmtAnswer* out);
