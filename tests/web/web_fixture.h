// A Brisa (platform 7, with Ethernet) for the web tests: the product runs
// to its active state with its web server on a port of the test's own
// host address, and the body talks to it with the in-process client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tests/app/app_fixture.h"
#include "tests/support/web_client.h"

namespace webtest {

constexpr uint16_t kPort = 8080;

apptest::Board board(uint32_t device_id = 10, const char* state = nullptr);
// Starts the product on the board, runs body, then stops the server.
void on_board(const apptest::Board& b, const std::function<void()>& body);
// The same, on a board whose web flag is cleared before the start.
void on_board_without_web(const apptest::Board& b, const std::function<void()>& body);

// The same, with a step on the board before the product starts.
void on_board_prepared(const apptest::Board& b, const std::function<void()>& before,
                       const std::function<void()>& body);

// Starts the product with the test's web port (inside a board's body,
// as on_board does).
bool start(bool web_off = false);

// The last time the product set the board's RTC to (0: never).  The test
// board has no RTC chip; the fixture's stands in for it.
uint32_t rtc_set_to();

// A session cookie of the Administrator (the default password), "" when
// the login failed.
std::string admin_login();
// Whether a page is the Login page.
bool is_login(const Response& r);

}  // namespace webtest
