/*
 * Writes three status pages, two of which can also reset what they show. Each request runs from
 * start to end in one print function: it looks for a clear variable or a posted login, lets
 * web_authorize settle the session, clears if asked, then reads the counters and hands them to
 * print_page with a template. The clear comes before the read, so the page shows the state after
 * it. A template's conversions and the arguments of its print_page call match only by position, so
 * a row and its argument must be added, moved or removed together.
 */
#include "firmware/web/page_stat.h"

#include <cstdio>
#include <cstring>

#include "firmware/app/cnipstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/drivers/macb.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/iph.h"
#include "firmware/web/page_eia852.h"
#include "firmware/web/webcfg.h"
#include "firmware/web/weblogin.h"
#include "firmware/web/webtmpl.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"

namespace {

constexpr char kNoMemory[] = "Error: Not enough memory";

// Passed as print_page's body, this text runs through the formatter although it takes no
// arguments; a literal percent sign added here would have to be doubled.
constexpr char stat_overview[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead1\">Statistics</td></tr>\n"
    "<tr><td><a href=\"eia852\">EIA-852 Device</a>: the counters of the router's own EIA-852 device, its "
    "packets, bytes and the frames it dropped.</td></tr>\n"
    "<tr><td><a href=\"ip\">IP</a>: the Ethernet interface's counters, the TCP/IP counters and an IP address "
    "used by another device.</td></tr>\n"
    "<tr><td><a href=\"enhcomtest\">Enh. Com. Test</a>: tests the communication with the configuration server "
    "and every member of the EIA-852 channel.</td></tr>\n"
    "</table>\n";

// ---- the device's statistics ----

constexpr char stat_eia852[] =
    "<form name=\"stat_eia852\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Device Statistics</td></tr>\n"
    WEB_EIA852_STAT_ROWS
    "</table>\n"
    "<p></p>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Extended EIA-852 Device Statistics</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"250\">Session ID</td><td>0x%08x</td></tr>\n"
    "<tr><td class=\"tabhead2\">SNTP synchronized</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Number of CR member infos</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Current channel routing mode</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Message alloc count</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Dropped failed authentication</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Dropped invalid frame</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Dropped out-of-sequence</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Dropped duplicates</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Dropped missing timestamp</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Active DC datetime</td><td>0x%08x</td></tr>\n"
    "<tr><td class=\"tabhead2\">Active CM datetime</td><td>0x%08x</td></tr>\n"
    "<tr><td class=\"tabhead2\">Active SL datetime</td><td>0x%08x</td></tr>\n"
    "<tr><td class=\"tabhead2\">Stale DC messages</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Stale CM messages</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Stale SL messages</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Stale CR messages</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Number of DC updates</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Number of CM updates</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Number of SL updates</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Number of CR updates</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">CR packets sent to CS</td><td>%u</td></tr>\n"
    "</table>\n"
    "</form>\n";

// The device's statistics; a read that fails is logged and gives a
// cleared record.  Without a device every read fails.
void read_stat(cnip_stat* st, uint32_t flags) {
  if (pCnipCtx == nullptr || cnip_ccrtr_stat_get(pCnipCtx, st, flags) != 0) {
    _TavroErrorFunctionLong(266, "Could not access EIA852 statistics");
    *st = cnip_stat{};
  }
}

// A clear asked for, or the login that follows the page's request for
// one: the Administrator's session (the caller's, or a new one), or null
// when the login page was written instead.
const WebSession* admin_for_clear(webs_t wp, const WebSession* session, WebSession* fresh) {
  // WEB_ADMIN is rank 0, so web_authorize accepts the caller's session only when its user is 0; a
  // Guest's, user 1, leads on to the other ways in. The result may point at fresh, which therefore
  // has to live until the page is printed.
  return web_authorize(wp, session, WEB_ADMIN, fresh);
}

bool login_posted(webs_t wp) { return websGetFormVar(wp, "username", "")[0] != '\0'; }

// ---- the IP statistics ----

constexpr char template_stat_ip_history[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Ethernet Interface Error History</td></tr>\n";
// Closes the table that template_stat_ip_history opens, so the two belong together in that order.
// The button's name, clear0, is the variable print_stat_ip looks for.
constexpr char template_stat_ip_history_row[] =
    "<tr><td><pre>%s</pre></td><td><input type=\"submit\" name=\"clear0\" value=\"Clear\"></td></tr>\n"
    "</table>\n<p></p>\n";

constexpr char kConflictText[] =
    "\nWARNING: Conflicting IP address detected!\n"
    "         IP address %s also used by device with MAC address %02X %02X %02X %02X %02X %02X!\n";

// The first conversion takes the conflict table; it stands inside the form so that its button
// submits this form. After it come 15 counters of type unsigned long and 8 of type unsigned int.
constexpr char stat_ip[] =
    "<form name=\"stat_ip\" method=\"post\">\n"
    "%s"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Ethernet Interface Statistics</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"250\">Rx packets</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx bytes</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx dropped</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx no clusters</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx CRC errors</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx missed errors</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Tx collisions</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Tx resends</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Tx packets</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Tx bytes</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx no mbuf</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx oversize errors</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Rx runt errors</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Tx ok</td><td><pre>%12lu</pre></td></tr>\n"
    "<tr><td class=\"tabhead2\">Tx dropped</td><td><pre>%12lu</pre></td></tr>\n"
    "</table>\n"
    "<p></p>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">TCP/IP Statistics</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"250\">Total IP packets received</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">IP packets generated locally</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">TCP packets sent</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">TCP data packets sent</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">TCP data bytes sent</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">TCP packets received</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">UDP packets received</td><td>%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">UDP packets sent</td><td>%u</td></tr>\n"
    "</table>\n"
    "</form>\n";

// The conflict table ("" without a conflict on eth0), or null without
// memory; the caller frees it.
char* conflict_history() {
  uint32_t addr = 0;
  uint8_t mac[6] = {};
  char* out = nullptr;
  // The last argument 0 reads the record, where print_stat_ip passes 1 to clear it. The case
  // without a conflict still allocates its result, so the caller can treat null as a failure.
  if (rtems_bsdnet_ip_conflict("eth0", &addr, mac, 0) == 0) return webasprintf(&out, "%s", "") < 0 ? nullptr : out;
  char ip[16];
  iph_iptostr(bsd_ntohl(addr), ip, sizeof ip);
  WebFree text;
  if (webtemplasprintf(&text.p, WEB_TMPL(kConflictText), ip, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]) < 0) {
    return nullptr;
  }
  WebFree esc(webhtmlesc(text.get()));
  WebFree row;
  if (esc.p == nullptr || webtemplasprintf(&row.p, WEB_TMPL(template_stat_ip_history_row), esc.get()) < 0) {
    return nullptr;
  }
  return webasprintf(&out, "%s%s", template_stat_ip_history, row.get()) < 0 ? nullptr : out;
}

}  // namespace

void print_stat_overview(webs_t wp, const WebSession* session) {
  print_page(wp, session, 0, nullptr, 0, "Status Overview", nullptr, WEB_TMPL(stat_overview));
}

// Only a clear or a posted login goes through web_authorize; a plain look goes on with the
// caller's session, which may be null. The login form has no clear variable, so a post from it
// prints the page under the new session and leaves the counters as they are.
void print_stat_eia852(webs_t wp, const WebSession* session) {
  const bool clear = websGetFormVar(wp, "clear", "")[0] != '\0';
  WebSession fresh{};
  if (clear || login_posted(wp)) {
    session = admin_for_clear(wp, session, &fresh);
    // web_authorize has already written the login or error page, so nothing more may be printed
    // for this request.
    if (session == nullptr) return;
  }
  cnip_stat st{};
  // The record this read fills is overwritten by the next one, which fetches the counters as they
  // stand after the clear.
  if (clear) read_stat(&st, CNIP_STAT_CLEAR);
  read_stat(&st, 0);
  // One flat buffer of fixed-size slots, text i starting at i * CNIP_STAT_SLOT. The page uses
  // slots 0 to 19, so CNIP_STAT_TEXTS must be at least 20.
  char values[CNIP_STAT_TEXTS * CNIP_STAT_SLOT];
  CnipStat2String(&st, values);
  char cleared[32];
  CnipStatClearText(&st, cleared, sizeof cleared);
  auto v = [&values](int i) { return values + size_t(i) * CNIP_STAT_SLOT; };
  // WEB_EIA852_STAT_ROWS takes the first 21 texts, with the clear time second, between v(0) and
  // v(1). The 22 values after v(19) fill the extended table in its row order; the unsigned casts
  // give each number the type that %u and %08x read from a variable argument list.
  print_page(wp, session, 0, nullptr, 0, "Status EIA-852", nullptr, WEB_TMPL(stat_eia852), v(0), cleared, v(1), v(2),
             v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11), v(12), v(13), v(14), v(15), v(16), v(17), v(18),
             v(19), unsigned(st.session_id), st.sntp_synchronized ? "yes" : "no", unsigned(st.cr_members),
             cnip_core_str_mode(st.routing_mode), unsigned(st.msg_pool_usage), unsigned(st.drop_auth),
             unsigned(st.drop_invalid), unsigned(st.drop_out_of_seq), unsigned(st.drop_dup), unsigned(st.drop_no_tstamp),
             unsigned(st.dc_datetime), unsigned(st.cm_datetime), unsigned(st.sl_datetime), unsigned(st.stale_dc),
             unsigned(st.stale_cm), unsigned(st.stale_sl), unsigned(st.stale_cr), unsigned(st.upd_dc),
             unsigned(st.upd_cm), unsigned(st.upd_sl), unsigned(st.upd_cr), unsigned(st.cr_acked));
}

void print_stat_ip(webs_t wp, const WebSession* session) {
  const bool clear = websGetFormVar(wp, "clear0", "")[0] != '\0';
  WebSession fresh{};
  if (clear || login_posted(wp)) {
    session = admin_for_clear(wp, session, &fresh);
    if (session == nullptr) return;
  }
  // Clearing before conflict_history runs takes the table out of this same response, unless
  // another conflict has been recorded in the meantime.
  if (clear) rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 1);
  WebFree history(conflict_history());
  if (history.p == nullptr) return print_error_page(wp, kNoMemory);
  MacbStats none{};
  // When there is no record, the page still appears, with the zeros of none in the Ethernet rows.
  const MacbStats* m = macb_get_stats(0);
  if (m == nullptr) m = &none;
  // Rx: frames received, FCS errors, resource errors, excess length,
  // undersize; Tx: frames sent, single and multiple collisions.
  const MacbStats& s = *m;
  auto lu = [](uint32_t x) { return static_cast<unsigned long>(x); };
  bsd_ip_counters ip{};
  rtems_bsdnet_ip_counters(&ip);
  // Tx collisions is the sum of the frames sent after one and after several collisions: 3 and 2
  // give 5. It counts frames, not single collisions. Two counters serve two rows each: rx_dropped
  // for Rx dropped and Rx no mbuf, hw[0] for Tx packets and Tx ok.
  print_page(wp, session, 0, nullptr, 0, "Status IP", nullptr, WEB_TMPL(stat_ip), history.get(), lu(s.hw[3]),
             lu(s.rx_bytes), lu(s.rx_dropped), lu(s.rx_no_clusters), lu(s.hw[4]), lu(s.hw[11]), lu(s.hw[1] + s.hw[2]),
             lu(0), lu(s.hw[0]), lu(s.tx_bytes), lu(s.rx_dropped), lu(s.hw[14]), lu(s.hw[16]), lu(s.hw[0]),
             lu(s.tx_enqueue_err), unsigned(ip.ip_received), unsigned(ip.ip_sent_local), unsigned(ip.tcp_sent),
             unsigned(ip.tcp_sent_data), unsigned(ip.tcp_sent_bytes), unsigned(ip.tcp_received),
             unsigned(ip.udp_received), unsigned(ip.udp_sent));
}
