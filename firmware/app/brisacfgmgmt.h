// Escape module 0x90, version 1: the Brisa configuration.
//
// Stand-in: the module's commands come later; until then registering it
// succeeds and nothing is registered.
#pragma once

#include "firmware/kdi/kdi.h"

// Registers the module for one device: the registry's result, non-zero on
// success.
int RegisterBrisaBConfigMgmtModuleEx(KdiHandle device);
