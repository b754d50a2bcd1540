// Messages of the simulated board itself, apart from the image's console:
// what the simulated LAN or the host has to say ("bsdnet: IP address ...
// is used by the board at ..."), the board process's own lines ("board:
// power on ...", "boot: image 1 ..."), and what the models say before the
// process ends.  (The trace port writes its lines as they happen, on its
// own: they follow the board in time.)  They go to the host's standard
// error a whole line at a time, never into the console's text (UART 1).
//
// When the console is the terminal that standard error also writes to (the
// default console: the terminal the board runs in), a line that comes while
// the console is in the middle of one of its own lines waits until that
// line ends, so that no console line is cut by it.  A console that stays in
// the middle of a line for a second (a prompt waiting for input) gets the
// waiting lines on a line of their own, and its unfinished line is written
// again after them.  A line given to urgent() never waits: the process may
// end right after it.
//
// For platform code only (not an image-facing header).
#pragma once

#include <cstddef>

namespace board_note {

// A line (its line end is added) to standard error.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, written at once on a line of its own, for a message after which
// the board process may end.
void urgent(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line already formatted, with its line end.
void write_line(const char* text, size_t n);

// UART 1's writer: the console's bytes, written to fd (the console's host
// side) here so that the lines above can be kept out of its lines.
void console_write(int fd, const char* data, size_t n);

// Writes every line that still waits (the board powers off or resets).
void flush();

}  // namespace board_note
