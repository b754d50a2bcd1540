#include "firmware/app/boot.h"

#include <cstdio>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "platform/hw/trace.h"

int MainThread(uintptr_t, uintptr_t) {
  hw::trace::line("boot", "MainThread");
  std::printf("Board is up.\n");
  std::fflush(stdout);
  // The application loop: the board stays up until it is reset.
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
  return 0;
}

void Boot() {
  hw::trace::line("boot", "_OssiExec");
  if (_OssiExec(MainThread, 0, 0, nullptr, 0) != 0) {
    std::printf("Fatal error: %s\n", "Could not start OSSI!");
    std::fflush(stdout);
    OssiReset();
  }
}

int image_main(int, char**) {
  hw::trace::line("boot", "main");
  Boot();
  return -1;
}

BSP_APPLICATION_ENTRY(image_main);
