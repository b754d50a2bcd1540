// The redundancy alarm log and node list pages of the Brisa Duo: the
// alarm log with its CSV download ("/red/alarmlog"; clearing it needs the
// Administrator), and the Administrator's editor of the device monitor's
// list ("/red/nodelist"): add, edit, move, delete and wink devices, the
// list's CSV export and import, and its copy to the twin router.
#pragma once

#include "firmware/web/webpage.h"

void print_red_alarmlog(webs_t wp, const WebSession* session);
void print_red_alarmlog_back(webs_t wp);
void print_red_nodelist(webs_t wp, const WebSession* session);
void print_red_nodelist_copy(webs_t wp, const WebSession* session);
void print_red_nodelist_import(webs_t wp, const WebSession* session);
void print_red_nodelist_export(webs_t wp);
