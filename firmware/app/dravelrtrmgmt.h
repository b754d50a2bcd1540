// Escape module 0x8C, version 3: the DravelRtr configuration, the Dravel
// Max counterpart of the Brisa configuration module (brisacfgmgmt.h):
// the same settings with a smaller command set of its own numbering, the
// same configuration lock.  Only message code 0x7D is taken.
#pragma once

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;

// Registers the module for one device: the registry's result, non-zero on
// success.
int RegisterDravelRtrMgmtModuleEx(KdiHandle device);
// Command 7 (an unacknowledged message): 0 when taken.
int ProcessDravelRtrConfigMgmtMessage(TavroMsgIn* message);
// 0 when the request was answered, 1 when it is not the module's.
int ProcessDravelRtrConfigMgmtRequest(TavroMsgIn* request);
