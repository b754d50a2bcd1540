// The start-up framework: the product hands one record of hooks and
// constants, BootArg, to Boot, which checks that the image belongs on this
// board, derives the platform's port counts and runs the main thread.
// Everything after Boot reads the product's choices through bootArg only;
// every hook is optional and called only when it is set.
//
// The record and the board's state are boardstate.h, the support routines
// that framework and product share (the image checks, the fatal-error and
// warning printers, the self-test status printer, the boot banner and the
// board's availability answers) bootsupport.h.
#pragma once

#include "firmware/app/boardstate.h"

// Returns only when the OS services layer returned 0.
int Boot(const BootArg* arg);
