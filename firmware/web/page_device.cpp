/*
 * Renders the device information page, the configuration overview, the system settings and the
 * password page. The information page first sends a service pin message if a button asked for one,
 * then gathers node ids and states from the stack in batches and prints a table from the answers.
 * The settings handlers read the posted fields, check them, and write through a CfgChange whose
 * commit makes the edits take hold; an early return leaves without committing. One function draws
 * the system page for each of its buttons, from either the stored or the submitted choice. Text
 * that may hold markup characters, such as typed fields and names, is HTML-escaped before it goes
 * into a template.
 */
#include "firmware/web/page_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "firmware/app/boardstate.h"
#include "firmware/app/clock.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/product.h"
#include "firmware/app/swcfg.h"
#include "firmware/app/sysmon.h"
#include "firmware/board/cpuload.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/switch.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"
#include "firmware/web/webcfg.h"
#include "firmware/web/webtmpl.h"

namespace {

// ---- templates ----

constexpr char device_info_top[] =
    "<form name=\"send\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">General Info</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Product name</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Product code</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Firmware</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Version</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Build date</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Serial number</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Free memory</td><td>%luK, %luK</td></tr>\n"
    "<tr><td class=\"tabhead2\">System temp</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Supply volt</td><td>%u.%uV</td></tr>\n"
    "</table><br>\n";

// Opens a table that device_info_status closes, so a head must be followed by its id rows and then
// by the status row.
constexpr char device_info_head[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">%s Info</td></tr>\n";

// The same head with a number, for ports of which there can be several.
constexpr char device_info_nr_head[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">%s %d Info</td></tr>\n";

constexpr char device_info_nid[] =
    "<tr><td class=\"tabhead2\" width=\"200\">%s unique node ID</td><td>%s</td></tr>\n";

constexpr char device_info_nr_nid[] =
    "<tr><td class=\"tabhead2\" width=\"200\">%s %d unique node ID</td><td>%s</td></tr>\n";

// The %d becomes part of the button's name, "send0", "send1" and so on. print_device_info looks
// for exactly these names, so the two formats must change together.
constexpr char device_info_status[] =
    "<tr><td class=\"tabhead2\">Status</td><td>%s</td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"send%d\" value=\"Send Service Pin Message\"></td></tr>\n"
    "</table><br>\n";

// Closes the form that device_info_top opened. The port tables lie between the two, which is why
// their buttons post that form.
constexpr char device_info_bottom[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n"
    "<tr><td align=\"right\"><img src=\"../images/ws_button3.gif\" width=\"155\" height=\"31\" alt=\"\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

// The links are relative and resolve against the directory of the page's own URL.
constexpr char config_overview[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td><a href=\"system\" class=\"head1\">System Configuration</a><br>\n"
    "Sets the operation mode of the router and the system time.</td></tr>\n"
    "<tr><td><a href=\"eia709\" class=\"head1\">EIA-709 configuration</a><br>\n"
    "Sets the channel type, the bit-rate auto-detection and the backbone mode of the EIA-709 ports.</td></tr>\n"
    "<tr><td><a href=\"ip\" class=\"head1\">IP configuration</a><br>\n"
    "Sets the IP address, the default gateway, DHCP, the NAT address, the MAC address and the keep-alive.</td></tr>\n"
    "<tr><td><a href=\"eia852dev\" class=\"head1\">EIA-852 client configuration</a><br>\n"
    "Sets the configuration server address, the device name, the SNTP server, the escrow and aggregation "
    "time-outs and the MD5 secret.</td></tr>\n"
    "<tr><td><a href=\"eia852serv\" class=\"head1\">EIA-852 server configuration</a><br>\n"
    "Sets the channel name, the SNTP server, the channel time-out and the MD5 authentication of the "
    "configuration server.</td></tr>\n"
    "<tr><td><a href=\"eia852chlist\" class=\"head1\">EIA-852 channel list</a><br>\n"
    "Shows the channel list and adds, edits or deletes devices; only when the configuration server is "
    "enabled.</td></tr>\n"
    "<tr><td><a href=\"passwords\" class=\"head1\">Passwords</a><br>\n"
    "Sets the passwords that protect the web access.</td></tr>\n"
    "<tr><td><a href=\"backup\" class=\"head1\">Backup/Restore</a><br>\n"
    "Saves the configuration to a file and restores it from one.</td></tr>\n"
    "</table>\n";

// Shows the block that belongs to the selected mode when the page loads. The numbers are positions
// in the router_mode list: 1 is Smart Switch Mode and 2 is the DIP switch entry. The onChange
// script in the form tests the same positions, so reordering the options means changing both.
constexpr char config_system_on_load[] =
    "if (document.config_system.router_mode.selectedIndex == 1) xShow('Layer1'); else xHide('Layer1'); "
    "if (document.config_system.router_mode.selectedIndex == 2) xShow('Layer2'); else xHide('Layer2');";

// The head and the rest are macros so that both variants of the page share them and take the same
// arguments in the same order. The first %s is the message, which is inserted as ready-made HTML.
#define CONFIG_SYSTEM_HEAD                                                                              \
  "<p>%s</p>\n"                                                                                          \
  "<form name=\"config_system\" method=\"post\">\n"                                                      \
  "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"              \
  "<tr><td colspan=\"2\" class=\"tabhead1\">Date/Time (GMT)</td></tr>\n"
// Placeholders in order: the port, the delimiter options, three marks for the mode, three for
// subnet/node learning, two for group learning and the text of the current mode. The option values
// are compared literally in submitted_choice, so a changed value there must be changed here too.
#define CONFIG_SYSTEM_REST                                                                              \
  "<tr><td colspan=\"2\" class=\"tabhead1\">Webserver</td></tr>\n"                                       \
  "<tr><td class=\"tabhead2\">Webserver port:</td>"                                                      \
  "<td><input type=\"text\" name=\"web_port\" size=\"6\" value=\"%s\"></td></tr>\n"                      \
  "<tr><td class=\"tabhead2\">CSV delimiter</td><td><select name=\"csv_delim\">%s</select></td></tr>\n"  \
  "<tr><td colspan=\"2\" class=\"tabhead1\">Router Mode</td></tr>\n"                                     \
  "<tr><td class=\"tabhead2\">Router mode:</td><td><select name=\"router_mode\" onChange=\""             \
  "if (this.selectedIndex == 1) xShow('Layer1'); else xHide('Layer1'); "                                 \
  "if (this.selectedIndex == 2) xShow('Layer2'); else xHide('Layer2');\">\n"                             \
  "<option value=\"Configured Router Mode\" %s>Configured Router Mode</option>\n"                        \
  "<option value=\"Smart Switch Mode\" %s>Smart Switch Mode</option>\n"                                  \
  "<option value=\"According to DIP Switch\" %s>According to DIP Switch</option>\n"                      \
  "</select></td></tr>\n"                                                                                \
  "</table>\n"                                                                                           \
  "<div id=\"Layer1\" style=\"visibility: hidden\">\n"                                                   \
  "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"              \
  "<tr><td class=\"tabhead2\" width=\"200\">Subnet/node learning:</td><td><select name=\"sn_learning\">" \
  "<option value=\"subnet/node\" %s>subnet/node</option><option value=\"subnet\" %s>subnet</option>"    \
  "<option value=\"disabled\" %s>disabled</option></select></td></tr>\n"                                \
  "<tr><td class=\"tabhead2\">Group learning:</td><td><select name=\"g_learning\">"                      \
  "<option value=\"enabled\" %s>enabled</option><option value=\"disabled\" %s>disabled</option>"        \
  "</select></td></tr>\n"                                                                                \
  "</table>\n"                                                                                           \
  "</div>\n"                                                                                             \
  "<div id=\"Layer2\" style=\"visibility: hidden\">\n"                                                   \
  "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"              \
  "<tr><td class=\"tabhead2\" width=\"200\">Current mode:</td><td>%s</td></tr>\n"                        \
  "</table>\n"                                                                                           \
  "</div>\n"                                                                                             \
  "<input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"                                     \
  "<input type=\"submit\" name=\"get\" value=\"Get Settings\">\n"                                       \
  "</form>\n"

// The editable variant. The date and the time each take two arguments: the value inside the field
// and a note that stands beside it.
constexpr char config_system[] =
    CONFIG_SYSTEM_HEAD
    "<tr><td class=\"tabhead2\" width=\"200\">Date (YYYY-MM-DD):</td>"
    "<td><input type=\"text\" name=\"date\" size=\"12\" value=\"%s\">%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Time (HH:MM:SS):</td>"
    "<td><input type=\"text\" name=\"time\" size=\"12\" value=\"%s\">%s</td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"save_t\" value=\"Set Date/Time\">\n"
    "<input type=\"submit\" name=\"get_t\" value=\"Get Date/Time\"></td></tr>\n" CONFIG_SYSTEM_REST;

// The variant for a clock that SNTP keeps: date and time are plain text, without fields or
// buttons. A form posted from it therefore carries no date or time, which the save branch has to
// allow for.
constexpr char config_system_fixed_t[] =
    CONFIG_SYSTEM_HEAD
    "<tr><td class=\"tabhead2\" width=\"200\">Date (YYYY-MM-DD):</td><td>%s%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Time (HH:MM:SS):</td><td>%s%s</td></tr>\n" CONFIG_SYSTEM_REST;

constexpr char option_line[] = "<option value=\"%s\" %s>%s</option>";

constexpr char config_passwords_txt[] =
    "There are two accounts: the <strong>Administrator</strong> has full access to every page, the "
    "<strong>Guest</strong> may only look at the device information and the statistics.<br>\n"
    "An empty password field clears the password: that account then needs no login.";

// The first %s is the message or the explanation, the second the finished option elements. The
// password fields start out empty, so no stored password is ever sent to the browser.
constexpr char config_passwords[] =
    "<p>%s</p>\n"
    "<form name=\"accounts\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Account</td><td><select name=\"account\">%s</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">New password:</td>"
    "<td><input type=\"password\" name=\"password\" size=\"20\" value=\"\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Retype password:</td>"
    "<td><input type=\"password\" name=\"password2\" size=\"20\" value=\"\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"login\" value=\"Change password\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

constexpr char password_changed_success[] = "<br><br><strong>Password changed successfully</strong>\n";

constexpr char kNoMemory[] = "Error: Not enough memory";

// ---- device information ----

uint32_t external_ports() { return appConfig.uiQnPorts + appConfig.uiIpPorts; }

// What the page shows of a port: its node id and its node state, read from
// the stack in batches (one request for several ports) but for the same
// ports and in the same cases as one request each.
struct PortRead {
  // Holds a node id only when id_result is 0.
  uint8_t id[6];
  uint8_t state;
  // 0 means that the answer came. The ask functions preset it to TAVRO_API_TIMEOUT, so a port that
  // is not asked looks like one that did not answer.
  uint8_t id_result;
  uint8_t status_result;
};

// Requests gathered for one batch; each result goes to its port's record.
struct PortBatch {
  // Parallel arrays: the result of items[i] is copied to *results[i] by send(). The requests hold
  // pointers into the caller's records, so those records must stay in place until the batch has
  // been sent.
  TavroApiBatchItem items[TAVRO_API_BATCH_MAX];
  uint8_t* results[TAVRO_API_BATCH_MAX];
  uint32_t count = 0;

  // Sends what has been gathered and empties the batch for the next round. With nothing gathered
  // it does nothing, so callers need not check first.
  void send() {
    if (count == 0) return;
    TavroApiBatch(items, count);
    // Each item was queued with TAVRO_API_TIMEOUT as its result, so one that the call leaves
    // untouched is reported as timed out.
    for (uint32_t i = 0; i < count; ++i) *results[i] = items[i].result;
    count = 0;
  }
  void add(uint32_t code, int32_t port, uint8_t* out, uint32_t size, uint8_t* result) {
    *result = TAVRO_API_TIMEOUT;
    // There is room here on each call, because a batch that becomes full is sent at once below.
    // The port number is translated for the stack by Port2Qn.
    items[count] = {code, Port2Qn(port), out, size, TAVRO_API_TIMEOUT};
    results[count++] = result;
    // Only a full batch goes out by itself. The caller must call send() after its last request, or
    // a partly filled batch is never sent.
    if (count == TAVRO_API_BATCH_MAX) send();
  }
};

// The node id of a present and active port; the status of an active one.
void ask_node_id(PortBatch& b, PortRead& r, int32_t port) {
  // Set before the test, because the records start out zeroed and a 0 here would read as a
  // successful answer with an id of all zeros.
  r.id_result = TAVRO_API_TIMEOUT;
  if (PortPresent(port) && PortActive(port)) b.add(TAVRO_API_GET_NODE_ID, port, r.id, 6, &r.id_result);
}

void ask_status(PortBatch& b, PortRead& r, int32_t port) {
  // Preset for the same reason as the id result: an inactive port must not look as if it had
  // answered.
  r.status_result = TAVRO_API_TIMEOUT;
  if (PortActive(port)) b.add(TAVRO_API_RETRIEVE_STATUS, port, &r.state, 1, &r.status_result);
}

// The state counts only if the request for it succeeded, so a port that timed out is not
// configured.
bool configured(const PortRead& r) { return r.status_result == 0 && r.state == 4; }

// The port's unique node id, or "UNKNOWN".
void node_id_text(const PortRead& r, char out[18]) {
  // Covers a failed request as well as a port that was absent or inactive and so was never asked.
  if (r.id_result != 0) {
    strncpyz(out, "UNKNOWN", 18);
    return;
  }
  // Two upper-case hex digits a byte, a space between two.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each byte takes three places, so six bytes fill the 18 exactly: 17 characters and the
  // terminator in the last place. A byte 0x0A becomes "0A": the high half picks '0', the low half
  // 'A'.
  for (int i = 0; i < 6; ++i) {
    out[3 * i] = kHex[r.id[i] >> 4];
    out[3 * i + 1] = kHex[r.id[i] & 0xF];
    out[3 * i + 2] = i < 5 ? ' ' : '\0';
  }
}

// Returns what the template print returns; callers take a negative value as a failed write and
// stop.
int nid_row(webs_t wp, const char* label, const PortRead& r) {
  char id[18];
  node_id_text(r, id);
  return webtmplprintf(wp, WEB_TMPL(device_info_nid), label, id);
}

// Multi-port router: per external port a table with its own and its
// internal port's node id; the external ports go in groups, each group's
// answers in two batches (an internal port's status counts, and is asked
// for, only when its external port is configured).
constexpr uint32_t kPortGroup = TAVRO_API_BATCH_MAX / 3;

// The internal partner of external port i has the number ext + i: with four external ports, port 1
// pairs with port 5. Returns 0, or -1 as soon as a write fails.
int print_port_tables(webs_t wp, uint32_t ext) {
  // The first round queues up to three requests per port, the ids of both sides and the external
  // state. A group is a third of the batch size, so that round fits into one batch.
  for (uint32_t from = 0; from < ext; from += kPortGroup) {
    const uint32_t to = std::min(ext, from + kPortGroup);
    PortRead own[kPortGroup] = {}, inner[kPortGroup] = {};
    PortBatch batch;
    for (uint32_t i = from; i < to; ++i) {
      // The records of an absent port stay zeroed. The loops below repeat this test before they
      // read any, so those zeros are not taken for answers.
      if (!PortPresent(int32_t(i))) continue;
      ask_node_id(batch, own[i - from], int32_t(i));
      ask_node_id(batch, inner[i - from], int32_t(ext + i));
      ask_status(batch, own[i - from], int32_t(i));
    }
    // The second round depends on the external states, so the first must be answered before it can
    // be put together.
    batch.send();
    for (uint32_t i = from; i < to; ++i) {
      // Marks the internal port as not asked; a zeroed result would count as an answer.
      inner[i - from].status_result = TAVRO_API_TIMEOUT;
      if (PortPresent(int32_t(i)) && configured(own[i - from])) ask_status(batch, inner[i - from], int32_t(ext + i));
    }
    batch.send();
    for (uint32_t i = from; i < to; ++i) {
      int32_t port = int32_t(i);
      if (!PortPresent(port)) continue;
      const PortRead& o = own[i - from];
      const PortRead& n = inner[i - from];
      // An IP port is headed without a number. The others show their index plus one, so index 0
      // reads "EIA709 Port 1".
      int r = PortGetClass(port) == PORT_CLASS_IP
                  ? webtmplprintf(wp, WEB_TMPL(device_info_head), "EIA852 Port")
                  : webtmplprintf(wp, WEB_TMPL(device_info_nr_head), "EIA709 Port", int(i + 1));
      if (r < 0 || nid_row(wp, "External", o) < 0 || nid_row(wp, "Internal", n) < 0) return -1;
      // One side alone is not enough: a timeout or another state on either port gives "Offline".
      const char* status = configured(o) && configured(n) ? "Online" : "Offline";
      // The button carries the index counted from zero, unlike the heading: "EIA709 Port 1" has
      // the button "send0".
      if (webtmplprintf(wp, WEB_TMPL(device_info_status), status, int(i)) < 0) return -1;
    }
  }
  return 0;
}

// Two-port router: one table; "Online" when the first and the last active
// port are configured, the last asked for only when the first is.
int print_router_table(webs_t wp, uint32_t ext) {
  // Both stay -1 if no port is present and active; the table then says "Offline" without asking
  // the stack for a state.
  int32_t first = -1, last = -1;
  for (uint32_t i = 0; i < ext; ++i) {
    int32_t port = int32_t(i);
    if (PortPresent(port) && PortActive(port)) {
      if (first < 0) first = port;
      last = port;
    }
  }
  // One batch serves all rounds of this function. Each round ends with send(), so it is empty
  // again before records of the next round are queued.
  PortBatch batch;
  PortRead ends[2] = {};
  if (first >= 0) ask_status(batch, ends[0], first);
  batch.send();
  bool online = first >= 0 && configured(ends[0]);
  // With a single active port first equals last, and its one answer decides.
  if (online && last != first) {
    ask_status(batch, ends[1], last);
    batch.send();
    online = configured(ends[1]);
  }
  if (webtmplprintf(wp, WEB_TMPL(device_info_head), "Router") < 0) return -1;
  // Here each port needs just one request, so a group can be as large as the batch.
  for (uint32_t from = 0; from < ext; from += TAVRO_API_BATCH_MAX) {
    const uint32_t to = std::min(ext, from + TAVRO_API_BATCH_MAX);
    // Lives for one pass only, so the batch that points into it must be sent before the pass ends.
    PortRead reads[TAVRO_API_BATCH_MAX] = {};
    for (uint32_t i = from; i < to; ++i) {
      if (PortPresent(int32_t(i))) ask_node_id(batch, reads[i - from], int32_t(i));
    }
    batch.send();
    for (uint32_t i = from; i < to; ++i) {
      int32_t port = int32_t(i);
      if (!PortPresent(port)) continue;
      if (nid_row(wp, PortGetClass(port) == PORT_CLASS_IP ? "EIA852" : "EIA709", reads[i - from]) < 0) return -1;
    }
  }
  // The single table has a single button, "send0", which stands for the whole router and not for
  // port 0.
  return webtmplprintf(wp, WEB_TMPL(device_info_status), online ? "Online" : "Offline", 0);
}

// Passed to print_page, which calls it to write the body of the page. The unnamed va_list is there
// because the callback type asks for it. A negative return reports lack of memory or a failed
// write.
int print_device_info_contents(webs_t wp, va_list) {
  PerfmonMemStat heap{}, ws{};
  _perfmon_memstat(PERFMON_HEAP, &heap);
  _perfmon_memstat(PERFMON_WORKSPACE, &ws);
  // Tenths of a degree: between -1.0 and 0.0 the sign has no whole degree
  // to carry it.
  int t = int(nvoSystemTemp) - 2740;
  char temp[16];
  // The sign is printed on its own and the digits come from the absolute value. A reading of 2735
  // gives t = -5 and prints "-0.5C"; 2985 gives 245 and prints "24.5C".
  snprintfz(temp, sizeof temp, "%s%d.%uC", t < 0 ? "-" : "", std::abs(t) / 10, unsigned(std::abs(t) % 10));
  // A negative reading is shown as 0. The value is in tenths of a volt: 241 prints as "24.1V".
  int v = nvoSupplyVolt < 0 ? 0 : nvoSupplyVolt;
  const char* texts[6] = {GetProductNameString(), GetProductCodeString(), GetFmwNameString(),
                          GetFmwVersionString(),  GetBuildDateString(),  GetSerialString()};
  // The escaped copies are kept together here because all six must last until the template below
  // has been printed.
  WebFree esc[6];
  for (int i = 0; i < 6; ++i) {
    esc[i].p = webhtmlesc(texts[i]);
    if (esc[i].p == nullptr) return -1;
  }
  if (webtmplprintf(wp, WEB_TMPL(device_info_top), esc[0].get(), esc[1].get(), esc[2].get(), esc[3].get(),
                    esc[4].get(), esc[5].get(), static_cast<unsigned long>(heap.free_bytes / 1024),
                    static_cast<unsigned long>(ws.free_bytes / 1024), temp, unsigned(v / 10),
                    unsigned(v % 10)) < 0) {
    return -1;
  }
  const uint32_t ext = external_ports();
  // Both table functions write inside the form opened above, and a failure in either ends the page
  // without the closing part.
  if ((bMPRouter ? print_port_tables(wp, ext) : print_router_table(wp, ext)) < 0) return -1;
  (void)device_info_nr_nid;
  return webtmplprint(wp, WEB_TMPL(device_info_bottom));
}

// ---- the system page ----

enum class Mode { Router, Switch, Dip };
// The common form of what is stored and what was submitted, so that show_system can mark the
// options without knowing where the choice came from.
struct SystemChoice {
  Mode mode;
  int sn;  // 0 subnet/node, 1 subnet, 2 disabled
  int g;   // 0 enabled, 1 disabled
};

// The text of the "According to DIP Switch" box.
void mode_text(const TavroSwConfig& sw, bool router, bool redundant, char* out, size_t size) {
  // A router shows no learning settings, because the flags are described for switch mode only.
  if (router) {
    snprintfz(out, size, "Configured Router Mode%s", redundant ? " (Redundant)" : "");
    return;
  }
  const uint8_t f = sw.flags;
  // Bit 0 turns subnet learning on, bit 2 widens it to subnet/node, and bit 1 is group learning.
  // Flags 7 name "Subnet/node learning, Group learning", flags 1 name "Subnet learning", and flags
  // 4 add nothing, since bit 2 counts only together with bit 0.
  const bool b0 = f & 1, b1 = f & 2, b2 = f & 4;
  snprintfz(out, size, "Smart Switch Mode %s%s%s%s%s%s", b0 || b1 ? " (" : "", b0 && b2 ? "Subnet/node learning" : "",
            b0 && !b2 ? "Subnet learning" : "", b0 && b1 ? ", " : "", b1 ? "Group learning" : "", b0 || b1 ? ")" : "");
}

// Turns the stored bits into list positions; it reads the flags the way the save branch writes
// them.
SystemChoice stored_choice(const TavroSwConfig& sw) {
  SystemChoice c{};
  const uint8_t src = deviceConfig.xcvr_cfg.source;
  // Either of the two low source bits is enough for the DIP entry; the stored router bit is looked
  // at only when both are clear.
  if (src & 3) {
    c.mode = Mode::Dip;
  } else {
    c.mode = deviceConfig.mode & DEVCFG_MODE_ROUTER ? Mode::Router : Mode::Switch;
  }
  // Low flag bits 5 give 0 (subnet/node), 1 gives 1 (subnet), and 0 or 4 give 2 (disabled).
  c.sn = !(sw.flags & 1) ? 2 : (sw.flags & 4 ? 0 : 1);
  c.g = sw.flags & 2 ? 0 : 1;
  return c;
}

// Reads the three lists by their option values. A missing or unknown mode counts as the DIP
// switch, and missing learning fields count as disabled. Browsers post the learning fields even
// while their block is hidden, as hiding by visibility does not take a field out of the form.
SystemChoice submitted_choice(webs_t wp) {
  SystemChoice c{};
  const char* m = websGetFormVar(wp, "router_mode", "");
  c.mode = std::strcmp(m, "Configured Router Mode") == 0 ? Mode::Router
           : std::strcmp(m, "Smart Switch Mode") == 0    ? Mode::Switch
                                                          : Mode::Dip;
  const char* sn = websGetFormVar(wp, "sn_learning", "");
  c.sn = std::strcmp(sn, "subnet/node") == 0 ? 0 : std::strcmp(sn, "subnet") == 0 ? 1 : 2;
  c.g = std::strcmp(websGetFormVar(wp, "g_learning", ""), "enabled") == 0 ? 0 : 1;
  return c;
}

const char* sel(bool on) { return on ? "selected" : ""; }

// Whether the clock can be read: "YYYY-MM-DD hh:mm:ss", not "unknown".
bool clock_known() { return std::strlen(GetClockTODString()) >= 19; }

// Draws the system page for each of its buttons. The date, time and port may be text the user
// typed, so they are escaped here; message and mode are inserted as they are and must already be
// fit for HTML. With allow_fixed false the date and time remain editable even while SNTP is
// active.
void show_system(webs_t wp, const WebSession* session, const char* message, const char* date, const char* time,
                 const char* port_text, const SystemChoice& c, const char* mode, bool allow_fixed) {
  WebGrowText opts{nullptr, 0};
  // Builds one option for each permitted delimiter. The marked one is that stored in WebConfig,
  // also when a submitted form is shown again.
  for (const char* p = csv_delim_allow; *p != '\0'; ++p) {
    char d[2] = {*p, '\0'};
    char* line = nullptr;
    if (webtemplasprintf(&line, WEB_TMPL(option_line), d, sel(WebConfig.csv_delim == *p), d) < 0 ||
        webastrcat(&opts, &line, 80, 80) == nullptr) {
      // line starts as null, so freeing it does no harm if the formatting step failed before it
      // set anything.
      std::free(line);
      webgrowfree(&opts);
      print_error_page(wp, kNoMemory);
      return;
    }
  }
  WebFree d(webhtmlesc(date)), t(webhtmlesc(time)), p(webhtmlesc(port_text));
  if (d.p == nullptr || t.p == nullptr || p.p == nullptr) {
    // From here on the option list has to be released on each way out, as it is not tied to the
    // scope.
    webgrowfree(&opts);
    print_error_page(wp, kNoMemory);
    return;
  }
  const bool fixed = allow_fixed && CNIPSntpActive();
  // A clock that was never set: the fields stay empty for what is typed,
  // and "unknown" stands beside them.
  const char* note = clock_known() ? "" : " unknown";
  // The template and its size are picked by the same test and must stay a pair. The arguments are
  // listed once because both variants use the same order; the note appears twice, after the date
  // and after the time.
  print_page(wp, session, 0, WEB_TMPL(config_system_on_load), "Config System", nullptr,
             fixed ? config_system_fixed_t : config_system, fixed ? sizeof config_system_fixed_t : sizeof config_system,
             message, d.get(), note, t.get(), note, p.get(), opts.text != nullptr ? opts.text : "", sel(c.mode == Mode::Router),
             sel(c.mode == Mode::Switch), sel(c.mode == Mode::Dip), sel(c.sn == 0), sel(c.sn == 1), sel(c.sn == 2),
             sel(c.g == 0), sel(c.g == 1), mode);
  // Only now, since the page print reads the option text.
  webgrowfree(&opts);
}

// The clock as date and time texts; both empty when the clock cannot be
// read (never set).
void clock_fields(char date[16], char time[16]) {
  const char* clock = GetClockTODString();
  if (std::strlen(clock) >= 19) {
    // The size 11 leaves room for ten characters and the terminator, which cuts "YYYY-MM-DD
    // hh:mm:ss" right before the space. The time starts behind that space, at offset 11.
    strncpyz(date, clock, 11);
    strncpyz(time, clock + 11, 16);
  } else {
    date[0] = time[0] = '\0';
  }
}

// A decimal port number 0-65535, the whole text.
bool parse_port(const char* text, uint32_t* port) {
  // An empty field is accepted as 0, and a stored port of 0 is displayed as 80; clearing the field
  // thus selects the default.
  if (text[0] == '\0') {
    *port = 0;
    return true;
  }
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Rejects text without digits, trailing characters as in "80x", and numbers outside the range. A
  // number too big for long is clamped by strtol and fails the same upper limit. Leading blanks
  // and a plus sign pass, as strtol skips them.
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *port = uint32_t(v);
  return true;
}

}  // namespace

// Handles a pressed "send" button and then shows the page in any case. The messages go out first,
// so the states on the page are read after them.
void print_device_info(webs_t wp, const WebSession* session) {
  const uint32_t ext = external_ports();
  for (uint32_t i = 0; i < ext; ++i) {
    char name[16];
    snprintfz(name, sizeof name, "send%u", unsigned(i));
    // A form post carries only the button that was pressed, so the first match is the one and the
    // loop ends after it.
    if (websGetFormVar(wp, name, "")[0] == '\0') continue;
    if (bMPRouter) {
      // The button stands for a pair: with three external ports, "send1" covers port 1 and its
      // internal partner 4. Inactive ports are left out.
      if (PortActive(int32_t(i))) TavroSPMessageSend(Port2Qn(int32_t(i)));
      if (PortActive(int32_t(ext + i))) TavroSPMessageSend(Port2Qn(int32_t(ext + i)));
    } else {
      // The two-port router has one button for the whole device, so the message goes out on each
      // active external port, whatever the button's number.
      for (uint32_t k = 0; k < ext; ++k) {
        if (PortActive(int32_t(k))) TavroSPMessageSend(Port2Qn(int32_t(k)));
      }
    }
    break;
  }
  print_page(wp, session, 0, nullptr, 0, "Device Info", print_device_info_contents, nullptr, 0);
}

void print_config_overview(webs_t wp, const WebSession* session) {
  print_page(wp, session, 0, nullptr, 0, "Config Overview", nullptr, WEB_TMPL(config_overview));
}

// The buttons are tested in the order get_t, save_t, save; anything else, a first visit included,
// falls through to the plain display at the end. Each branch prints one page and returns. The
// switch settings are read up front, because the branches need them for the mode text or the
// stored choice.
void print_config_system(webs_t wp, const WebSession* session) {
  TavroSwConfig sw{};
  if (TavroSwGetConfig(&sw) != 0) {
    print_error_page(wp, "Error: Could not read switch configuration");
    return;
  }
  const bool redundant = GetDeviceId() == 16;
  char mode[96];
  mode_text(sw, deviceConfig.mode & DEVCFG_MODE_ROUTER, redundant, mode, sizeof mode);
  char port[8];
  // A stored port of 0 means the default, so it is shown as 80.
  snprintfz(port, sizeof port, "%u", unsigned(deviceConfig.web_port != 0 ? deviceConfig.web_port : 80));
  char date[16], time[16];
  clock_fields(date, time);
  // A field that was not posted reads as an empty text, so the tests below need no null check.
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };

  if (var("get_t")[0] != '\0') {
    // Refreshes only the date and time. The port and the mode lists are taken from the submitted
    // form, so changes that are not yet saved are not lost.
    show_system(wp, session, "", date, time, var("web_port"), submitted_choice(wp), mode, false);
    return;
  }
  if (var("save_t")[0] != '\0') {
    WebErrors e;
    std::tm tm{};
    // The parse comes first, as the day check needs its month and year. tm_year counts from 1900
    // and tm_mon from 0, hence the additions: day 31 with tm_mon 3 is checked against month 4,
    // which has 30 days, and is refused.
    if (ui_get_date(var("date"), &tm) != 0 ||
        tm.tm_mday > time_days_per_month(tm.tm_year + 1900, tm.tm_mon + 1)) {
      e.add("Date invalid!");
    }
    if (ui_get_time(var("time"), &tm) != 0) e.add("Time invalid!");
    tm.tm_sec = 0;
    // The clock is touched only if both fields were good, so a bad time cannot leave a new date
    // behind.
    if (!e.any() && SetClockTOD(&tm) != 0) {
      e.add("Clock set failed!");
    }
    if (e.any()) {
      // If memory ran out while the messages were collected, their text cannot be relied on, so a
      // fixed error is shown.
      if (e.oom) return print_error_page(wp, kNoMemory);
      // Shows the rejected text again for correction. Passing false keeps the fields editable; the
      // fixed variant would have nothing to correct.
      show_system(wp, session, e.text.text, var("date"), var("time"), port, stored_choice(sw), mode, false);
      return;
    }
    // Read back from the clock, so the page shows what was really set and not what was typed.
    clock_fields(date, time);
    show_system(wp, session, "<strong>Successfully set date and time</strong>", date, time, port,
                stored_choice(sw), mode, true);
    return;
  }
  if (var("save")[0] != '\0') {
    // Taken before the checks, so that a refused form comes back with the user's selections.
    const SystemChoice c = submitted_choice(wp);
    WebErrors e;
    uint32_t new_port = 0;
    if (!parse_port(var("web_port"), &new_port)) e.add("Webserver Port invalid!");
    // Only the delimiters the CSV files may use are stored.
    const char* delim = var("csv_delim");
    // This also guards delim[0], which is stored further down: an unchecked field could be empty
    // or hold an arbitrary character.
    if (!WebCfgDelimiterOk(delim)) e.add("CSV delimiter invalid!");
    if (e.any()) {
      if (e.oom) return print_error_page(wp, kNoMemory);
      // While SNTP is active the form normally has no date and time fields, so the clock's values
      // stand in for the missing ones.
      const char* keep_date = CNIPSntpActive() ? date : var("date");
      const char* keep_time = CNIPSntpActive() ? time : var("time");
      show_system(wp, session, e.text.text, keep_date, keep_time, var("web_port"), c, mode, true);
      return;
    }
    // The device configuration, the switch settings and the web
    // configuration change together, or none of them.
    CfgChange change;
    DeviceConfig* d = DevCfgEdit(change);
    SwitchSettings* s = SwCfgEdit(change);
    WebConfigRecord* w = WebCfgEdit(change);
    if (d == nullptr || s == nullptr || w == nullptr) return print_error_page(wp, "Error: Could not read switch configuration");
    // Port 80 is stored as 0, the same as an empty field, so the default has one stored form. A
    // port of 8080 is stored as it is.
    d->web_port = uint16_t(new_port == 80 ? 0 : new_port);
    // A reference into the record under change, so what is written to it is part of the commit.
    TavroSwConfig& sw_new = s->config;
    // Sets or clears one source bit. It takes a bit number and shifts it, whereas
    // DEVCFG_MODE_ROUTER below is used as a mask.
    const auto source = [d](uint32_t bit, uint32_t on) {
      const uint8_t m = uint8_t(1u << bit);
      d->xcvr_cfg.source = uint8_t(on ? d->xcvr_cfg.source | m : d->xcvr_cfg.source & ~m);
    };
    if (c.mode == Mode::Router) {
      // Both source bits are cleared, so the mode comes from the web setting and no longer from
      // the DIP switch. The learning flags are left as they were.
      source(DEVCFG_SRC_ROUTER, 0);
      source(DEVCFG_SRC_LEARNING, 0);
      d->mode |= DEVCFG_MODE_ROUTER;
    } else if (c.mode == Mode::Switch) {
      source(DEVCFG_SRC_ROUTER, 0);
      source(DEVCFG_SRC_LEARNING, 0);
      d->mode &= uint8_t(~DEVCFG_MODE_ROUTER);
      // Clears the three learning bits and keeps the other flags. Subnet/node with group learning
      // gives 0x07, subnet alone 0x01, and both disabled 0x04, which stored_choice reads back as
      // the same selections.
      uint8_t f = uint8_t(sw_new.flags & ~0x07);
      if (c.sn == 0 || c.sn == 1) f |= 0x01;
      if (c.g == 0) f |= 0x02;
      if (c.sn != 1) f |= 0x04;
      sw_new.flags = f;
    } else {
      source(DEVCFG_SRC_ROUTER, 1);
      source(DEVCFG_SRC_LEARNING, 1);
      // Works on the records of this change and not on the live settings, so its results are
      // committed or dropped with the rest.
      RecalcDipInto(d, &sw_new);
    }
    w->csv_delim = delim[0];
    if (change.commit() != CFG_OK) {
      print_error_page(wp, "Error: Could not write switch configuration");
      return;
    }
    mode_text(s->config, deviceConfig.mode & DEVCFG_MODE_ROUTER, false, mode, sizeof mode);
    // Taken from the device configuration after the commit and not from the form: an emptied
    // field, stored as 0, appears as 80.
    snprintfz(port, sizeof port, "%u", unsigned(deviceConfig.web_port != 0 ? deviceConfig.web_port : 80));
    show_system(wp, session,
                "<span class=\"std\"><strong>Successfully saved settings<br>\nChanges will take effect after \n"
                "<a href=\"/reset/reset\">reset</a></strong></span>\n",
                date, time, port, c, mode, true);
    return;
  }
  // A first visit, or "get": after "get" without SNTP time the date and
  // time keep what was typed.
  const bool get = var("get")[0] != '\0' && !CNIPSntpActive();
  // The port and the mode come from the stored settings, so "get" drops any unsaved edits to them.
  show_system(wp, session, "", get ? var("date") : date, get ? var("time") : time, port, stored_choice(sw), mode,
              true);
}

// Shows the form, or changes one password if the posted fields pass every test. The fallback "-"
// marks a request without an account field, which is how a first visit is told from a form sent
// without a selection.
void print_config_passwords(webs_t wp, const WebSession* session) {
  const char* account = websGetFormVar(wp, "account", "-");
  const char* password = websGetFormVar(wp, "password", "");
  const char* password2 = websGetFormVar(wp, "password2", "");
  int chosen = -1;
  for (int k = 0; k < WEB_ACCOUNTS; ++k) {
    if (std::strcmp(WebConfig.account[k].name, account) == 0) chosen = k;
  }
  char list[200];
  {
    // The chosen account goes first in the list, since a browser preselects the first option. With
    // none chosen, an empty entry takes that place, and the user has to pick one.
    WebFree name(webhtmlesc(chosen >= 0 ? WebConfig.account[chosen].name : ""));
    if (name.p == nullptr) {
      print_error_page(wp, kNoMemory);
      return;
    }
    snprintfz(list, sizeof list, "<option value=\"%s\">%s</option>", name.get(), name.get());
  }
  // Adds the remaining accounts, last one first, and skips the one already at the top.
  for (int k = WEB_ACCOUNTS - 1; k >= 0; --k) {
    if (k == chosen) continue;
    WebFree name(webhtmlesc(WebConfig.account[k].name));
    if (name.p == nullptr) {
      print_error_page(wp, kNoMemory);
      return;
    }
    char line[128];
    int n = snprintfz(line, sizeof line, "<option value=\"%s\" %s>%s</option>", name.get(), "", name.get());
    size_t used = std::strlen(list);
    // An entry that does not fit is left out whole, so the list cannot end in the middle of a tag.
    // The strict comparison reserves a byte for the terminator, which the copy brings along.
    if (n > 0 && used + size_t(n) < sizeof list) std::memcpy(list + used, line, size_t(n) + 1);
  }
  const char* message = nullptr;
  // The tests are chained, so the first failure gives the message and the last branch runs only
  // when all have passed. Two empty fields match each other, which is how a password is cleared.
  if (chosen < 0) {
    message = std::strcmp(account, "-") == 0 ? config_passwords_txt : "<strong> Error: No account selected</strong>";
  } else if (std::strcmp(password, password2) != 0) {
    message = "<strong>Error: Passwords do not match</strong>";
  } else if (!WebCfgPasswordFits(password)) {
    message = "<strong>Error: Passwords too long</strong>";
  } else {
    CfgChange change;
    WebConfigRecord* w = WebCfgEdit(change);
    if (w == nullptr) return print_error_page(wp, kNoMemory);
    // The length test above exists for this copy, which would otherwise cut a long password short
    // and lock its user out.
    strncpyz(w->account[chosen].password, password, sizeof w->account[chosen].password);
    // The success page is printed only after the commit has worked; until then the old password
    // stays in force.
    if (change.commit() != CFG_OK) return print_error_page(wp, "Error: Could not save the password");
    print_page(wp, session, 0, nullptr, 0, "Passwords", nullptr, WEB_TMPL(password_changed_success));
    return;
  }
  // Each branch that gets here has set message, so the first placeholder has its text.
  print_page(wp, session, 0, nullptr, 0, "Passwords", nullptr, WEB_TMPL(config_passwords), message, list);
}
