// The factory shell: a line-oriented command interpreter on the console
// for production, offered for a fraction of a second at every start and
// opened only by a line that begins with the access keyword (a setting of
// the build, read with echo off and never shown).  It writes, reads and
// clears system tags in the three stores, reports the tag store's size,
// sets the clock for the self-test, requests the self-test, requests that
// the system partition be emptied and halts the real-time clock.  The
// requests take effect later in the start: the self-test's through
// DefaultDetermineBist and DefaultBist, the erase through
// EvalFactoryShell once the flash is mounted.
#pragma once

#include <cstdint>

// The requests of this start, cleared every time the shell is offered.
struct FactoryShellData {
  uint32_t bist;        // 1 after "bist"
  uint32_t reserved;
  uint32_t time_value;  // the value given to "time_set" (seconds since 1970)
  uint32_t time_ticks;  // clock ticks since start when it was given, 0 when not given
  uint32_t erase;       // 1 after "ffs_erase"
};
extern FactoryShellData factoryShellData;

// Product hook, the first step of Boot: offers the shell.
void StartFactoryShell();
// Product hook, once the flash is mounted: empties "SYS0" when asked.
void EvalFactoryShell();

// One command line (without its end): its answer, the line end included;
// *exit set by "exit".  The command loop's step, open for tests.
void FactoryShellCommand(const char* line, bool* exit);
