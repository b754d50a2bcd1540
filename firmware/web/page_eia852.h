// The CEA-852 configuration pages: the router's own CEA-852 device (its
// configuration server, ports, name, timing, MD5 authentication and the
// K852 location), the router's own configuration server and its channel,
// the member list of that channel (add, edit, delete, enable, disable,
// NAT router groups), and the CEA-852 statistics of one member, fetched
// from the member with the query tool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/web/webserver.h"

void print_config_eia852dev(webs_t wp, const WebSession* session);
void print_config_eia852serv(webs_t wp, const WebSession* session);
void print_config_eia852chlist(webs_t wp, const WebSession* session);
void print_config_eia852chlist_stats(webs_t wp, const WebSession* session);

// The twenty values of a statistics record the pages show, each "%u" or
// "unknown" (0xFFFFFFFF) in an 11-byte slot, in the order of the pages'
// rows from "Seconds since cleared" to "Multi-cast Packets sent".
constexpr int CNIP_STAT_TEXTS = 20;
constexpr size_t CNIP_STAT_SLOT = 11;
void CnipStat2String(const cnip_stat* stat, char* buffer);
// The text of the time the statistics were cleared ("unknown" while the
// seconds since are unknown).
void CnipStatClearText(const cnip_stat* stat, char* buffer, size_t size);

// After the server's channel 0 took a new authentication: the router's
// own device takes the channel's MD5 flag and secret, so that it signs as
// its channel does.  When the device cannot take them the channel gets the
// old ones back (the two never disagree).  Null, or the page's error text.
struct cnip_cs_ctx;
struct cnip_cs_chnl_info;
const char* eia852serv_device_auth(cnip_cs_ctx* cs, cnip_ccrtr_inst* device, const cnip_cs_chnl_info* old_chnl);

// The members a page of the channel list shows.
constexpr int WEB_CHLIST_ROWS = 20;

// The status picture and text of a member's configuration state.
struct CfgStateDescription {
  const char* image;
  const char* text;
};
extern const CfgStateDescription cfgstate_description[6];
const CfgStateDescription& cfgstate_of(uint32_t cfg_state, uint16_t flags);

// The rows of a CEA-852 device's statistics table, from the seconds since
// the clear to the Update and Clear buttons: 21 values (%s), the first
// CnipStat2String text, CnipStatClearText's, then the other nineteen.  The
// router's own statistics page and a channel member's statistics show it.
#define WEB_EIA852_STAT_ROWS \
    "<tr><td class=\"tabhead2\" width=\"250\">Seconds since cleared</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Date/Time of clear (GMT)</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">No. of members</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Packets received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Bytes received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Bytes sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Bytes sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Bytes received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets data sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets data received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Stale packets</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">RFC Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">RFC Packets received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Avg. aggregation to IP</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Avg. aggregation from IP</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">UDP Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">TCP Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Multi-cast Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td></td><td><input type=\"submit\" name=\"update\" value=\"Update\">\n" \
    "<input type=\"submit\" name=\"clear\" value=\"Clear\"></td></tr>\n"
