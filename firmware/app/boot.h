// Entry of the application: the image's main, the board and image checks
// and the main thread.  This is the first stage of the start-up
// framework: it hands the main thread to OSSI and reports the board up.
#pragma once

#include <cstdint>

int image_main(int argc, char** argv);
// Checks the board, then runs MainThread through _OssiExec in this task.
void Boot();
int MainThread(uintptr_t arg1, uintptr_t arg2);
