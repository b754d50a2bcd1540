// The page of the router's own configuration server ("/config/eia852serv"):
// whether it runs, its port, and its channel's name, SNTP servers,
// time-out, member policies and MD5 authentication.  A save stores the IP
// configuration, the server and the router's own device (which signs as
// its channel) as one change.
#pragma once

#include "firmware/web/webpage.h"

void print_config_eia852serv(webs_t wp, const WebSession* session);
