// Escape module 0x8D, version 2: the system tags.
//
// Stand-in: the module's commands come later; until then registering it
// succeeds and nothing is registered.
#pragma once

// Registers the module for all devices: the registry's result, non-zero on
// success.
int RegisterSystagMgmtModule();
