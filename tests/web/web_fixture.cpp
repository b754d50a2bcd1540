#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include "firmware/app/devcfg.h"
#include "firmware/web/webserver.h"
#include "platform/webs/webs_model.h"

namespace webtest {
namespace {

bool g_web_off = false;

// A new device configuration with the test's web port (and the web flag
// cleared when asked).
void init_devconfig() {
  InitDevConfig();
  deviceConfig.web_port = kPort;
  if (g_web_off) deviceConfig.mode &= uint8_t(~DEVCFG_MODE_WEB);
}

void run(const apptest::Board& b, const std::function<void()>& body, bool web_off) {
  g_web_off = web_off;
  apptest::run(b, [&] {
    ASSERT_TRUE(apptest::start_product([](BootArg& a) { a.pfnInitDevConfig = init_devconfig; }));
    body();
  });
  webs_model::reset();
}

}  // namespace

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

std::string admin_login() {
  Response r = post("/config/overview", {{"username", "Administrator"}, {"password", web_default_admin_password}});
  if (r.status != 200 || is_login(r)) return "";
  return cookie_of(r);
}

bool is_login(const Response& r) { return r.body.find("<title>Login</title>") != std::string::npos; }

}  // namespace webtest
