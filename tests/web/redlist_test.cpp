// The redundancy alarm log and node list pages on a Brisa Duo in simulated
// time: the log and its CSV with either delimiter, its clear by the
// Administrator only; the node list editor's add, edit, move (with the
// rotation at either end) and delete, the CSV export and the import with
// its errors by line, nothing stored on any error.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/web/webserver.h"
#include "platform/webs/webs_model.h"
#include "tests/lonmark/duo_fixture.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Response;

// Looks for the exact text in the body only, so a test pins the markup down to attribute order and
// blanks. Headers are checked through header(), and an absence check also holds for an empty body.
bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

// Adds one tag to the Duo's board before it starts, brings the web server up as part of the start,
// and runs the body inside duotest::run. The web server model is reset after run has returned, so
// the next test begins with a fresh one.
void on_duo(const std::function<void()>& body) {
  duotest::Options o;
  o.prepare = [](apptest::Board& b) { b.tags.push_back({80, {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56}}); };
  o.start = [] { return webtest::start(); };
  duotest::run(body, o);
  webs_model::reset();
}

// The list as "subnet/node name" texts, in order.
std::vector<std::string> listed() {
  // The buffer holds the largest list, and its entries start zeroed, which makes unused ones type
  // 0.
  std::vector<RedMonNodeEntry> l(RED_MON_ENTRIES);
  EXPECT_EQ(RedMonObjGetNodeList(l.data()), 0);
  std::vector<std::string> out;
  for (const RedMonNodeEntry& e : l) {
    // Type 0 marks the end of the list. A full list has no such entry and ends with the loop.
    if (e.type == 0) break;
    char t[64];
    if (e.type == RED_MON_SUBNET_NODE) {
      // The node number sits one bit up in its byte: node 31 is stored as 62 and comes out as 31
      // after the shift. The precision of 16 stops the read even when no zero ends the name.
      std::snprintf(t, sizeof t, "%u/%u %.16s", e.subnet, e.node >> 1, reinterpret_cast<const char*>(e.name));
    } else {
      // An entry by node ID prints its six bytes without separators. The subnet entered as "*"
      // shows here as 0, as in "0/000C4A000021 C".
      std::snprintf(t, sizeof t, "%u/%02X%02X%02X%02X%02X%02X %.16s", e.subnet, e.nid[0], e.nid[1], e.nid[2],
                    e.nid[3], e.nid[4], e.nid[5], reinterpret_cast<const char*>(e.name));
    }
    out.emplace_back(t);
  }
  return out;
}

using Names = std::vector<std::string>;

// Posts the text as an uploaded file together with the Import button's field. A stored list
// answers with a redirect to the node list; a refused one answers with the import form and its
// error.
Response import(const std::string& admin, const std::string& csv) {
  return webtest::post_file("/red/nodelist/import", {{"import", "Import"}}, "file", "nodelist.csv", csv, admin);
}

TEST(WebRedundancyLists, AlarmLogAndItsCsvClearedByTheAdministratorOnly) {
  on_duo([] {
    duotest::commission();
    // The clear leaves an entry of its own, so "Log Cleared" is number 1 and the alarm posted next
    // is number 2.
    ASSERT_EQ(RedAlarmLogClear(), 0);
    RedAlarmPost(RedNodeGetHandle(), RED_ALARM_DEVICE, "Pump <2>");  // logged whatever the node object says
    Response r = webtest::get("/red/alarmlog");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "<title>Red. Alarm Log</title>")) << r.body;
    EXPECT_TRUE(has(r, "<tr><td>1</td><td>Log Cleared</td><td>")) << r.body;
    // The page must escape the angle brackets of the name, while the CSV further down carries them
    // as they are.
    EXPECT_TRUE(has(r, "<tr><td>2</td><td>Pump &lt;2&gt; error</td><td>")) << r.body;
    // An alarm that has not ended has "pending" in place of its end time.
    EXPECT_TRUE(has(r, "</td><td>pending</td></tr>"));

    r = webtest::get("/red/alarmlog/alarmlog.csv");
    EXPECT_EQ(r.header("Content-Type"), "text/comma-separated-values") << r.raw;
    // The heading is 34 characters with its line feed, and two more take in the "1," that opens
    // the first entry.
    EXPECT_EQ(r.body.substr(0, 36), "No,Description,StartTime,End Time\n1,") << r.body;
    EXPECT_NE(r.body.find("\n2,Pump <2> error,"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(",pending\n"), std::string::npos);
    // "Log Cleared" ends when it starts.
    const size_t l1 = r.body.find("\n1,Log Cleared,") + 15;
    // What is left of the line after the description is "start,end", up to the line feed.
    const std::string line1 = r.body.substr(l1, r.body.find('\n', l1) - l1);
    // Compares the part before the first comma with the part after it, so the two times must be
    // the same text.
    EXPECT_EQ(line1.substr(0, line1.find(',')), line1.substr(line1.find(',') + 1)) << line1;
    // The delimiter is read from the global settings when the file is requested, so the change
    // shows in the very next download.
    WebConfig.csv_delim = ';';
    r = webtest::get("/red/alarmlog/alarmlog.csv");
    EXPECT_EQ(r.body.substr(0, 34), "No;Description;StartTime;End Time\n");
    // WebConfig is global, so the comma is put back before anything else reads it.
    WebConfig.csv_delim = ',';

    // The Guest's clear asks for the Administrator; nothing is cleared.
    r = webtest::post("/red/alarmlog", {{"clear", "Clear"}});
    EXPECT_TRUE(webtest::is_login(r)) << r.body;
    EXPECT_TRUE(has(webtest::get("/red/alarmlog"), "Pump &lt;2&gt; error"));
    r = webtest::post("/red/alarmlog", {{"clear", "Clear"}}, webtest::admin_login());
    EXPECT_FALSE(has(r, "Pump &lt;2&gt; error </td><td>")) << r.body;
    EXPECT_TRUE(has(r, "<tr><td>1</td><td>Log Cleared</td>"));
    // The Download button needs no login: this post carries no cookie and is redirected to the
    // CSV's own address.
    r = webtest::post("/red/alarmlog", {{"download", "Download"}});
    EXPECT_EQ(r.header("Location"), "/red/alarmlog/alarmlog.csv");
  });
}

TEST(WebRedundancyLists, EditorAddsEditsMovesAndDeletes) {
  on_duo([] {
    duotest::commission();
    // Unlike the alarm log, the node list asks for the login even to be viewed.
    EXPECT_TRUE(webtest::is_login(webtest::get("/red/nodelist")));
    const std::string admin = webtest::admin_login();
    // Add Node stores nothing yet; it opens the edit row with a number filled in, which is 1 on
    // the empty list.
    Response r = webtest::post("/red/nodelist", {{"add", "Add Node"}}, admin);
    EXPECT_TRUE(has(r, "<input type=\"text\" name=\"no\" size=\"3\" value=\"1\">")) << r.body;
    // Saves a new entry. The empty e_sn and e_n_nid tell the page that no existing entry is being
    // edited; with an address in them the same button replaces that entry.
    auto add = [&](const char* no, const char* sn, const char* node, const char* name) {
      return webtest::post("/red/nodelist",
                           {{"save", "Save"}, {"no", no}, {"subnet", sn}, {"node_nid", node}, {"description", name},
                            {"e_sn", ""}, {"e_n_nid", ""}},
                           admin);
    };
    add("1", "1", "31", "A");
    add("9", "1", "32", "B");                         // past the end: appended
    add("1", "*", "0x00 0C 4A 00 00 21", "C");        // at the front
    // Number 1 put C ahead of A, and number 9 on a list of one simply followed it. The node ID
    // typed with "0x" and blanks is stored as plain bytes.
    EXPECT_EQ(listed(), (Names{"0/000C4A000021 C", "1/31 A", "1/32 B"}));
    // Refused: each with its message, the entered values shown again.
    const struct {
      const char* no, *sn, *node, *name, *message;
    } bad[] = {
        {"1", "*", "5", "D", "Invalid address!"},
        {"1", "1", "0x000C4A0000", "D", "Invalid address!"},  // ten digits
        {"x", "1", "40", "D", "Invalid number!"},
        {"1", "1", "31", "D", "Could not save node list (check for duplicates)"},
        {"1", "1", "40", "a,b", "Invalid description!"},
    };
    // Five refusals: "*" with a plain node number, a node ID of the wrong length, a number that is
    // none, an address already listed under another name, and a name holding the CSV delimiter.
    for (const auto& b : bad) {
      r = add(b.no, b.sn, b.node, b.name);
      EXPECT_TRUE(has(r, std::string("<span class=\"warning\">Error: ") + b.message)) << b.message << r.body;
      // The node text comes back as it was typed, not in the form the list would store.
      EXPECT_TRUE(has(r, std::string("name=\"node_nid\" size=\"14\" value=\"") + b.node)) << b.message;
      EXPECT_EQ(listed().size(), 3u) << b.message;
    }
    // The row of 1/31: its buttons and hidden address.
    r = webtest::get("/red/nodelist", admin);
    // The table counts rows from 1 but the field names count from 0, so row 2 has the button
    // edit1.
    EXPECT_TRUE(has(r, "<tr><td>2</td><td>1 / 31</td><td>A</td><td><input type=\"submit\" name=\"edit1\"")) << r.body;
    // The hidden fields carry each row's address as text, with "*" for an entry by node ID. A
    // later post names its entries by these fields.
    EXPECT_TRUE(has(r, "<input type=\"hidden\" name=\"sn0\" value=\"*\"><input type=\"hidden\" name=\"n_nid0\" "
                       "value=\"000C4A000021\">"));
    // Edit 1/31: its texts in the edit row, then moved to the end and renamed.
    r = webtest::post("/red/nodelist", {{"edit1", "Edit"}, {"sn1", "1"}, {"n_nid1", "31"}}, admin);
    // The old address goes into e_sn and e_n_nid, so the save can find the entry even when its
    // address is changed in the same step.
    EXPECT_TRUE(has(r, "name=\"e_sn\" value=\"1\"><input type=\"hidden\" name=\"e_n_nid\" value=\"31\">")) << r.body;
    // The list was C, A, B. The entry for 1/31 leaves its place, B moves up, and the entry returns
    // as number 3 with a new address and name.
    webtest::post("/red/nodelist",
                  {{"save", "Save"}, {"no", "3"}, {"subnet", "1"}, {"node_nid", "33"}, {"description", "A2"},
                   {"e_sn", "1"}, {"e_n_nid", "31"}},
                  admin);
    EXPECT_EQ(listed(), (Names{"0/000C4A000021 C", "1/32 B", "1/33 A2"}));

    // Posts an action with rows ticked. Each row sends its checkbox and its hidden address under
    // the same index; rows left out send nothing, although a browser would send their hidden
    // fields too.
    auto act = [&](const char* action, std::initializer_list<std::pair<int, std::pair<const char*, const char*>>> rows) {
      webtest::Fields f = {{"execute", "Execute"}, {"select", action}};
      for (const auto& [i, a] : rows) {
        f.push_back({"checkbox" + std::to_string(i), "checked"});
        f.push_back({"sn" + std::to_string(i), a.first});
        f.push_back({"n_nid" + std::to_string(i), a.second});
      }
      return webtest::post("/red/nodelist", f, admin);
    };
    // Row 1 is now 1/32, which changes places with 1/33 below it.
    act("Move down", {{1, {"1", "32"}}});
    EXPECT_EQ(listed(), (Names{"0/000C4A000021 C", "1/33 A2", "1/32 B"}));
    // The first entry moved up wraps to the end and ends the move.
    r = act("Move up", {{0, {"*", "000C4A000021"}}, {2, {"1", "32"}}});
    EXPECT_EQ(listed(), (Names{"1/33 A2", "1/32 B", "0/000C4A000021 C"}));
    EXPECT_TRUE(has(r, "<option value=\"Move up\" selected>")) << r.body;
    // The tick follows the entry and not the row: B was ticked in row 2 and is ticked in row 1
    // afterwards.
    EXPECT_TRUE(has(r, "name=\"checkbox1\" value=\"checked\" checked>"));
    // The last moved down wraps to the front.
    act("Move down", {{2, {"*", "000C4A000021"}}});
    EXPECT_EQ(listed(), (Names{"0/000C4A000021 C", "1/33 A2", "1/32 B"}));
    // Delete two; with a third that is no longer listed nothing is deleted.
    r = act("Delete", {{0, {"*", "000C4A000021"}}, {2, {"1", "32"}}, {5, {"1", "99"}}});
    // Two of the three addresses are listed, yet they stay: a delete is carried out for all ticked
    // rows or for none.
    EXPECT_TRUE(has(r, "Error: Could not complete operation!"));
    EXPECT_EQ(listed(), (Names{"0/000C4A000021 C", "1/33 A2", "1/32 B"}));
    // The same two rows without the unknown one are deleted in one post.
    r = act("Delete", {{0, {"*", "000C4A000021"}}, {2, {"1", "32"}}});
    EXPECT_FALSE(has(r, "Error:")) << r.body;
    EXPECT_EQ(listed(), (Names{"1/33 A2"}));
    // Hidden fields that are no address.
    r = act("Delete", {{0, {"1", "<b>"}}});
    EXPECT_TRUE(has(r, "Error: Internal error"));
    // Subnet 0 is no address either, although listed() prints 0 for an entry by node ID; the page
    // writes such an entry as "*".
    r = webtest::post("/red/nodelist", {{"wink0", "Wink"}, {"sn0", "0"}, {"n_nid0", "5"}}, admin);
    EXPECT_TRUE(has(r, "Error: Internal error"));
    EXPECT_EQ(listed(), (Names{"1/33 A2"}));
    // No twin bound: no copy button, the copy page's error.
    EXPECT_FALSE(has(webtest::get("/red/nodelist", admin), "Copy to Twin"));
    // Leaving the button out does not close the page's address, so the copy must also refuse when
    // it is asked for directly.
    r = webtest::get("/red/nodelist/copy", admin);
    EXPECT_TRUE(has(r, "Error copying node list to twin router")) << r.body;
  });
}

TEST(WebRedundancyLists, ImportRefusesABadFileWholeAndRoundTripsAnExport) {
  on_duo([] {
    duotest::commission();
    const std::string admin = webtest::admin_login();
    const std::string head = "No,Subnet,Node/NID,Description\n";
    // One file with the variations an import accepts: CR LF line ends, a node ID with "0x" and
    // blanks, and blanks before a name.
    Response r = import(admin, head + "1,1,31,Pump\r\n2,*,0x00 0C 4A 00 00 21,  Valve\r\n3,2,7,x\r\n");
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("Location"), "/red/nodelist");
    const Names stored{"1/31 Pump", "0/000C4A000021 Valve", "2/7 x"};  // CR LF as LF, leading blanks dropped
    EXPECT_EQ(listed(), stored);

    std::string many = head;
    for (int i = 1; i <= 129; ++i) many += std::to_string(i) + ",1," + std::to_string(i % 127 + 1) + ",n\n";
    const struct {
      std::string file;
      const char* message;
    } bad[] = {
        {head + "1,1,31,A\n2,1,32\n", "Syntax error in node list file on line 3"},
        {head + "1,1,31,A\n2,,1,32\n", "Syntax error in node list file on line 3"},  // empty fields skipped
        {head + "1,1,31,A,B\n", "Syntax error in node list file on line 2"},           // a name with the delimiter
        {head + "1,1,31,A" + std::string(1, '\0') + "B\n", "Syntax error in node list file on line 2"},
        {head + std::string("\x01\xFF\xFE,\x80\n", 6), "Syntax error in node list file on line 2"},
        {head + "1,0,31,A\n", "Format error in Subnet column on line 2"},
        {head + "1,256,31,A\n", "Format error in Subnet column on line 2"},
        {head + "1,1,128,A\n", "Format error in Node/NID column on line 2"},
        {head + "1,1,000C4A00002G,A\n", "Format error in Node/NID column on line 2"},
        {head + "1,1,31,A\n2,1,31,B\n", "Could not save node list (check for duplicates)"},
        {many, "Too many entries"},
    };
    // Each file starts from the same stored list. Several have a good first entry before the bad
    // one, which shows that the good part is not stored by itself.
    for (const auto& b : bad) {
      r = import(admin, b.file);
      EXPECT_TRUE(has(r, std::string("<span class=\"warning\">Error: ") + b.message)) << b.message << r.body;
      // The import form comes back with the error, so another file can be sent from there.
      EXPECT_TRUE(has(r, "<form name=\"nodelist_import\""));
      EXPECT_EQ(listed(), stored) << b.message;
    }

    // The export with ';' imports back to the same list.
    WebConfig.csv_delim = ';';
    r = webtest::get("/red/nodelist/nodelist.csv", admin);
    // The export writes a node ID as twelve digits without "0x" or blanks, and "*" as its subnet,
    // a form the import reads back.
    EXPECT_EQ(r.body, "No;Subnet;Node/NID;Description\n1;1;31;Pump\n2;*;000C4A000021;Valve\n3;2;7;x\n");
    // The monitor is disabled before its list is replaced directly. Emptying the list first means
    // the comparison after the import cannot pass on entries left from before.
    ASSERT_EQ(RedMonObjDisableObj(), 0);
    // Zeroed entries have type 0 from the first one on, which is an empty list.
    std::vector<RedMonNodeEntry> none(RED_MON_ENTRIES);
    ASSERT_EQ(RedMonObjSetNodeList(none.data()), 0);
    // The delimiter is still ';' here; the import splits the lines by the current setting.
    EXPECT_EQ(import(admin, r.body).status, 302);
    EXPECT_EQ(listed(), stored);
    WebConfig.csv_delim = ',';
  });
}

// Every value the redundancy pages may change, as bytes.
std::string red_settings() {
  // The bytes are only compared with another snapshot and never decoded. The buffers start zeroed,
  // so a field that a getter leaves alone adds the same bytes both times.
  std::string s;
  auto add = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
  std::vector<RedMonNodeEntry> l(RED_MON_ENTRIES);
  RedMonObjGetNodeList(l.data());
  add(l.data(), l.size() * sizeof l[0]);
  RedTwinObjConfigProps tp{};
  RedTwinObjGetConfigProps(&tp);
  add(&tp, sizeof tp);
  // One variable serves both send times, so each value is appended before the next getter
  // overwrites it.
  uint16_t u = 0;
  RedLoopObjGetMaxSendTime(&u);
  add(&u, sizeof u);
  RedMonObjGetMaxSendTime(&u);
  add(&u, sizeof u);
  SNVT_elapsed_tm e{};
  RedMonObjGetMinMonSndT(&e);
  add(&e, sizeof e);
  // One limits record for each of the two channels, fetched together with their common interval.
  TavroChannelObjLimits limits[2] = {};
  TavroChannelObjGetConfigProps(RedNodeGetHandle(), &e, limits, 2);
  add(&e, sizeof e);
  add(limits, sizeof limits);
  RedLoopObjStatus ls{};
  RedLoopObjGetStatus(&ls);
  RedTwinObjStatus ts{};
  RedTwinObjGetStatus(&ts);
  RedMonObjStatus ms{};
  RedMonObjGetStatus(&ms);
  // Only the enabled flags of the status records go in; a status value that moved by itself would
  // make two snapshots differ with no setting changed.
  s += std::to_string(ls.enabled) + std::to_string(ts.enabled) + std::to_string(ms.enabled);
  return s;
}

TEST(WebRedundancyLists, RandomFormsAreAnsweredAndARefusedOneChangesNothing) {
  on_duo([] {
    duotest::commission();
    const std::string admin = webtest::admin_login();
    import(admin, "h\n1,1,31,A\n2,*,000C4A000021,B\n3,2,7,C\n");
    // A "%d" in a field name is replaced by a row index. The alarm log page gets only its reload
    // button.
    const struct {
      const char* path;
      std::vector<std::string> names;
    } pages[] = {
        {"/red/status", {"reload", "send", "wink_twin", "wink%d", "stats%d", "sn%d", "n_nid%d"}},
        {"/red/chan_stat", {"reload", "clear"}},
        {"/red/alarmlog", {"reload"}},
        {"/red/parameters",
         {"save", "get", "node_nciMaxStsSndT", "loop_enabled", "loop_nciMaxSendTime", "twin_enabled",
          "twin_nciMaxSendTime", "twin_nciMinRedSndT", "twin_nciMaxRetries", "twin_nciHistorySize",
          "twin_nciWarningLimit", "twin_nciMinMsgs", "mon_enabled", "mon_nciMaxSendTime", "mon_nciMinMonSndT",
          "ch_nciMonitorIval", "ch0_enabled", "ch1_enabled", "ch0_nciBandUtilLimit", "ch1_nciBandUtilLimit",
          "ch0_nciCrcErrorLimit", "ch1_nciCrcErrorLimit", "ch0_nciMissPreaLimit", "ch1_nciMissPreaLimit"}},
        {"/red/nodelist",
         {"add", "execute", "select", "save", "cancel", "no", "subnet", "node_nid", "description", "checkbox%d",
          "sn%d", "n_nid%d", "edit%d", "wink%d", "e_sn", "e_n_nid"}},
    };
    // Values at and just past usual limits, such as 127 and 128 or 255 and 256, addresses in
    // several spellings, the action names, and texts with delimiters, markup, format directives,
    // line ends and control bytes.
    static const char* const kValues[] = {
        "", "0", "1", "-1", "2", "3", "7", "31", "99", "100", "127", "128", "255", "256", "1000", "1001", "3601",
        "9999", "10000", "*", "0x7F", "0x000C4A000021", "000C4A000021", "00 0C 4A 00 00 21", "0x", "12abc", " 7",
        "x", "checked", "Move up", "Move down", "Delete", "Action on Selected", "a,b", "a;b", "<script>", "\"'&<>",
        "%s%n%d", "a\r\nb", "\x01\x02\xff", "99999999999999999999"};
    // A fixed seed, so a failure comes again with the same forms when built with the same standard
    // library.
    std::mt19937 rng(20261227);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int round = 0; round < 60; ++round) {
      for (const auto& p : pages) {
        webtest::Fields f;
        // One to eight fields. Names are drawn independently, so a form may hold the same field
        // twice or lack one the page expects.
        const int n = 1 + pick(8);
        for (int k = 0; k < n; ++k) {
          std::string name = p.names[size_t(pick(int(p.names.size())))];
          const size_t at = name.find("%d");
          // The index runs from -1 to 3: just below the first row, the three imported rows, and
          // one past them.
          if (at != std::string::npos) name.replace(at, 2, std::to_string(pick(5) - 1));
          // About one value in twelve is a run of 20 to 419 letters, longer than the texts a field
          // usually takes.
          f.emplace_back(name, pick(12) == 0 ? std::string(size_t(20 + pick(400)), 'q')
                                             : std::string(kValues[pick(int(std::size(kValues)))]));
        }
        // Taken anew before each post, since a form that is accepted may change the settings and
        // so the state the next one starts from.
        const std::string before = red_settings();
        Response r = webtest::post(p.path, f, admin);
        // The message lists the form, each value cut to 40 characters, so a failing post can be
        // repeated by hand.
        std::string what = p.path;
        for (const auto& [k, v] : f) what += " " + k + "=" + v.substr(0, 40);
        ASSERT_TRUE(r.status == 200 || r.status == 302) << what << " " << r.status;
        // Only a reply with an error is held to the snapshot: a good field next to a bad one must
        // not have been stored.
        if (r.body.find("Error: ") != std::string::npos) {
          EXPECT_EQ(red_settings(), before) << what << "\n" << r.body;
        }
      }
    }
  });
}

}  // namespace
