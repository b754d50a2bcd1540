// The reset page (the router restarts through the orderly shutdown), the
// contact page, the logout page, the backup download and the backup page
// with its restore of an uploaded backup file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/web/webpage.h"

void print_reset_reset(webs_t wp, const WebSession* session);
void print_contact_contact(webs_t wp, const WebSession* session);
void print_logout_logout(webs_t wp, const WebSession* session);
void print_config_brisa_back(webs_t wp);
void print_config_backup(webs_t wp, const WebSession* session);

// The seconds the reset page tells the browser to wait before it reloads.
constexpr int WEB_RESET_SECONDS = 45;
