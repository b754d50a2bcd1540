// The EIA-709 and IP configuration pages on a Brisa in simulated time
// (port 1 RS-485, port 2 TP-1250): what a save stores port by port, the
// forms it refuses whole (nothing stored for any port), the IP settings
// with their checks, what changes at once (link media, host name, the
// K852 back-end's automatic NAT) and the running values the page shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/app/cnipstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/k852/k852_be.h"
#include "firmware/web/page_eia709ip.h"
#include "firmware/web/webserver.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Fields;
using webtest::Response;

// Looks in the body alone, so headers are not searched. The match is exact, which makes spaces and
// line breaks in the expected markup count.
bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

// Port 1 takes xcvr_type and port 2 xcvr_type2. Form fields and the configuration arrays count
// ports from 0, so "bitrate0" and index 0 belong to port 1, while error messages say port 1.
apptest::Board rs485_tp1250() {
  apptest::Board b = webtest::board();
  b.xcvr_type = WEB_XCVR_RS485;
  b.xcvr_type2 = WEB_XCVR_TP1250;
  return b;
}

// A save of the EIA-709 page holding just the button and the fields given. Nothing is filled in,
// so a box or text the caller leaves out is absent from the request, as an unchecked box is from a
// browser's.
Fields eia709(std::initializer_list<std::pair<std::string, std::string>> extra) {
  Fields f{{"save", "Save Settings"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// The notice of an accepted save, the same on both pages. Its absence, or an error text in its
// place, is how the tests tell a refused form.
const char kSaved[] =
    "<span class=\"std\"><strong>Successfully saved settings<br>\nChanges will take effect after \n"
    "<a href=\"/reset/reset\">reset</a></strong></span>\n";

TEST(WebEia709, SaveStoresEachPortByItsTransceiver) {
  webtest::on_board(rs485_tp1250(), [] {
    const std::string admin = webtest::admin_login();
    Response r = webtest::get("/config/eia709", admin);
    // The choices each port's list offers, Autodetect after them on RS-485.
    EXPECT_TRUE(has(r, "<td>RS-485</td>")) << r.body;
    // The script compares a position counted from 0: index 4 is Autodetect, after four fixed
    // rates. The list and the script have to change together, or the detection box would appear
    // for the wrong choice.
    EXPECT_TRUE(has(r, "<select name=\"bitrate0\" onChange=\"if (this.selectedIndex == 4) xShow('auto0'); else "
                       "xHide('auto0');\">\n<option value=\"39 kBit\" selected>39 kBit</option>\n"
                       "<option value=\"78 kBit\" >78 kBit</option>\n"));
    EXPECT_TRUE(has(r, "<option value=\"Autodetect\" >Autodetect</option>"));
    // On the TP-1250 port the device id field belongs to the entry at index 2, Backbone Mode,
    // behind the two fixed rates.
    EXPECT_TRUE(has(r, "if (this.selectedIndex == 2) xShow('device_id1')"));
    EXPECT_TRUE(has(r, "&nbsp;EIA-709 Port 2"));
    EXPECT_TRUE(has(r, "<input type=\"submit\" name=\"save\" value=\"Save Settings\">"));

    // RS-485 to Autodetect: the detected rate is cleared, the choice stops
    // following the DIP switches; TP-1250 to backbone mode with id 5.
    deviceConfig.xcvr_cfg.source = 7;
    // Values that differ from the expected result are planted first: a detected rate that must go
    // to 0, and below it a selected id that must survive. Without them an untouched field could
    // pass for a correct one.
    deviceConfig.xcvr_state.detected[0] = 10;
    deviceConfig.xcvr_select.selected[1] = 114;
    r = webtest::post("/config/eia709",
                      eia709({{"bitrate0", "Autodetect"}, {"bitrate1", "Backbone Mode"}, {"dev_id1", "5"}}), admin);
    EXPECT_TRUE(has(r, kSaved)) << r.body;
    // The masks hold one bit per port: 1 for port 1, 2 for port 2.
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask & 1, 1);
    EXPECT_EQ(deviceConfig.xcvr_state.detected[0], 0);
    // Just the bit of value 4 is dropped: 7 (binary 111) becomes 3 (011), so the other two bits
    // must come through the save unchanged.
    EXPECT_EQ(deviceConfig.xcvr_cfg.source, 3);
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_mask & 2, 2);
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_id[1], 5);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[1], 114u);  // the id stays in backbone mode
    EXPECT_TRUE(has(r, "<option value=\"Autodetect\" selected>Autodetect</option>"));
    EXPECT_TRUE(has(r, "<div id=\"auto0\" style=\"visibility: visible\">"));
    EXPECT_TRUE(has(r, "<div id=\"device_id1\" style=\"visibility: visible\">Device ID: <input type=\"text\" "
                       "name=\"dev_id1\" size=\"2\" value=\"5\">"));
    // A rate found by the detection on the running port.
    deviceConfig.xcvr_state.detected[0] = 3 + 7;
    // The planted 10 is the id that the fixed choice "78 kBit" stores further down; as a detected
    // rate the page prints it as 78.1. It is shown while port 1 is still stored as Autodetect.
    EXPECT_TRUE(has(webtest::get("/config/eia709", admin), "Detected Bitrate: 78.1<br>"));

    // Back to fixed rates; the restart box clears the rate found.
    deviceConfig.xcvr_cfg.source = 4;
    // No dev_id1 is sent: the id matters in backbone mode and a fixed rate is accepted without it.
    // The detected rate is still 10 here, so the 0 expected below comes from this save.
    r = webtest::post("/config/eia709",
                      eia709({{"bitrate0", "78 kBit"}, {"restart0", "restart"}, {"bitrate1", "2500 kBit"}}), admin);
    EXPECT_TRUE(has(r, kSaved));
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask & 1, 0);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[0], 10u);
    EXPECT_EQ(deviceConfig.xcvr_state.detected[0], 0);
    // The same bit as before is cleared, this time with no others set: 4 becomes 0.
    EXPECT_EQ(deviceConfig.xcvr_cfg.source, 0);
    // Leaving backbone mode clears port 2's bit, and now the selected id is written as well: 115
    // replaces the 114 that backbone mode had left alone.
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_mask & 2, 0);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[1], 115u);
    // Only the Administrator.
    EXPECT_TRUE(webtest::is_login(webtest::get("/config/eia709")));
  });
}

// Each form is wrong for one port and acceptable for the other. Where port 2 is the wrong one,
// port 1 asks for 78 kBit, a change from the 39 kBit this board starts with, so storing ports one
// by one as they are checked would show up in the comparison.
TEST(WebEia709, AnInvalidPortRefusesTheWholeForm) {
  webtest::on_board(rs485_tp1250(), [] {
    const std::string admin = webtest::admin_login();
    struct Case {
      const char* bitrate0;
      const char* bitrate1;
      const char* dev_id1;
      const char* error;
    } cases[] = {
        {"78 kBit", "Backbone Mode", "8", "Error: Device ID of EIA-709 port 2 invalid\n<p>"},
        {"78 kBit", "Backbone Mode", "-1", "Error: Device ID of EIA-709 port 2 invalid\n<p>"},
        {"78 kBit", "Backbone Mode", "", "Error: Device ID of EIA-709 port 2 invalid\n<p>"},
        {"78 kBit", "Backbone Mode", "x<b>", "Error: Device ID of EIA-709 port 2 invalid\n<p>"},
        // Labels the port does not offer: another type's, none at all.
        {"Backbone Mode", "1250 kBit", "", "Error: Bitrate of EIA-709 port 1 invalid\n</p>"},
        {"78 kBit", "39 kBit", "", "Error: Bitrate of EIA-709 port 2 invalid\n</p>"},
        {"78 kBit", "Autodetect", "", "Error: Bitrate of EIA-709 port 2 invalid\n</p>"},
        {"PLT-22C-156 (CENELEC)", "1250 kBit", "", "Error: Bitrate of EIA-709 port 1 invalid\n</p>"},
        {"156 kBit", "1250 kBit", "", "Error: Bitrate of EIA-709 port 1 invalid\n</p>"},
    };
    for (const Case& c : cases) {
      // The snapshot is taken anew for each case and compared byte for byte, which also catches a
      // change in a field no case mentions.
      const DeviceConfig before = deviceConfig;
      Response r = webtest::post(
          "/config/eia709", eia709({{"bitrate0", c.bitrate0}, {"bitrate1", c.bitrate1}, {"dev_id1", c.dev_id1}}),
          admin);
      EXPECT_TRUE(has(r, std::string("<p class=\"warning\">") + c.error)) << c.bitrate0 << c.bitrate1 << c.dev_id1;
      EXPECT_FALSE(has(r, "Successfully saved settings"));
      EXPECT_EQ(std::memcmp(&before, &deviceConfig, sizeof before), 0) << c.bitrate0 << c.bitrate1 << c.dev_id1;
    }
    // The device id typed is shown back (escaped) in its field.
    Response r = webtest::post(
        "/config/eia709", eia709({{"bitrate0", "78 kBit"}, {"bitrate1", "Backbone Mode"}, {"dev_id1", "8"}}), admin);
    // A refused form is drawn from what was sent, not from the stored configuration, so the user
    // can correct the entry.
    EXPECT_TRUE(has(r, "name=\"dev_id1\" size=\"2\" value=\"8\""));
    r = webtest::post("/config/eia709",
                      eia709({{"bitrate0", "78 kBit"}, {"bitrate1", "Backbone Mode"}, {"dev_id1", "\"><b>"}}), admin);
    // The quote is escaped along with the angle brackets; left as typed, it would end the value
    // attribute and the rest would be read as markup.
    EXPECT_TRUE(has(r, "value=\"&#34;&gt;&lt;b&gt;\""));
  });
}

// The default board has one FT-10 port whose rate is fixed. The page prints the rate as text and
// offers no save button, so the form here is one the page itself would not send; it must still be
// refused and store nothing.
TEST(WebEia709, APortWithoutChoicesShowsItsRateAndNoButtons) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    const DeviceConfig before = deviceConfig;
    Response r = webtest::post("/config/eia709", eia709({{"bitrate0", "Autodetect"}}), admin);
    EXPECT_TRUE(has(r, "<td>FT-10</td></tr>\n<tr><td class=\"tabhead2\">Bitrate:</td><td>78.1 kBit</td>")) << r.body;
    EXPECT_TRUE(has(r, "Error: Bitrate of EIA-709 port 1 invalid"));
    EXPECT_EQ(std::memcmp(&before, &deviceConfig, sizeof before), 0);
    EXPECT_FALSE(has(webtest::get("/config/eia709", admin), "name=\"save\""));
  });
}

// ---- the IP page ----

Fields ip_form(std::initializer_list<std::pair<std::string, std::string>> changes) {
  // A complete form the page accepts, so a test names just the fields it is about. Mask and
  // gateway are blank for the page to fill in, fac_default is on so that mac_addr may stay blank,
  // and auto_nat is missing because that box starts unchecked.
  Fields f{{"save", "Save Settings"},  {"auto_ip", "Disabled"},    {"ip_addr", "10.1.2.3"},
           {"ip_netmask", ""},         {"ip_gateway", ""},         {"hostname", "hall7"},
           {"domainname", "kodran.example"}, {"dns_server_1", "10.0.0.53"}, {"dns_server_2", ""},
           {"dns_server_3", ""},       {"nat_addr", ""},           {"fac_default", "on"},
           {"mac_addr", ""},           {"media_type", "Auto Detect"}, {"mcast_addr", ""},
           {"keep_alive", "Disable"},  {"ping_int", ""},           {"keep_alive_ip", ""}};
  // A change overwrites the field in its place and keeps the form's order. An empty value does not
  // remove the field: {"fac_default", ""} still sends the name, and the page takes that as
  // switched off.
  for (const auto& [k, v] : changes) {
    bool found = false;
    for (auto& [name, value] : f) {
      if (name == k) {
        value = v;
        found = true;
      }
    }
    // A name the basic form lacks, such as auto_nat, is added at the end.
    if (!found) f.emplace_back(k, v);
  }
  return f;
}

// Dotted text of an address whose first number is in the top byte: 0xC0A80701 gives 192.168.7.1.
std::string ip_text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

TEST(WebIp, FreshDeviceWarnsAndAStaticSaveFillsMaskAndGateway) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    Response r = webtest::get("/config/ip", admin);
    EXPECT_TRUE(has(r, "<p class=\"warning2\">Warning: IP Address and IP Gateway have to be different</p>"));
    EXPECT_TRUE(has(r, "<body leftmargin=\"0\" topmargin=\"0\" marginwidth=\"0\" marginheight=\"0\" "
                       "onLoad=\"config_ip_boxes();\">"));
    EXPECT_TRUE(has(r, "name=\"ip_gateway\" size=\"16\" value=\"192.168.1.254\""));
    EXPECT_TRUE(has(r, "<div id=\"MacFactory\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\"> "
                       "00 0C 4A 12 34 56</div>"));

    struct Case {
      const char* ip;
      const char* mask;
      const char* gateway;
      uint32_t want_mask;
      uint32_t want_gateway;
    } cases[] = {
        {"10.1.2.3", "", "", 0xFF000000, 0x0A000001},
        {"172.16.5.5", "", "", 0xFFFF0000, 0xAC100001},
        {"192.168.7.20", "", "", 0xFFFFFF00, 0xC0A80701},
        {"192.168.7.20", "255.255.255.128", "", 0xFFFFFF80, 0xC0A80701},
        {"192.168.7.20", "255.255.255.0", "192.168.7.9", 0xFFFFFF00, 0xC0A80709},
        {"", "", "", 0xFFFFFF00, 0xC0A80101},  // an empty address is the default one
    };
    for (const Case& c : cases) {
      r = webtest::post("/config/ip", ip_form({{"ip_addr", c.ip}, {"ip_netmask", c.mask}, {"ip_gateway", c.gateway}}),
                        admin);
      EXPECT_TRUE(has(r, kSaved)) << c.ip << r.body;
      EXPECT_EQ(CnipConfig.netmask, c.want_mask) << c.ip;
      EXPECT_EQ(CnipConfig.gateway, c.want_gateway) << c.ip;
      EXPECT_FALSE(has(r, "Warning: IP Address and IP Gateway"));
      EXPECT_TRUE(has(r, "name=\"ip_gateway\" size=\"16\" value=\"" + ip_text(c.want_gateway) + "\"")) << c.ip;
    }
    EXPECT_EQ(std::string(CnipConfig.domain_name), "kodran.example");
    EXPECT_EQ(CnipConfig.dns[0], 0x0A000035u);
    EXPECT_EQ(CnipConfig.dns[1], 0u);
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP), 0);
    // DHCP and BOOTP keep the stored addresses, whatever the fields hold.
    const uint32_t ip = CnipConfig.ip;
    // "junk" would be refused as a static address. Under DHCP the save succeeds and the stored
    // address stays, so the fields are not checked at all.
    r = webtest::post("/config/ip", ip_form({{"auto_ip", "DHCP"}, {"ip_addr", "junk"}, {"dns_server_1", "x"}}), admin);
    EXPECT_TRUE(has(r, kSaved));
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP), CNIPCFG_DHCP);
    EXPECT_EQ(CnipConfig.ip, ip);
    r = webtest::post("/config/ip", ip_form({{"auto_ip", "BOOTP"}}), admin);
    // The two flags exclude each other: choosing BOOTP also has to clear the DHCP flag left by the
    // save before.
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP), CNIPCFG_BOOTP);
    EXPECT_TRUE(has(r, "<option value=\"BOOTP\" selected>BOOTP</option>"));
  });
}

TEST(WebIp, RefusedSavesStoreNothingAndShowWhatWasTyped) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    const std::string long_name(256, 'a');
    struct Case {
      // An initializer_list does not own its strings. They live as long as the cases array because
      // it is initialized in place; a Case copied elsewhere must not outlive it.
      std::initializer_list<std::pair<std::string, std::string>> changes;
      const char* error;
    } cases[] = {
        {{{"ip_addr", "300.1.1.1"}}, "IP address invalid!"},
        {{{"ip_addr", "224.0.0.9"}}, "IP address invalid!"},
        {{{"ip_netmask", "255.255.0"}}, "IP netmask invalid!"},
        {{{"ip_addr", "10.0.0.255"}, {"ip_netmask", "255.255.255.0"}}, "IP address is broadcast address!"},
        {{{"ip_netmask", "255.0.255.0"}}, "IP netmask address not valid for this IP address!"},
        {{{"ip_gateway", "gw"}}, "IP gateway address invalid!"},
        {{{"ip_gateway", "11.0.0.1"}}, "IP gateway address not valid for this IP address/netmask combination!"},
        {{{"domainname", long_name}}, "Domain Name too long!"},
        {{{"hostname", long_name}}, "Hostname too long!"},
        {{{"dns_server_2", "1.2.3"}}, "DNS Server 2 address invalid!"},
        {{{"dns_server_3", "0.0.0.0"}}, "DNS Server 3 address invalid!"},
        {{{"nat_addr", "1.2.3.x"}}, "NAT address invalid!"},
        {{{"fac_default", ""}, {"mac_addr", "00 11 22"}}, "MAC address invalid!"},
        {{{"mcast_addr", "10.0.0.1"}}, "Multicast address invalid!"},
        {{{"keep_alive", "Auto IP"}, {"ping_int", "0"}}, "Keep Alive ping interval invalid!"},
        {{{"keep_alive", "Auto IP"}, {"ping_int", "-5"}}, "Keep Alive ping interval invalid!"},
        {{{"keep_alive", "Custom IP"}, {"ping_int", "30"}}, "Keep Alive IP address invalid!"},
    };
    for (const Case& c : cases) {
      const CnipConfigRecord before = CnipConfig;
      Response r = webtest::post("/config/ip", ip_form(c.changes), admin);
      EXPECT_TRUE(has(r, std::string("<span class=\"warning\">Error: ") + c.error + "</span>")) << c.error;
      EXPECT_FALSE(has(r, "Successfully saved"));
      EXPECT_EQ(std::memcmp(&before, &CnipConfig, sizeof before), 0) << c.error;
    }
    // Two errors at once, and the typed text shown back escaped (no
    // address warning on a refused form).
    Response r = webtest::post("/config/ip", ip_form({{"ip_addr", "<b>"}, {"mcast_addr", "1"}}), admin);
    EXPECT_TRUE(has(r, "Error: IP address invalid!</span><br><span class=\"warning\">Error: Multicast address "
                       "invalid!</span>"));
    EXPECT_TRUE(has(r, "name=\"ip_addr\" size=\"16\" value=\"&lt;b&gt;\""));
    EXPECT_FALSE(has(r, "Warning: IP Address and IP Gateway"));

    // Automatic NAT while the router is its channel's server: refused, the
    // box shown unchecked.
    CnipConfig.flags |= CNIPCFG_CS;
    const CnipConfigRecord before = CnipConfig;
    r = webtest::post("/config/ip", ip_form({{"auto_nat", "on"}}), admin);
    EXPECT_TRUE(has(r, "Error: Cannot enable automatic NAT router discovery if configuration server is enabled!"));
    // The two spaces before onClick are where "checked" would stand.
    EXPECT_TRUE(has(r, "name=\"auto_nat\" value=\"on\"  onClick"));
    EXPECT_EQ(std::memcmp(&before, &CnipConfig, sizeof before), 0);
  });
}

// The saves are followed by questions to the running system, not just to the stored record: the
// network driver for the media, the socket layer for the host name and the K852 back-end for its
// options. No reset comes in between.
TEST(WebIp, MediaHostNameAndAutomaticNatChangeAtOnce) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    // Without a running back-end there would be no options to read, and the automatic NAT part
    // would test nothing.
    ASSERT_NE(cnipBeCtx, nullptr);
    Response r = webtest::post("/config/ip",
                               ip_form({{"media_type", "10Mbps/Half-Duplex"}, {"hostname", "hall7"}, {"auto_nat", "on"},
                                        {"fac_default", ""}, {"mac_addr", "02:11:22:33:44:55"},
                                        {"mcast_addr", "239.1.2.3"}, {"keep_alive", "Custom IP"},
                                        {"ping_int", "30"}, {"keep_alive_ip", "10.0.0.9"}}),
                               admin);
    EXPECT_TRUE(has(r, kSaved)) << r.body;
    EXPECT_EQ(CnipConfig.link, WEB_MEDIA_10_HALF);
    ifmediareq media{};
    ASSERT_EQ(rtems_bsdnet_ifconfig("eth0", BSD_SIOCGIFMEDIA, &media), 0);
    EXPECT_EQ(uint32_t(media.ifm_current), WEB_MEDIA_10_HALF);
    char name[64] = {};
    ASSERT_EQ(bsd_gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "hall7");
    k852_be_options opts{};
    ASSERT_EQ(k852_be_options_get(cnipBeCtx, &opts), 0);
    // Automatic NAT sets two option bits, of values 1 and 4. Both are expected here, and both must
    // be gone after it is switched off.
    EXPECT_EQ(opts.flags & 5, 5u);
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_AUTO_NAT | CNIPCFG_OWN_MAC | CNIPCFG_KEEPALIVE),
              CNIPCFG_AUTO_NAT | CNIPCFG_OWN_MAC | CNIPCFG_KEEPALIVE);
    EXPECT_EQ(CnipConfig.mac[0], 0x02);
    EXPECT_EQ(CnipConfig.mcast_cnt, 1);
    EXPECT_EQ(CnipConfig.keepalive_ip, 0x0A000009u);
    EXPECT_EQ(CnipConfig.keepalive_interval, 30u);
    // The page shows what is stored, the NAT text of automatic NAT.
    EXPECT_TRUE(has(r, "<option value=\"10Mbps/Half-Duplex\" selected>"));
    EXPECT_TRUE(has(r, "name=\"auto_nat\" value=\"on\" checked"));
    EXPECT_TRUE(has(r, "visibility: hidden\">no NAT</div>"));
    // Typed with colons, the address comes back in the page's own form: two digits per byte, a
    // blank before each, including the first.
    EXPECT_TRUE(has(r, "name=\"mac_addr\" size=\"20\" value=\" 02 11 22 33 44 55\""));
    EXPECT_TRUE(has(r, "<option value=\"Custom IP\" selected>"));
    EXPECT_TRUE(has(r, "name=\"ping_int\" size=\"6\" value=\"30\""));

    // Off again: the back-end's bits go, the NAT address is kept; an
    // unknown media text keeps the word.
    r = webtest::post("/config/ip", ip_form({{"nat_addr", "81.2.3.4"}, {"media_type", "1Gbps"}}), admin);
    // This form leaves out auto_nat and has fac_default on again, so it undoes both choices. The
    // media text "1Gbps" is not an error: the save succeeds and the link word from the first save
    // stays.
    EXPECT_TRUE(has(r, kSaved));
    ASSERT_EQ(k852_be_options_get(cnipBeCtx, &opts), 0);
    EXPECT_EQ(opts.flags & 5, 0u);
    EXPECT_EQ(CnipConfig.flags & CNIPCFG_AUTO_NAT, 0);
    EXPECT_EQ(CnipConfig.nat_ip, 0x51020304u);
    EXPECT_EQ(CnipConfig.link, WEB_MEDIA_10_HALF);
    EXPECT_TRUE(has(r, "visibility: hidden\">unknown</div>"));
    EXPECT_TRUE(has(r, "name=\"fac_default\" value=\"on\" checked"));
    EXPECT_EQ(CnipConfig.mac[0], 0x00);  // the factory address again
  });
}

// Two starts share one state file: the first stores the choice of DHCP, which takes effect at the
// next start, and the second runs with it.
TEST(WebIp, DhcpWithoutLeaseShowsZeroAddresses) {
  const std::string state = "web-ip-dhcp";
  // A file left by an earlier run would give the first start settings of its own.
  std::remove(tavrotest::state_file(state.c_str()).c_str());
  webtest::on_board(webtest::board(10, state.c_str()), [] {
    Response r = webtest::post("/config/ip", ip_form({{"auto_ip", "DHCP"}}), webtest::admin_login());
    EXPECT_TRUE(has(r, kSaved));
  });
  // The next start asks for a lease that the simulated LAN never gives:
  // the product keeps its web server for the lease, the test starts it.
  apptest::Board again = webtest::board(10, state.c_str());
  // The second start must find the flash as the first one left it; writing it anew would lose the
  // stored DHCP choice.
  again.write_boot_flash = false;
  webtest::on_board(again, [] {
    // Both conditions are needed for the zeros below to mean anything: DHCP in use, and no address
    // obtained.
    ASSERT_TRUE(DhcpActive());
    ASSERT_FALSE(DhcpLeased());
    // The server has to be up before the login, which already goes through it.
    ASSERT_EQ(StartWebserver(), 0);
    Response r = webtest::get("/config/ip", webtest::admin_login());
    // These rows are the running values. With no lease they are zero, whatever static addresses
    // the record still holds.
    EXPECT_TRUE(has(r, "<td class=\"tabhead2\" width=\"200\">IP Address:</td><td>0.0.0.0</td></tr>\n"
                       "<tr><td class=\"tabhead2\">IP Netmask:</td><td>0.0.0.0</td></tr>\n"
                       "<tr><td class=\"tabhead2\">IP Gateway:</td><td>0.0.0.0</td></tr>"))
        << r.body;
    EXPECT_TRUE(has(r, "<option value=\"DHCP\" selected>DHCP</option>"));
  });
  // Reached even when an ASSERT in the second start fails, because that returns from the lambda
  // and not from the test.
  std::remove(tavrotest::state_file(state.c_str()).c_str());
}

}  // namespace
