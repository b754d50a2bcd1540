#include "firmware/app/boot.h"

#include <cstdio>

#include "firmware/ossi/ossi.h"

namespace {

void trace(const char* step) {
  std::printf("[boot] %s\n", step);
  std::fflush(stdout);
}

}  // namespace

int MainThread(uintptr_t, uintptr_t) {
  trace("MainThread");
  std::printf("Board is up.\n");
  std::fflush(stdout);
  // The application loop: the board stays up until it is reset.
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
  return 0;
}

void Boot() {
  trace("_OssiExec");
  if (_OssiExec(MainThread, 0, 0, nullptr, 0) != 0) {
    std::printf("Fatal error: %s\n", "Could not start OSSI!");
    std::fflush(stdout);
    OssiReset();
  }
}

int image_main(int, char**) {
  trace("main");
  Boot();
  return -1;
}
