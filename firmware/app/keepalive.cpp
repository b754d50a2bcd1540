#include "firmware/app/keepalive.h"

#include <atomic>
#include <cstdio>

#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/csstart.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"
#include "platform/bsdnet/icmp.h"
#include "platform/executive/executive.h"

namespace {

constexpr int kPriority = 253;
constexpr uint32_t kStack = 1024;
constexpr uint32_t kStopBit = 1;
constexpr int kRequests = 10;
constexpr int kNoBuffers = 105;  // ENOBUFS
constexpr uint32_t kMaxInterval = 86400;
// A thread told to stop ends before its next request, at most one request
// (a second) later; this bounds the wait for it.
constexpr uint32_t kGoneMs = 20000;

OssiThreadId g_thread = 0;   // the running ping thread, 0 none
OssiSemId g_started = 0;     // released by a new thread once it runs
OssiSemId g_gone = 0;        // released by a thread as it ends
std::atomic<bool> g_monitor{false};

void fail(const char* text) { _TavroErrorFunctionLong(0x3000048, text); }

// The thread's end: the next StartPing may go on.
[[noreturn]] void end_thread() {
  _Thread_Disable_dispatch();
  g_thread = 0;
  _Thread_Enable_dispatch();
  if (g_gone != 0) _OssiSemRelease(g_gone);
  _OssiThreadDelete(rtems_task_self());
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
}

bool stop_asked(uint32_t wait_ticks) {
  uint32_t got = 0;
  return _OssiEventWait(kStopBit, &got, OSSI_EVENT_ANY, wait_ticks) == OSSI_OK && (got & kStopBit) != 0;
}

// One cycle: false when the thread was told to stop meanwhile.
bool ping_cycle() {
  const uint32_t target = PingTarget();
  if (target == 0) return true;
  rtems_ping_handle* h = rtems_ping_open(target, &rtems_ping_standard);
  if (h == nullptr) return true;
  const bool monitored = g_monitor.load();
  if (monitored) {
    std::printf("Sending ping to %u.%u.%u.%u ... ", unsigned(target >> 24), unsigned((target >> 16) & 0xFF),
                unsigned((target >> 8) & 0xFF), unsigned(target & 0xFF));
    std::fflush(stdout);
  }
  bool answered = false, stopped = false;
  uint32_t rtt = 0;
  for (int i = 0; i < kRequests && !answered; ++i) {
    if (stop_asked(OSSI_NO_WAIT)) {
      stopped = true;
      break;
    }
    const int r = rtems_ping_send(h, &rtt);
    if (r == kNoBuffers) _TavroErrorFunctionLong(0x3000067, "Could not send ping (out of buffers)");
    answered = r == RTEMS_PING_OK;
  }
  if (monitored && !stopped) {
    if (answered) {
      std::printf("%u ms\n", unsigned(uint64_t(rtt) * 1000 / time_ticks_per_second()));
    } else {
      std::printf("Timeout\n");
    }
    std::fflush(stdout);
  }
  rtems_ping_close(h);
  return !stopped;
}

void reset_keepalive() {
  g_thread = 0;
  g_started = 0;
  g_gone = 0;
  g_monitor = false;
}

}  // namespace

uint32_t PingTarget() {
  if (CnipConfig.keepalive_ip != 0) return CnipConfig.keepalive_ip;
  if (CnipConfig.flags & CNIPCFG_CS) {
    uint32_t address = 0;
    if (cnipCsPingAddrFn == nullptr || cnipCsPingAddrFn(&address) < 0) return 0;
    return address;
  }
  cnip_dc dc{};
  if (pCnipCtx == nullptr || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0) return 0;
  return dc.cs_ip;
}

void PingThread(uintptr_t, uintptr_t) {
  // The interval is read once; a changed one needs a new thread.  One
  // outside 1 to 86400 seconds (a record of another firmware) is taken as
  // the nearest, so that the thread never pings without a pause.
  uint32_t interval = CnipConfig.keepalive_interval;
  if (interval == 0) interval = 1;
  if (interval > kMaxInterval) interval = kMaxInterval;
  const uint32_t wait = interval * time_ticks_per_second();
  if (_OssiSemRelease(g_started) != OSSI_OK) fail("Could not release ping semaphore");
  for (;;) {
    if (stop_asked(wait)) break;
    if (!ping_cycle()) break;
  }
  end_thread();
}

void StartPing() {
  if (g_gone == 0 && _OssiSemCreate(&g_gone, 0) != OSSI_OK) {
    g_gone = 0;
    fail("Could not start ping thread");
    return;
  }
  if (g_thread != 0) {
    StopPing();
    if (_OssiSemObtain(g_gone, uint32_t(time_ms_to_ticks(kGoneMs))) != OSSI_OK) {
      fail("Could not start ping thread");
      return;
    }
  }
  // What a thread that ended long ago left in the semaphore counts no more.
  while (_OssiSemObtain(g_gone, OSSI_NO_WAIT) == OSSI_OK) {
  }
  OssiThreadId tid = 0;
  if (_OssiSemCreate(&g_started, 0) != OSSI_OK) {
    fail("Could not start ping thread");
    return;
  }
  if (_OssiThreadCreate(&tid, kPriority, kStack, PingThread, 0, 0) != OSSI_OK) {
    fail("Could not start ping thread");
  } else {
    g_thread = tid;
    if (_OssiThreadStart(tid) != OSSI_OK) {
      g_thread = 0;
      fail("Could not start ping thread");
    } else {
      _OssiSemObtain(g_started, OSSI_WAIT_FOREVER);
    }
  }
  _OssiSemDelete(g_started);
  g_started = 0;
}

void StopPing() {
  const OssiThreadId tid = g_thread;
  if (tid == 0) return;
  if (_OssiEventSend(tid, kStopBit) != OSSI_OK) _TavroErrorFunctionLong(0x3000049, "Could not stop ping thread");
}

void SetPingMonitor(bool on) { g_monitor = on; }

void MonitorPing() {
  if (!(CnipConfig.flags & CNIPCFG_KEEPALIVE)) {
    ui_confirm("Connection keep alive currently not enabled!");
    return;
  }
  std::printf("Monitoring connection keep alive...\nPress <RETURN> to return to menu\n");
  SetPingMonitor(true);
  char line[8];
  ui_scan_str(line, sizeof line);
  SetPingMonitor(false);
}

BSP_STARTUP_ENTRY(app_keepalive, "keepalive", 90, nullptr, reset_keepalive);
