// The device information page (identity, health, the ports' node ids and
// their service pin messages), the configuration overview, the system
// configuration (date and time, web server port, CSV delimiter, router or
// switch mode and learning) and the web passwords.
#pragma once

#include <cstdint>

#include "firmware/web/webserver.h"

void print_device_info(webs_t wp, const WebSession* session);
void print_config_overview(webs_t wp, const WebSession* session);
void print_config_system(webs_t wp, const WebSession* session);
void print_config_passwords(webs_t wp, const WebSession* session);

// The text of the clock, "%4u-%02u-%02u %02u:%02u:%02u" (UTC), or
// "unknown" while it is not set; and setting the clock and the RTC from a
// date and time: 0, negative on failure.
const char* web_clock_text();
int web_clock_set(int year, int month, int day, int hour, int minute, int second);
