// The statistics pages: an overview, the CEA-852 statistics of the
// router's own device (with its extended table), and the Ethernet and
// TCP/IP statistics with the record of an address conflict.  Anyone may
// look; clearing a statistic or the conflict record needs the
// Administrator.
#pragma once

#include "firmware/web/webpage.h"

void print_stat_overview(webs_t wp, const WebSession* session);
void print_stat_eia852(webs_t wp, const WebSession* session);
void print_stat_ip(webs_t wp, const WebSession* session);
