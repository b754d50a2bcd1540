// The CEA-852 configuration pages on a Brisa in simulated time: the
// device page's checks, the reset remark and a save that cannot be stored;
// the configuration server switched on and off from its page, its
// channel's checks and the router's own device signing as its channel
// does; the member list of a channel of 45 (pages, edit rows, NAT groups,
// actions on a selection, forged rows); and a member's statistics fetched
// from a second CEA-852 device with the query tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/k852/k852_be.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/hw/norflash.h"
#include "firmware/web/page_eia852.h"
#include "tests/app/app_fixture.h"
#include "tests/support/net_env.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Fields;
using webtest::Response;

// Searches the raw HTML, so an expected text has to match the page's markup byte for byte,
// attribute order, line breaks and entities included.
bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }
// The closing tag follows the message directly, so a short error cannot pass for a longer one:
// "Config Server Port invalid!" does not match a page that goes on with "CC port identical to CS
// default port!". Messages set in strong tags are not of this form and are written out in the
// tests.
std::string warning(const std::string& message) { return "<span class=\"warning\">Error: " + message + "</span>"; }

// Works on its own copy of the base form, so the shared constants stay as they are. A name already
// in the form gets the new value in place; a new name is appended. If a name comes twice in the
// changes, the later value wins.
Fields with(Fields base, std::initializer_list<std::pair<std::string, std::string>> changes) {
  for (const auto& [k, v] : changes) {
    bool found = false;
    for (auto& [name, value] : base) {
      if (name == k) {
        value = v;
        found = true;
      }
    }
    if (!found) base.emplace_back(k, v);
  }
  return base;
}

// A submission that the page accepts as it stands, so that each test states just the fields it
// changes. The empty escrow_to leaves escrow off, while agg_to 16 switches aggregation on.
const Fields kDevForm{{"save", "Save Settings"}, {"cs_addr", ""},  {"cs_port", "1629"}, {"cc_port", "0"},
                      {"dev_name", "hall7"},     {"escrow_to", ""}, {"agg_to", "16"},    {"md5_auth", "off"},
                      {"md5_secret", ""},        {"location", "Hall 7"}};
// Byte i is i times 0x11, so a single byte shows whether the parsing kept its place: secret[1] has
// to be 0x11 and secret[15] 0xFF.
const char kSecret[] = "00112233445566778899aabbccddeeff";

// Asks the running stack, not the page, for what is in force. EXPECT is used because gtest's
// ASSERT macros cannot be used in a function that returns a value.
cnip_dc device_config() {
  cnip_dc dc{};
  EXPECT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
  return dc;
}

// The location is kept by the K852 back-end and not in cnip_dc, so comparing device_config()
// before and after a save does not cover it.
std::string location() {
  k852_dc k{};
  EXPECT_EQ(k852_be_config_get(cnipBeCtx, &k), 0);
  return k.location;
}

// The refused saves have to come first: they check that the location still reads "unknown", which
// the first accepted save turns into "Hall 7". The accepted saves then build on each other, up to
// the secret that an empty field leaves in place.
TEST(WebEia852Dev, ChecksEveryFieldAndRemarksOnlyWhatNeedsAReset) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    // 256 characters are too many for the location; the page has to refuse them and not cut them
    // short.
    const std::string long_location(256, 'l');
    // Each case spoils the valid form in one respect. The bounds are met closely: escrow_to 256
    // follows the last value of a byte, cs_port 65536 the last port, and the device name has 16
    // characters where the field takes 15.
    struct Case {
      std::initializer_list<std::pair<std::string, std::string>> changes;
      const char* error;
    } cases[] = {
        {{{"escrow_to", "256"}}, "Escrow time-out invalid!"},
        {{{"escrow_to", "x"}}, "Escrow time-out invalid!"},
        {{{"agg_to", "-1"}}, "Aggregation time-out invalid!"},
        {{{"cs_addr", "1.2.3"}}, "Config Server address invalid!"},
        {{{"cs_addr", "224.0.0.1"}}, "Config Server address invalid!"},
        {{{"cs_port", "65536"}}, "Config Server Port invalid!"},
        {{{"cc_port", "port"}}, "Config Client Port invalid!"},
        {{{"dev_name", "sixteen-letters!"}}, "Device Name too long!"},
        {{{"location", long_location}}, "Location String too long!"},
        {{{"md5_secret", kSecret}}, "Cannot set MD5 secret with MD5 authentication disabled!"},
        {{{"md5_auth", "on"}}, "Cannot enable MD5 authentication without setting MD5 secret!"},
        {{{"md5_auth", "on"}, {"md5_secret", "0011"}}, "MD5 secret invalid!"},
    };
    for (const Case& c : cases) {
      // The page writes to two places, the stack's device configuration and the global CnipConfig,
      // so both are copied before the post and compared after it.
      const cnip_dc before = device_config();
      const CnipConfigRecord ip_before = CnipConfig;
      Response r = webtest::post("/config/eia852dev", with(kDevForm, c.changes), admin);
      EXPECT_TRUE(has(r, warning(c.error))) << c.error << r.body;
      EXPECT_FALSE(has(r, "Successfully"));
      const cnip_dc after = device_config();
      EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.error;
      EXPECT_EQ(std::memcmp(&ip_before, &CnipConfig, sizeof ip_before), 0) << c.error;
      // The form carries "Hall 7" in nearly every case, so "unknown" here shows that the location
      // is not stored ahead of the check that fails.
      EXPECT_EQ(location(), "unknown") << c.error;
    }
    // The typed values come back escaped; the secret field is always empty.
    Response r = webtest::post("/config/eia852dev",
                               with(kDevForm, {{"escrow_to", "999"}, {"dev_name", "<i>"}, {"md5_secret", kSecret}}),
                               admin);
    // The name reaches the page as entities; unescaped, the typed tag would become part of the
    // markup.
    EXPECT_TRUE(has(r, "name=\"dev_name\" size=\"16\" maxlength=\"15\" value=\"&lt;i&gt;\""));
    // 999 was refused and is not stored, so this value can only come from the submitted form.
    EXPECT_TRUE(has(r, "name=\"escrow_to\" size=\"4\" value=\"999\""));
    EXPECT_TRUE(has(r, "name=\"md5_secret\" size=\"40\" maxlength=\"47\" value=\"\""));
    EXPECT_FALSE(has(r, kSecret));

    // Only the location: no reset needed.
    r = webtest::post("/config/eia852dev", kDevForm, admin);
    // The closing tags right after the message prove that no reset remark stands between them.
    EXPECT_TRUE(has(r, "<p><span class=\"std\"><strong>Successfully saved settings</strong></span>\n</p>")) << r.body;
    EXPECT_EQ(location(), "Hall 7");
    cnip_dc dc = device_config();
    EXPECT_STREQ(dc.name, "hall7");
    // The mask takes both flags at once: aggregation has to be set and escrow clear, as the form
    // gives a time-out for the first alone.
    EXPECT_EQ(dc.dev_flags & (CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION), CNIP_DEV_AGGREGATION);
    EXPECT_EQ(dc.ato, 16);
    EXPECT_EQ(dc.cs_port, 1629);
    // The client port is read at start: the reset remark.
    r = webtest::post("/config/eia852dev", with(kDevForm, {{"cc_port", "1700"}}), admin);
    EXPECT_TRUE(has(r, "Successfully saved settings<br>\nChanges will take effect after \n"
                       "<a href=\"/reset/reset\">reset</a>"));
    // The port takes effect through two members: the flag says that the device has a port of its
    // own, and dev_port holds it.
    EXPECT_EQ(CnipConfig.flags & CNIPCFG_OWN_DEV_PORT, CNIPCFG_OWN_DEV_PORT);
    EXPECT_EQ(CnipConfig.dev_port, 1700);
    EXPECT_TRUE(has(r, "name=\"cc_port\" size=\"6\" value=\"1700\""));

    // MD5 on with a secret; on again with an empty field keeps it.
    r = webtest::post("/config/eia852dev", with(kDevForm, {{"md5_auth", "on"}, {"md5_secret", kSecret}}), admin);
    EXPECT_TRUE(has(r, "Successfully saved settings"));
    dc = device_config();
    EXPECT_EQ(dc.dev_flags & CNIP_DEV_MD5, CNIP_DEV_MD5);
    // The last of the 16 bytes, so all 32 hex digits have been read.
    EXPECT_EQ(dc.secret[15], 0xFF);
    // The same form was refused in the table above, when no secret was stored. Now the one from
    // the previous save satisfies the check.
    r = webtest::post("/config/eia852dev", with(kDevForm, {{"md5_auth", "on"}}), admin);
    EXPECT_TRUE(has(r, "Successfully saved settings"));
    // Byte 1 is looked at because byte 0 of this secret is zero and would look the same if the
    // secret had been wiped.
    EXPECT_EQ(device_config().secret[1], 0x11);
    EXPECT_TRUE(has(r, "<option value=\"on\" selected>on</option>"));
    // A piece from the middle of the secret, so that showing part of it would be noticed too.
    EXPECT_FALSE(has(r, "aabbcc"));
  });
}

// The K852 back-end's stored configuration is damaged (its NV area holds no
// block memory): it cannot store a location.  The save stores nothing.
TEST(WebEia852Dev, ASaveThatCannotBeStoredChangesNothing) {
  // Static, so that the lambda below can use it without a capture.
  static uint8_t junk[16];
  webtest::on_board_prepared(
      webtest::board(),
      [] {
        uint32_t size = 0;
        ASSERT_EQ(OssiNvMemCreate(K852_NV_BASE, &size, 0), OSSI_OK);
        ASSERT_EQ(OssiNvMemMap(K852_NV_BASE, junk, sizeof junk, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
        // Filled after the mapping and before the sync, so that it is the sync that puts the
        // pattern into the NV area. The release comes last.
        std::memset(junk, 0xEE, sizeof junk);
        ASSERT_EQ(OssiNvMemSync(K852_NV_BASE), OSSI_OK);
        ASSERT_EQ(OssiNvMemRelease(K852_NV_BASE), OSSI_OK);
      },
      [] {
        const std::string admin = webtest::admin_login();
        const cnip_dc before = device_config();
        const CnipConfigRecord ip_before = CnipConfig;
        // The client port and the escrow time-out are valid and belong to other stores than the
        // location. They would show up in the comparisons below if the save kept the parts that
        // can be stored.
        Response r = webtest::post("/config/eia852dev", with(kDevForm, {{"cc_port", "1700"}, {"escrow_to", "9"}}), admin);
        EXPECT_TRUE(has(r, "<span class=\"warning\"><strong>Could not save settings!</strong></span>")) << r.body;
        const cnip_dc after = device_config();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        EXPECT_EQ(std::memcmp(&ip_before, &CnipConfig, sizeof ip_before), 0);
        // Reading the back-end's configuration still succeeds with the damaged area and gives the
        // location as "unknown".
        EXPECT_EQ(location(), "unknown");
        // 1628 is the port in use without one of its own; 1700 from the form must not have come
        // through.
        EXPECT_EQ(CnipDevPort(CnipConfig), 1628);
      });
}

// ---- the server page ----

const Fields kServOn{{"save", "Save Settings"}, {"cs_stat", "enabled"}, {"cs_port", ""}};
// The full form, for a server that is already running and so has a channel to set up. Time-out,
// time servers, automatic members, roaming and MD5 are all off or empty, so a case can switch on
// one thing at a time.
const Fields kServForm{{"save", "Save Settings"},    {"cs_stat", "enabled"},      {"cs_port", "1629"},
                       {"ch_name", "hall"},          {"pri_sntp_serv_addr", ""}, {"pri_sntp_serv_port", ""},
                       {"sec_sntp_serv_addr", ""},   {"sec_sntp_serv_port", ""}, {"ch_to", ""},
                       {"auto_mem", "off"},          {"roaming_mem", "off"},     {"md5_auth", "off"},
                       {"md5_secret", ""}};

// Reads channel 0 from the running server. The tests assert that pCsCtx is set before they come
// here. The result is checked for not being negative, as with the other calls to the server in
// these tests.
cnip_cs_chnl_info channel() {
  cnip_cs_chnl_info c{};
  EXPECT_GE(cnip_cs_chnl_get(pCsCtx, 0, &c), 0);
  return c;
}

// Goes through one life of the server: off, refused starts, on, a new port, off again. pCsCtx
// tells the states apart, being null whenever the server is not running.
TEST(WebEia852Serv, SwitchedOnFromThePageWithItsPortRules) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    Response r = webtest::get("/config/eia852serv", admin);
    EXPECT_TRUE(has(r, "<option value=\"disabled\" selected>disabled</option>"));
    // The block for the channel is missing from the page while there is no server; once it runs,
    // the page's onLoad script refers to it by this name.
    EXPECT_FALSE(has(r, "ChnlConfig"));
    // Ports that collide with the router's own device.
    CnipConfig.flags |= CNIPCFG_OWN_DEV_PORT;
    // Written straight into the record, past the device page, to set up the collision: 1629 is the
    // server's default port.
    CnipConfig.dev_port = 1629;
    // Port 0 gets the same answer as 1629, so it stands for the default. 1628 is refused although
    // dev_port is 1629 here; it is the port that the router's device has without one of its own.
    struct Case {
      const char* port;
      const char* error;
    } cases[] = {
        {"1629", "Config Server Port invalid! CC port identical to CS default port!"},
        {"0", "Config Server Port invalid! CC port identical to CS default port!"},
        {"1628", "Config Server Port invalid! CS port identical to CC port!"},
        {"65536", "Config Server Port invalid!"},
    };
    for (const Case& c : cases) {
      const CnipConfigRecord before = CnipConfig;
      r = webtest::post("/config/eia852serv", with(kServOn, {{"cs_port", c.port}}), admin);
      EXPECT_TRUE(has(r, warning(c.error))) << c.port << r.body;
      // A refused save must not leave a server behind.
      EXPECT_EQ(pCsCtx, nullptr);
      EXPECT_EQ(std::memcmp(&before, &CnipConfig, sizeof before), 0) << c.port;
      // The typed port comes back even where it is no valid port, such as 65536, so that the user
      // can correct it.
      EXPECT_TRUE(has(r, "name=\"cs_port\" size=\"6\" value=\"" + std::string(c.port) + "\"")) << c.port;
    }
    // dev_port keeps its 1629, but without the flag it does not count, and the save below is
    // accepted.
    CnipConfig.flags &= uint8_t(~CNIPCFG_OWN_DEV_PORT);

    // On with automatic NAT stored: the discovery goes off, the server starts.
    ASSERT_NE(CnipConfig.flags & CNIPCFG_AUTO_NAT, 0);
    r = webtest::post("/config/eia852serv", kServOn, admin);
    EXPECT_TRUE(has(r, "<p><strong>Successfully saved configuration</strong></p>")) << r.body;
    ASSERT_NE(pCsCtx, nullptr);
    // One comparison for two facts: the server flag is set and automatic NAT is cleared.
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_CS | CNIPCFG_AUTO_NAT), CNIPCFG_CS);
    EXPECT_EQ(CnipConfig.nat_ip, 0u);
    k852_be_options opts{};
    ASSERT_EQ(k852_be_options_get(cnipBeCtx, &opts), 0);
    // Asks the back-end for the options it runs with, as a change in CnipConfig alone would not
    // show that it was told. The mask 5 covers bits 0 and 2, and both have to be clear.
    EXPECT_EQ(opts.flags & 5, 0u);
    EXPECT_TRUE(has(r, "<option value=\"enabled\" selected>enabled</option>"));
    // The short form gave no channel name, so the channel starts out as "default".
    EXPECT_TRUE(has(r, "name=\"ch_name\" size=\"16\" maxlength=\"15\" value=\"default\""));
    // The one member is the router itself, which joins the channel when the server starts.
    EXPECT_TRUE(has(r, "<td>1 (<a href=\"eia852chlist\">Channel List</a>)</td>"));
    // The script goes by the position of the selected option and not by its value, so reordering
    // the options of cs_stat would change when the block is shown.
    EXPECT_TRUE(has(r, "onLoad=\"if (document.config_eia852serv.cs_stat.selectedIndex == 0) xShow('ChnlConfig');"));
    // The device page now shows the local server.
    EXPECT_TRUE(has(webtest::get("/config/eia852dev", admin), "Config Server Address:</td><td>local</td>"));
    // Another port: said to need a restart of the server.
    r = webtest::post("/config/eia852serv", with(kServForm, {{"cs_port", "1700"}}), admin);
    EXPECT_TRUE(has(r, "Changed CS port will take effect after restarting the configuration server "
                       "(disable/enable)!"));
    // The new port is in the record at once, although the running server takes it up only when it
    // is restarted.
    EXPECT_EQ(CnipCsPort(CnipConfig), 1700);
    // Off.
    r = webtest::post("/config/eia852serv", with(kServForm, {{"cs_stat", "disabled"}, {"cs_port", "1700"}}), admin);
    EXPECT_EQ(pCsCtx, nullptr);
    EXPECT_EQ(CnipConfig.flags & CNIPCFG_CS, 0);
    EXPECT_TRUE(has(r, "<option value=\"disabled\" selected>disabled</option>"));
    EXPECT_TRUE(has(webtest::get("/config/eia852chlist", admin), "The configuration server is not enabled"));
  });
}

// Changes channel 0 through the page, then reads the result back from three places: the channel,
// the server's flags and the router's own device. The last part calls eia852serv_device_auth
// directly, with a null device context, to make the device's part fail.
TEST(WebEia852Serv, ChannelChecksAndTheDeviceSigningAsItsChannel) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", kServOn, admin);
    ASSERT_NE(pCsCtx, nullptr);
    // The SNTP port cases also give a valid address, so that the port is what gets refused. A
    // time-out of 100 is in range but needs a time server, whereas 65536 is refused for its value.
    struct Case {
      std::initializer_list<std::pair<std::string, std::string>> changes;
      const char* error;
    } cases[] = {
        {{{"ch_to", "100"}}, "Cannot enable channel timeout! Please specify an SNTP server first!"},
        {{{"ch_to", "65536"}}, "Channel timeout invalid!"},
        {{{"ch_name", "a-channel-name-16"}}, "Channel Name too long!"},
        {{{"pri_sntp_serv_addr", "ntp"}}, "Pri. SNTP Server address invalid!"},
        {{{"pri_sntp_serv_addr", "10.0.0.5"}, {"pri_sntp_serv_port", "70000"}}, "Pri. SNTP Server port invalid!"},
        {{{"sec_sntp_serv_addr", "255.255.255.255"}}, "Sec. SNTP Server address invalid!"},
        {{{"sec_sntp_serv_addr", "10.0.0.6"}, {"sec_sntp_serv_port", "x"}}, "Sec. SNTP Server port invalid!"},
        {{{"md5_auth", "on"}}, "Cannot enable MD5 authentication without setting MD5 secret!"},
        {{{"md5_secret", kSecret}}, "Cannot set MD5 secret with MD5 authentication disabled!"},
        {{{"md5_auth", "on"}, {"md5_secret", "zz"}}, "MD5 secret invalid!"},
    };
    for (const Case& c : cases) {
      const cnip_cs_chnl_info before = channel();
      const CnipConfigRecord ip_before = CnipConfig;
      Response r = webtest::post("/config/eia852serv", with(kServForm, c.changes), admin);
      EXPECT_TRUE(has(r, warning(c.error))) << c.error << r.body;
      // Read from the server again, so a setting that was applied before the failing check would
      // show.
      const cnip_cs_chnl_info after = channel();
      EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.error;
      EXPECT_EQ(std::memcmp(&ip_before, &CnipConfig, sizeof ip_before), 0) << c.error;
    }
    // Saved: the channel, the server's flags, and the router's own device
    // takes the channel's authentication.
    Response r = webtest::post("/config/eia852serv",
                               with(kServForm, {{"pri_sntp_serv_addr", "10.0.0.5"}, {"ch_to", "100"},
                                                {"auto_mem", "on"}, {"md5_auth", "on"}, {"md5_secret", kSecret}}),
                               admin);
    EXPECT_TRUE(has(r, "<strong>Successfully saved configuration</strong>")) << r.body;
    cnip_cs_chnl_info c = channel();
    EXPECT_STREQ(c.name, "hall");
    EXPECT_EQ(c.ts_ip[0], 0x0A000005u);
    // The port field was left empty and gives 123, the standard SNTP port.
    EXPECT_EQ(c.ts_port[0], 123u);
    EXPECT_EQ(c.cto, 100u);
    EXPECT_EQ(c.md5, 1);
    EXPECT_EQ(c.secret[15], 0xFF);
    cnip_cs_config cfg{};
    ASSERT_GE(cnip_cs_config_get(pCsCtx, &cfg), 0);
    // Equality under the mask shows that automatic adding is on and that no other flag of the mask
    // is, roaming included.
    EXPECT_EQ(cfg.flags & CNIP_CS_API_FLAGS, CNIP_CS_AUTO_ADD);
    cnip_dc dc = device_config();
    EXPECT_EQ(dc.dev_flags & CNIP_DEV_MD5, CNIP_DEV_MD5);
    // The device has to sign with the channel's own secret; with another one, the two could not
    // authenticate each other's packets.
    EXPECT_EQ(std::memcmp(dc.secret, c.secret, 16), 0);
    EXPECT_FALSE(has(r, "aabbcc"));
    EXPECT_TRUE(has(r, "name=\"pri_sntp_serv_addr\" size=\"16\" value=\"10.0.0.5\""));

    // A device that cannot take a new secret: the channel keeps its old one.
    const cnip_cs_chnl_info old = channel();
    // Puts the server into the state of a save that has already stored a new secret in the
    // channel, just before the router's device is to take it. The first byte goes from 0x00 to
    // 0x99.
    cnip_cs_chnl_info changed = old;
    changed.secret[0] = 0x99;
    ASSERT_GE(cnip_cs_chnl_set(pCsCtx, 0, &changed), 0);
    // With no device to set, the call fails and has to put the channel back from the old copy. The
    // text is matched exactly, "locale" included.
    EXPECT_STREQ(eia852serv_device_auth(pCsCtx, nullptr, &old), "Error: Could not access locale client!");
    EXPECT_EQ(channel().secret[0], 0x00);
    EXPECT_EQ(channel().md5, 1);
  });
}

// ---- the channel list ----

// The router's own member and 44 more: 8 of them behind two NAT routers.
void members_45() {
  for (uint32_t i = 0; i < 44; ++i) {
    cnip_cs_member_info m{};
    m.ip = 0x0A000100 + i;
    m.port = uint16_t(1628 + i);
    std::snprintf(m.name, sizeof m.name, "m%u", unsigned(i));
    if (i >= 4 && i < 8) m.nat_ip = 0x51000001;
    if (i >= 30 && i < 34) m.nat_ip = 0x51000002;
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0) << i;
  }
  ASSERT_EQ(GetNumChnlMembers(), 45u);
}

// The uid of the member a page row shows.
uint32_t row_uid(const Response& r, int row) {
  // The quote after the row number keeps row 1 from matching row 10.
  const std::string key = "name=\"uid" + std::to_string(row) + "\" value=\"";
  size_t at = r.body.find(key);
  // strtoul stops at the quote that ends the value. A row that is not on the page gives 0, which
  // the edit form uses for a new member, so a caller can tell it from a real uid.
  return at == std::string::npos ? 0 : uint32_t(std::strtoul(r.body.c_str() + at + key.size(), nullptr, 10));
}

// Reads the list page by page and checks both ends of the navigation, then how rows of a NAT group
// are drawn, and last how a button's row number leads to a member's uid.
TEST(WebChannelList, PagesOfTwentyAndTheRowsOfNatGroups) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", kServOn, admin);
    ASSERT_NE(pCsCtx, nullptr);
    members_45();
    Response r = webtest::get("/config/eia852chlist", admin);
    // 45 members make pages of 20, 20 and 5. The current page is bold, and the forward link leads
    // to page 1, as pages count from 0.
    EXPECT_TRUE(has(r, "<a href=\"eia852chlist?page_get=0\"><b>0-19</b></a> <a href=\"eia852chlist?page_get=1\">"
                       "20-39</a> <a href=\"eia852chlist?page_get=2\">40-44</a> <a href=\"eia852chlist?page_get=1\">"
                       "&gt;&gt;</a>"))
        << r.body;
    EXPECT_FALSE(has(r, "&lt;&lt;"));
    // The first row: the router itself, without link, box or statistics.
    EXPECT_TRUE(has(r, "<td>local</td><td>192.168.1.254:1628</td>"));
    EXPECT_FALSE(has(r, "name=\"stats0\""));
    EXPECT_FALSE(has(r, "name=\"checkbox0\""));
    // A NAT router's row before its group, the tree along it.
    EXPECT_TRUE(has(r, "NAT Router</td><td colspan=\"4\">81.0.0.1</td><td><input type=\"submit\" name=\"edit_nat5\""));
    // The image depends on the place in the group: m4 has others below it, m7 is the last of the
    // four, and m8 belongs to no group.
    EXPECT_TRUE(has(r, "tree_view_middle.gif\" width=\"8\" height=\"8\" alt=\"\"></td><td>m4</td>"));
    EXPECT_TRUE(has(r, "tree_view_bottom.gif\" width=\"8\" height=\"8\" alt=\"\"></td><td>m7</td>"));
    EXPECT_TRUE(has(r, "tree_view_none.gif\" width=\"8\" height=\"8\" alt=\"\"></td><td>m8</td>"));
    // The link goes to the device's web server and so has no port; the text shows the CEA-852
    // port, 1628 + 8.
    EXPECT_TRUE(has(r, "<a href=\"http://10.0.1.8/\">10.0.1.8:1636</a>"));
    // The last page, by link; a page beyond it is the last.
    for (const char* page : {"2", "7", "-1"}) {
      // Page 7 does not exist and -1 asks for the last page; both have to show just what page 2
      // shows.
      r = webtest::get(std::string("/config/eia852chlist?page_get=") + page, admin);
      EXPECT_TRUE(has(r, "<a href=\"eia852chlist?page_get=2\"><b>40-44</b></a>")) << page;
      EXPECT_TRUE(has(r, "<tr><td>44</td>")) << page;
      EXPECT_FALSE(has(r, "<tr><td>39</td>")) << page;
      EXPECT_TRUE(has(r, "<a href=\"eia852chlist?page_get=1\">&lt;&lt;</a>")) << page;
      // The hidden field holds the page really shown, not the 7 or -1 asked for, so that the next
      // form starts from a page that exists.
      EXPECT_TRUE(has(r, "name=\"page_post\" value=\"2\"")) << page;
    }
    // The page stays across a form's reload.
    r = webtest::post("/config/eia852chlist", {{"reload", "Reload"}, {"page_post", "1"}}, admin);
    EXPECT_TRUE(has(r, "<b>20-39</b>"));
    // A group cut by a page starts the next page with its router row.
    EXPECT_TRUE(has(r, "NAT Router</td><td colspan=\"4\">81.0.0.2</td>"));

    // "Stats" on row 3: that member's statistics page.
    r = webtest::get("/config/eia852chlist", admin);
    const uint32_t uid3 = row_uid(r, 3);
    ASSERT_NE(uid3, 0u);
    // The button's name gives the row and the hidden uid of that row gives the member. The
    // redirect carries the uid, as row numbers shift when members come and go.
    r = webtest::post("/config/eia852chlist", {{"uid3", std::to_string(uid3)}, {"stats3", "Stats"}}, admin);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/config/eia852chlist_stats?member_get=" + std::to_string(uid3));
  });
}

// One long sequence in which each step starts from the list the previous one left: the count goes
// from 45 to 46 with the added device and to 44 after the deletion. Moving a step changes the rows
// and counts that later steps expect.
TEST(WebChannelList, EditRowsActionsAndForgedRows) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", kServOn, admin);
    ASSERT_NE(pCsCtx, nullptr);
    members_45();
    // Add: an empty row on the last page; errors keep what was typed.
    Response r = webtest::post("/config/eia852chlist", {{"add", "Add Device"}}, admin);
    // Rows count from 0, so the 45 members fill rows 0 to 44 and the empty one is row 45.
    EXPECT_TRUE(has(r, "<tr><td>45</td>"));
    EXPECT_TRUE(has(r, "name=\"port\" size=\"6\" value=\"1628\""));
    EXPECT_TRUE(has(r, "name=\"page_type\" value=\"dev_edit\""));
    EXPECT_TRUE(has(r, "onLoad=\"var f = document.eia852serv_devlist;"));
    struct Case {
      const char* ip;
      const char* port;
      const char* name;
      const char* error;
    } bad[] = {
        {"10.9.9", "1628", "new", "IP address invalid!"},
        {"0.0.0.0", "1628", "new", "IP address invalid!"},
        {"10.9.9.9", "70000", "new", "Port invalid!"},
        {"10.9.9.9", "1628", "seventeen-letter", "Device Name too long!"},
    };
    for (const Case& c : bad) {
      // uid_edit 0 stands for a new member; another value names the member to change.
      r = webtest::post("/config/eia852chlist",
                        {{"page_type", "dev_edit"}, {"uid_edit", "0"}, {"save", "Save"}, {"ip_addr", c.ip},
                         {"port", c.port}, {"dev_name", c.name}, {"page_post", "2"}},
                        admin);
      EXPECT_TRUE(has(r, warning(c.error))) << c.error;
      EXPECT_TRUE(has(r, std::string("name=\"ip_addr\" size=\"16\" value=\"") + c.ip + "\"")) << c.error;
      EXPECT_EQ(GetNumChnlMembers(), 45u) << c.error;
    }
    // The empty port becomes 1628, and page_post -1 brings up the last page, where the new device
    // is listed.
    r = webtest::post("/config/eia852chlist",
                      {{"page_type", "dev_edit"}, {"uid_edit", "0"}, {"save", "Save"}, {"ip_addr", "10.9.9.9"},
                       {"port", ""}, {"dev_name", "<new>"}, {"page_post", "-1"}},
                      admin);
    EXPECT_TRUE(has(r, "<strong>Device successfully saved</strong>"));
    EXPECT_EQ(GetNumChnlMembers(), 46u);
    EXPECT_TRUE(has(r, "<td>&lt;new&gt;</td><td><a href=\"http://10.9.9.9/\">10.9.9.9:1628</a>")) << r.body;

    // Edit the router's own row: its name only.
    r = webtest::get("/config/eia852chlist", admin);
    const uint32_t local = row_uid(r, 0);
    r = webtest::post("/config/eia852chlist", {{"uid0", std::to_string(local)}, {"edit0", "Edit"}}, admin);
    EXPECT_TRUE(has(r, "name=\"dev_name\" size=\"15\" maxlength=\"15\" value=\"local\""));
    // The router's own address is not set from this list, so its edit row has no field for it.
    EXPECT_FALSE(has(r, "name=\"ip_addr\""));
    // Sends an address that the form did not offer. The save still succeeds, which shows that the
    // field is ignored for the router's own row and not checked.
    r = webtest::post("/config/eia852chlist",
                      {{"page_type", "dev_edit"}, {"uid_edit", std::to_string(local)}, {"save", "Save"},
                       {"dev_name", "router"}, {"ip_addr", "junk"}},
                      admin);
    EXPECT_TRUE(has(r, "<strong>Device successfully saved</strong>")) << r.body;
    cnip_cs_member_info m{};
    ASSERT_GE(cnip_cs_member_get(pCsCtx, local, &m), 0);
    EXPECT_STREQ(m.name, "router");

    // Disable, with a member that refused the extended NAT header.
    const uint32_t uid1 = row_uid(r, 1), uid2 = row_uid(r, 2);
    // Read, changed and written back, so that the member's other settings stay as they are.
    ASSERT_GE(cnip_cs_member_get(pCsCtx, uid2, &m), 0);
    m.flags |= CNIP_CSDEV_NO_EXTNAT;
    m.nat_port = 0;
    ASSERT_GE(cnip_cs_member_set(pCsCtx, &m), 0);
    // What a browser sends for two ticked rows: the uid says which member a row stands for, the
    // checkbox that it is selected. The steps below reuse this form and change only the action.
    Fields sel{{"uid1", std::to_string(uid1)}, {"checkbox1", "on"}, {"uid2", std::to_string(uid2)},
               {"checkbox2", "on"}, {"select", "Disable"}, {"execute", "Execute"}};
    r = webtest::post("/config/eia852chlist", sel, admin);
    EXPECT_TRUE(has(r, "<td>m0</td><td><a href=\"http://10.0.1.0/\">10.0.1.0:1628</a></td><td><img "
                       "src=\"../images/sym_disab.gif\" width=\"8\" height=\"8\" alt=\"\"></td><td>disabled</td>"))
        << r.body;
    // This member was disabled as well, yet the page shows the missing extended NAT support for
    // it.
    EXPECT_TRUE(has(r, "sym_nonat.gif\" width=\"8\" height=\"8\" alt=\"\"></td><td>no ext. NAT</td>"));
    r = webtest::post("/config/eia852chlist", with(sel, {{"select", "Enable"}}), admin);
    EXPECT_FALSE(has(r, "<td>disabled</td>"));

    // Assign two members to a NAT router, then remove them again.
    r = webtest::post("/config/eia852chlist", with(sel, {{"select", "Assign to NAT"}}), admin);
    EXPECT_TRUE(has(r, "name=\"page_type\" value=\"nat_edit\""));
    EXPECT_TRUE(has(r, "name=\"save_nat\""));
    // The selection has to survive from this form to its save, so each chosen row comes along as a
    // hidden new_nat field beside its uid.
    EXPECT_TRUE(has(r, "name=\"new_nat1\" value=\"1\""));
    EXPECT_TRUE(has(r, "name=\"new_nat2\" value=\"1\""));
    // 0 says that the members go to a router still to be named, not to an existing group that is
    // being edited.
    EXPECT_TRUE(has(r, "name=\"uid_edit\" value=\"0\""));
    Fields assign{{"page_type", "nat_edit"}, {"uid_edit", "0"},     {"save_nat", "Save"},
                  {"ip_addr", "81.0.0.9"},   {"uid1", std::to_string(uid1)}, {"new_nat1", "1"},
                  {"uid2", std::to_string(uid2)}, {"new_nat2", "1"}};
    r = webtest::post("/config/eia852chlist", with(assign, {{"ip_addr", "81.0.0"}}), admin);
    EXPECT_TRUE(has(r, warning("NAT address invalid!")));
    // Asks the server, as the error on the page does not prove that the members were left alone.
    ASSERT_GE(cnip_cs_member_get(pCsCtx, uid1, &m), 0);
    EXPECT_EQ(m.nat_ip, 0u);
    r = webtest::post("/config/eia852chlist", assign, admin);
    EXPECT_TRUE(has(r, "<strong>NAT router successfully updated</strong>")) << r.body;
    ASSERT_GE(cnip_cs_member_get(pCsCtx, uid2, &m), 0);
    EXPECT_EQ(m.nat_ip, 0x51000009u);
    // The router row takes the number of the first member of its group, here row 1.
    EXPECT_TRUE(has(r, "NAT Router</td><td colspan=\"4\">81.0.0.9</td><td><input type=\"submit\" name=\"edit_nat1\""));
    // The group's router edited from its row: every member moves.
    r = webtest::post("/config/eia852chlist", {{"uid1", std::to_string(uid1)}, {"edit_nat1", "Edit"}}, admin);
    EXPECT_TRUE(has(r, "name=\"ip_addr\" size=\"16\" value=\"81.0.0.9\""));
    // A NAT router has no uid of its own; the group is named by the uid of one of its members.
    EXPECT_TRUE(has(r, "name=\"uid_edit\" value=\"" + std::to_string(uid1) + "\""));
    r = webtest::post("/config/eia852chlist",
                      {{"page_type", "nat_edit"}, {"uid_edit", std::to_string(uid1)}, {"save_nat", "Save"},
                       {"ip_addr", "81.0.0.10"}},
                      admin);
    EXPECT_TRUE(has(r, "<strong>NAT router successfully updated</strong>"));
    // The save named only the first member, so the new address on the second shows that the whole
    // group moved.
    ASSERT_GE(cnip_cs_member_get(pCsCtx, uid2, &m), 0);
    EXPECT_EQ(m.nat_ip, 0x5100000Au);
    r = webtest::post("/config/eia852chlist", with(sel, {{"select", "Remove from NAT"}}), admin);
    EXPECT_TRUE(has(r, "<strong>Devices successfully removed from NAT router</strong>"));
    ASSERT_GE(cnip_cs_member_get(pCsCtx, uid1, &m), 0);
    EXPECT_EQ(m.nat_ip, 0u);

    // Delete.
    r = webtest::post("/config/eia852chlist", with(sel, {{"select", "Delete"}}), admin);
    EXPECT_TRUE(has(r, "<strong>Devices successfully deleted</strong>"));
    // 46 members less the two selected.
    EXPECT_EQ(GetNumChnlMembers(), 44u);

    // Forged rows: a uid that is no number, a uid of no member, a page
    // that is no number.
    const Response internal = webtest::post("/config/eia852chlist", {{"uid4", "4x"}, {"checkbox4", "on"}}, admin);
    // "4x" begins with a digit but is refused as a whole, before any action is looked at.
    EXPECT_TRUE(has(internal, "Error: Internal error"));
    // A well-formed uid that no member has gets past the parsing and fails in the action itself,
    // with that action's own message.
    r = webtest::post("/config/eia852chlist",
                      {{"uid4", "999999"}, {"checkbox4", "on"}, {"select", "Delete"}, {"execute", "Execute"}}, admin);
    EXPECT_TRUE(has(r, "<strong>Could not delete all selected devices!</strong>"));
    EXPECT_EQ(GetNumChnlMembers(), 44u);
    r = webtest::post("/config/eia852chlist",
                      {{"page_type", "dev_edit"}, {"uid_edit", "999999"}, {"save", "Save"}, {"ip_addr", "10.1.1.1"}},
                      admin);
    EXPECT_TRUE(has(r, "<strong>Could not retrieve member info!</strong>"));
    r = webtest::post("/config/eia852chlist",
                      {{"page_type", "nat_edit"}, {"uid_edit", "999999"}, {"save_nat", "Save"}, {"ip_addr", "1.2.3.4"}},
                      admin);
    EXPECT_TRUE(has(r, "<strong>Could not update NAT router!</strong>"));
    // Unlike 7 or -1, which lead to the last page, a page that is no number is an error.
    EXPECT_TRUE(has(webtest::get("/config/eia852chlist?page_get=x", admin), "Error: Internal error"));
    // -1 has a meaning as a page but none as a uid.
    EXPECT_TRUE(has(webtest::post("/config/eia852chlist", {{"uid_edit", "-1"}}, admin), "Error: Internal error"));
  });
}

// ---- a member's statistics ----

// A member that answers statistics requests from anyone, with words it is
// given, and keeps the flags of every request.
class StatMember {
 public:
  uint32_t words[CNIP_STAT_WORDS] = {};
  // Filled by the receive task and read by the test. An entry is added before the answer is sent,
  // so it is there once a page with that answer has come back.
  std::vector<uint8_t> flags;

  // The socket is bound and the semaphore made before the task starts, since the task uses both.
  // The semaphore starts at 0 and is released once, when the task ends.
  StatMember(uint32_t ip, uint16_t port) : ip_(ip), port_(port) {
    sock_ = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, port);
    EXPECT_EQ(bsd_bind(sock_, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(rtems_semaphore_create(rtems_build_name('S', 'T', 'M', 'B'), 0, RTEMS_COUNTING_SEMAPHORE, 0, &done_),
              RTEMS_SUCCESSFUL);
    rtems_id id = 0;
    EXPECT_EQ(rtems_task_create(rtems_build_name('S', 'T', 'M', 'B'), 60, 16384, RTEMS_PREEMPT, 0, &id),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_start(id, &StatMember::task, reinterpret_cast<rtems_task_argument>(this)), RTEMS_SUCCESSFUL);
  }
  ~StatMember() {
    // Wakes the receive task with a datagram of one byte.
    stopping_ = true;
    int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(ip_, port_);
    uint8_t b = 0;
    bsd_sendto(s, &b, 1, 0, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a);
    // Waits for the task to leave run() before the socket and the object go away beneath it. The
    // wait is limited to 5000 ticks, so a task that does not wake cannot hang the test.
    rtems_semaphore_obtain(done_, RTEMS_WAIT, 5000);
    libio_close(s);
    libio_close(sock_);
    rtems_semaphore_delete(done_);
  }
  // The task holds the address of this object, so the object must not be copied.
  StatMember(const StatMember&) = delete;
  StatMember& operator=(const StatMember&) = delete;

 private:
  static void task(rtems_task_argument arg) {
    auto* m = reinterpret_cast<StatMember*>(arg);
    m->run();
    // The last use of m: from here on the destructor may finish and the object be gone. The task
    // then deletes itself, as an RTEMS task must not return from its entry point.
    rtems_semaphore_release(m->done_);
    rtems_task_delete(RTEMS_SELF);
  }
  void run() {
    uint8_t in[600];
    for (;;) {
      bsd_sockaddr_in from{};
      bsd_socklen_t fl = sizeof from;
      long n = bsd_recvfrom(sock_, in, sizeof in, 0, reinterpret_cast<bsd_sockaddr*>(&from), &fl);
      // Tested before the packet is looked at, as the datagram that wakes the task for its end is
      // no request.
      if (stopping_) return;
      if (n < 20 || in[3] != CNIP_PKT_STAT_REQ) continue;
      cnip_req req{};
      // Byte 4 counts the 4-byte words of an extension after the 20-byte header. With a count of 2
      // the request starts at byte 28.
      const int at = 20 + 4 * in[4];
      if (cnip_buffer_to_req(in + at, int(n) - at, &req) <= 0) continue;
      flags.push_back(req.flags);
      // Built anew for each request, so a test can change the words between two requests. The
      // message belongs to this function, which frees it after sending.
      cnip_msg* rsp = cnip_alloc_stat_response(words);
      if (rsp == nullptr) continue;
      // The length comes from the packet itself, whose first 16 bits hold it.
      bsd_sendto(sock_, rsp->pkt, cnip_rd16(rsp->pkt), 0, reinterpret_cast<bsd_sockaddr*>(&from), fl);
      cnip_free_msg(rsp);
    }
  }
  // Kept for the destructor, which sends its wake-up datagram to this address.
  uint32_t ip_;
  uint16_t port_;
  int sock_ = -1;
  rtems_id done_ = 0;
  // Set by the destructor and read by the receive task; volatile makes the task read it again
  // after each datagram.
  volatile bool stopping_ = false;
};

// The page acts as a client towards the member: a read sends one request, and a clear sends two.
// The flags kept by StatMember show which requests went out, and its words show which value landed
// in which line of the table.
TEST(WebChannelList, MemberStatisticsFromTheMemberItself) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", kServOn, admin);
    ASSERT_NE(pCsCtx, nullptr);
    const uint32_t ip = testenv::host_ip(9);
    StatMember peer(ip, 1700);
    // Each word holds its index plus 100, so a number on the page tells where it was read: 102 is
    // word 2 and 119 is word 19.
    for (int i = 0; i < CNIP_STAT_WORDS; ++i) peer.words[i] = 100u + uint32_t(i);
    peer.words[CNIP_STW_SECS_CLEARED] = 0;
    // 2026-12-23 04:26:40 UTC, in seconds since 1900.
    peer.words[CNIP_STW_CLEAR_TIME] = 1798000000u + 2208988800u;
    peer.words[CNIP_STW_LT_STALE] = CNIP_STAT_UNKNOWN;
    cnip_cs_member_info m{};
    m.ip = ip;
    m.port = 1700;
    std::snprintf(m.name, sizeof m.name, "peer<1>");
    // Statistics can be fetched from a disabled member as well.
    m.flags = CNIP_CSDEV_DISABLED;
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0);
    // The uid is given out by the server, which writes it into the structure when the member is
    // added.
    const uint32_t uid = m.uid;
    cnip_cs_member_info down{};
    down.ip = ip;
    // Nothing is bound to this port, so requests to this member stay without an answer.
    down.port = 1701;
    std::snprintf(down.name, sizeof down.name, "gone");
    down.flags = CNIP_CSDEV_DISABLED;
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &down), 0);

    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    Response r = webtest::get("/config/eia852chlist_stats?member_get=" + std::to_string(uid), admin);
    EXPECT_TRUE(has(r, "<title>Config EIA-852 Client Stats</title>"));
    EXPECT_TRUE(has(r, std::string("Statistics of peer&lt;1&gt; (") + dotted + ":1700)")) << r.body;
    EXPECT_TRUE(has(r, "name=\"member_post\" value=\"" + std::to_string(uid) + "\""));
    // Zero is a real value and must not be shown as unknown.
    EXPECT_TRUE(has(r, "Seconds since cleared</td><td>0</td>"));
    EXPECT_TRUE(has(r, "Date/Time of clear (GMT)</td><td>Wed Dec 23 04:26:40 2026"));
    EXPECT_TRUE(has(r, "No. of members</td><td>102</td>"));
    EXPECT_TRUE(has(r, "LT Stale packets</td><td>unknown</td>"));
    EXPECT_TRUE(has(r, "Multi-cast Packets sent</td><td>119</td>"));
    // An ASSERT, as the next line reads the first entry.
    ASSERT_EQ(peer.flags.size(), 1u);
    EXPECT_EQ(peer.flags[0] & CNIP_REQ_CLEAR_STAT, 0);
    // "clear": a request that clears, then one that reads.
    peer.words[CNIP_STW_SECS_CLEARED] = CNIP_STAT_UNKNOWN;
    r = webtest::post("/config/eia852chlist_stats", {{"member_post", std::to_string(uid)}, {"clear", "Clear"}}, admin);
    // One request from the page read before and two from the clear.
    ASSERT_EQ(peer.flags.size(), 3u);
    EXPECT_NE(peer.flags[1] & CNIP_REQ_CLEAR_STAT, 0);
    EXPECT_EQ(peer.flags[2] & CNIP_REQ_CLEAR_STAT, 0);
    EXPECT_TRUE(has(r, "Seconds since cleared</td><td>unknown</td>"));
    // The word with the time of the clear still holds its date; the page shows it as unknown
    // because the seconds since the clear are unknown.
    EXPECT_TRUE(has(r, "Date/Time of clear (GMT)</td><td>unknown</td>"));
    // A member that does not answer; one that does not exist.
    r = webtest::get("/config/eia852chlist_stats?member_get=" + std::to_string(down.uid), admin);
    EXPECT_TRUE(has(r, std::string("The device gone (") + dotted + ":1701) did not answer the statistics request."));
    // A uid of no member, text and an empty value all end in the same message; none of them counts
    // as an internal error here.
    for (const char* id : {"999999", "x", ""}) {
      r = webtest::get(std::string("/config/eia852chlist_stats?member_get=") + id, admin);
      EXPECT_TRUE(has(r, "Error: Member does not exist!")) << id;
    }
  });
}

}  // namespace

// A channel list of 256 built through the page, one member per save, as
// web_bench's BoardPage/2 does: every save adds one record to the channel
// file and leaves the records of the others alone, so that the fill stays
// within the flash's write-rate budget (it once ran out near the 130th
// member: each save wrote every member's record again).
TEST(WebChannelList, FillToTwoHundredFiftySixOneSaveEach) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", kServOn, admin);
    ASSERT_NE(pCsCtx, nullptr);
    // With the router itself, 255 saves make 256 members.
    for (int i = 0; i < 255; ++i) {
      char ip[32];
      std::snprintf(ip, sizeof ip, "10.1.%d.%d", i / 200, 1 + i % 200);
      const Response r = webtest::post("/config/eia852chlist",
                                       {{"page_type", "dev_edit"}, {"uid_edit", "0"}, {"page_post", "-1"},
                                        {"dev_name", "member" + std::to_string(i)}, {"ip_addr", ip},
                                        {"port", "1628"}, {"save", "Save"}},
                                       admin);
      // ASSERT ends the fill at the first save that fails, and the index tells how far it got.
      ASSERT_EQ(r.status, 200) << i;
      ASSERT_TRUE(has(r, "<strong>Device successfully saved</strong>")) << i;
    }
    EXPECT_EQ(GetNumChnlMembers(), 256u);
  });
}

// The flash one save of the page programs, at lists of 10, 100 and 200
// members: the new member's record and a journal of what the save puts,
// the same at every size.  (It grew with the list: every member's record
// was written again, and the journal held every member.)  The least of
// three saves at each size, so that a collection of the file system's
// sectors that falls into a save does not count.
TEST(WebChannelList, TheFlashOfOneSaveDoesNotGrowWithTheList) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", kServOn, admin);
    ASSERT_NE(pCsCtx, nullptr);
    hw::norflash::Chip* chip = tavrotest::flash_chip();
    uint32_t next = 0;
    auto address = [&next] {
      ++next;
      return 0x0A010000u + next;
    };
    struct Size {
      uint32_t members;
      uint64_t words;
    };
    std::vector<Size> sizes{{10, 0}, {100, 0}, {200, 0}};
    for (Size& size : sizes) {
      {
        // The block ends this change before the page saves begin, since those edit the same
        // configuration.
        CfgChange change;
        ServerSettings* s = CsCfgEdit(change);
        ASSERT_NE(s, nullptr);
        // Tops the list up to the wanted size, so members from the smaller sizes, the three page
        // saves included, count towards it. All go in with one commit, outside the measurement.
        while (s->count < size.members) {
          CsMemberEntry* m = CsCfgAdd(s);
          m->ip = address();
          m->port = 1628;
          std::snprintf(m->name, sizeof m->name, "bulk%u", unsigned(next));
        }
        ASSERT_EQ(change.commit(), CFG_OK);
      }
      // The largest value, so that the first measured save replaces it.
      size.words = UINT64_MAX;
      for (int k = 0; k < 3; ++k) {
        // Calling address() also moves next on, so the name built below gets the number that
        // belongs to this address.
        const uint32_t ip = address();
        char dotted[32];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
        const uint64_t w0 = hw::norflash::stats(chip).words_programmed;
        const Response r = webtest::post("/config/eia852chlist",
                                         {{"page_type", "dev_edit"}, {"uid_edit", "0"}, {"page_post", "-1"},
                                          {"dev_name", "one" + std::to_string(next)}, {"ip_addr", dotted},
                                          {"port", "1628"}, {"save", "Save"}},
                                         admin);
        ASSERT_TRUE(has(r, "<strong>Device successfully saved</strong>")) << size.members;
        // The counter only runs upwards, so the difference is what was programmed during this
        // request. Each save adds a member, so the three are measured at lists of 10, 11 and 12,
        // for example.
        size.words = std::min(size.words, hw::norflash::stats(chip).words_programmed - w0);
      }
      std::fprintf(stderr, "%u members: %llu words programmed by one save\n", unsigned(size.members),
                  static_cast<unsigned long long>(size.words));
    }
    // The smallest list sets the measure, and 32 words of slack allow for small differences. One
    // more record per member would exceed that by far at 100 members.
    for (const Size& size : sizes) EXPECT_LE(size.words, sizes[0].words + 32) << size.members << " members";
  });
}

