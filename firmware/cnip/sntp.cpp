// SNTP time: the board's clock until the client is built.
#include "firmware/cnip/sntp.h"

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/executive/executive.h"

uint32_t sntp_poll_count = 0;

namespace {

constexpr uint32_t kSecondsFrom1900To1970 = 2208988800u;

struct Server {
  uint32_t ip;
  uint16_t port;
};
Server g_servers[2];
sntp_clock_discipline_cb g_discipline = nullptr;
void* g_discipline_user = nullptr;

void sntp_reset() {
  sntp_poll_count = 0;
  g_servers[0] = g_servers[1] = Server{};
  g_discipline = nullptr;
  g_discipline_user = nullptr;
}

}  // namespace

int sntp_init(uint8_t) { return 0; }

int sntp_set_ntpserver(int index, uint32_t ip, uint16_t port) {
  if (index < 0 || index > 1) return -1;
  _Thread_Disable_dispatch();
  g_servers[index] = Server{ip, port != 0 ? port : uint16_t(123)};
  _Thread_Enable_dispatch();
  return 0;
}

int sntp_set_clock_discipline_cb(sntp_clock_discipline_cb cb, void* user) {
  if (cb != nullptr && g_discipline != nullptr) return -1;
  g_discipline = cb;
  g_discipline_user = user;
  return 0;
}

void sntp_set_clock_change(int32_t) {}

int sntp_shutdown() {
  sntp_poll_count = 0;
  return 0;
}

uint32_t sntp_time() {
  OssiTimeval tv{};
  if (_OssiClockGetTOD(&tv) != OSSI_OK) return 0;
  return tv.tv_sec + kSecondsFrom1900To1970;
}

int sntp_ntptime(sntp_ntp_ts* ts) {
  OssiTimeval tv{};
  if (ts == nullptr || _OssiClockGetTOD(&tv) != OSSI_OK) return -1;
  ts->sec = tv.tv_sec + kSecondsFrom1900To1970;
  ts->frac = tv.tv_usec * 4294u;
  return 0;
}

uint32_t sntp_ms_timestamp() {
  OssiTimeval tv{};
  if (_OssiClockGetTOD(&tv) != OSSI_OK) return 0;
  return tv.tv_sec * 1000u + tv.tv_usec / 1000u;
}

BSP_STARTUP_ENTRY(sntp, "sntp", 60, nullptr, sntp_reset);
