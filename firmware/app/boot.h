// Entry of the application: the image's main, the board and image checks
// and the main thread.  This is the first stage of the start-up
// framework: it hands the main thread to OSSI and reports the board up.
#pragma once

#include <cstdint>

// The image's main: the board's start code calls it from the init task
// (the host process has a main of its own).  Unmangled, so that the image's
// link can ask for it by name.
extern "C" int image_main(int argc, char** argv);
// Checks the board, then runs MainThread through _OssiExec in this task.
void Boot();
int MainThread(uintptr_t arg1, uintptr_t arg2);
