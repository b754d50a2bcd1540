// Escape module 0x8E, version 2: the flash file system.
//
// Stand-in: the module's commands come later; until then registering it
// succeeds and nothing is registered.
#pragma once

// Registers the module for all devices: the registry's result, non-zero on
// success.
int RegisterFFSMgmtModule();
