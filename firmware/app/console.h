// The console: the main menu on the serial console and the two menus it
// holds itself, the system configuration (router or switch mode, learning,
// domains, the web server or the status button, the date) and the reset
// of the configuration.  The device menus are consoledev.h, the hidden
// debug menu and the EMC test consoledebug.h, the reads and writes they
// share consoleio.h.
//
// Conventions of every console menu: a choice is one character and
// RETURN; a choice a menu does not offer answers "Invalid choice!" and the
// menu again.  When the console's input ends (no terminal or connection
// any more) a menu leaves as "q" would, changing nothing, and the main
// menu waits quietly for input to come back.
#pragma once

#include <cstdint>

#include "firmware/app/consoleio.h"

// Hook 17: the main menu, for ever.
void Console();

// One pass of the main menu: printed, one choice read and run.  false when
// the input has ended (nothing was run).
bool ConsoleMainMenu();
// The main menu's text as it is printed.
void ConsolePrintMainMenu();
// Key 3 and key 8 of the main menu.
void ConsoleSystemMenu();
void ConsoleResetMenu();

// The entries of the main menu, in the order printed.  An entry without a
// text is not listed.
struct ConsoleMenuEntry {
  char key;
  const char* text;
  bool (*offered)();  // null: always
  void (*run)();
};
extern const ConsoleMenuEntry kConsoleMainMenu[11];

// The value of nvoSystemTemp (SNVT_temp, 2740 = 0.0 degrees Celsius) as
// "%d.%u" degrees, with its sign also between 0 and -1 degree.
void ConsoleTempText(uint16_t snvt_temp, char* out, uint32_t size);
