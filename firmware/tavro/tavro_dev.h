// Device open, configuration and control, and the stack-wide calls of the
// start: clearing the stored stack data, the application display name and
// the stack version.
#pragma once

#include <cstdint>

// Deletes the stored stack data (the global memory file, the unit memory
// files of devices 0-9 and the error log) with the given storage selector:
// 0; 8 when a file could not be deleted (every deletion is tried); 11
// while the stack runs.
int TavroClearNVMem(int32_t storage);
