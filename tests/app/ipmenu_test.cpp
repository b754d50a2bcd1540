// The console's IP configuration menu on a Brisa (platform 7) typed at as
// an operator would: the static screen, the address rules (guessed netmask
// and gateway with their warnings, refused addresses kept), DHCP with and
// without a lease, the entries of the other keys, and what "x" changes at
// once.
#include "firmware/app/ipmenu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "firmware/k852/k852_be.h"
#include "platform/bsdnet/dhcp_model.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"
#include "platform/hw/mii_phy.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

const std::vector<uint8_t> kMac = {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56};

Board ip_board(const char* name = nullptr) {
  Board b;
  b.platform = 7;
  b.tags.push_back({80, kMac});
  if (name != nullptr) b.backing_file = tavrotest::state_file(name);
  return b;
}

// The menu with what is typed; its output.
std::string menu(const std::string& typed) {
  apptest::type_on_console(typed);
  testing::internal::CaptureStdout();
  UiIPConfigMenu();
  return testing::internal::GetCapturedStdout();
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

size_t count(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
  return n;
}

TEST(IpMenu, StaticScreenShowsTheStoredConfiguration) {
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    const std::string out = menu("q\n");
    EXPECT_TRUE(has(out,
                    "\nIP Configuration Menu\n=====================\n"
                    "[1]  DHCP/BOOTP               : disabled\n"
                    "[2]  IP Address               : 192.168.1.254\n"
                    "[3]  IP Netmask               : 255.255.255.0\n"
                    "[4]  IP Gateway               : 192.168.1.254\n"
                    "[5]  Hostname                 : newbrisa\n"
                    "[6]  Domainname               : \n"
                    "[7]  DNS Servers              : none\n"
                    "[8]  NAT Address              : Auto (no NAT)\n"
                    "[9]  MAC Address              : 00 0C 4A 12 34 56 (factory default)\n"
                    "\n[0]  Multicast Address        : none\n"
                    "[a]  Connection Keep Alive    : disabled\n"
                    "[b]  Link Speed & Duplex      : Auto Detect\n"
                    "\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: "))
        << out;
  });
}

// Keys 2-4 from the stored configuration: what is stored after "x", and
// the warnings on the way.
TEST(IpMenu, AddressNetmaskAndGatewayFollowTheirRules) {
  constexpr uint32_t kIp = 0xC0A801FE, kMask = 0xFFFFFF00;
  struct Case {
    const char* what;
    uint32_t mask, gateway;  // stored before
    const char* typed;
    uint32_t ip_after, mask_after, gateway_after;
    const char* says;  // "" for nothing special
  } cases[] = {
      {"none: both guessed", 0, 0, "2\n10.1.2.3\n", 0x0A010203, 0xFF000000, 0x0A000001, ""},
      {"netmask fits, gateway does not", kMask, kIp, "2\n10.1.2.3\n", 0x0A010203, kMask, 0x0A010201,
       "\nWARNING: IP gateway address is not valid for this IP address/netmask combination!\n         The IP gateway "
       "address was reset to a default value ...\n"},
      {"broadcast refused", kMask, kIp, "2\n192.168.1.255\n", kIp, kMask, kIp, "\nInvalid IP address!\n"},
      {"multicast refused", kMask, kIp, "2\n224.0.0.1\n", kIp, kMask, kIp, "\nInvalid IP address!\n"},
      {"not an address", kMask, kIp, "2\n300.1.1.1\n", kIp, kMask, kIp, "\nInvalid IP address!\n"},
      {"netmask with a hole", kMask, kIp, "3\n255.0.255.0\n", kIp, kMask, kIp,
       "\nWARNING: IP netmask is not valid for this IP address!\n         The IP netmask was reset to a default value "
       "...\n"},
      {"netmask 0 is guessed", kMask, kIp, "3\n0.0.0.0\n", kIp, kMask, kIp, ""},
      {"gateway elsewhere", kMask, kIp, "4\n10.9.9.9\n", kIp, kMask, 0xC0A80101,
       "\nWARNING: IP gateway address is not valid"},
      {"gateway in the subnet", kMask, kIp, "4\n192.168.1.9\n", kIp, kMask, 0xC0A80109, ""},
  };
  apptest::run(ip_board(), [&] {
    ASSERT_TRUE(apptest::start_product());
    const CnipConfigRecord start = CnipConfig;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      CnipConfig = start;
      CnipConfig.netmask = c.mask;
      CnipConfig.gateway = c.gateway;
      const std::string out = menu(std::string(c.typed) + "x\n\n");
      EXPECT_EQ(CnipConfig.ip, c.ip_after);
      EXPECT_EQ(CnipConfig.netmask, c.mask_after);
      EXPECT_EQ(CnipConfig.gateway, c.gateway_after);
      if (c.says[0] != 0) {
        EXPECT_TRUE(has(out, c.says)) << out;
      }
      EXPECT_EQ(count(out, "WARNING"), std::string(c.says).find("WARNING") != std::string::npos ? 1u : 0u) << out;
      // Only a change is stored, with the reset notice.
      const bool changed = c.ip_after != kIp || c.mask_after != c.mask || c.gateway_after != c.gateway;
      EXPECT_EQ(has(out, "Changes will take effect after a reset!\nPress <RETURN> to continue "), changed) << out;
    }
    CnipConfig = start;
  });
}

// DHCP started at boot: the lease's values, keys 2, 3, 4, 6 and 7 refused,
// the host name taken; without a lease the zero addresses.
TEST(IpMenu, DhcpShowsTheLeaseAndRefusesTheStaticKeys) {
  for (bool leased : {true, false}) {
    SCOPED_TRACE(leased);
    Board b = ip_board("ipmenu-dhcp");
    apptest::store_ip_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_DHCP; });
    b.write_boot_flash = false;
    apptest::run(b, [&] {
      bsdnet_dhcp_lease lease;
      lease.addr = bsd_htonl(0xC0A80107);
      lease.netmask = bsd_htonl(0xFFFFFF00);
      lease.gateway = bsd_htonl(0xC0A80101);
      lease.dns[0] = bsd_htonl(0xC0A80135);
      bsdnet_dhcp_set_lease(leased ? &lease : nullptr);
      ASSERT_TRUE(apptest::start_product());
      apptest::sleep_ms(2000);
      const std::string out = menu("2\n3\n4\n6\n7\n5\nbrisa-dhcp\nx\n\n");
      EXPECT_TRUE(has(out, "[1]  DHCP/BOOTP               : DHCP\n")) << out;
      if (leased) {
        EXPECT_TRUE(has(out,
                        "     IP Address               : 192.168.1.7\n"
                        "     IP Netmask               : 255.255.255.0\n"
                        "     IP Gateway               : 192.168.1.1\n"
                        "[5]  Hostname                 : newbrisa\n"
                        "     Domainname               : \n"
                        "     DNS Servers              : 192.168.1.53\n"))
            << out;
      } else {
        EXPECT_TRUE(has(out,
                        "     IP Address               : 0.0.0.0\n     IP Netmask               : 0.0.0.0\n"
                        "     IP Gateway               : 0.0.0.0\n[5]  Hostname                 : newbrisa\n"
                        "     Domainname               : \n     DNS Servers              : none\n"))
            << out;
      }
      EXPECT_EQ(count(out, "Invalid choice!"), 5u) << out;
      EXPECT_STREQ(CnipConfig.host_name, "brisa-dhcp");
      char name[64] = {};
      bsd_gethostname(name, sizeof name);
      EXPECT_STREQ(name, "brisa-dhcp");
      bsdnet_dhcp_set_lease(nullptr);
    });
    std::remove(b.backing_file.c_str());
  }
}

// The entries of keys 7, 8, 9, 0 and a: refused values are said and leave
// what was there; the screen shows what was taken.
TEST(IpMenu, EntriesOfTheOtherKeys) {
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    const std::string out = menu(
        // DNS: an invalid address asks again for the same server; 0 clears.
        "7\n300.1.1.1\n10.0.0.53\n0.0.0.0\n10.0.0.54\n"
        // NAT: discovery off with an address; an invalid one is refused.
        "8\nn\n10.20.30.40\n8\nn\n224.1.1.1\n"
        // MAC: a new one, then back to the factory's.
        "9\ny\n02:00:00:00:00:01\n9\ny\nzz:00:00:00:00:01\n"
        // Multicast: a group, then a unicast address refused.
        "0\n239.1.2.3\n0\n10.0.0.1\n"
        // Keep-alive: one day is the longest interval.
        "a\n1\n86401\na\n2\n10.0.0.9\n86400\n"
        "q\n");
    EXPECT_EQ(count(out, "\nInvalid IP address!\n"), 2u) << out;
    EXPECT_TRUE(has(out, "Enter new address of DNS server 1: Invalid input!\n\nInvalid IP address!\n"
                         "Enter new address of DNS server 1: Enter new address of DNS server 2: "))
        << out;
    EXPECT_TRUE(has(out, "[7]  DNS Servers              : 10.0.0.53 10.0.0.54\n")) << out;
    EXPECT_TRUE(has(out, "[8]  NAT Address              : 10.20.30.40\n")) << out;
    EXPECT_TRUE(has(out, "[9]  MAC Address              : 02 00 00 00 00 01\n")) << out;
    // The second, invalid MAC entry puts the factory's back.
    const size_t last = out.rfind("[9]  MAC Address");
    EXPECT_EQ(out.substr(last, 80).find("00 0C 4A 12 34 56 (factory default)\n"), 32u) << out.substr(last, 80);
    EXPECT_TRUE(has(out, "[0]  Multicast Address        : 239.1.2.3\n")) << out;
    EXPECT_TRUE(has(out, "\nInvalid multicast address!\n")) << out;
    EXPECT_EQ(out.substr(out.rfind("[0]  Multicast")).find("239.1.2.3"), 32u);
    EXPECT_TRUE(has(out, "Valid range is 1 to 86400!\n")) << out;
    EXPECT_TRUE(has(out, "[a]  Connection Keep Alive    : enabled (IP 10.0.0.9, interval 86400 s)\n")) << out;
    // "q": nothing of it was stored.
    EXPECT_EQ(CnipConfig.dns[0], 0u);
    EXPECT_EQ(CnipConfig.flags & CNIPCFG_KEEPALIVE, 0u);
  });
}

// "x" sets the link and the host name at once, starts the keep-alive and
// tells the K852 back-end the NAT discovery is off; a second "x" with
// nothing changed stores nothing.
TEST(IpMenu, ExitAndSaveActsAtOnceAndOnlyOnAChange) {
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    k852_be_options o{};
    ASSERT_EQ(k852_be_options_get(cnipBeCtx, &o), 0);
    EXPECT_EQ(o.flags & 5u, 5u);
    std::string out = menu("b\n4\n5\nbrisa-under-test\na\n1\n30\n8\nn\n0.0.0.0\nx\n\n");
    EXPECT_TRUE(has(out, "[b]  Link Speed & Duplex      : 10Mbps/Full-Duplex\n")) << out;
    EXPECT_TRUE(has(out, "Changes will take effect after a reset!\n")) << out;
    EXPECT_EQ(CnipConfig.link, 0x100023u);
    EXPECT_EQ(hw::mii_phy::reg(0) & 0x3100, 0x0100);  // forced, 10 Mbit/s, full duplex
    char name[64] = {};
    bsd_gethostname(name, sizeof name);
    EXPECT_STREQ(name, "brisa-under-test");
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_KEEPALIVE | CNIPCFG_AUTO_NAT), CNIPCFG_KEEPALIVE);
    ASSERT_EQ(k852_be_options_get(cnipBeCtx, &o), 0);
    EXPECT_EQ(o.flags & 5u, 0u);
    out = menu("x\n");
    EXPECT_FALSE(has(out, "Changes will take effect")) << out;
  });
}

// The link menu's five words, and the screen's names of them.
TEST(IpMenu, LinkChoicesSetTheMediaWords) {
  struct Case {
    char key;
    uint32_t word;
    const char* shown;
  } cases[] = {{'1', 0x20, "Auto Detect"},
               {'2', 0x100026, "100Mbps/Full-Duplex"},
               {'3', 0x200026, "100Mbps/Half-Duplex"},
               {'4', 0x100023, "10Mbps/Full-Duplex"},
               {'5', 0x200023, "10Mbps/Half-Duplex"}};
  apptest::run(ip_board(), [&] {
    ASSERT_TRUE(apptest::start_product());
    for (const Case& c : cases) {
      const std::string out = menu(std::string("b\n") + c.key + "\nx\n\n");
      EXPECT_EQ(CnipConfig.link, c.word) << c.key;
      EXPECT_TRUE(has(out, std::string("[b]  Link Speed & Duplex      : ") + c.shown + "\n")) << out;
    }
    const std::string out = menu("b\n6\nq\n");
    EXPECT_TRUE(has(out, "Please choose: \nInvalid choice!\n")) << out;
  });
}

}  // namespace
