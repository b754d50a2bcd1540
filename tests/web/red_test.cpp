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
#include "firmware/lonmark/redmon.h"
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
  webs_model::reset();
}

RedMonNodeEntry by_node(uint8_t subnet, uint8_t node, const char* name = "") {
  RedMonNodeEntry e{};
  e.type = RED_MON_SUBNET_NODE;
  e.subnet = subnet;
  e.node = uint8_t(node << 1);
  std::strncpy(reinterpret_cast<char*>(e.name), name, sizeof e.name);
  return e;
}

RedMonNodeEntry by_id(uint8_t subnet, uint8_t last, const char* name = "") {
  RedMonNodeEntry e{};
  e.type = RED_MON_NEURON_ID;
  e.subnet = subnet;
  const uint8_t id[6] = {0x00, 0x0C, 0x4A, 0x00, 0x00, last};
  std::memcpy(e.nid, id, 6);
  std::strncpy(reinterpret_cast<char*>(e.name), name, sizeof e.name);
  return e;
}

int set_list(std::initializer_list<RedMonNodeEntry> entries) {
  static RedMonNodeEntry list[RED_MON_ENTRIES];
  std::memset(list, 0, sizeof list);
  size_t i = 0;
  for (const RedMonNodeEntry& e : entries) list[i++] = e;
  return RedMonObjSetNodeList(list);
}

void ping_every_second() {
  const SNVT_elapsed_tm one{0, 0, 0, 1, 0};
  ASSERT_EQ(RedMonObjSetMinMonSndT(&one), 0);
}

// The count of a summary row.
std::string summary(const Response& r, const std::string& label) {
  const std::string key = label + "</td><td colspan=\"3\">";
  const size_t at = r.body.find(key);
  if (at == std::string::npos) return "";
  return r.body.substr(at + key.size(), r.body.find(" Device(s)", at) - at - key.size());
}

TEST(WebRedundancy, DeviceAddressesFromTheirTwoTexts) {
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
    e.node = 1;  // bit 0 stays
    const int rc = set_addr(&e, c.subnet, c.node);
    EXPECT_EQ(rc, c.rc) << c.subnet << " / " << c.node;
    if (rc != 0) continue;
    EXPECT_EQ(e.type, c.type) << c.node;
    EXPECT_EQ(e.subnet, c.subnet_out) << c.subnet;
    if (c.type == RED_MON_SUBNET_NODE) {
      EXPECT_EQ(e.node, uint8_t(c.node_out | 1)) << c.node;
    } else {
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
    duotest::station(2000, 1, 32)->answers = false;       // silent
    duotest::station(3000, 1, 33)->node_state = 6;        // answers, offline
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
    EXPECT_TRUE(has(r, "<tr><td>3</td><td>* / 000C4A000021</td><td>Valve</td>"));
    EXPECT_TRUE(has(r, "sym_offl.gif\" alt=\"\"></td><td><input type=\"submit\" name=\"wink2\""));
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
    EXPECT_TRUE(has(r, "<p class=\"warning\">Can not obtain status for node 1/99</p>")) << r.body;
    for (const char* bad : {"1\"><script>", "0", "128"}) {
      r = webtest::post("/red/status", {{"stats0", "Stats"}, {"sn0", "1"}, {"n_nid0", bad}});
      EXPECT_EQ(r.status, 200) << bad;
      EXPECT_TRUE(has(r, "Error: Internal error")) << bad;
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
    EXPECT_TRUE(has(r, "Up time</td><td colspan=\"2\">0 days, 00:00:0")) << r.body;
    EXPECT_TRUE(has(r, "<td class=\"tabhead2\">EIA-709 Channel </td>")) << r.body;
    EXPECT_TRUE(has(r, "Overload</td><td class=\"std\">OK</td><td class=\"std\">OK</td>"));

    const std::string guest = webtest::cookie_of(r);
    r = webtest::post("/red/chan_stat", {{"clear", "Reset Channel Statistics"}}, guest);
    EXPECT_TRUE(webtest::is_login(r)) << r.body;
    r = webtest::post("/red/chan_stat", {{"clear", "Reset Channel Statistics"}}, webtest::admin_login());
    EXPECT_TRUE(has(r, "Channel  Statistics")) << r.body;
    EXPECT_FALSE(has(r, "Could not reset channel statistics!"));

    // A disabled channel monitor: its column in the disabled classes, zeros.
    ASSERT_EQ(TavroChannelObjDisableObj(RedNodeGetHandle(), 1), 0);
    r = webtest::get("/red/chan_stat");
    EXPECT_TRUE(has(r, "<td class=\"tabhead2dis\">EIA-852 Channel (disabled)</td>")) << r.body;
    EXPECT_TRUE(has(r, "Elapsed time</td><td class=\"std\">0 days, 00:00:0"));
    EXPECT_TRUE(has(r, "<td class=\"stddis\">0 days, 00:00:00</td></tr>"));
    EXPECT_TRUE(has(r, "Total packets</td><td class=\"std\">"));
  });
}

}  // namespace
