/*
 * Serves the redundancy alarm log, the editor for the device monitor's node list, and that list's
 * CSV export, CSV import and copy to the twin router. The list is held in a List, a full-size
 * array with the used entries at the front; a change is built in a separate List and stored as a
 * whole. Posted rows are matched to entries by address, as their positions may have changed since
 * the page was sent. The copy page starts a transfer in one request and follows its state in later
 * ones.
 */
#include "firmware/web/page_redlist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/lonmark/redxfer.h"
#include "firmware/web/page_red.h"
#include "firmware/web/webcfg.h"
#include "firmware/web/weblogin.h"
#include "firmware/web/webtmpl.h"

namespace {

constexpr char kNoMemory[] = "Error: Not enough memory";
constexpr char kInternal[] = "Error: Internal error";
constexpr uint32_t kEntries = RED_MON_ENTRIES;

// ---- address and name texts ----

struct AddrTexts {
  char subnet[8];
  char node[16];
};

// These texts go into the page, the hidden fields and the CSV export, so set_addr must be able to
// read them back: a stored node of 10 becomes "5", and subnet 0 with a Neuron ID becomes "*".
AddrTexts addr_texts(const RedMonNodeEntry& e) {
  AddrTexts t{};
  if (e.type == RED_MON_SUBNET_NODE) {
    snprintfz(t.subnet, sizeof t.subnet, "%u", unsigned(e.subnet));
    snprintfz(t.node, sizeof t.node, "%u", unsigned(e.node >> 1));
  } else {
    if (e.subnet == 0) strncpyz(t.subnet, "*", sizeof t.subnet);
    else snprintfz(t.subnet, sizeof t.subnet, "%u", unsigned(e.subnet));
    snprintfz(t.node, sizeof t.node, "%02X%02X%02X%02X%02X%02X", e.nid[0], e.nid[1], e.nid[2], e.nid[3], e.nid[4],
              e.nid[5]);
  }
  return t;
}

// The name may fill its 16 bytes without an ending zero, so the length is capped at 16.
std::string entry_name(const RedMonNodeEntry& e) {
  return std::string(reinterpret_cast<const char*>(e.name), strnlen(reinterpret_cast<const char*>(e.name), 16));
}

// Clearing first pads a short name with zeros, so nothing of a longer old name stays behind. Text
// beyond 16 bytes is cut off.
void set_name(RedMonNodeEntry* e, const char* text, size_t length) {
  std::memset(e->name, 0, sizeof e->name);
  std::memcpy(e->name, text, length < 16 ? length : 16);
}

// False for a zeroed entry, which is what fills the free part of the list.
bool used(const RedMonNodeEntry& e) { return e.type == RED_MON_SUBNET_NODE || e.type == RED_MON_NEURON_ID; }

// The name plays no part, so an entry is found again after its description changed. Bit 0 of node
// is shifted out: 10 and 11 are both node 5. For Neuron IDs the subnet has to agree too.
bool same_device(const RedMonNodeEntry& a, const RedMonNodeEntry& b) {
  if (a.type != b.type) return false;
  if (a.type == RED_MON_SUBNET_NODE) return a.subnet == b.subnet && (a.node >> 1) == (b.node >> 1);
  return a.subnet == b.subnet && std::memcmp(a.nid, b.nid, sizeof a.nid) == 0;
}

// The list as the device monitor holds it, and its length.
struct List {
  // Must hold kEntries entries whenever read or store is called: they pass the bare data pointer
  // without a length, so a shorter array would be overrun.
  std::vector<RedMonNodeEntry> e = std::vector<RedMonNodeEntry>(kEntries);
  // Counted anew at each call, up to the first unused entry. The used entries must have no gap, or
  // those behind it would drop out of the list.
  uint32_t length() const {
    uint32_t n = 0;
    while (n < kEntries && used(e[n])) ++n;
    return n;
  }
  // The position of the entry with this address, or -1. A position is good only until the list
  // changes.
  int find(const RedMonNodeEntry& a) const {
    for (uint32_t i = 0; i < length(); ++i) {
      if (same_device(e[i], a)) return int(i);
    }
    return -1;
  }
  bool read() { return RedMonObjGetNodeList(e.data()) == 0; }
  bool store() const { return RedMonObjSetNodeList(e.data()) == 0; }
};

// Only the address bytes and the name of an entry are set by the pages;
// the rest keeps the monitor's defaults (zero).
RedMonNodeEntry address_only(const RedMonNodeEntry& e) {
  // The name is left out here as well; a caller that wants one adds it with set_name afterwards.
  RedMonNodeEntry a{};
  a.type = e.type;
  a.node = e.node;
  a.subnet = e.subnet;
  std::memcpy(a.nid, e.nid, sizeof a.nid);
  return a;
}

// ---- the alarm log ----

constexpr char template_alarmlog_head[] =
    "<form name=\"red_alarmlog\" method=\"post\">\n"
    "<input type=\"submit\" name=\"reload\" value=\"Reload\">\n"
    "<input type=\"submit\" name=\"clear\" value=\"Clear\">\n"
    "<input type=\"submit\" name=\"download\" value=\"Download\">\n"
    "</form>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead1\">No</td><td class=\"tabhead1\">Description</td><td class=\"tabhead1\">Start Time</td>"
    "<td class=\"tabhead1\">End Time</td></tr>\n";
constexpr char template_alarmlog_row[] = "<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td></tr>\n";
constexpr char template_alarmlog_end[] = "</table>\n";

// A time as ctime gives it, without the line feed.
void time_text(uint32_t seconds, char* out, size_t size) {
  web_ctime(seconds, out, size);
  const size_t n = std::strlen(out);
  // The length is tested first, as an empty text has no last character to look at.
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = '\0';
}

// Writes the log as an HTML table or as CSV text. rc keeps the first failure, which ends the loop,
// skips the closing tag and is returned to the caller.
int print_alarmlog_list(webs_t wp, bool web) {
  // Freed once at the end of the function, so a failure after this point must go through rc and
  // not through an early return.
  auto* records = static_cast<RedAlarmLogRec*>(std::calloc(RED_ALARM_COUNT, sizeof(RedAlarmLogRec)));
  if (records == nullptr) return -1;
  int rc = RedAlarmLogGet(records, RED_ALARM_COUNT) == 0 ? 0 : -1;
  const char d = WebConfig.csv_delim;
  if (rc == 0) {
    rc = web ? webtmplprint(wp, WEB_TMPL(template_alarmlog_head))
             : (websWrite(wp, "No%cDescription%cStartTime%cEnd Time\n", d, d, d) < 0 ? -1 : 0);
  }
  for (int32_t i = 0; rc == 0 && i < RED_ALARM_COUNT; ++i) {
    const RedAlarmLogRec& r = records[i];
    // A code of 0 marks an empty record. It is skipped but keeps its number: with record 2 empty,
    // the rows are numbered 1 and 3.
    if (r.code == 0) continue;
    // One byte more than is copied, so the text ends even when all 22 bytes are in use.
    char text[23] = {};
    std::memcpy(text, r.text, 22);
    char start[32];
    char end[32] = "pending";
    time_text(uint32_t(r.set.tv_sec), start, sizeof start);
    // A clear time of 0 means the alarm has not ended, and the end column keeps "pending".
    if (r.clear.tv_sec != 0) time_text(uint32_t(r.clear.tv_sec), end, sizeof end);
    if (web) {
      WebFree esc(webhtmlesc(text));
      rc = esc.p == nullptr ? -1 : webtmplprintf(wp, WEB_TMPL(template_alarmlog_row), i + 1, esc.p, start, end);
    } else {
      rc = websWrite(wp, "%d%c%s%c%s%c%s\n", int(i + 1), d, text, d, start, d, end) < 0 ? -1 : 0;
    }
  }
  if (rc == 0 && web) rc = webtmplprint(wp, WEB_TMPL(template_alarmlog_end));
  std::free(records);
  return rc;
}

// Gives the log writer the form print_page expects of a callback.
int print_alarmlog_list_web(webs_t wp, va_list) { return print_alarmlog_list(wp, true); }

// The last line ends the HTTP header. From then on a failure can only be told inside the file,
// which is why both CSV pages append an error line.
void csv_head(webs_t wp) {
  websWrite(wp, "HTTP/1.0 200 OK\n");
  websWrite(wp, "Pragma: no-cache\n");
  websWrite(wp, "Cache-control:  no-cache\n");
  websWrite(wp, "Content-Type: text/comma-separated-values\n");
  websWrite(wp, "\n");
}

// ---- the node list editor ----

enum class Action { None, Up, Down, Delete };

// What print_nodelist needs to draw the editor. It owns nothing: the list, the selection and the
// texts have to outlive the print_page call.
struct EditorState {
  const List* list;
  const std::vector<RedMonNodeEntry>* selection;
  const char* message;
  // Keeps the menu on the action just carried out, so the same step can be repeated with one
  // click.
  Action action;
  int edit;          // row shown as the edit row, -1 none; list length: a new row
  const char* no;    // the edit row's texts (null: from the entry)
  const char* subnet;
  const char* node;
  const char* description;
  // A save posts these back to find the entry it replaces; both empty means a new entry.
  const char* e_sn;  // the edited entry's previous address texts
  const char* e_nid;
};

// The field "no" exists only while a row is being edited; otherwise the Add button takes the
// focus.
constexpr char red_nodelist_on_load[] =
    "if (document.red_nodelist.no) document.red_nodelist.no.focus(); else document.red_nodelist.add.focus();";

// The script's 128 is a fixed number. It must not fall below RED_MON_ENTRIES, or the box in the
// header would miss the last rows.
constexpr char template_nodelist_head[] =
    "<p>The device monitor polls the devices of this list. The list can be "
    "<a href=\"nodelist/import\">imported</a> from and <a href=\"nodelist/nodelist.csv\">exported</a> to a CSV "
    "file.</p>\n"
    "%s"
    "<form name=\"red_nodelist\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"4\"><input type=\"submit\" name=\"add\" value=\"Add Node\">\n%s"
    "<select name=\"select\">"
    "<option value=\"Action on Selected\">Action on Selected</option>"
    "<option value=\"Move up\"%s>Move up</option>"
    "<option value=\"Move down\"%s>Move down</option>"
    "<option value=\"Delete\"%s>Delete</option></select>\n"
    "<input type=\"submit\" name=\"execute\" value=\"Execute\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">No</td><td class=\"tabhead2\">Address</td><td class=\"tabhead2\">Description</td>"
    "<td class=\"tabhead2\"><input type=\"checkbox\" name=\"checkbox_all\" "
    "onClick=\"for (var i = 0; i < 128; i++) { var b = document.red_nodelist['checkbox' + i]; "
    "if (b) b.checked = this.checked; }\"></td></tr>\n";
constexpr char template_nodelist_copy[] = "<input type=\"submit\" name=\"copy\" value=\"Copy to Twin\">\n";
// The buttons, the checkbox and the hidden address share the row's index from 0, by which
// print_red_nodelist reads them back; the first column shows the index plus one.
constexpr char template_nodelist_row[] =
    "<tr><td>%d</td><td>%s / %s</td><td>%s</td><td>"
    "<input type=\"submit\" name=\"edit%d\" value=\"Edit\"><input type=\"submit\" name=\"wink%d\" value=\"Wink\">"
    "<input type=\"checkbox\" name=\"checkbox%d\" value=\"checked\"%s>"
    "<input type=\"hidden\" name=\"sn%d\" value=\"%s\"><input type=\"hidden\" name=\"n_nid%d\" value=\"%s\">"
    "</td></tr>\n";
// The maxlength of 16 matches what set_name stores, so the browser stops the input before it would
// be cut.
constexpr char template_nodelist_edit[] =
    "<tr><td><input type=\"text\" name=\"no\" size=\"3\" value=\"%s\"></td>"
    "<td><input type=\"text\" name=\"subnet\" size=\"3\" value=\"%s\"> / "
    "<input type=\"text\" name=\"node_nid\" size=\"14\" value=\"%s\"></td>"
    "<td><input type=\"text\" name=\"description\" size=\"16\" maxlength=\"16\" value=\"%s\"></td>"
    "<td><input type=\"submit\" name=\"save\" value=\"Save\"><input type=\"submit\" name=\"cancel\" value=\"Cancel\">"
    "<input type=\"hidden\" name=\"e_sn\" value=\"%s\"><input type=\"hidden\" name=\"e_n_nid\" value=\"%s\">"
    "</td></tr>\n";
constexpr char template_nodelist_end[] =
    "</table>\n</form>\n<p>The first node is next to port 1 and the last node is next to port 2</p>\n";

// Draws the row of input fields, either in place of an entry or, with position equal to the list
// length, as a new row. Null texts in the state are filled from the entry; after a failed save the
// posted texts are shown again so they can be corrected.
int edit_row(webs_t wp, const EditorState& s, int position) {
  char number[12];
  // For a new row this proposes the place after the last entry: with five entries it shows 6.
  snprintfz(number, sizeof number, "%d", position + 1);
  std::string name;
  AddrTexts a{};
  const bool existing = position < int(s.list->length());
  if (existing) {
    a = addr_texts(s.list->e[size_t(position)]);
    name = entry_name(s.list->e[size_t(position)]);
  }
  const char* texts[6] = {s.no != nullptr ? s.no : number,
                          s.subnet != nullptr ? s.subnet : a.subnet,
                          s.node != nullptr ? s.node : a.node,
                          s.description != nullptr ? s.description : name.c_str(),
                          s.e_sn != nullptr ? s.e_sn : a.subnet,
                          s.e_nid != nullptr ? s.e_nid : a.node};
  // The texts may be what a user typed, so they are escaped before they go into attribute values.
  WebFree esc[6];
  for (int i = 0; i < 6; ++i) {
    esc[i].p = webhtmlesc(texts[i]);
    if (esc[i].p == nullptr) return -1;
  }
  return webtmplprintf(wp, WEB_TMPL(template_nodelist_edit), esc[0].p, esc[1].p, esc[2].p, esc[3].p, esc[4].p,
                       esc[5].p);
}

// Draws the editor from the state that print_red_nodelist has filled in; a failed lookup or write
// returns -1.
int print_nodelist(webs_t wp, va_list args) {
  const EditorState& s = *va_arg(args, const EditorState*);
  uint8_t twin[8] = {};
  const bool bound = RedTwinObjGetTwin(twin) == 0;
  auto sel = [&s](Action a) { return s.action == a ? " selected" : ""; };
  if (webtmplprintf(wp, WEB_TMPL(template_nodelist_head), s.message, bound ? template_nodelist_copy : "",
                    sel(Action::Up), sel(Action::Down), sel(Action::Delete)) < 0) {
    return -1;
  }
  const int n = int(s.list->length());
  for (int i = 0; i < n; ++i) {
    // The input row replaces the normal one, so an entry being edited has no checkbox or buttons;
    // its address travels in e_sn and e_n_nid.
    if (i == s.edit) {
      if (edit_row(wp, s, i) < 0) return -1;
      continue;
    }
    const RedMonNodeEntry& e = s.list->e[size_t(i)];
    bool checked = false;
    // Compared by address, so after a move the tick follows the device to its new row.
    for (const RedMonNodeEntry& a : *s.selection) checked |= same_device(a, e);
    const AddrTexts a = addr_texts(e);
    WebFree name(webhtmlesc(entry_name(e).c_str()));
    if (name.p == nullptr) return -1;
    if (webtmplprintf(wp, WEB_TMPL(template_nodelist_row), i + 1, a.subnet, a.node, name.p, i, i, i,
                      checked ? " checked" : "", i, a.subnet, i, a.node) < 0) {
      return -1;
    }
  }
  // An edit position equal to the length asks for a new row. A full list has no place for one, so
  // it is left out then.
  if (s.edit == n && n < int(kEntries) && edit_row(wp, s, n) < 0) return -1;
  return webtmplprint(wp, WEB_TMPL(template_nodelist_end));
}

// The posted text of a field of row i, or "" when it was not sent. An unticked checkbox and a row
// that does not exist look the same here.
const char* row_var(webs_t wp, const char* name, int i) {
  char key[20];
  snprintfz(key, sizeof key, "%s%d", name, i);
  return websGetFormVar(wp, key, "");
}

// Moves the selected entries one place; the first (or last) entry of
// the list wraps around and ends the move.  false: a selected entry is
// not listed.
bool move(List* list, const std::vector<RedMonNodeEntry>& selection, bool up) {
  const int n = int(list->length());
  std::vector<int> at;
  bool ok = true;
  for (const RedMonNodeEntry& a : selection) {
    const int j = list->find(a);
    // The entries that were found are still moved, so on false the caller has to discard the list.
    if (j < 0) ok = false;
    else at.push_back(j);
  }
  // Moving up runs from the top and moving down from the bottom, so that neighbours move together.
  // With b and c selected in a b c d, b changes places with a and then c with a, which gives b c a
  // d; the other order would give c a b d.
  std::sort(at.begin(), at.end());
  if (!up) std::reverse(at.begin(), at.end());
  auto& e = list->e;
  for (int j : at) {
    if (up && j == 0) {
      // The rotation moves the other entries up by one too, selected ones included, so the loop
      // has to end here. With a and c selected, a b c d becomes b c d a.
      std::rotate(e.begin(), e.begin() + 1, e.begin() + n);
      break;
    }
    if (!up && j == n - 1) {
      // The mirror case: with d selected, a b c d becomes d a b c.
      std::rotate(e.begin(), e.begin() + (n - 1), e.begin() + n);
      break;
    }
    std::swap(e[size_t(j)], e[size_t(up ? j - 1 : j + 1)]);
  }
  return ok;
}

bool remove_selected(List* list, const std::vector<RedMonNodeEntry>& selection) {
  bool ok = true;
  for (const RedMonNodeEntry& a : selection) {
    // Looked up anew in each round, since an erase shifts the entries behind it and old positions
    // no longer hold.
    const int j = list->find(a);
    if (j < 0) {
      ok = false;
      continue;
    }
    list->e.erase(list->e.begin() + j);
    // A zeroed entry at the end brings the array back to kEntries, the size that read and store
    // rely on.
    list->e.push_back(RedMonNodeEntry{});
  }
  return ok;
}

// A whole decimal number, or false.
bool read_int(const char* t, long* out) {
  // For an empty text strtol returns 0 and leaves end on the ending zero, so it would pass as the
  // number 0 below.
  if (*t == '\0') return false;
  char* end = nullptr;
  const long v = std::strtol(t, &end, 10);
  // The test of *end refuses "12a". An overflowing text comes back as LONG_MAX or LONG_MIN and
  // fails the range, so errno is not needed. The range also lets no - 1 fit an int later.
  if (*end != '\0' || v < -1000000 || v > 1000000) return false;
  *out = v;
  return true;
}

}  // namespace

// Shows the log. Download leads to the CSV address, and Clear is done before the log is drawn, so
// the page shows the result.
void print_red_alarmlog(webs_t wp, const WebSession* session) {
  if (websGetFormVar(wp, "download", "")[0] != '\0') {
    websRedirect(wp, "/red/alarmlog/alarmlog.csv");
    return;
  }
  const bool clear = websGetFormVar(wp, "clear", "")[0] != '\0';
  WebSession fresh{};
  // Viewing needs no rights, but a clear or a posted login goes through web_authorize. With a null
  // session the function ends before the log is cleared.
  if (clear || websGetFormVar(wp, "username", "")[0] != '\0') {
    session = web_authorize(wp, session, WEB_ADMIN, &fresh);
    if (session == nullptr) return;
  }
  if (clear) RedAlarmLogClear();
  print_page(wp, session, 0, nullptr, 0, "Red. Alarm Log", print_alarmlog_list_web, nullptr, 0);
}

// Writes its own HTTP header instead of using print_page, and so ends the request itself with
// websDone.
void print_red_alarmlog_back(webs_t wp) {
  csv_head(wp);
  if (print_alarmlog_list(wp, false) != 0) websWrite(wp, "\nError: could not generate alarm log\n");
  websDone(wp, 200);
}

// Reads the posted form, carries out one action at most and redraws the editor. Copy leaves at
// once; after it the order is execute, add, edit, cancel, wink and save, and the first match is
// taken.
void print_red_nodelist(webs_t wp, const WebSession* session) {
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  if (var("copy")[0] != '\0') {
    websRedirect(wp, "/red/nodelist/copy");
    return;
  }
  List list;
  std::vector<RedMonNodeEntry> selection;
  int acted = -1;
  bool wink = false;
  RedMonNodeEntry acted_addr{};
  // Collects the ticked rows and the first row whose Edit or Wink was pressed. Both are kept as
  // addresses, since a row index says nothing once the list has changed.
  for (int i = 0; i < int(kEntries); ++i) {
    if (row_var(wp, "checkbox", i)[0] != '\0') {
      RedMonNodeEntry a{};
      if (set_addr(&a, row_var(wp, "sn", i), row_var(wp, "n_nid", i)) != 0) return print_error_page(wp, kInternal);
      selection.push_back(address_only(a));
    }
    if (acted < 0 && (row_var(wp, "edit", i)[0] != '\0' || row_var(wp, "wink", i)[0] != '\0')) {
      acted = i;
      wink = row_var(wp, "edit", i)[0] == '\0';
      if (set_addr(&acted_addr, row_var(wp, "sn", i), row_var(wp, "n_nid", i)) != 0) {
        return print_error_page(wp, kInternal);
      }
    }
  }
  if (!list.read()) return print_error_page(wp, kInternal);

  WebErrors errors;
  EditorState s{&list, &selection, "", Action::None, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  const char* select = var("select");
  if (std::strcmp(select, "Move up") == 0) s.action = Action::Up;
  else if (std::strcmp(select, "Move down") == 0) s.action = Action::Down;
  else if (std::strcmp(select, "Delete") == 0) s.action = Action::Delete;

  if (var("execute")[0] != '\0' && !selection.empty() && s.action != Action::None) {
    // A selected entry that is no longer listed (the list changed since
    // the page was sent) fails the whole action: nothing is stored.
    List next = list;
    bool ok = s.action == Action::Delete ? remove_selected(&next, selection)
                                         : move(&next, selection, s.action == Action::Up);
    // The result counts only when the selection was found and the monitor took the new list;
    // otherwise the message below is shown.
    if (ok && next.store()) list = next;
    else ok = false;
    // Reads the list back after success and failure alike, so the page shows what the monitor
    // holds and not what was attempted.
    list.read();
    if (!ok) errors.add("Could not complete operation!");
  } else if (var("add")[0] != '\0') {
    // Add only opens an empty row at the end; nothing is stored until that row is saved.
    if (list.length() >= kEntries) errors.add("Maximum length of node list reached");
    else s.edit = int(list.length());
  } else if (acted >= 0 && !wink) {
    s.edit = list.find(acted_addr);
    // The entry was on the page but is no longer in the list.
    if (s.edit < 0) errors.add("Can not edit node!");
  } else if (var("cancel")[0] == '\0') {
    // What remains is a Wink button or a saved edit row. The edit row is recognised by its subnet
    // field, not by the Save button.
    if (acted >= 0) {
      if (RedMonObjWinkNode(&acted_addr) != 0) errors.add("Could not wink node!");
    } else if (var("subnet")[0] != '\0') {
      const char* e_sn = var("e_sn");
      const char* e_nid = var("e_n_nid");
      int previous = -1;
      // The entry to replace is searched by its old address, because the save may change the
      // address itself. If it is gone by now, previous stays -1 and the save adds a new entry.
      if (e_sn[0] != '\0' || e_nid[0] != '\0') {
        RedMonNodeEntry old{};
        if (set_addr(&old, e_sn, e_nid) != 0) return print_error_page(wp, kInternal);
        previous = list.find(old);
      }
      long no = 0;
      // Used when no valid number was given; otherwise the number decides, row 4 being index 3.
      int target = previous >= 0 ? previous : int(list.length());
      if (read_int(var("no"), &no)) target = int(no - 1);
      else errors.add("Invalid number!");
      RedMonNodeEntry entry{};
      if (set_addr(&entry, var("subnet"), var("node_nid")) != 0) errors.add("Invalid address!");
      const char* description = var("description");
      // The name goes into CSV files as one field.
      if (std::strchr(description, WebConfig.csv_delim) != nullptr) errors.add("Invalid description!");
      if (!errors.any()) {
        entry = address_only(entry);
        set_name(&entry, description, std::strlen(description));
        List next = list;
        if (previous >= 0) {
          // The old entry comes out first, so that the number means the place in the finished
          // list. When row 2 of five is given number 4, four entries remain and it goes in at
          // index 3, which is row 4.
          next.e.erase(next.e.begin() + previous);
          next.e.push_back(RedMonNodeEntry{});
        }
        const int n = int(next.length());
        // Only a new entry can meet a full list here, as an edited one has just made room.
        if (n >= int(kEntries)) {
          errors.add("Maximum length of node list reached");
        } else {
          // Numbers outside the list are clamped and not refused: 0 gives the first place, and 99
          // the place after the last entry.
          target = target < 0 ? 0 : target > n ? n : target;
          next.e.insert(next.e.begin() + target, entry);
          // The insert leaves kEntries + 1 entries. The one cut off here is unused, because n was
          // below kEntries.
          next.e.resize(kEntries);
          if (!next.store()) {
            errors.add("Could not save node list (check for duplicates)");
          }
          list.read();
        }
      }
      // The typed texts are kept for correction, and the old address with them, so that the next
      // save still replaces the same entry.
      if (errors.any()) {
        s.edit = previous >= 0 ? previous : int(list.length());
        s.no = var("no");
        s.subnet = var("subnet");
        s.node = var("node_nid");
        s.description = description;
        s.e_sn = e_sn;
        s.e_nid = e_nid;
      }
    }
  }
  if (errors.oom) return print_error_page(wp, kNoMemory);
  s.message = errors.get();
  print_page(wp, session, 0, WEB_TMPL(red_nodelist_on_load), "Red. Node List Config", print_nodelist, nullptr, 0, &s);
}

// Writes a header line and then four columns per entry, the layout that import_lines reads.
void print_red_nodelist_export(webs_t wp) {
  List list;
  csv_head(wp);
  const char d = WebConfig.csv_delim;
  // ok turns false at the first failed read or write; that ends the rows and adds the error line.
  bool ok = list.read() && websWrite(wp, "No%cSubnet%cNode/NID%cDescription\n", d, d, d) >= 0;
  for (uint32_t i = 0; ok && i < list.length(); ++i) {
    const AddrTexts a = addr_texts(list.e[i]);
    ok = websWrite(wp, "%d%c%s%c%s%c%s\n", int(i + 1), d, a.subnet, d, a.node, d, entry_name(list.e[i]).c_str()) >= 0;
  }
  if (!ok) websWrite(wp, "\nError: could not generate node list\n");
  websDone(wp, 200);
}

namespace {

// The first %s takes an error message, or "" when the form is opened. The multipart encoding is
// what makes a browser send the file's contents.
constexpr char template_nodelist_import[] =
    "%s<form name=\"nodelist_import\" method=\"post\" enctype=\"multipart/form-data\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead1\">Import Node List</td></tr>\n"
    "<tr><td><input type=\"file\" name=\"file\" size=\"40\"></td></tr>\n"
    "<tr><td><input type=\"submit\" name=\"import\" value=\"Import\"></td></tr>\n"
    "</table>\n</form>\n<p><a href=\"../nodelist\">back</a></p>\n";

// The file's lines into a new list.  "" or the message of the first error.
std::string import_lines(const uint8_t* data, size_t length, List* list) {
  const char d = WebConfig.csv_delim;
  // count is the next free entry, while line counts the header and blank lines too, so that
  // messages name the line an editor shows.
  uint32_t count = 0;
  int line = 0;
  size_t at = 0;
  char message[96];
  while (at < length) {
    size_t end = at;
    while (end < length && data[end] != '\n') ++end;
    // The data is cut by length, as no ending zero is relied on. A last line without a line feed
    // ends with the data.
    std::string text(reinterpret_cast<const char*>(data) + at, end - at);
    at = end + 1;
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();  // CR LF ends a line as LF does
    if (line == 1) continue;                                    // the header
    if (text.empty()) continue;
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      const size_t cut = text.find(d, from);
      const std::string f = text.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
      // Empty fields are left out, so two delimiters in a row count as one.
      if (!f.empty()) fields.push_back(f);
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
    // Four fields exactly: a name holding the delimiter, a NUL or a line
    // feed would not come back the same from an export.
    if (fields.size() != 4 || text.find('\0') != std::string::npos) {
      snprintfz(message, sizeof message, "Syntax error in node list file on line %d", line);
      return message;
    }
    // Tested before an entry is written, so count stays a valid index; a file that fills the list
    // exactly is still accepted.
    if (count == kEntries) return "Too many entries";
    RedMonNodeEntry e{};
    // The number in fields[0] is not used: the order of the lines gives the order of the entries.
    const int rc = set_addr(&e, fields[1].c_str(), fields[2].c_str());
    if (rc != 0) {
      snprintfz(message, sizeof message, "Format error in %s column on line %d", rc == -1 ? "Subnet" : "Node/NID",
                line);
      return message;
    }
    e = address_only(e);
    const std::string& name = fields[3];
    const size_t lead = name.find_first_not_of(' ');
    // Leading blanks are dropped. A name of blanks only leaves the zeroed field as it is, that is,
    // an empty name.
    if (lead != std::string::npos) set_name(&e, name.c_str() + lead, name.size() - lead);
    list->e[count++] = e;
  }
  return "";
}

}  // namespace

// Without the import button only the form is shown. Otherwise the lines build a new list that
// replaces the monitor's list and is not added to it.
void print_red_nodelist_import(webs_t wp, const WebSession* session) {
  if (websGetFormVar(wp, "import", "")[0] == '\0') {
    print_page(wp, session, 0, nullptr, 0, "Red. Node List Config", nullptr, WEB_TMPL(template_nodelist_import), "");
    return;
  }
  const char* field = nullptr;
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (websGetUpload(wp, &field, &data, &length) != 0) {
    data = nullptr;
    length = 0;
  }
  List list;
  std::string error = import_lines(data, length, &list);
  // The store is reached only without an error message, so one bad line means that nothing of the
  // file is stored.
  if (error.empty() && !list.store()) error = "Could not save node list (check for duplicates)";
  if (error.empty()) {
    websRedirect(wp, "/red/nodelist");
    return;
  }
  WebErrors errors;
  errors.add(error.c_str());
  if (errors.oom) return print_error_page(wp, kNoMemory);
  print_page(wp, session, 0, nullptr, 0, "Red. Node List Config", nullptr, WEB_TMPL(template_nodelist_import),
             errors.get());
}

// Works over several requests. The one without "refreshed" starts the transfer and answers at
// once; those with it only ask for the state, so the transfer is not started again.
void print_red_nodelist_copy(webs_t wp, const WebSession* session) {
  static constexpr char copying[] = "<p><strong>Copying node list to twin router...</strong></p>\n";
  static constexpr char copied[] =
      "<p><a href=\"../nodelist\">back</a></p>\n<p><strong>Successfully copied node list to twin router</strong></p>\n";
  static constexpr char failed[] =
      "<p><a href=\"../nodelist\">back</a></p>\n<p class=\"warning\">Error copying node list to twin router</p>\n";
  const char* title = "Red. Nodelist Config";
  if (websGetVar(wp, "refreshed", "")[0] == '\0') {
    uint8_t twin[8] = {};
    // Without a bound twin the second call is not made, since it needs the address that the first
    // one fills in.
    if (RedTwinObjGetTwin(twin) != 0 || RedTwinObjXferFileToTwin(twin, 3, 2) != 0) {
      print_page(wp, session, 0, nullptr, 0, title, nullptr, WEB_TMPL(failed));
      return;
    }
    print_page(wp, session, 5, nullptr, 0, title, nullptr, WEB_TMPL(copying));
    return;
  }
  RedTwinXferStatus st{};
  if (RedTwinObjGetXferFileStatus(&st) != 0) {
    print_page(wp, session, 0, nullptr, 0, title, nullptr, WEB_TMPL(failed));
  } else if (st.running) {
    // The same page as at the start, shown for as long as the transfer runs; the result is looked
    // at only after that.
    print_page(wp, session, 5, nullptr, 0, title, nullptr, WEB_TMPL(copying));
  } else if (st.result == 0) {
    print_page(wp, session, 0, nullptr, 0, title, nullptr, WEB_TMPL(copied));
  } else {
    print_page(wp, session, 0, nullptr, 0, title, nullptr, WEB_TMPL(failed));
  }
}
