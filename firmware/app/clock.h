// The clock: the time of day and the real-time clock set from a calendar
// date, and the present time as text, for the console's system menu, the
// web configuration page and the configuration management module.  Every
// calendar conversion is in UTC.
#pragma once

#include <ctime>

// Sets the system's time of day, then the real-time clock, from a UTC
// date and time (tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec).
// 0; -1 when the date does not exist (2023-02-30, 24:00) or lies outside
// 32-bit seconds (before 1970, after 2105), and nothing changes then; -1
// also when a clock refuses the time (warning 49 "Could not set TOD",
// nothing set; warning 50 "Could not set RTC", the time of day is set).
// A board without a clock driver counts as set.
int SetClockTOD(const std::tm* time);
// "YYYY-MM-DD hh:mm:ss" (UTC) in a static buffer: the system's time of day
// while the CN/IP device has a time server, else the real-time clock;
// "unknown" when that clock cannot be read.
const char* GetClockTODString();
// The console's dialogue: asks for the date and the time and sets both
// clocks; an entry that is not a date or a time, or a clock that cannot
// be set, ends in "Invalid time/date - could not set clock!".
void ReadClockTOD();
