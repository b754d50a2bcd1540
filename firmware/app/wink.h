// The wink: when a node of the router is asked to wink (a CEA-709 wink
// request, or a tool over IP), the port LEDs run a short light pattern
// at LED level 3 and the LED of the addressed port blinks; one wink at a
// time.
#pragma once

#include <cstdint>

// The port being winked, -1 while no wink runs.
extern int32_t iActiveWink;

// Starts a wink on a port of the port table; nothing while a wink runs or
// for an index outside the table.
void Wink(int32_t port);
void WinkThread(uintptr_t arg1, uintptr_t arg2);
