// The switch-router commands of the nodes of the switch's ports, each one
// half of a router whose other half is the port's far side.
#pragma once

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;

int RegisterSwitchRtrMgmtModuleEx(KdiHandle handle);
int DeregisterSwitchRtrMgmtModuleEx(KdiHandle handle);
// 0 consumed, 1 left to the stack.
int ProcessSwitchRtrCommand(TavroMsgIn* packet, int respond);
