// The CEA-852 statistics of one member of the router's channel
// ("/config/eia852chlist_stats"), fetched from the member with the query
// tool, and their clear.
#pragma once

#include "firmware/web/webpage.h"

void print_config_eia852chlist_stats(webs_t wp, const WebSession* session);
