// The board's control socket: what a person does with the board's own
// hands while it runs (the status button, the DIP switches) and what they
// see (the LEDs), for people at a terminal (board-ctl) and for tests.
//
// A client connects to the Unix socket STATE/control and sends lines; each
// line is a script of steps separated by ';', run in order on the board's
// simulated time, and answered by one line when its last step is done:
//   button press | button release      the status button
//   dip N on|off                       DIP switch N (1-7)
//   dips MASK                          all seven (bit N-1 for switch N)
//   wait MS                            MS milliseconds of simulated time
//   leds                               "leds S0 ... S8" (0 off, 1 first colour, 2 second, 3 both)
//   changes N                          "changes N MS:S ..." every change of LED N since power-on
//                                      (MS in simulated milliseconds)
//   time                               "time MS", simulated milliseconds since power-on
//   volts V                            the supply voltage the A/D converter measures (24.0)
//   temp C                             the temperature sensor's degrees Celsius (25, -5.5)
//   converter on|off, sensor on|off    the A/D converter or the temperature sensor fitted
//                                      or taken off the board
//   break                              a break on the console line (UART 1), as a terminal
//                                      sends one: it ends the serial download
//   counters                           "counters NAME key=value ...; ..." the image's own
//                                      counters (what each layer dropped, hw/trace.h)
// The answer is the last step's ("ok" for those without an answer of
// their own), or "error: ..." for a line that cannot run (nothing of it
// is done then).
#pragma once

#include <string>

namespace bootloader {

// Listens on path; false and a message when it cannot.
bool control_start(const std::string& path, std::string* error);
void control_stop();

// Runs one line as the socket does and waits for its answer.
std::string control_run(const std::string& line);

}  // namespace bootloader
