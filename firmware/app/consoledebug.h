// The console's hidden debug menu (key "d" of the main menu): the CN/IP
// debug mask, the router's tables, the heap's blocks, a chip's registers
// and transfer buffer, the real-time clock's registers, the system
// statistics, the EMC test mode and the files of the system partition
// (but none that holds secrets: those the file system's management module
// withholds).
//
// The EMC test: in mode XMT a thread sends a service pin message on every
// active chip port every 200 ms, in mode RCV it prints every port's
// receive and error counts every 2000 ms and lights a port red while its
// errors grow.  The mode lives in the device configuration, so it
// survives a reset; while the test runs, the port LED thread shows every
// chip port online.
#pragma once

#include <cstdint>

// Runs the debug menu until "q" is chosen.
void ConsoleDebug();
// Prints the blocks of the heap, at most limit of them.
void print_heap(uint32_t limit);

// EMC test modes (bits 3-4 of the device configuration's mode flags).
constexpr uint32_t EMC_OFF = 0;
constexpr uint32_t EMC_XMT = 1;
constexpr uint32_t EMC_RCV = 2;
uint32_t EmcMode();
// "OFF", "XMT" or "RCV".
const char* EmcModeText(uint32_t mode);
// Starts the EMC thread unless one runs: 0, or -1 when it cannot start.
int EmcThreadStart();
// Whether an EMC thread runs.
bool EmcThreadRunning();
void emc_thread(uintptr_t arg1, uintptr_t arg2);
