// The product's main loop and its application events: the packets the
// stack hands the application (polls of the five application network
// variables of every node, port online and offline, the stack's fast
// reset, twin-router requests, wink), and the status button (port
// selection, service pin messages, the reset of the switch configuration
// by a long press).
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"

// The clock at start: the base of nvoUptime.
extern OssiTimeval bootTOD;

extern uint32_t bStatusButtonPressed;
extern uint32_t bStatusButtonPressedLong;
extern int32_t iSelectedPort;
extern uint32_t uiSelectedCnt;
extern OssiTimerId statusButtonTimer;
extern uint32_t statusButtonTimerEvent;
extern uint32_t bReleaseTimeValid;
extern uint32_t lastReleaseTime;

// Never returns.
void Application();
void ProcessIncomingPacket();
void WaitForResetFinished();

void StatusButtonPressed();
void StatusButtonReleased();
void StatusButtonTimerFired(uint32_t bit);
void StatusButtonTimerCallback(OssiTimerId timer, void* user);

// The value of application network variable k (NV_SYSTEM_TEMP ...) as a
// poll response carries it: its length, 0 for an unknown variable.
uint32_t AppNvValue(int32_t k, uint8_t out[7]);
// The next port the status button selects after from: the first present
// port from -1, else the next present, not hidden port after it (one round
// at most; -1 when there is none).
int32_t NextSelectedPort(int32_t from);
