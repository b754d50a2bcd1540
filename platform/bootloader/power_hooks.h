// What runs when the board process restarts or stops: the clean-ups the
// parts that power-on set up register (the console link, the control
// socket, the LAN), newest first, after standard output is flushed.
#pragma once

namespace bootloader {

// Run before the process restarts or stops (restore the terminal, flush
// model files).
void at_power_off(void (*fn)());
// Runs the hooks registered so far, each once; the board's notes are
// flushed after them.
void run_power_off_hooks();

}  // namespace bootloader
