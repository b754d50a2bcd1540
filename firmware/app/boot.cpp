#include "firmware/app/boot.h"

#include <cstdio>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/ossi/cbm.h"
#include "firmware/ossi/ossi.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/hw/trace.h"

// ---- stand-in: the start of the CEA-709 stack ----------------------------------
// Until the start-up framework is in the image, the main thread starts the
// stack itself, as the framework's start sequence does, and makes each chip
// port a node: opened, its stored configuration (or the detected
// transceiver's) loaded, and started.  The framework replaces all of this.
namespace {

struct PortCounts {
  uint32_t chip, ip, internal;
};

PortCounts platform_ports() {
  uint8_t id[4] = {};
  uint32_t platform = _systag_read(SYSTAG_PLATFORM_ID, id, sizeof id) > 0 ? id[0] : 7;
  switch (platform) {
    case 8:
    case 15:
      return {5, 0, 5};
    case 9:
    case 16:
      return {2, 0, 0};
    case 11:
    case 18:
      return {4, 1, 5};
    default:
      return {2, 1, 3};
  }
}

int32_t platform_port_count() {
  PortCounts c = platform_ports();
  return int32_t(c.chip + c.ip + c.internal);
}

KdiHandle g_ports[KDI_CHIP_PORTS];

int ShutdownTavro(const char*, void*, void*, void*) {
  cbm_remove_from_list("shutdown", "tavro", 0);
  TavroStop(0, 1);
  for (KdiHandle& h : g_ports) {
    if (h != 0) TavroCloseQn(h);
    h = 0;
  }
  TavroShutdown();
  return 0;
}

// The framework's per-device record.
TavroQnInitParams port_record() {
  TavroQnInitParams p{};
  const int32_t w[20] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32, 20000000, 6, 0xCAFE, 0, 0, -1, 0, 0};
  for (int i = 0; i < 20; ++i) p.w[i] = w[i];
  return p;
}

void StartPorts() {
  uint32_t count = platform_ports().chip;
  for (uint32_t i = 0; i < count && i < KDI_CHIP_PORTS; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "KdiPort%u", unsigned(i + 1));
    KdiDeviceInfo info{};
    if (KdiGetDeviceInfo(name, nullptr, &info) != KDI_OK) continue;  // no chip there
    KdiHandle h = TavroOpenQn(name);
    if (h == 0) {
      _TavroErrorFunctionLong(0x300000d, "Could not open Quenel device");
      continue;
    }
    TavroQnInitParams init = port_record();
    // The stored configuration; without one, the detected transceiver's.
    int r = TavroConfigInterface(h, 0, &init, 1);
    if (r == 18) {
      KdiSelection sel{};
      KdiXcvrInfo xcvr{};
      r = KdiSelect(h, &sel, &xcvr, nullptr, nullptr) == KDI_OK ? TavroConfigInterface(h, xcvr.next_id, &init, 0) : 23;
    }
    if (r != 0) {
      _TavroErrorFunctionLong(0xe, "Could not download Quenel device");
      continue;
    }
    g_ports[i] = h;
  }
  for (uint32_t i = 0; i < KDI_CHIP_PORTS; ++i) {
    if (g_ports[i] == 0) continue;
    if (TavroStart(g_ports[i], 0) != 0) {
      _TavroErrorFunctionLong(0x3000019, "Could not activate TAVRO stack");
      continue;
    }
    hw::trace::line("boot", "KdiPort%u runs as a node", unsigned(i + 1));
  }
}

void StartStack() {
  if (cbm_add_to_list("shutdown", "tavro", ShutdownTavro, nullptr, "cnip_cc") != 0) {
    _TavroErrorFunctionLong(0x29, "Could not register shutdown for TAVRO Stack");
  }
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
  StartPorts();
  hw::trace::line("boot", "TAVRO nodes started");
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
