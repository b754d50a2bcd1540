#include "firmware/app/wink.h"

#include <initializer_list>

#include "firmware/app/boardstate.h"
#include "firmware/app/ident.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/led.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

int32_t iActiveWink = -1;

namespace {

constexpr int kPriority = 64;
constexpr uint32_t kStack = 1024;
constexpr uint32_t kLevel = 3;
constexpr uint32_t kStepA = 100;  // ms
constexpr uint32_t kStepB = 150;

// The ports the pattern lights: the chip ports and the IP port.
int32_t pattern_ports() { return int32_t(appConfig.uiQnPorts + appConfig.uiIpPorts); }

void show(int32_t port, uint32_t state) { led_set(PortLed(port), kLevel, state); }

void all(uint32_t state) {
  for (int32_t p = 0; p < pattern_ports(); ++p) {
    if (PortPresent(p)) show(p, state);
  }
}

// The port's LED lit (both colours) for a step.
void flash(int32_t port, uint32_t step) {
  show(port, LED_BOTH);
  _OssiThreadDelay(step);
  show(port, LED_OFF);
}

// Pattern A: a running light forward and back, three times, then three
// blinks of the winked port.
void pattern_a(int32_t winked, uint32_t step) {
  all(LED_OFF);
  for (int k = 0; k < 3; ++k) {
    for (int32_t p = 0; p < pattern_ports(); ++p) {
      if (PortPresent(p)) flash(p, step);
    }
    for (int32_t p = pattern_ports() - 1; p >= 0; --p) {
      if (PortPresent(p)) flash(p, step);
    }
  }
  for (int k = 0; k < 3; ++k) {
    _OssiThreadDelay(step);
    if (PortPresent(winked)) flash(winked, step);
  }
}

// Pattern B: six rounds of green, both and red on every port, then six
// blinks of the winked port's LED.
void pattern_b(int32_t winked, uint32_t step) {
  all(LED_OFF);
  for (int k = 0; k < 6; ++k) {
    for (uint32_t state : {LED_FIRST, LED_BOTH, LED_SECOND}) {
      all(state);
      _OssiThreadDelay(step);
    }
  }
  all(LED_OFF);
  for (int k = 0; k < 6; ++k) {
    _OssiThreadDelay(step);
    flash(winked, step);
  }
}

bool pattern_b_device(uint16_t id) { return id == 4 || id == 10 || id == 13 || id == 16; }

void reset_wink() { iActiveWink = -1; }

}  // namespace

void Wink(int32_t port) {
  if (port < 0 || port > PortMaxIdx()) return;
  _Thread_Disable_dispatch();
  const bool idle = iActiveWink == -1;
  if (idle) iActiveWink = port;
  _Thread_Enable_dispatch();
  if (!idle) return;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kPriority, kStack, WinkThread, 0, 0) != OSSI_OK || _OssiThreadStart(tid) != OSSI_OK) {
    iActiveWink = -1;
    _TavroErrorFunctionLong(0x3000030, "Could not start wink thread");
  }
}

void WinkThread(uintptr_t, uintptr_t) {
  const int32_t winked = iActiveWink;
  const uint32_t tps = time_ticks_per_second();
  if (pattern_b_device(GetDeviceId())) {
    pattern_b(winked, tps * kStepB / 1000);
  } else {
    pattern_a(winked, tps * kStepA / 1000);
  }
  for (int32_t p = 0; p < pattern_ports(); ++p) {
    if (PortPresent(p)) led_release(PortLed(p), kLevel);
  }
  // Pattern B blinked the winked port's LED also when no port is there.
  if (!PortPresent(winked)) led_release(PortLed(winked), kLevel);
  iActiveWink = -1;
  _OssiThreadDelete(rtems_task_self());
}

BSP_STARTUP_ENTRY(app_wink, "wink", 90, nullptr, reset_wink);
