#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include "firmware/app/devcfg.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/web/webserver.h"
#include "platform/webs/webs_model.h"

namespace webtest {
namespace {

bool g_web_off = false;
uint32_t g_rtc = 0;

// A real-time clock that keeps the time it was last set to (unreadable
// until then).
int test_rtc(void*, int operation, OssiTimeval* time) {
  if (operation == OSSI_RTC_SET && time != nullptr) g_rtc = time->tv_sec;
  if (operation != OSSI_RTC_GET) return 0;
  if (g_rtc == 0 || time == nullptr) return 5;
  *time = OssiTimeval{g_rtc, 0};
  return 0;
}

// A new device configuration with the test's web port (and the web flag
// cleared when asked).
void init_devconfig() {
  InitDevConfig();
  deviceConfig.web_port = kPort;
  if (g_web_off) deviceConfig.mode &= uint8_t(~DEVCFG_MODE_WEB);
}

void run(const apptest::Board& b, const std::function<void()>& body, bool web_off,
         const std::function<void()>& before = {}) {
  apptest::run(b, [&] {
    if (before) before();
    ASSERT_TRUE(start(web_off));
    body();
  });
  webs_model::reset();
}

}  // namespace

uint32_t rtc_set_to() { return g_rtc; }

bool start(bool web_off) {
  g_web_off = web_off;
  g_rtc = 0;
  _OssiClockRegisterRTC(test_rtc, nullptr);
  return apptest::start_product([](BootArg& a) { a.pfnInitDevConfig = init_devconfig; });
}

apptest::Board board(uint32_t device_id, const char* state) {
  apptest::Board b;
  b.device_id = device_id;
  b.platform = 7;
  b.tags.push_back({80, {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56}});
  if (state != nullptr) b.backing_file = tavrotest::state_file(state);
  return b;
}

void on_board(const apptest::Board& b, const std::function<void()>& body) { run(b, body, false); }
void on_board_without_web(const apptest::Board& b, const std::function<void()>& body) { run(b, body, true); }
void on_board_prepared(const apptest::Board& b, const std::function<void()>& before,
                       const std::function<void()>& body) {
  run(b, body, false, before);
}

std::string admin_login() {
  Response r = post("/config/overview", {{"username", "Administrator"}, {"password", web_default_admin_password}});
  if (r.status != 200 || is_login(r)) return "";
  return cookie_of(r);
}

bool is_login(const Response& r) { return r.body.find("<title>Login</title>") != std::string::npos; }

}  // namespace webtest
