// The clock and the connection keep-alive: setting the time of day and the
// real-time clock from a calendar date, and pinging a peer of the IP
// channel at the configured interval.
//
// Stand-in: the keep-alive and the clock's console services come with the
// application's clock and ping services; until then StartPing starts
// nothing and only SetClockTOD is here.
#pragma once

#include <ctime>

void StartPing();
// Sets the OS time of day and the real-time clock from a broken-down UTC
// time: 0; -1 when the time cannot be converted (a date before 1970 or a
// field out of its range) or a clock cannot be set (warnings 49 and 50; a
// board without a real-time clock succeeds).
int SetClockTOD(const struct tm* time);
