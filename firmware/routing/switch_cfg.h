// The switch's locked domains and configuration as the API and the
// management modules change them, each change written to file 2048.  Results:
// 0; 1 bad argument; 6 table full; 8 file error.  Everything here runs on
// the stack task.
#pragma once

#include <cstdint>

#include "firmware/routing/switch_core.h"

int SwitchAddLockedDomainHandler(const TavroSwDomain* d);
int SwitchGetLockedDomainHandler(int32_t index, TavroSwDomain* out);
int SwitchDeleteLockedDomainHandler(const TavroSwDomain* d);
int SwitchGetConfigHandler(TavroSwConfig* out);
int SwitchSetConfigHandler(const TavroSwConfig* c);
