// Escape module 0x8C, version 3: the DravelRtr configuration.
//
// Stand-in: the module's commands come later; until then registering it
// succeeds and nothing is registered.
#pragma once

#include "firmware/kdi/kdi.h"

// Registers the module for one device: the registry's result, non-zero on
// success.
int RegisterDravelRtrMgmtModuleEx(KdiHandle device);
