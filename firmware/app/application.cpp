/*
 * Runs the application thread: it waits for event bits, drains the stack's packets and turns the
 * status button into port selection, service pin messages or a configuration reset. A press arms
 * the timer, each timer event moves the selection or marks a long press, and the release acts on
 * what these left in iSelectedPort and bStatusButtonPressedLong. That state has no lock, so its
 * handlers have to run in the one application thread; the timer callback therefore just sends an
 * event. The packet event must be registered before a stack reset begins, because the reset wait
 * blocks on that bit.
 */
#include "firmware/app/application.h"

#include <cstring>

#include "firmware/app/appevent.h"
#include "firmware/app/boardstate.h"
#include "firmware/app/bootsupport.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/sysmon.h"
#include "firmware/app/upper.h"
#include "firmware/app/wink.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/led.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/router.h"
#include "firmware/routing/switch.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/hw/trace.h"

OssiTimeval bootTOD{};

uint32_t bStatusButtonPressed = 0;
uint32_t bStatusButtonPressedLong = 0;
int32_t iSelectedPort = -1;
uint32_t uiSelectedCnt = 0;
OssiTimerId statusButtonTimer = 0;
uint32_t statusButtonTimerEvent = 0;
uint32_t bReleaseTimeValid = 0;
uint32_t lastReleaseTime = 0;

namespace {

// On a multi-port router without bEia709Rtr the timer fires once a second: firings 1 to 19 step
// the selection, and the 20th, after about 20 seconds, counts as the long press. Other devices
// reach it at the first firing, after 5 seconds.
constexpr uint32_t kSelectSteps = 19;
constexpr uint32_t kSelectLevel = 2;
constexpr uint32_t kDebounceMs = 200;

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }
uint32_t ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

uint32_t now_ticks() {
  rtems_interval t = 0;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t);
  return uint32_t(t);
}

void arm_timer(uint32_t ms) {
  if (_OssiTimerFireAfter(statusButtonTimer, ticks(ms), StatusButtonTimerCallback, nullptr) != OSSI_OK) {
    report(0x3000101, "Status button timer failed");
  }
}

bool multi_port_router() { return bMPRouter && bRtrAvailable; }

KdiHandle far_side(KdiHandle h) { return bEia709Rtr ? TavroRtrGetFarSide(h) : TavroSwGetFarSide(h); }

// High byte first, as the poll response needs it: 0x1234 becomes 0x12, 0x34.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void service_pin(int32_t port) {
  KdiHandle h = Port2Qn(port);
  TavroSPMessageSend(h);
  hw::trace::line("button", "service pin on %s", PortGetDeviceName(port));
  if (GetDeviceId() == 16 && appUpper.RedNodeServbtnDeliver != nullptr) appUpper.RedNodeServbtnDeliver(port);
}

// Which application variable a stack NV index is (-1: none of them).
int32_t app_nv(int32_t nv_index) {
  for (int32_t k = 0; k < 5; ++k) {
    // A negative table entry is an unassigned variable. Testing for it first keeps a negative
    // index in a packet from matching one.
    if (nvIdx[k] >= 0 && nvIdx[k] == nv_index) return k;
  }
  return -1;
}

void confirm(void* packet) {
  if (TavroConfirmPacket(packet) != 0) report(0x3000102, "Could not confirm packet");
}

}  // namespace

uint32_t AppNvValue(int32_t k, uint8_t out[7]) {
  // Bytes a case does not set stay zero, among them the last two of the seven uptime bytes.
  std::memset(out, 0, 7);
  switch (k) {
    case NV_SYSTEM_TEMP:
      put16(out, nvoSystemTemp);
      return 2;
    case NV_SUPPLY_VOLT:
      put16(out, uint16_t(nvoSupplyVolt));
      return 2;
    case NV_UPTIME: {
      OssiTimeval now{};
      if (_OssiClockGetTOD(&now) != OSSI_OK) {
        // Without a clock the answer keeps its length of 7, with 0xFFFF in front and zeros behind.
        put16(out, 0xFFFF);
        return 7;
      }
      int64_t seconds = int64_t(now.tv_sec) - int64_t(bootTOD.tv_sec);
      // The clock was set back to before the start time. The base moves to the present, so the
      // uptime begins again at 0 and does not turn into a huge unsigned number.
      if (seconds < 0) {
        bootTOD = now;
        seconds = 0;
      }
      uint64_t s = uint64_t(seconds);
      // Days, hours, minutes, seconds: 93784 seconds give 1 day, then 7384 seconds remain, which
      // are 2 hours, 3 minutes and 4 seconds.
      put16(out, uint16_t(s / 86400));
      s %= 86400;
      out[2] = uint8_t(s / 3600);
      out[3] = uint8_t(s % 3600 / 60);
      out[4] = uint8_t(s % 60);
      return 7;
    }
    case NV_OVERLOAD:
      OverloadBytes(out);
      return 2;
    case NV_SYSTEM_TIME: {
      OssiTimeval now{};
      AppTimeStamp ts{};
      if (_OssiClockGetTOD(&now) != OSSI_OK || appUpper.OssiTimeval2SNVT_time_stamp == nullptr ||
          appUpper.OssiTimeval2SNVT_time_stamp(&ts, &now) != 0) {
        put16(out, 0xFFFF);
        return 7;
      }
      put16(out, ts.year);
      out[2] = ts.month;
      out[3] = ts.day;
      out[4] = ts.hour;
      out[5] = ts.minute;
      out[6] = ts.second;
      return 7;
    }
    default:
      return 0;
  }
}

void Application() {
  // The wait is limited to this time so that the loop comes back to tickle the watchdog even when
  // no event arrives.
  const uint32_t timeout = GetWatchdogTimeout();
  for (;;) {
    OssiWdtTickle();
    // Read anew on every turn, so callbacks registered or removed by a handler count from the next
    // wait on.
    uint32_t mask = AppEventGetMask();
    if (mask == 0) {
      _OssiThreadDelay(timeout);
      continue;
    }
    uint32_t got = 0;
    int r = _OssiEventWait(mask, &got, OSSI_EVENT_ANY, timeout);
    if (r == OSSI_OK) {
      AppEventProcess(got);
    } else if (r != OSSI_EBUSY) {
      report(0x3000100, "Error while Dravel application is waiting for event");
    }
  }
}

void ProcessIncomingPacket() {
  const int32_t external = int32_t(appConfig.uiQnPorts + appConfig.uiIpPorts);
  // One event can stand for several packets, so the queue is emptied until it returns null. A
  // packet that leaves the switch by break is confirmed at the bottom; the continue paths skip
  // that confirmation.
  for (void* p = TavroReceivePacket(); p != nullptr; p = TavroReceivePacket()) {
    const uint8_t kind = *static_cast<uint8_t*>(p);
    switch (kind) {
      case TAVRO_PK_REQ_OUT:
      case TAVRO_PK_RESP_IN:
        // A non-zero result means the twin-router handler took the packet over, so it must not be
        // confirmed here as well.
        if (appUpper.RedTwinObjReqHandleFn != nullptr && appUpper.RedTwinObjReqHandleFn(p) != 0) continue;
        break;
      case TAVRO_PK_NVPOLL_IN: {
        auto* poll = static_cast<TavroMsgIn*>(p);
        uint8_t value[7];
        // An index that is none of the five variables gives -1, for which AppNvValue returns 0,
        // and no response is allocated.
        uint32_t n = AppNvValue(app_nv(poll->nv_index), value);
        if (n != 0) {
          TavroRespOut* r = TavroAllocNvRespOut(poll, int32_t(n));
          if (r != nullptr) std::memcpy(TavroGetDataPointer(r), value, n);
        }
        break;
      }
      case TAVRO_PK_ONLINE:
      case TAVRO_PK_OFFLINE: {
        int32_t port = Qn2Port(static_cast<TavroIndication*>(p)->handle);
        // Only the external ports, numbered from 0 below the sum of both port counts, have their
        // status kept here: 1 for online, 2 for offline.
        if (port >= 0 && port < external && port_status != nullptr) port_status[port] = kind == TAVRO_PK_ONLINE ? 1 : 2;
        break;
      }
      case TAVRO_PK_RESET_BEGIN:
        // The begin packet is confirmed before the wait, because the wait itself receives the next
        // packet; continue then avoids a second confirmation.
        confirm(p);
        WaitForResetFinished();
        continue;
      case TAVRO_PK_WINK: {
        int32_t port = Qn2Port(static_cast<TavroIndication*>(p)->handle);
        // A hidden port is replaced by the port on its far side, so the wink is given for that
        // one.
        if (bRtrAvailable && PortHidden(port)) port = Qn2Port(far_side(Port2Qn(port)));
        Wink(port);
        break;
      }
      default:
        break;
    }
    confirm(p);
  }
}

void WaitForResetFinished() {
  for (;;) {
    uint32_t got = 0;
    // Waits for the packet bit alone, so no other event callback runs until the reset has ended.
    if (_OssiEventWait(packetRcvEvent, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER) != OSSI_OK ||
        (got & ~packetRcvEvent) != 0) {
      report(0x3000038, "Fast reset of system failed");
      return;
    }
    void* p = TavroReceivePacket();
    // The event may come when its packet has already been taken; then the wait starts again.
    if (p == nullptr) continue;
    if (*static_cast<uint8_t*>(p) != TAVRO_PK_RESET_DONE || TavroConfirmPacket(p) != 0) {
      report(0x3000038, "Fast reset of system failed");
    }
    return;
  }
}

int32_t NextSelectedPort(int32_t from) {
  const int32_t n = PortMaxIdx() + 1;
  if (n <= 0) return -1;
  if (from < 0) {
    for (int32_t i = 0; i < n; ++i) {
      if (PortPresent(i)) return i;
    }
    return -1;
  }
  // k runs up to n, so the last port tried is from itself: with 4 ports and from 2 the order is 3,
  // 0, 1, 2. A sole selectable port is thus selected again.
  for (int32_t k = 1; k <= n; ++k) {
    int32_t p = (from + k) % n;
    if (PortPresent(p) && !PortHidden(p)) return p;
  }
  return -1;
}

void StatusButtonPressed() {
  RegisterButton(0);
  // -1 means no port chosen: a short press ends with the service pin message on the active,
  // visible ports.
  iSelectedPort = -1;
  bStatusButtonPressed = 1;
  uiSelectedCnt = 0;
  arm_timer(multi_port_router() ? 1000 : 5000);
}

void StatusButtonTimerFired(uint32_t) {
  // The timer event may already be queued when the button is released; it is dropped here.
  if (!bStatusButtonPressed) return;
  ++uiSelectedCnt;
  if (multi_port_router() && (bEia709Rtr || uiSelectedCnt <= kSelectSteps)) {
    iSelectedPort = NextSelectedPort(iSelectedPort);
    for (int32_t p = 0; p <= PortMaxIdx(); ++p) {
      if (!PortPresent(p) || PortHidden(p)) continue;
      led_set(PortLed(p), kSelectLevel, p == iSelectedPort ? LED_BOTH : LED_OFF);
    }
    arm_timer(1000);
    return;
  }
  // With this mode bit a long hold has no effect of its own, and the release is handled like a
  // short press.
  if (deviceConfig.mode & DEVCFG_MODE_NO_BUTTON_RESET) return;
  bStatusButtonPressedLong = 1;
  for (int32_t p = 0; p <= PortMaxIdx(); ++p) {
    if (PortPresent(p) && !PortHidden(p)) led_set(PortLed(p), kSelectLevel, LED_BOTH);
  }
}

void StatusButtonReleased() {
  RegisterButton(1);
  if (_OssiTimerCancel(statusButtonTimer) != OSSI_OK) report(0x3000101, "Status button timer failed");
  bStatusButtonPressed = 0;
  if (bStatusButtonPressedLong) {
    ResetSwitchConfigThread(0, 0);
    return;
  }
  if (multi_port_router()) {
    for (int32_t p = 0; p <= PortMaxIdx(); ++p) {
      if (PortPresent(p) && !PortHidden(p)) led_release(PortLed(p), kSelectLevel);
    }
  }
  const uint32_t now = now_ticks();
  // Counts from the last release that acted, since a dropped one does not move lastReleaseTime:
  // after a release at 0 ms, one at 150 ms is dropped and one at 250 ms acts. The unsigned
  // difference stays right when the tick counter wraps.
  if (bReleaseTimeValid && now - lastReleaseTime < ticks(kDebounceMs)) return;
  if (iSelectedPort < 0) {
    for (int32_t p = 0; p <= PortMaxIdx(); ++p) {
      if (PortActive(p) && !PortHidden(p)) service_pin(p);
    }
  } else {
    service_pin(iSelectedPort);
    if (multi_port_router()) {
      // A chosen port of a multi-port router also announces the node on its far side; a handle of
      // 0 means there is none.
      KdiHandle far = far_side(Port2Qn(iSelectedPort));
      if (far != 0) TavroSPMessageSend(far);
    }
  }
  lastReleaseTime = now;
  bReleaseTimeValid = 1;
}

void StatusButtonTimerCallback(OssiTimerId, void*) { AppEventSend(statusButtonTimerEvent); }

namespace {

void reset_application() {
  bootTOD = OssiTimeval{};
  bStatusButtonPressed = bStatusButtonPressedLong = 0;
  iSelectedPort = -1;
  uiSelectedCnt = 0;
  statusButtonTimer = 0;
  statusButtonTimerEvent = 0;
  bReleaseTimeValid = 0;
  lastReleaseTime = 0;
}

}  // namespace

BSP_STARTUP_ENTRY(app_application, "application", 90, nullptr, reset_application);
