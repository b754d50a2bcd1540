// The configuration page of the router's own CEA-852 device
// ("/config/eia852dev"): its configuration server (when the router is not
// its own), its ports, name, time-outs, MD5 authentication and the K852
// location.  A save stores the device's part, its K852 part and the IP
// configuration as one change.
#pragma once

#include "firmware/web/webpage.h"

void print_config_eia852dev(webs_t wp, const WebSession* session);
