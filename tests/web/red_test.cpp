// The redundancy status pages on a Brisa Duo in simulated time, its
// diagnostic node commissioned on the ring with stations that answer its
// polls (or not): the device address parser, the node, loop and twin
// router tables, the device monitor's summary and rows with their
// buttons, one device's status, and the channel statistics with their
// reset, which needs the Administrator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redbackup.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/lonmark/redxfer.h"
#include "firmware/routing/router.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/web/page_red.h"
#include "firmware/web/webserver.h"
#include "platform/webs/webs_model.h"
#include "tests/lonmark/duo_fixture.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Response;

bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

// The Brisa Duo of the diagnostic node's tests with the web server on.
void on_duo(const std::function<void()>& body) {
  duotest::Options o;
  o.prepare = [](apptest::Board& b) { b.tags.push_back({80, {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56}}); };
  o.start = [] { return webtest::start(); };
  duotest::run(body, o);
  // Runs after the board's run has ended, so that what the web server's model holds from one test
  // does not reach the next.
  webs_model::reset();
}

// The node number sits in the upper seven bits of the field: node 31 is stored as 62, and bit 0
// stays 0. A name as long as the field would be stored without a terminator, as strncpy adds none
// then.
RedMonNodeEntry by_node(uint8_t subnet, uint8_t node, const char* name = "") {
  RedMonNodeEntry e{};
  e.type = RED_MON_SUBNET_NODE;
  e.subnet = subnet;
  e.node = uint8_t(node << 1);
  std::strncpy(reinterpret_cast<char*>(e.name), name, sizeof e.name);
  return e;
}

// Only the last byte of the identifier varies. With 33 (0x21) the entry stands for 000C4A000021,
// the address the status page shows for it; subnet 0 is shown there as "*".
RedMonNodeEntry by_id(uint8_t subnet, uint8_t last, const char* name = "") {
  RedMonNodeEntry e{};
  e.type = RED_MON_NEURON_ID;
  e.subnet = subnet;
  const uint8_t id[6] = {0x00, 0x0C, 0x4A, 0x00, 0x00, last};
  std::memcpy(e.nid, id, 6);
  std::strncpy(reinterpret_cast<char*>(e.name), name, sizeof e.name);
  return e;
}

// Hands over a full table of RED_MON_ENTRIES entries. It is cleared on each call, so a shorter
// list leaves nothing of a longer one behind it. The caller must not pass more than
// RED_MON_ENTRIES entries, as the copy does not check. The order given is the order of the page's
// rows, and with it the number in the button names (wink0, stats1).
int set_list(std::initializer_list<RedMonNodeEntry> entries) {
  static RedMonNodeEntry list[RED_MON_ENTRIES];
  std::memset(list, 0, sizeof list);
  size_t i = 0;
  for (const RedMonNodeEntry& e : entries) list[i++] = e;
  return RedMonObjSetNodeList(list);
}

// Shortens the monitor's interval to one second. The default is 15 seconds, as the parameters test
// reads it back, which is longer than the simulated waits of the tests that call this.
void ping_every_second() {
  const SNVT_elapsed_tm one{0, 0, 0, 1, 0};
  ASSERT_EQ(RedMonObjSetMinMonSndT(&one), 0);
}

// The count of a summary row.
std::string summary(const Response& r, const std::string& label) {
  // The label is matched by its end, because nothing in the key marks where it begins:
  // "responding" also fits the tail of "not responding". The first hit counts, so the page must
  // list the shorter label's row before the longer one's.
  const std::string key = label + "</td><td colspan=\"3\">";
  const size_t at = r.body.find(key);
  if (at == std::string::npos) return "";
  // Takes the text between the key and the next " Device(s)". If that text does not follow, the
  // length becomes huge and the rest of the body is returned, which fails the comparison with a
  // visible result.
  return r.body.substr(at + key.size(), r.body.find(" Device(s)", at) - at - key.size());
}

TEST(WebRedundancy, DeviceAddressesFromTheirTwoTexts) {
  // The expected outputs count only where rc is 0. Node numbers are given as stored, already
  // shifted. In the refused rows, -1 goes with a bad subnet or a short node text that is no
  // number, and -2 with a node number outside 1 to 127 or a longer text that is not twelve hex
  // digits.
  const struct {
    const char* subnet;
    const char* node;
    int rc;
    uint8_t type, subnet_out, node_out;
    const char* nid;
  } cases[] = {
      {"*", "0x000C4A0000FE", 0, RED_MON_NEURON_ID, 0, 0, "000C4A0000FE"},
      {"7", "00 0c 4a 00 00 01", 0, RED_MON_NEURON_ID, 7, 0, "000C4A000001"},  // blanks dropped
      {"0X1f", "0Xabcdef012345", 0, RED_MON_NEURON_ID, 31, 0, "ABCDEF012345"},
      {"3", "0x7F", 0, RED_MON_SUBNET_NODE, 3, 127 << 1, ""},
      {"255", "1", 0, RED_MON_SUBNET_NODE, 255, 2, ""},
      {"1", "128", -2, 0, 0, 0, ""},
      {"1", "0", -2, 0, 0, 0, ""},
      {"0", "5", -1, 0, 0, 0, ""},  // a node number needs a subnet
      {"*", "5", -1, 0, 0, 0, ""},
      {"256", "5", -1, 0, 0, 0, ""},
      {"", "5", -1, 0, 0, 0, ""},
      {"1x", "5", -1, 0, 0, 0, ""},
      {"1", "5a", -1, 0, 0, 0, ""},
      {"1", "", -1, 0, 0, 0, ""},
      {"1", "0x", -1, 0, 0, 0, ""},
      {"1", "000C4A0000F", -2, 0, 0, 0, ""},      // eleven digits
      {"1", "000C4A0000FEE", -2, 0, 0, 0, ""},    // thirteen
      {"1", "0x000C4A0000FEAB", -2, 0, 0, 0, ""},  // fifteen characters
      {"1", "000C4A0000GE", -2, 0, 0, 0, ""},
      {"1", "%3Cscript%3E", -2, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    RedMonNodeEntry e{};
    // The bit is set beforehand to show that the parser changes only the upper seven bits: for
    // node 127 the field must end as 254 | 1 = 255.
    e.node = 1;  // bit 0 stays
    const int rc = set_addr(&e, c.subnet, c.node);
    EXPECT_EQ(rc, c.rc) << c.subnet << " / " << c.node;
    // A refused row ends here, so nothing is claimed about what the parser leaves in the entry
    // after an error.
    if (rc != 0) continue;
    EXPECT_EQ(e.type, c.type) << c.node;
    EXPECT_EQ(e.subnet, c.subnet_out) << c.subnet;
    if (c.type == RED_MON_SUBNET_NODE) {
      EXPECT_EQ(e.node, uint8_t(c.node_out | 1)) << c.node;
    } else {
      // Twelve digits and the terminator. Each step writes two digits and a terminator that the
      // next step overwrites, the last one ending at index 12. The digits come out in upper case,
      // so the table's expected texts are upper case even where the input is not.
      char hex[13];
      for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02X", e.nid[i]);
      EXPECT_STREQ(hex, c.nid);
    }
  }
}

TEST(WebRedundancy, StatusPageCountsAndShowsEveryMonitoredDevice) {
  on_duo([] {
    duotest::commission();
    duotest::station(1000, 1, 31);                        // answers, online
    // Stays in the list but never replies, so it must be counted as not responding and get neither
    // an online icon nor a Stats button.
    duotest::station(2000, 1, 32)->answers = false;       // silent
    duotest::station(3000, 1, 33)->node_state = 6;        // answers, offline
    // Has to come before the wait below: at the default of 15 seconds, 7 seconds would not be
    // enough to find out about all three devices.
    ping_every_second();
    ASSERT_EQ(set_list({by_node(1, 31, "Pump <1>"), by_node(1, 32), by_id(0, 33, "Valve")}), 0);
    duotest::sleep_ms(7000);

    Response r = webtest::get("/red/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "<title>Red. Status</title>")) << r.body;
    EXPECT_TRUE(has(r, "Unique node ID</td><td colspan=\"3\">000C4A")) << r.body;
    EXPECT_TRUE(has(r, "Status</td><td colspan=\"3\">Online")) << r.body;
    EXPECT_TRUE(has(r, "Loop</td><td colspan=\"3\">OK")) << r.body;
    EXPECT_TRUE(has(r, "Twin router</td><td colspan=\"3\">not installed"));
    EXPECT_FALSE(has(r, "Wink Twin Router"));
    EXPECT_FALSE(has(r, "EIA-709 port 1"));
    // Nodes 31 and 33 answered and node 32 did not. Online and offline split only the two that
    // answered, one each, so the silent device appears in neither.
    EXPECT_EQ(summary(r, "responding"), "2") << r.body;
    EXPECT_EQ(summary(r, "resp. on port 1 only"), "0");
    EXPECT_EQ(summary(r, "not responding"), "1");
    EXPECT_EQ(summary(r, "unknown"), "0");
    EXPECT_EQ(summary(r, "online"), "1");
    EXPECT_EQ(summary(r, "offline"), "1");
    // Rows: number, address, the stored name escaped, the icons, Stats
    // only for a device that answered, the address texts as hidden fields.
    EXPECT_TRUE(has(r, "<tr><td>1</td><td>1 / 31</td><td>Pump &lt;1&gt;</td>"
                       "<td><img src=\"../images/sym_check.gif\" alt=\"\"></td>"
                       "<td><img src=\"../images/sym_onl.gif\" alt=\"\"></td>"
                       "<td><input type=\"submit\" name=\"wink0\" value=\"Wink\">"
                       "<input type=\"submit\" name=\"stats0\" value=\"Stats\">"
                       "<input type=\"hidden\" name=\"sn0\" value=\"1\">"
                       "<input type=\"hidden\" name=\"n_nid0\" value=\"31\">"))
        << r.body;
    EXPECT_TRUE(has(r, "<tr><td>2</td><td>1 / 32</td><td></td><td><img src=\"../images/sym_excla.gif\" alt=\"\">"
                       "</td><td><img src=\"../images/spacer.gif\" alt=\"\"></td>"
                       "<td><input type=\"submit\" name=\"wink1\" value=\"Wink\"><input type=\"hidden\""));
    // The entry was made with 33, which is 0x21 in the last byte. Subnet 0 is written as "*".
    EXPECT_TRUE(has(r, "<tr><td>3</td><td>* / 000C4A000021</td><td>Valve</td>"));
    EXPECT_TRUE(has(r, "sym_offl.gif\" alt=\"\"></td><td><input type=\"submit\" name=\"wink2\""));
    // The cleared entries behind the three listed ones must not produce rows.
    EXPECT_FALSE(has(r, "name=\"wink3\""));

    // The device monitor switched off: the page ends after the twin table.
    ASSERT_EQ(RedMonObjDisableObj(), 0);
    r = webtest::get("/red/status");
    EXPECT_FALSE(has(r, "Node Monitor Summary"));
    EXPECT_TRUE(has(r, "<tr><td colspan=\"5\">&nbsp;</td></tr>\n</table>\n</form>\n")) << r.body;
  });
}

TEST(WebRedundancy, StatusButtonsWinkOrLeadToOneDevicesStatus) {
  on_duo([] {
    duotest::commission();
    duotest::station(1000, 1, 31);
    duotest::station(2000, 1, 33);
    ping_every_second();
    ASSERT_EQ(set_list({by_node(1, 31, "Pump"), by_id(0, 33, "Valve")}), 0);
    duotest::sleep_ms(5000);

    // Stats of row 1: a redirect with the hidden texts, URL-encoded.
    Response r = webtest::post("/red/status", {{"stats1", "Stats"}, {"sn1", "*"}, {"n_nid1", "0x000C4A000021"}});
    // The number in the button's name picks the hidden fields of the same row, here sn1 and
    // n_nid1. The asterisk travels as %2A in the redirect's address.
    EXPECT_EQ(r.status, 302) << r.raw;
    EXPECT_EQ(r.header("Location"), "/red/status/stats?sn=%2A&n_nid=0x000C4A000021") << r.raw;
    r = webtest::get("/red/status/stats?sn=%2A&n_nid=0x000C4A000021");
    EXPECT_TRUE(has(r, "<a href=\"/red/status\">Back</a>")) << r.body;
    EXPECT_TRUE(has(r, "Address</td><td>* / 0x000C4A000021</td>"));
    EXPECT_TRUE(has(r, "Description</td><td>Valve</td>"));
    EXPECT_TRUE(has(r, "Missed messages</td><td>5</td>")) << r.body;
    EXPECT_TRUE(has(r, "Node state</td><td>4 CNFG_ONLINE</td>"));
    // A listed device by subnet/node.
    r = webtest::get("/red/status/stats?sn=1&n_nid=31");
    EXPECT_TRUE(has(r, "Description</td><td>Pump</td>")) << r.body;

    // A device not listed, and hidden texts that are no address.
    r = webtest::get("/red/status/stats?sn=1&n_nid=99");
    // 1/99 is a well-formed address that is merely not in the list, so it gets this message and
    // not the internal error that malformed texts get below.
    EXPECT_TRUE(has(r, "<p class=\"warning\">Can not obtain status for node 1/99</p>")) << r.body;
    // One text with markup in it and the two numbers just outside 1 to 127. Each goes both ways
    // in, through the form's hidden field and straight through the query, because the second page
    // can be requested without the first.
    for (const char* bad : {"1\"><script>", "0", "128"}) {
      r = webtest::post("/red/status", {{"stats0", "Stats"}, {"sn0", "1"}, {"n_nid0", bad}});
      EXPECT_EQ(r.status, 200) << bad;
      EXPECT_TRUE(has(r, "Error: Internal error")) << bad;
      // Encoded so that the quote and the angle brackets arrive as part of the value.
      r = webtest::get("/red/status/stats?sn=1&n_nid=" + webtest::encode(bad));
      EXPECT_TRUE(has(r, "Error: Internal error")) << bad;
    }

    // Wink: a listed device is winked (the Guest may), an unlisted one
    // gives the message; the twin is not bound.
    duotest::requests();
    r = webtest::post("/red/status", {{"wink0", "Wink"}, {"sn0", "1"}, {"n_nid0", "31"}});
    EXPECT_FALSE(has(r, "Could not wink node!")) << r.body;
    r = webtest::post("/red/status", {{"wink_twin", "Wink Twin Router"}});
    EXPECT_TRUE(has(r, "<span class=\"warning\">Error: Could not wink twin router!</span>")) << r.body;
    r = webtest::post("/red/status", {{"send", "Send Service Pin Message"}});
    EXPECT_FALSE(has(r, "Could not send service pin message!")) << r.body;
    // The button's answer is the full status page again, not a bare message.
    EXPECT_TRUE(has(r, "Node Monitor Summary"));
  });
}

TEST(WebRedundancy, ChannelStatisticsResetByTheAdministratorOnly) {
  on_duo([] {
    duotest::commission();
    duotest::sleep_ms(2000);
    Response r = webtest::get("/red/chan_stat");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "<title>Red. Channel Statistics</title>")) << r.body;
    EXPECT_TRUE(has(r, "http-equiv=\"refresh\" content=\"5")) << r.body;
    // The last digit of the seconds is left open, so any up time below ten seconds passes. The
    // same holds for the elapsed time further down.
    EXPECT_TRUE(has(r, "Up time</td><td colspan=\"2\">0 days, 00:00:0")) << r.body;
    EXPECT_TRUE(has(r, "<td class=\"tabhead2\">EIA-709 Channel </td>")) << r.body;
    EXPECT_TRUE(has(r, "Overload</td><td class=\"std\">OK</td><td class=\"std\">OK</td>"));

    // The guest's post carries a cookie the server itself handed out, so it is refused for lack of
    // rank and not for lack of a session.
    const std::string guest = webtest::cookie_of(r);
    r = webtest::post("/red/chan_stat", {{"clear", "Reset Channel Statistics"}}, guest);
    EXPECT_TRUE(webtest::is_login(r)) << r.body;
    r = webtest::post("/red/chan_stat", {{"clear", "Reset Channel Statistics"}}, webtest::admin_login());
    EXPECT_TRUE(has(r, "Channel  Statistics")) << r.body;
    EXPECT_FALSE(has(r, "Could not reset channel statistics!"));

    // A disabled channel monitor: its column in the disabled classes, zeros.
    ASSERT_EQ(TavroChannelObjDisableObj(RedNodeGetHandle(), 1), 0);
    r = webtest::get("/red/chan_stat");
    // Object 1 is the EIA-852 column; object 0, the EIA-709 column, stays enabled and keeps its
    // usual classes.
    EXPECT_TRUE(has(r, "<td class=\"tabhead2dis\">EIA-852 Channel (disabled)</td>")) << r.body;
    EXPECT_TRUE(has(r, "Elapsed time</td><td class=\"std\">0 days, 00:00:0"));
    EXPECT_TRUE(has(r, "<td class=\"stddis\">0 days, 00:00:00</td></tr>"));
    EXPECT_TRUE(has(r, "Total packets</td><td class=\"std\">"));
  });
}

// The parameters form as the page fills it, with changes.
webtest::Fields parameters_form(const Response& page, std::initializer_list<std::pair<std::string, std::string>> set) {
  // Collects what a browser would send: the text fields with the values the page shows, then the
  // boxes that are checked, then the caller's changes. The submit button is not read from the
  // page, so each caller passes "save" or "copy" itself.
  webtest::Fields f;
  for (const char* name :
       {"node_nciMaxStsSndT", "loop_nciMaxSendTime", "twin_nciMaxSendTime", "twin_nciMinRedSndT", "twin_nciMaxRetries",
        "twin_nciHistorySize", "twin_nciWarningLimit", "twin_nciMinMsgs", "mon_nciMaxSendTime", "mon_nciMinMonSndT",
        "ch_nciMonitorIval", "ch0_nciBandUtilLimit", "ch0_nciCrcErrorLimit", "ch0_nciMissPreaLimit",
        "ch1_nciBandUtilLimit", "ch1_nciCrcErrorLimit", "ch1_nciMissPreaLimit"}) {
    // The whole start of the input tag is the key, so attribute order, size and maximum length are
    // checked along the way. A field that does not match is reported and left out of the form.
    const std::string key = std::string("name=\"") + name + "\" id=\"" + name + "\" type=\"text\" size=\"8\" maxlength=\"8\" value=\"";
    const size_t at = page.body.find(key);
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) continue;
    f.push_back({name, page.body.substr(at + key.size(), page.body.find('"', at + key.size()) - at - key.size())});
  }
  // A cleared box is not sent at all, as in a browser. Its absence is what tells the page to
  // switch the block off.
  for (const char* box : {"loop_enabled", "twin_enabled", "mon_enabled", "ch0_enabled", "ch1_enabled"}) {
    if (page.body.find(std::string("name=\"") + box + "\" id=\"" + box + "\" type=\"checkbox\" value=\"checked\" checked") !=
        std::string::npos) {
      f.push_back({box, "checked"});
    }
  }
  // A changed value replaces the one read from the page, so no name is sent twice. A name not yet
  // there, such as a box that was cleared, is appended.
  for (const auto& [k, v] : set) {
    bool found = false;
    for (auto& [fk, fv] : f) {
      if (fk == k) {
        fv = v;
        found = true;
      }
    }
    if (!found) f.push_back({k, v});
  }
  return f;
}

// Works on its own copy of the form. With a box's name it plays the user clearing that box.
webtest::Fields without(webtest::Fields f, const std::string& name) {
  std::erase_if(f, [&](const auto& e) { return e.first == name; });
  return f;
}

// If the call fails, the test is marked as failed and the caller goes on with the zeroed or partly
// filled properties.
RedTwinObjConfigProps twin_props() {
  RedTwinObjConfigProps p{};
  EXPECT_EQ(RedTwinObjGetConfigProps(&p), 0);
  return p;
}

TEST(WebRedundancy, ParametersAreCheckedThenSetInTheirBlocks) {
  on_duo([] {
    duotest::commission();
    // Only the Administrator.
    EXPECT_TRUE(webtest::is_login(webtest::get("/red/parameters")));
    const std::string admin = webtest::admin_login();
    Response r = webtest::get("/red/parameters", admin);
    ASSERT_TRUE(has(r, "<title>Red. Parameters</title>")) << r.body;
    EXPECT_TRUE(has(r, "onLoad=\"red_parameters_boxes();\""));
    EXPECT_FALSE(has(r, "Save & Copy to Twin"));  // no twin bound
    EXPECT_TRUE(has(r, "id=\"twin_nciWarningLimit\" type=\"text\" size=\"8\" maxlength=\"8\" value=\"70\"> [0-99 %]"))
        << r.body;

    // Warning limit 99 % is 19800; the channel limits in half percent.
    webtest::Fields f = parameters_form(r, {{"save", "Save Settings"}, {"twin_nciWarningLimit", "99"},
                                            {"ch1_nciBandUtilLimit", "33"}, {"mon_nciMinMonSndT", "90061"}});
    // Three fields change, and only the interval is out of range: 90061 is above 9999. The warning
    // limit of 99 is valid by itself, yet it must not be stored, which shows that all fields are
    // checked before any block is set.
    r = webtest::post("/red/parameters", f, admin);
    EXPECT_TRUE(has(r, "Error: Min Monitor Send Time invalid!")) << r.body;  // above 9999
    // Still the default: 70 % at 200 steps per percent is 14000.
    EXPECT_EQ(twin_props().warning_limit, 14000);                           // nothing changed
    EXPECT_TRUE(has(r, "value=\"90061\""));                                   // the texts stay
    // Built from the refused page, which still shows 99 and 33. Only the interval is corrected
    // here, and the other two changes are saved with it.
    f = parameters_form(r, {{"save", "Save Settings"}, {"mon_nciMinMonSndT", "3661"}});
    r = webtest::post("/red/parameters", f, admin);
    EXPECT_TRUE(has(r, "Successfully saved settings")) << r.body;
    EXPECT_EQ(twin_props().warning_limit, 19800);
    SNVT_elapsed_tm e{};
    ASSERT_EQ(RedMonObjGetMinMonSndT(&e), 0);
    // 3661 seconds come back split as 1 hour, 1 minute and 1 second.
    EXPECT_EQ(e.hour * 3600 + e.minute * 60 + e.second, 3661);
    TavroChannelObjLimits limits[2] = {};
    ASSERT_EQ(TavroChannelObjGetConfigProps(RedNodeGetHandle(), &e, limits, 2), 0);
    // 33 % in half percent steps. Channel 0 was not changed and keeps 70 %, which is 140.
    EXPECT_EQ(limits[1].band, 66);
    EXPECT_EQ(limits[0].band, 140);

    // Refused texts, each with its message, nothing stored.
    const struct {
      // The channel fields share their endings, so the message has to tell them apart: ch0 is
      // reported as the EIA-709 channel and ch1 as the EIA-852 channel.
      const char* field;
      const char* text;
      const char* message;
    } bad[] = {
        {"twin_nciWarningLimit", "100", "Warning Limit invalid!"},
        {"twin_nciHistorySize", "11", "History Size invalid!"},
        {"twin_nciMaxRetries", "0", "Max Retries invalid!"},
        {"node_nciMaxStsSndT", "-1", "Max Status Send Time invalid!"},
        {"ch_nciMonitorIval", "0", "Channel Monitor Interval invalid!"},
        {"loop_nciMaxSendTime", "3601", "Loop Object Max Send Time invalid!"},
        {"ch0_nciMissPreaLimit", "1001", "EIA-709 Channel Missed Preamble Limit invalid!"},
        {"ch1_nciCrcErrorLimit", "5x", "EIA-852 Channel CRC Error Limit invalid!"},
        {"twin_nciMinMsgs", "error", "Min Messages invalid!"},
    };
    for (const auto& b : bad) {
      r = webtest::post("/red/parameters", parameters_form(r, {{"save", "Save Settings"}, {b.field, b.text}}), admin);
      EXPECT_TRUE(has(r, std::string("<span class=\"warning\">Error: ") + b.message)) << b.field;
      EXPECT_EQ(twin_props().warning_limit, 19800) << b.field;
      // A refused page keeps the texts typed into it. Without loading a new one, the next round
      // would send the previous bad value as well and could get that field's message.
      r = webtest::get("/red/parameters", admin);
    }

    // The twin router's box cleared: disabled, its values kept even when
    // their texts are invalid.
    f = without(parameters_form(r, {{"save", "Save Settings"}, {"twin_nciWarningLimit", "100"},
                                    {"twin_nciHistorySize", "x"}}),
                "twin_enabled");
    r = webtest::post("/red/parameters", f, admin);
    EXPECT_TRUE(has(r, "Successfully saved settings")) << r.body;
    RedTwinObjStatus ts{};
    ASSERT_EQ(RedTwinObjGetStatus(&ts), 0);
    EXPECT_EQ(ts.enabled, 0u);
    EXPECT_EQ(twin_props().warning_limit, 19800);
    // The value from before the save, as the invalid text "x" was not looked at with the block
    // switched off.
    EXPECT_EQ(twin_props().history_size, 3);
    // The two blanks before onClick are where " checked" would stand, so this matches only a
    // cleared box.
    EXPECT_TRUE(has(r, "id=\"twin_enabled\" type=\"checkbox\" value=\"checked\"  onClick"));

    // Set Defaults is a save.
    r = webtest::post("/red/parameters", {{"reset", "Set Defaults"}}, admin);
    // The form sends no values and no boxes, only the button, so missing boxes must not be taken
    // as switched off here: the twin router is enabled again below.
    EXPECT_TRUE(has(r, "Successfully saved settings")) << r.body;
    ASSERT_EQ(RedTwinObjGetStatus(&ts), 0);
    EXPECT_EQ(ts.enabled, 1u);
    EXPECT_EQ(twin_props().warning_limit, 14000);
    ASSERT_EQ(RedMonObjGetMinMonSndT(&e), 0);
    EXPECT_EQ(e.second, 15);
    ASSERT_EQ(TavroChannelObjGetConfigProps(RedNodeGetHandle(), &e, limits, 2), 0);
    EXPECT_EQ(limits[1].band, 140);
    EXPECT_EQ(limits[1].crc, 10);
    // The call above has overwritten e, so this is the channel monitor's default interval of 2
    // seconds, not the device monitor's 15.
    EXPECT_EQ(e.second, 2);

    // A copy without a bound twin: the error text, nothing started.
    r = webtest::get("/red/parameters/copy", admin);
    EXPECT_TRUE(has(r, "<p class=\"warning\">Error copying parameters to twin router</p>")) << r.body;
  });
}

// A save one block refuses (the twin router, bound to its twin and
// switched on while the router instance refuses every call) changes no
// block and stores nothing: the blocks that took their values get the old
// ones back.
TEST(WebRedundancy, ASaveOneBlockRefusesChangesNothing) {
  on_duo([] {
    duotest::commission();
    // nvoRedRtr to the twin (1/30), nviRedRtr from it.
    duotest::address(1, duotest::kSubnet, 30);
    duotest::bind(32, 0x400, true, 1);
    duotest::bind(33, 0x401, false);
    const std::string admin = webtest::admin_login();
    Response r = webtest::get("/red/parameters", admin);
    // Switches the twin router off first, so that switching it on in the later save is a real
    // change for the router to refuse.
    r = webtest::post("/red/parameters", without(parameters_form(r, {{"save", "Save Settings"}}), "twin_enabled"), admin);
    ASSERT_TRUE(has(r, "Successfully saved settings")) << r.body;
    // Reads every parameter the backup holds as one string of bytes, so a single comparison shows
    // whether anything changed in any block.
    auto section = [] {
      std::string b(RED_NODE_BACKUP_SIZE, '\0');
      EXPECT_EQ(RedNodeBackup(reinterpret_cast<uint8_t*>(b.data()), uint32_t(b.size())), int(RED_NODE_BACKUP_SIZE));
      return b;
    };
    const std::string before = section();

    // Kept so the real count can be put back right after the post. Nothing between the two
    // assignments may leave the test early, or the rest of the run would go on with no router
    // instance.
    const int32_t instances = rtrCtx->instance_count;
    rtrCtx->instance_count = 0;
    // Changes a value in the node, loop, twin, monitor and channel blocks alike, so that a block
    // left with its new value shows up in the checks below.
    r = webtest::post("/red/parameters",
                      parameters_form(r, {{"save", "Save Settings"}, {"twin_enabled", "checked"},
                                          {"node_nciMaxStsSndT", "60"}, {"loop_nciMaxSendTime", "120"},
                                          {"twin_nciWarningLimit", "99"}, {"mon_nciMinMonSndT", "3661"},
                                          {"ch1_nciBandUtilLimit", "33"}}),
                      admin);
    rtrCtx->instance_count = instances;
    EXPECT_TRUE(has(r, "<span class=\"warning\"><strong>Could not save settings!</strong></span>")) << r.body;
    // Settles the matter as a whole. The single reads that follow tell which block is at fault
    // when this fails.
    EXPECT_EQ(section(), before);
    RedTwinObjStatus ts{};
    ASSERT_EQ(RedTwinObjGetStatus(&ts), 0);
    EXPECT_EQ(ts.enabled, 0u);
    EXPECT_EQ(twin_props().warning_limit, 14000);
    uint16_t loop_send = 0;
    ASSERT_EQ(RedLoopObjGetMaxSendTime(&loop_send), 0);
    EXPECT_EQ(loop_send, 0);
    SNVT_elapsed_tm e{};
    ASSERT_EQ(RedMonObjGetMinMonSndT(&e), 0);
    // Back at the default of 15 seconds, not the 3661 sent.
    EXPECT_EQ(e.hour * 3600 + e.minute * 60 + e.second, 15);
    ASSERT_EQ(TavroNodeObjGetMaxStsSendT(RedNodeGetHandle(), &e), 0);
    EXPECT_EQ(e.second, 0);
    TavroChannelObjLimits limits[2] = {};
    ASSERT_EQ(TavroChannelObjGetConfigProps(RedNodeGetHandle(), &e, limits, 2), 0);
    EXPECT_EQ(limits[1].band, 140);
    // The page shows what the blocks hold.
    EXPECT_TRUE(has(r, "id=\"twin_nciWarningLimit\" type=\"text\" size=\"8\" maxlength=\"8\" value=\"70\">"));
  });
}

TEST(WebRedundancy, SaveAndCopyToTheBoundTwin) {
  on_duo([] {
    constexpr uint8_t kTwinNode = 30;
    duotest::commission();
    duotest::Station* twin = duotest::station(1000, 1, kTwinNode);
    // Set before the copy starts, so that this station can take the twin router's part in it.
    twin->twin = true;
    duotest::address(1, duotest::kSubnet, kTwinNode);
    duotest::bind(32, 0x400, true, 1);  // nvoRedRtr to the twin
    duotest::bind(33, 0x401, false);
    ASSERT_EQ(RedTwinObjReset(), 0);
    duotest::sleep_ms(100);

    const std::string admin = webtest::admin_login();
    Response r = webtest::get("/red/parameters", admin);
    // The ampersand is accepted escaped or plain.
    EXPECT_TRUE(has(r, "<input name=\"copy\" type=\"submit\" value=\"Save &amp; Copy to Twin\">") ||
                has(r, "<input name=\"copy\" type=\"submit\" value=\"Save & Copy to Twin\">"))
        << r.body;
    // A refused form copies nothing.
    r = webtest::post("/red/parameters", parameters_form(r, {{"copy", "Save & Copy to Twin"}, {"twin_nciMaxRetries", "0"}}),
                      admin);
    EXPECT_TRUE(has(r, "Max Retries invalid!"));
    r = webtest::post("/red/parameters", parameters_form(r, {{"copy", "Save & Copy to Twin"}, {"twin_nciMaxRetries", "7"}}),
                      admin);
    // The save comes first and the copy is left to the page redirected to. The local value is
    // therefore already 7 before that page is asked for.
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("Location"), "/red/parameters/copy");
    EXPECT_EQ(twin_props().max_retries, 7);
    r = webtest::get("/red/parameters/copy", admin);
    EXPECT_TRUE(has(r, "Copying parameters to twin router...")) << r.body;
    EXPECT_TRUE(has(r, "http-equiv=\"refresh\" content=\"2;URL=?refreshed=refreshed\""));
    // Asks again as the browser's refresh would, for at most 100 times 200 ms, which is 20 seconds
    // of simulated time. It also stops when the page reports an error, so the check after the loop
    // decides between success and failure.
    for (int i = 0; i < 100 && has(r, "Copying parameters"); ++i) {
      duotest::sleep_ms(200);
      r = webtest::get("/red/parameters/copy?refreshed=refreshed", admin);
    }
    EXPECT_TRUE(has(r, "Successfully copied parameters to twin router")) << r.body;
    // The twin's max retries NV (its 37) got 7.
    bool got = false;
    // One matching update among all that the twin received is enough. The selector is 0x2000 + 37
    // = 0x2025, and the value is two bytes with the high one first, so 7 arrives as 00 07.
    for (const auto& g : twin->got) got |= g.selector == 0x2000 + 37 && g.value == duotest::Bytes{0x00, 0x07};
    EXPECT_TRUE(got);
  });
}

}  // namespace
