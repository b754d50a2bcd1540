/*
 * Takes a port's node from a bare handle to a running node in two stages, InitPort first and
 * ActivatePort after it. Each stage does the framework's work before it calls the product's hook,
 * which may be absent. A failed call is reported, and the stage itself does not break off. The
 * mutex helpers serialise the detection threads.
 */
#include "firmware/app/portstart.h"

#include "firmware/app/boardstate.h"
#include "firmware/board/startup.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_dev.h"
#include "platform/hw/trace.h"

OssiMutexId autodetectMutex = 0;

namespace {

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

void reset_portstart() { autodetectMutex = 0; }

}  // namespace

void LockAutodetection() {
  if (_OssiMutexObtain(autodetectMutex, OSSI_WAIT_FOREVER) != OSSI_OK) report(0x3000020, "Could not obtain mutex");
}

void UnlockAutodetection() {
  if (_OssiMutexRelease(autodetectMutex) != OSSI_OK) report(0x3000021, "Could not release mutex");
}

namespace startup {

void InitPort(uint32_t port, KdiHandle handle, const char* sd, const uint8_t* prog_id) {
  // A null sd leaves the node's self-documentation string as it is; the program id is set in
  // either case.
  if (sd != nullptr && TavroSetSdString(handle, sd) != 0) report(0x300000f, "Could not set node sd string");
  if (TavroSetProgIdString(handle, prog_id) != 0) report(0x300001a, "Could not set program id string");
  PortInit(int32_t(port), handle);
  if (bootArg.pfnInitPort != nullptr) bootArg.pfnInitPort(int32_t(port));
}

void ActivatePort(uint32_t port) {
  // Must follow InitPort, whose product hook adds the port to modules that want it before it is
  // active.
  if (TavroStart(Port2Qn(int32_t(port)), 0) != 0) report(0x3000019, "Could not activate TAVRO stack");
  PortActivate(int32_t(port));
  hw::trace::line("boot", "%s runs as a node", PortGetDeviceName(int32_t(port)));
  if (bootArg.pfnActivatePort != nullptr) bootArg.pfnActivatePort(int32_t(port));
}

}  // namespace startup

BSP_STARTUP_ENTRY(app_portstart, "portstart", 90, nullptr, reset_portstart);
