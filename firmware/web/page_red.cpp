/*
 * Serves the redundancy status page, the page of one monitored device and the channel statistics
 * page. Posted buttons are acted on first; print_page then draws the result, for two of the pages
 * through a callback that reads the current state from the lonmark objects while it writes the
 * table. The callbacks and row functions return a negative value when a needed lookup or a write
 * fails. Device rows carry their address as hidden texts, made by addr_texts and read back by
 * set_addr, so an action follows the address and not the row position.
 */
#include "firmware/web/page_red.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/web/webcfg.h"
#include "firmware/web/weblogin.h"
#include "firmware/web/webtmpl.h"

namespace {

constexpr char kNoMemory[] = "Error: Not enough memory";
constexpr char kInternal[] = "Error: Internal error";
constexpr uint8_t kNodeOnline = 4;  // "configured, online" in a Query Status answer

// ---- addresses ----

bool hex_prefix(const char* t) { return t[0] == '0' && (t[1] == 'x' || t[1] == 'X'); }

// The value 0 to 15 of a hexadecimal digit in either case, or -1, which callers test as less than
// zero: 'b' gives 11 and 'g' gives -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole text as a decimal number, or a hexadecimal one after "0x"; the
// value is held at 100000 so that no text overflows.  false: no number.
bool read_number(const char* t, long* out) {
  const bool hex = hex_prefix(t);
  if (hex) t += 2;
  // Tested after the prefix is skipped, so "0x" alone is no number, just as an empty text is none.
  if (*t == '\0') return false;
  long v = 0;
  for (; *t != '\0'; ++t) {
    // A sign or a blank gives -1 as well, so a negative number does not get past this loop.
    const int d = hex ? hex_digit(*t) : (*t >= '0' && *t <= '9' ? *t - '0' : -1);
    if (d < 0) return false;
    v = v * (hex ? 16 : 10) + d;
    // Holding inside the loop keeps the next step small: at most 100000 * 16 + 15 = 1600015, which
    // fits a 32-bit long. The held value is far above the limits 255 and 127 that set_addr checks,
    // so an overlong number is still refused.
    if (v > 100000) v = 100000;
  }
  *out = v;
  return true;
}

// The two texts of an entry's address, as the pages show and post them.
struct AddrTexts {
  char subnet[8];
  // The twelve digits of a Neuron ID and the ending zero take 13 of the 16 bytes.
  char node[16];
};

// Builds texts that set_addr can read back. A subnet/node entry gives two decimal numbers; any
// other type is shown as a Neuron ID, with subnet 0 as "*".
AddrTexts addr_texts(const RedMonNodeEntry& e) {
  AddrTexts t{};
  if (e.type == RED_MON_SUBNET_NODE) {
    snprintfz(t.subnet, sizeof t.subnet, "%u", unsigned(e.subnet));
    // The node number sits above bit 0, as set_addr stores it: a stored 11 is shown as node 5.
    snprintfz(t.node, sizeof t.node, "%u", unsigned(e.node >> 1));
  } else {
    if (e.subnet == 0) {
      strncpyz(t.subnet, "*", sizeof t.subnet);
    } else {
      snprintfz(t.subnet, sizeof t.subnet, "%u", unsigned(e.subnet));
    }
    // Twelve digits make the text longer than four characters, which is how set_addr tells it from
    // a node number.
    snprintfz(t.node, sizeof t.node, "%02X%02X%02X%02X%02X%02X", e.nid[0], e.nid[1], e.nid[2], e.nid[3], e.nid[4],
              e.nid[5]);
  }
  return t;
}

// The list comes without a length. The loops over it stop at the first entry for which this is
// false, so the used entries have to stand together at the front.
bool used(const RedMonNodeEntry& e) { return e.type == RED_MON_SUBNET_NODE || e.type == RED_MON_NEURON_ID; }

// The device list in new memory (RED_MON_ENTRIES entries), or null.
struct NodeList {
  // Owned by this object and freed in its destructor. The pointer is null when memory runs out, so
  // callers test e before they pass it on.
  RedMonNodeEntry* e = static_cast<RedMonNodeEntry*>(std::calloc(RED_MON_ENTRIES, sizeof(RedMonNodeEntry)));
  NodeList() = default;
  // A copy would free the same block a second time, so copying is ruled out.
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;
  ~NodeList() { std::free(e); }
};

// The texts "%s%d" names a button or field of row i by.
const char* row_var(webs_t wp, const char* name, int i, bool posted) {
  // Holds the names used here, at most five characters, with a row number of up to ten digits and
  // the ending zero.
  char key[16];
  snprintfz(key, sizeof key, "%s%d", name, i);
  return posted ? websGetFormVar(wp, key, "") : websGetVar(wp, key, "");
}

// Every character but letters, digits and "-_.~" as %XX.
void url_encode(const char* in, char* out, size_t size) {
  size_t n = 0;
  // One input character may take three output characters and the ending zero takes one more, hence
  // the 4. What does not fit is cut at a whole character, so a caller that needs the full text
  // provides three times the input length plus one.
  for (; *in != '\0' && n + 4 <= size; ++in) {
    // Without the cast a char above 127 could be negative, and %02X would then print more than two
    // digits.
    const unsigned char c = static_cast<unsigned char>(*in);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out[n++] = char(c);
    } else {
      // For example "*" becomes "%2A" and a blank "%20". snprintf does not count the ending zero,
      // so the next character overwrites it.
      n += size_t(std::snprintf(out + n, size - n, "%%%02X", c));
    }
  }
  out[n] = '\0';
}

// ---- the status page ----

constexpr char template_red_status_1[] =
    "%s<form name=\"red_status\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"5\"><input type=\"submit\" name=\"reload\" value=\"Reload\">\n"
    "<input type=\"submit\" name=\"send\" value=\"Send Service Pin Message\">\n";
// Written only when a twin is bound, as the button has nothing to act on otherwise.
constexpr char template_red_status_1_twin[] = "<input type=\"submit\" name=\"wink_twin\" value=\"Wink Twin Router\">\n";
// Leaves the table open after the "Twin router" row, so that the twin's own rows can follow
// directly when there is one.
constexpr char template_red_status_2[] =
    "</td></tr>\n"
    "<tr><td colspan=\"5\" class=\"tabhead1\">Monitor Node</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\" width=\"250\">Unique node ID</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">Status</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"5\" class=\"tabhead1\">Loop Monitor</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">Loop</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"5\" class=\"tabhead1\">Twin Router Monitor</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">Twin router</td><td colspan=\"3\">%s</td></tr>\n";
constexpr char template_red_status_2_twin[] =
    "<tr><td colspan=\"2\" class=\"tabhead2\">Status</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">EIA-709 communication</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">EIA-852 communication</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">EIA-709 forwarding</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">EIA-852 forwarding</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">EIA-709 port 1</td><td colspan=\"3\">%s</td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead2\">EIA-709 port 2</td><td colspan=\"3\">%s</td></tr>\n";
constexpr char template_red_status_3[] = "<tr><td colspan=\"5\">&nbsp;</td></tr>\n";
// The seven numbers are passed in the order of the count array in device_rows; a row added here
// needs its place there too.
constexpr char template_red_status_4[] =
    "<tr><td colspan=\"5\" class=\"tabhead1\">Node Monitor Summary</td></tr>\n"
    "<tr><td><img src=\"../images/sym_check.gif\" alt=\"\"></td><td class=\"tabhead2\">responding</td>"
    "<td colspan=\"3\">%d Device(s)</td></tr>\n"
    "<tr><td><img src=\"../images/sym_one.gif\" alt=\"\"></td><td class=\"tabhead2\">resp. on port 1 only</td>"
    "<td colspan=\"3\">%d Device(s)</td></tr>\n"
    "<tr><td><img src=\"../images/sym_two.gif\" alt=\"\"></td><td class=\"tabhead2\">resp. on port 2 only</td>"
    "<td colspan=\"3\">%d Device(s)</td></tr>\n"
    "<tr><td><img src=\"../images/sym_excla.gif\" alt=\"\"></td><td class=\"tabhead2\">not responding</td>"
    "<td colspan=\"3\">%d Device(s)</td></tr>\n"
    "<tr><td><img src=\"../images/sym_quest.gif\" alt=\"\"></td><td class=\"tabhead2\">unknown</td>"
    "<td colspan=\"3\">%d Device(s)</td></tr>\n"
    "<tr><td><img src=\"../images/sym_onl.gif\" alt=\"\"></td><td class=\"tabhead2\">online</td>"
    "<td colspan=\"3\">%d Device(s)</td></tr>\n"
    "<tr><td><img src=\"../images/sym_offl.gif\" alt=\"\"></td><td class=\"tabhead2\">offline</td>"
    "<td colspan=\"3\">%d Device(s)</td></tr>\n"
    "<tr><td colspan=\"5\">&nbsp;</td></tr>\n"
    "<tr><td colspan=\"5\" class=\"tabhead1\">Node Monitor Details</td></tr>\n"
    "<tr><td class=\"tabhead2\">No</td><td class=\"tabhead2\">Address</td><td class=\"tabhead2\">Description</td>"
    "<td class=\"tabhead2\" colspan=\"2\">Status</td><td></td></tr>\n";
// The buttons and hidden fields are named by the index from 0, while the first column shows the
// index plus one. print_red_status finds the fields again by that index, so the names here and
// there must agree.
constexpr char template_red_status_5[] =
    "<tr><td>%d</td><td>%s / %s</td><td>%s</td>"
    "<td><img src=\"../images/%s\" alt=\"\"></td><td><img src=\"../images/%s\" alt=\"\"></td>"
    "<td><input type=\"submit\" name=\"wink%d\" value=\"Wink\">"
    "<input type=\"submit\" name=\"stats%d\" value=\"Stats\">"
    "<input type=\"hidden\" name=\"sn%d\" value=\"%s\"><input type=\"hidden\" name=\"n_nid%d\" value=\"%s\">"
    "</td></tr>\n";
// The same row without the Stats button, for a device that has no answer to show. It takes one
// index less than the row above.
constexpr char template_red_status_5_no_stats[] =
    "<tr><td>%d</td><td>%s / %s</td><td>%s</td>"
    "<td><img src=\"../images/%s\" alt=\"\"></td><td><img src=\"../images/%s\" alt=\"\"></td>"
    "<td><input type=\"submit\" name=\"wink%d\" value=\"Wink\">"
    "<input type=\"hidden\" name=\"sn%d\" value=\"%s\"><input type=\"hidden\" name=\"n_nid%d\" value=\"%s\">"
    "</td></tr>\n";
constexpr char template_red_status_6[] = "<tr><td colspan=\"6\"><img src=\"../images/spacer.gif\" alt=\"\"></td></tr>\n";
// Closes the form and table opened by template_red_status_1, so it is written even when the
// monitor is not running and there are no device rows.
constexpr char template_red_status_7[] = "</table>\n</form>\n";

constexpr char kError[] = "<span class=\"warning\">error</span>";
constexpr char kWarning[] = "<span class=\"warning\">warning</span>";
constexpr char kNotAvailable[] = "<span class=\"warning\">not available</span>";

// True when both sides are marked and also when neither is; both cases count as plain responding.
// Otherwise one side is marked, and side_a decides between port 1 and port 2.
bool both_or_neither(const RedMonNodeStatus& s) { return (s.side_a != 0) == (s.side_b != 0); }

const char* first_icon(const RedMonNodeStatus& s) {
  if (s.state == RED_MON_NOT_POLLED) return "sym_quest.gif";
  if (s.state == RED_MON_ANSWERED) {
    if (both_or_neither(s)) return "sym_check.gif";
    return s.side_a != 0 ? "sym_one.gif" : "sym_two.gif";
  }
  return "sym_excla.gif";
}

// The online state is part of the answer, so without an answer a spacer image fills the cell.
const char* second_icon(const RedMonNodeStatus& s) {
  if (s.state != RED_MON_ANSWERED) return "spacer.gif";
  return s.status.node_state == kNodeOnline ? "sym_onl.gif" : "sym_offl.gif";
}

// Writes the twin's status rows; print_red_status_cb calls it only with a twin bound. A result of
// -1 fails the page.
int twin_rows(webs_t wp) {
  RedTwinObjStatus t{};
  if (RedTwinObjGetStatus(&t) != 0) return -1;
  const uint32_t code = t.words.code;
  // The code is an index into the name table, so a value of 8 or more is caught first and shown as
  // "error".
  const char* status = code < 8 ? red_twin_status_name[code] : "error";
  // When the twin function is disabled the alarm flags are not looked at, and the rows below the
  // status read "disabled".
  if (code == RED_TWIN_DISABLED) {
    return webtmplprintf(wp, WEB_TMPL(template_red_status_2_twin), status, "disabled", "disabled", "disabled",
                         "disabled", "disabled", "disabled");
  }
  // Alarm flags: twin error 709, twin error IP, forwarding warning 709 and
  // IP, forwarding error 709 and IP, side 1 and side 2 disconnected.
  const uint32_t* a = t.alarm;
  // Until the twin is known, the rows for EIA-852 communication and for forwarding read "not
  // available", whatever their flags hold.
  const bool nid = t.words.twin_known != 0;
  const char* com709 = a[0] ? kError : "OK";
  const char* com852 = !nid ? kNotAvailable : a[1] ? kError : "OK";
  // An error outranks a warning: with a[4] and a[2] both set, the row reads "error".
  const char* fwd709 = !nid ? kNotAvailable : a[4] ? kError : a[2] ? kWarning : "OK";
  const char* fwd852 = !nid ? kNotAvailable : a[5] ? kError : a[3] ? kWarning : "OK";
  return webtmplprintf(wp, WEB_TMPL(template_red_status_2_twin), status, com709, com852, fwd709, fwd852,
                       a[6] ? kError : "OK", a[7] ? kError : "OK");
}

// Writes the summary and then one row per listed device, both from one copy of the list. The
// summary stands above the rows, so the list is walked once to count and once more to print.
int device_rows(webs_t wp) {
  NodeList list;
  if (list.e == nullptr || RedMonObjGetNodeList(list.e) != 0) return -1;
  // Summary: responding, port 1 only, port 2 only, not responding,
  // unknown, online, offline.
  int count[7] = {};
  for (uint32_t h = 0; h < RED_MON_ENTRIES && used(list.e[h]); ++h) {
    RedMonNodeStatus s{};
    if (RedMonObjGetNodeStatus(&list.e[h], &s) != 0) return -1;
    switch (s.state) {
      case RED_MON_ANSWERED:
        // An answering device is counted twice, by side and by state: one marked for side_a alone
        // and online adds to count[1] and count[5]. So counts 0 to 4 add up to the number of
        // devices, and counts 5 and 6 to the sum of the first three.
        ++count[both_or_neither(s) ? 0 : s.side_a != 0 ? 1 : 2];
        ++count[s.status.node_state == kNodeOnline ? 5 : 6];
        break;
      case RED_MON_NO_ANSWER: ++count[3]; break;
      case RED_MON_NOT_POLLED:
      case RED_MON_BAD_ANSWER: ++count[4]; break;
      // A state without a case would leave the summary short, so it fails the page instead.
      default: return -1;
    }
  }
  if (webtmplprintf(wp, WEB_TMPL(template_red_status_4), count[0], count[1], count[2], count[3], count[4], count[5],
                    count[6]) < 0) {
    return -1;
  }
  for (uint32_t h = 0; h < RED_MON_ENTRIES && used(list.e[h]); ++h) {
    const RedMonNodeEntry& e = list.e[h];
    RedMonNodeStatus s{};
    if (RedMonObjGetNodeStatus(&e, &s) != 0) return -1;
    const AddrTexts a = addr_texts(e);
    // The name may fill its 16 bytes without an ending zero; the 17th byte supplies it.
    char name[17] = {};
    std::memcpy(name, e.name, 16);
    // The description is free text, so its markup characters are escaped before it goes into the
    // page.
    WebFree esc(webhtmlesc(name));
    if (esc.p == nullptr) return -1;
    const int i = int(h);
    // The two templates differ in their argument lists: the one with Stats needs the index three
    // times before the subnet text, the other one twice.
    const int rc = s.state == RED_MON_ANSWERED
                       ? webtmplprintf(wp, WEB_TMPL(template_red_status_5), i + 1, a.subnet, a.node, esc.p,
                                       first_icon(s), second_icon(s), i, i, i, a.subnet, i, a.node)
                       : webtmplprintf(wp, WEB_TMPL(template_red_status_5_no_stats), i + 1, a.subnet, a.node, esc.p,
                                       first_icon(s), second_icon(s), i, i, a.subnet, i, a.node);
    if (rc < 0) return -1;
  }
  return webtmplprint(wp, WEB_TMPL(template_red_status_6));
}

// Draws the body of the status page; the message comes through print_page as the one variable
// argument. The templates have to be written in this order, since the first opens the form and
// table and the last closes them.
int print_red_status_cb(webs_t wp, va_list args) {
  const char* message = va_arg(args, const char*);
  uint8_t twin[8] = {};
  // Asked once, so that the wink button, the "installed" text and the twin rows agree with each
  // other.
  const bool bound = RedTwinObjGetTwin(twin) == 0;
  if (webtmplprintf(wp, WEB_TMPL(template_red_status_1), message) < 0) return -1;
  if (bound && webtmplprint(wp, WEB_TMPL(template_red_status_1_twin)) < 0) return -1;

  const KdiHandle node = RedNodeGetHandle();
  uint8_t id[6] = {};
  // This text stays when there is no node handle or the ID can not be read; the page is still
  // drawn.
  char id_text[16] = "UNKNOWN";
  if (node != 0 && TavroGetNodeId(node, id) == 0) {
    snprintfz(id_text, sizeof id_text, "%02X%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
  }
  uint8_t status[132] = {};
  // A missing node or a failed query shows as "Offline" and does not fail the page, unlike the
  // loop, twin and monitor lookups, which return -1.
  const bool online = node != 0 && TavroRetrieveStatus(node, status) == 0 && status[0] == kNodeOnline;
  RedLoopObjStatus loop{};
  if (RedLoopObjGetStatus(&loop) != 0) return -1;
  // ring_open counts only while the loop monitor runs; otherwise the row reads "disabled" whatever
  // the flag holds.
  const char* loop_text = !loop.running ? "disabled" : loop.ring_open ? "<span class=\"warning\">open</span>" : "OK";
  if (webtmplprintf(wp, WEB_TMPL(template_red_status_2), id_text, online ? "Online" : "Offline", loop_text,
                    bound ? "installed" : "not installed") < 0) {
    return -1;
  }
  if (bound && twin_rows(wp) < 0) return -1;
  if (webtmplprint(wp, WEB_TMPL(template_red_status_3)) < 0) return -1;
  RedMonObjStatus mon{};
  if (RedMonObjGetStatus(&mon) != 0) return -1;
  if (mon.running && device_rows(wp) < 0) return -1;
  return webtmplprint(wp, WEB_TMPL(template_red_status_7));
}

// ---- one device's status ----

constexpr char template_red_status_stats_error[] = "<p class=\"warning\">Can not obtain status for node %s/%s</p>\n";
// Coded values are shown as the number followed by a name. Where the text functions below know no
// name they return "", and the number stands alone.
constexpr char template_red_status_stats[] =
    "<p><a href=\"/red/status\">Back</a></p>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Node Status</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"250\">Address</td><td>%s / %s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Description</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Transmission errors</td><td>%d</td></tr>\n"
    "<tr><td class=\"tabhead2\">Transaction timeouts</td><td>%d</td></tr>\n"
    "<tr><td class=\"tabhead2\">Receive transaction full errors</td><td>%d</td></tr>\n"
    "<tr><td class=\"tabhead2\">Lost messages</td><td>%d</td></tr>\n"
    "<tr><td class=\"tabhead2\">Missed messages</td><td>%d</td></tr>\n"
    "<tr><td class=\"tabhead2\">Reset cause</td><td>%d %s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Node state</td><td>%d %s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Version number</td><td>%d</td></tr>\n"
    "<tr><td class=\"tabhead2\">Error log</td><td>%d %s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Model number</td><td>%d %s</td></tr>\n"
    "</table>\n";

// The masks are tested from the lowest bit up and ignore the bits above them: 0x14 gives
// SOFTWARE_RESET, but 0x15 gives POWER_UP_RESET, because bit 0 is tested first.
const char* reset_cause_text(uint8_t c) {
  if (c & 0x01) return "POWER_UP_RESET";
  if ((c & 0x03) == 2) return "EXTERNAL_RESET";
  if ((c & 0x0F) == 12) return "WATCHDOG_RESET";
  if ((c & 0x1F) == 20) return "SOFTWARE_RESET";
  // Zero matches none of the masks above and means a cleared cause. Another unmatched value, such
  // as 4, gives an empty text.
  return c == 0 ? "CLEARED" : "";
}

const char* node_state_text(uint8_t s) {
  switch (s) {
    case 2: return "APPL_UNCNFG";
    case 3: return "NO_APPL_UNCNFG";
    case 4: return "CNFG_ONLINE";
    case 6: return "CNFG_OFFLINE";
    case 12: return "SOFT_OFFLINE";
    case 140: return "CNFG_BYPASS";
    default: return "";
  }
}

// Error log codes 129..164.
constexpr const char* kErrorLog[] = {
    "BAD_EVENT", "NV_LENGTH_MISMATCH", "NV_MSG_TOO_SHORT", "EEPROM_WRITE_FAIL", "BAD_ADDRESS_TYPE",
    "PREEMPTION_MODE_TIMEOUT", "ALREADY_PREEMPTED", "SYNC_NV_UPDATE_LOST", "INVALID_RESP_ALLOC", "INVALID_DOMAIN",
    "READ_PAST_END_OF_MSG", "WRITE_PAST_END_OF_MSG", "INVALID_ADDR_TABLE_INDEX", "INCOMPLETE_MSG",
    "NV_UPDATE_ON_OUTPUT_NV", "NO_MSG_AVAIL", "ILLEGAL_SEND", "UNKNOWN_PDU", "INVALID_NV_INDEX", "DIVIDE_BY_ZERO",
    "INVALID_APPL_ERROR", "MEMORY_ALLOC_FAILURE", "WRITE_PAST_END_OF_NET_BUFFER", "APPL_CS_ERROR", "CNFG_CS_ERROR",
    "INVALID_XCVR_REG_ADDR", "XCVR_REG_TIMEOUT", "WRITE_PAST_END_OF_APPL_BUFFER", "IO_READY", "SELF_TEST_FAILED",
    "SUBNET_ROUTER", "AUTHENTICATION_MISMATCH", "SELF_INST_SEMAPHORE_SET", "READ_WRITE_SEMAPHORE_SET",
    "APPL_SIGNATURE_BAD", "ROUTER_FIRMWARE_VERSION_MISMATCH"};
// Ties the table to the range 129 to 164, that is 36 names: a name added or dropped without
// changing the range stops the build.
static_assert(std::size(kErrorLog) == 164 - 129 + 1);

const char* error_log_text(uint8_t e) {
  if (e == 0) return "NO_ERRORS";
  // Code 130, for example, reads index 1, "NV_LENGTH_MISMATCH". The range test keeps the index
  // between 0 and 35.
  return e >= 129 && e <= 164 ? kErrorLog[e - 129] : "";
}

const char* model_text(uint8_t m) {
  switch (m) {
    case 0: return "MC143150";
    case 8: return "MC143120";
    case 9: return "MC143120E1";
    case 10: return "MC143120E2DW";
    case 130: return "TAVRO Node";
    default: return "";
  }
}

// Compares addresses only; the name plays no part. Bit 0 of node is shifted out because the page
// texts do not carry it, so stored values 10 and 11 are both node 5.
bool same_device(const RedMonNodeEntry& a, const RedMonNodeEntry& b) {
  if (a.type != b.type) return false;
  if (a.type == RED_MON_SUBNET_NODE) return a.subnet == b.subnet && (a.node >> 1) == (b.node >> 1);
  return std::memcmp(a.nid, b.nid, sizeof a.nid) == 0;
}

// ---- the channel statistics ----

constexpr char template_red_chan_stat[] =
    "<form name=\"chan_stat\" method=\"post\">\n%s"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"3\"><input type=\"submit\" name=\"reload\" value=\"Reload\">\n"
    "<input type=\"submit\" name=\"clear\" value=\"Reset Channel Statistics\"></td></tr>\n"
    "<tr><td colspan=\"3\" class=\"tabhead1\">General Info</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"250\">Up time</td><td colspan=\"2\">%d days, %02d:%02d:%02d</td></tr>\n"
    "<tr><td colspan=\"3\">&nbsp;</td></tr>\n"
    "<tr><td colspan=\"3\" class=\"tabhead1\">Channel  Statistics</td></tr>\n"
    "<tr><td></td><td class=\"tabhead2%s\">EIA-709 Channel %s</td><td class=\"tabhead2%s\">EIA-852 Channel %s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Elapsed time</td><td class=\"std%s\">%d days, %02d:%02d:%02d</td>"
    "<td class=\"std%s\">%d days, %02d:%02d:%02d</td></tr>\n"
    "<tr><td class=\"tabhead2\">Average packets/s</td><td class=\"std%s\">%u</td><td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Current bandwith utilization</td><td class=\"std%s\">%u %%</td>"
    "<td class=\"std%s\">%u %%</td></tr>\n"
    "<tr><td class=\"tabhead2\">Maximum bandwith utilization</td><td class=\"std%s\">%u %%</td>"
    "<td class=\"std%s\">%u %%</td></tr>\n"
    "<tr><td class=\"tabhead2\">Current CRC errors</td><td class=\"std%s\">%u %%</td><td class=\"std%s\">%u %%</td></tr>\n"
    "<tr><td class=\"tabhead2\">Maximum CRC errors</td><td class=\"std%s\">%u %%</td><td class=\"std%s\">%u %%</td></tr>\n"
    "<tr><td class=\"tabhead2\">Total CRC errors</td><td class=\"std%s\">%u</td><td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Current missed packets</td><td class=\"std%s\">%u %%</td>"
    "<td class=\"std%s\">%u %%</td></tr>\n"
    "<tr><td class=\"tabhead2\">Maximum missed packets</td><td class=\"std%s\">%u %%</td>"
    "<td class=\"std%s\">%u %%</td></tr>\n"
    "<tr><td class=\"tabhead2\">Total missed packets</td><td class=\"std%s\">%u</td><td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Current packets/s</td><td class=\"std%s\">%u</td><td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Maximum packets/s</td><td class=\"std%s\">%u</td><td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Total packets</td><td class=\"std%s\">%u</td><td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Current missed preambles/s</td><td class=\"std%s\">%u</td>"
    "<td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Maximum missed preambles/s</td><td class=\"std%s\">%u</td>"
    "<td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Total missed preambles</td><td class=\"std%s\">%u</td><td class=\"std%s\">%u</td></tr>\n"
    "<tr><td class=\"tabhead2\">Overload</td><td class=\"std%s\">%s</td><td class=\"std%s\">%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Overload Ratio</td><td class=\"std%s\">%u %%</td><td class=\"std%s\">%u %%</td></tr>\n"
    "</table>\n</form>\n";

// Draws the channel page; both columns come from a single status call. The long argument list must
// follow the template row by row, with the EIA-709 cell before the EIA-852 one and the class
// suffix ahead of each cell's values.
int print_red_chan_stat_cb(webs_t wp, va_list args) {
  const char* message = va_arg(args, const char*);
  SNVT_elapsed_tm up{};
  TavroChannelObjPortStatus p[2] = {};
  if (TavroChannelObjGetStatus(RedNodeGetHandle(), &up, p, 2) != 0) return -1;
  const char* cls[2];
  const char* title[2];
  for (int i = 0; i < 2; ++i) {
    const bool on = p[i].enabled != 0;
    // The suffix completes a class name in the template: "std" becomes "stddis".
    cls[i] = on ? "" : "dis";
    title[i] = on ? "" : "(disabled)";
    // A disabled port is shown with zeros instead of the figures the call returned. Its flag is
    // kept in on, as clearing the entry wipes enabled too.
    if (!on) p[i] = TavroChannelObjPortStatus{};
  }
  // The cast makes the argument match %u also on platforms where uint32_t is an unsigned long.
  auto u = [](uint32_t v) { return unsigned(v); };
  // The value is held in half percent: 200 is printed as 100, and 75 as 37, since the division
  // drops the rest.
  auto pct = [](uint8_t v) { return unsigned(v / 2); };
  auto ovl = [](const TavroChannelObjPortStatus& s) {
    return s.overload.state == 1 ? "<span class=\"warning\">overload</span>" : "OK";
  };
  const TavroChannelObjPortStatus& a = p[0];
  const TavroChannelObjPortStatus& b = p[1];
  const char* ca = cls[0];
  const char* cb = cls[1];
  return webtmplprintf(
      wp, WEB_TMPL(template_red_chan_stat), message, int(up.day), int(up.hour), int(up.minute), int(up.second), ca,
      title[0], cb, title[1], ca, int(a.elapsed.day), int(a.elapsed.hour), int(a.elapsed.minute),
      int(a.elapsed.second), cb, int(b.elapsed.day), int(b.elapsed.hour), int(b.elapsed.minute),
      int(b.elapsed.second), ca, u(a.avg_packets), cb, u(b.avg_packets), ca, pct(a.ival_band_util), cb,
      pct(b.ival_band_util), ca, pct(a.max_band_util), cb, pct(b.max_band_util), ca, pct(a.ival_crc_error), cb,
      pct(b.ival_crc_error), ca, pct(a.max_crc_error), cb, pct(b.max_crc_error), ca, u(a.total_crc_error), cb,
      u(b.total_crc_error), ca, pct(a.ival_miss_pkt), cb, pct(b.ival_miss_pkt), ca, pct(a.max_miss_pkt), cb,
      pct(b.max_miss_pkt), ca, u(a.total_miss_pkt), cb, u(b.total_miss_pkt), ca, u(a.ival_packets), cb,
      u(b.ival_packets), ca, u(a.max_packets), cb, u(b.max_packets), ca, u(a.total_packets), cb, u(b.total_packets),
      ca, u(a.ival_miss_prea), cb, u(b.ival_miss_prea), ca, u(a.max_miss_prea), cb, u(b.max_miss_prea), ca,
      u(a.total_miss_prea), cb, u(b.total_miss_prea), ca, ovl(a), cb, ovl(b), ca, pct(a.overload_ratio), cb,
      pct(b.overload_ratio));
}

// True when a user name came with the form. print_red_chan_stat uses it to handle a login even
// when no reset was asked for.
bool login_posted(webs_t wp) { return websGetFormVar(wp, "username", "")[0] != '\0'; }

}  // namespace

// Reads the subnet first and then the node text, whose length decides how it is read. The entry is
// written only after the checks have passed, so it is unchanged on an error.
int set_addr(RedMonNodeEntry* entry, const char* subnet, const char* node) {
  long sn = 0;
  if (std::strcmp(subnet, "*") != 0) {
    if (!read_number(subnet, &sn) || sn > 255) return -1;
  }
  // Four characters are enough for the highest node number, "0x7F" for 127. A longer text is read
  // as a Neuron ID, so "00005" is refused with -2 and not taken as node 5.
  if (std::strlen(node) > 4) {
    char digits[15];
    size_t n = 0;
    for (const char* c = node; *c != '\0'; ++c) {
      if (*c == ' ') continue;
      // "0x" and twelve digits make 14 characters, and digits has one byte more for the ending
      // zero. The test stops a longer text before it runs past the array.
      if (n == 14) return -2;
      digits[n++] = *c;
    }
    digits[n] = '\0';
    const char* hex = hex_prefix(digits) ? digits + 2 : digits;
    if (std::strlen(hex) != 12) return -2;
    // Decoded into a local array, so a bad digit halfway leaves entry->nid as it was. The pair
    // "4B" gives 4 * 16 + 11 = 75.
    uint8_t nid[6];
    for (int i = 0; i < 6; ++i) {
      const int hi = hex_digit(hex[2 * i]);
      const int lo = hex_digit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return -2;
      nid[i] = uint8_t(hi * 16 + lo);
    }
    entry->type = RED_MON_NEURON_ID;
    entry->subnet = uint8_t(sn);
    std::memcpy(entry->nid, nid, sizeof nid);
    return 0;
  }
  // Both "*" and "0" arrive here as 0. That is allowed with a Neuron ID, so this test has to stand
  // after that branch.
  if (sn == 0) return -1;
  long nn = 0;
  if (!read_number(node, &nn)) return -1;
  if (nn < 1 || nn > 127) return -2;
  entry->type = RED_MON_SUBNET_NODE;
  entry->subnet = uint8_t(sn);
  // Node 5 is stored as 10, or as 11 when bit 0 of the old value was set. A zeroed entry gives 10.
  entry->node = uint8_t((nn << 1) | (entry->node & 1));
  return 0;
}

// Carries out the posted button and then draws the page. The order of the tests is send,
// wink_twin, a row's Wink, a row's Stats, and the first match is the one carried out. A failed
// action becomes a message above the table.
void print_red_status(webs_t wp, const WebSession* session) {
  int button = -1;
  bool wink = false;
  // The name of the pressed button holds the row index, so the names are tried in turn until one
  // was posted.
  for (int i = 0; i < int(RED_MON_ENTRIES) && button < 0; ++i) {
    if (row_var(wp, "wink", i, true)[0] != '\0') {
      button = i;
      wink = true;
    } else if (row_var(wp, "stats", i, true)[0] != '\0') {
      button = i;
    }
  }
  RedMonNodeEntry address{};
  const char* sn = "";
  const char* nid = "";
  if (button >= 0) {
    sn = row_var(wp, "sn", button, true);
    nid = row_var(wp, "n_nid", button, true);
    // The address comes from the row's hidden fields, so a wink goes to the device the user saw
    // even if the list has changed since.
    if (set_addr(&address, sn, nid) != 0) return print_error_page(wp, kInternal);
  }
  WebErrors errors;
  if (websGetFormVar(wp, "send", "")[0] != '\0') {
    const KdiHandle node = RedNodeGetHandle();
    if (node == 0 || TavroSPMessageSend(node) != 0) errors.add("Could not send service pin message!");
  } else if (websGetFormVar(wp, "wink_twin", "")[0] != '\0') {
    if (RedTwinObjWink() != 0) errors.add("Could not wink twin router!");
  } else if (button >= 0 && wink) {
    if (RedMonObjWinkNode(&address) != 0) errors.add("Could not wink node!");
  } else if (button >= 0) {
    // Three output characters for each input character and the ending zero: the worst case of
    // url_encode.
    char esn[3 * 16 + 1];
    char enid[3 * 64 + 1];
    // set_addr accepts further leading zeros in the subnet and further blanks in a Neuron ID, so a
    // valid text can still be too long for these buffers. It is refused here before url_encode
    // would cut it.
    if (std::strlen(sn) > 16 || std::strlen(nid) > 64) return print_error_page(wp, kInternal);
    url_encode(sn, esn, sizeof esn);
    url_encode(nid, enid, sizeof enid);
    // The fixed parts of the address take 28 characters, which the added 40 bytes cover.
    char url[sizeof esn + sizeof enid + 40];
    snprintfz(url, sizeof url, "/red/status/stats?sn=%s&n_nid=%s", esn, enid);
    websRedirect(wp, url);
    return;
  }
  if (errors.oom) return print_error_page(wp, kNoMemory);
  print_page(wp, session, 0, nullptr, 0, "Red. Status", print_red_status_cb, nullptr, 0, errors.get());
}

// Shows one device's Query Status answer. The address is checked by set_addr and then used twice:
// to get the status, and to find the list entry that holds the description.
void print_red_status_stats(webs_t wp, const WebSession* session) {
  const char* sn = websGetVar(wp, "sn", "");
  const char* nid = websGetVar(wp, "n_nid", "");
  RedMonNodeEntry address{};
  if (set_addr(&address, sn, nid) != 0) return print_error_page(wp, kInternal);
  // set_addr took both texts, so they hold only digits, letters, blanks and "*".
  WebFree esn(webhtmlesc(sn));
  WebFree enid(webhtmlesc(nid));
  if (esn.p == nullptr || enid.p == nullptr) return print_error_page(wp, kNoMemory);
  RedMonNodeStatus s{};
  // A device without a status gets a page that names its address, not the general error page.
  if (RedMonObjGetNodeStatus(&address, &s) != 0) {
    print_page(wp, session, 0, nullptr, 0, "Red. Status", nullptr, WEB_TMPL(template_red_status_stats_error), esn.p,
               enid.p);
    return;
  }
  NodeList list;
  if (list.e == nullptr) return print_error_page(wp, kNoMemory);
  if (RedMonObjGetNodeList(list.e) != 0) return print_error_page(wp, kInternal);
  const RedMonNodeEntry* found = nullptr;
  for (uint32_t h = 0; h < RED_MON_ENTRIES && used(list.e[h]) && found == nullptr; ++h) {
    if (same_device(list.e[h], address)) found = &list.e[h];
  }
  // Reached when the status lookup took the address but no entry of the list matches it.
  if (found == nullptr) return print_error_page(wp, kInternal);
  char name[17] = {};
  std::memcpy(name, found->name, 16);
  WebFree ename(webhtmlesc(name));
  if (ename.p == nullptr) return print_error_page(wp, kNoMemory);
  const RedMonQueryStatus& q = s.status;
  print_page(wp, session, 0, nullptr, 0, "Red. Status", nullptr, WEB_TMPL(template_red_status_stats), esn.p, enid.p,
             ename.p, int(q.xmit_errors), int(q.transaction_timeouts), int(q.rcv_transaction_full), int(q.lost_msgs),
             int(q.missed_msgs), int(q.reset_cause), reset_cause_text(q.reset_cause), int(q.node_state),
             node_state_text(q.node_state), int(q.version), int(q.error_log), error_log_text(q.error_log),
             int(q.model), model_text(q.model));
}

// A reset is done before the page is drawn, so the page shows the figures after it.
void print_red_chan_stat(webs_t wp, const WebSession* session) {
  const bool clear = websGetFormVar(wp, "clear", "")[0] != '\0';
  WebSession fresh{};
  // Looking needs no rights, but a reset or a posted login goes through web_authorize. fresh is
  // declared outside this block because session may point to it until print_page returns.
  if (clear || login_posted(wp)) {
    session = web_authorize(wp, session, WEB_ADMIN, &fresh);
    // Without a session nothing is reset and this function writes nothing more.
    if (session == nullptr) return;
  }
  WebErrors errors;
  if (clear && TavroChannelObjResetStatistics(RedNodeGetHandle()) != 0) {
    errors.add("Could not reset channel statistics!");
  }
  if (errors.oom) return print_error_page(wp, kNoMemory);
  print_page(wp, session, 5, nullptr, 0, "Red. Channel Statistics", print_red_chan_stat_cb, nullptr, 0,
             errors.get());
}
