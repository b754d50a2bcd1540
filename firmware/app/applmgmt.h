// Escape module 0x82, version 4: the application firmware download.
//
// Stand-in: the module's commands come later; until then registering it
// succeeds and nothing is registered.
#pragma once

// Registers the module for all devices: the registry's result, non-zero on
// success.
int RegisterApplMgmtModule();
