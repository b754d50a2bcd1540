// The member list of the router's configuration server, channel 0
// ("/config/eia852chlist"), twenty rows a page in NAT router groups: its
// actions on the selected members (enable, disable, delete, assign to a
// NAT router or remove from it) are one change of the server's settings
// each; the member editor (page_eia852member) adds and edits members.
#pragma once

#include <cstdint>

#include "firmware/web/page_eia852.h"
#include "firmware/web/webpage.h"

void print_config_eia852chlist(webs_t wp, const WebSession* session);
