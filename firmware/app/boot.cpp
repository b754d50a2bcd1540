/*
 * Copies the product's record into the shared bootArg, checks the board against it, sets the port
 * counts and hands control to the main thread. The copy comes first because the factory shell hook
 * and the checks are taken from it, and the counts are in place before MainThread starts.
 */
#include "firmware/app/boot.h"

#include "firmware/app/boardstate.h"
#include "firmware/app/bootsupport.h"
#include "firmware/app/ident.h"
#include "firmware/app/mainthread.h"
#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "platform/hw/trace.h"

int Boot(const BootArg* arg) {
  bootArg = *arg;
  if (bootArg.pfnStartFactoryShell != nullptr) bootArg.pfnStartFactoryShell();
  CheckBoardId();
  CheckDeviceId(bootArg.pDeviceIds, bootArg.uiDeviceIdCount);
  CheckVendorId(bootArg.uiVendorId);
  if (CheckSystags() < 0) FatalError("Could not write systag!");
  appConfig.uiReserved = 0;
  // Platform 7, for example, has two chip ports, one IP port and three internal ones, so
  // AppPortCount gives 6.
  switch (GetPlatformId()) {
    case 7:
    case 14:
      appConfig = {2, 1, 3, 0};
      break;
    case 8:
    case 15:
      appConfig = {5, 0, 5, 0};
      break;
    case 9:
    case 16:
      appConfig = {2, 0, 0, 0};
      break;
    case 11:
    case 18:
      appConfig = {4, 1, 5, 0};
      break;
    default:
      FatalError("Unknown platform ID!");
  }
  hw::trace::line("boot", "_OssiExec");
  if (_OssiExec(MainThread, 0, 0, nullptr, 0) != 0) FatalError("Could not start OSSI!");
  return 0;
}

namespace {

void reset_boot() {
  bootArg = BootArg{};
  appConfig = AppConfig{};
}

}  // namespace

BSP_STARTUP_ENTRY(app_boot, "boot", 90, nullptr, reset_boot);
