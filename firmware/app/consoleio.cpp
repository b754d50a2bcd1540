/*
 * Reads menu choices and writes flushed lines, keeping in one flag whether the latest choice
 * failed because stdin had ended, so menus can stop instead of asking forever.
 */
#include "firmware/app/consoleio.h"

#include <cstdio>

#include "firmware/board/startup.h"
#include "firmware/util/ui.h"

namespace {

bool g_ended = false;

}  // namespace

bool ConsoleInputEnded() { return g_ended; }

void ConsoleLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

int ConsoleChoose() {
  const int c = ui_choose();
  g_ended = c < 0 && std::feof(stdin);
  return c;
}

namespace {

void reset_consoleio() { g_ended = false; }

}  // namespace

BSP_STARTUP_ENTRY(app_consoleio, "consoleio", 90, nullptr, reset_consoleio);
