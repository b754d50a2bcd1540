// The device information page (identity, health, the ports' node ids and
// their service pin messages), the configuration overview, the system
// configuration (date and time, web server port, CSV delimiter, router or
// switch mode and learning) and the web passwords.
#pragma once

#include <cstdint>

#include "firmware/web/webpage.h"

void print_device_info(webs_t wp, const WebSession* session);
void print_config_overview(webs_t wp, const WebSession* session);
void print_config_system(webs_t wp, const WebSession* session);
void print_config_passwords(webs_t wp, const WebSession* session);
