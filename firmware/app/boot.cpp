#include "firmware/app/boot.h"

#include <cstdio>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/hw/trace.h"

// ---- stand-in: the start of the CEA-709 stack ----------------------------------
// Until the start-up framework is in the image, the main thread starts the
// stack itself, as the framework's start sequence does, for the ports of
// the platform.  The framework replaces all of this.
namespace {

int32_t platform_port_count() {
  uint8_t id[4] = {};
  uint32_t platform = _systag_read(SYSTAG_PLATFORM_ID, id, sizeof id) > 0 ? id[0] : 7;
  switch (platform) {
    case 8:
    case 15:
      return 5 + 0 + 5;
    case 9:
    case 16:
      return 2;
    case 11:
    case 18:
      return 4 + 1 + 5;
    default:
      return 2 + 1 + 3;
  }
}

void StartStack() {
  TavroInitParams init;
  TavroInitStackInitStruct(&init);
  int32_t ports = platform_port_count();
  if (TavroInit(&ports, &init, nullptr) == 0) return;
  _TavroErrorFunctionLong(0x25, "Number of ports changed - Deleting TAVRO configuration");
  int cleared = TavroClearNVMem(0);
  if (TavroInit(&ports, &init, nullptr) != 0 || cleared != 0) {
    _TavroErrorFunctionLong(0x300000c, "Initialization of TAVRO Stack failed");
  }
}

}  // namespace
// ---- end of the stand-in ----------------------------------------------------------

int MainThread(uintptr_t, uintptr_t) {
  hw::trace::line("boot", "MainThread");
  StartStack();
  hw::trace::line("boot", "TAVRO stack running");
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
