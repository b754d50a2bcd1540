// The statistics' management modules 0x87 (channel statistics) and 0x88
// (system statistics) on a port's device; 1 registered.
#pragma once

#include "firmware/kdi/kdi.h"

int RegisterChannelStatMgmtModuleEx(KdiHandle handle);
int DeregisterChannelStatMgmtModuleEx(KdiHandle handle);
int RegisterSystemStatMgmtModuleEx(KdiHandle handle);
int DeregisterSystemStatMgmtModuleEx(KdiHandle handle);
