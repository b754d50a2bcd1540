// The IP side's start on a board with an Ethernet port (platform 7): the
// stored IP configuration and its defaults, the TCP/IP stack's start with
// a static address or DHCP, the IP port, the CN/IP device, its LED, the
// router's own configuration server and the KDISCO configuration sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/boardstate.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/karm.h"
#include "firmware/app/product.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/drivers/led.h"
#include "firmware/k852/kdisco_be.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "platform/bsdnet/dhcp_model.h"
#include "platform/bsdnet/netif.h"
#include "platform/hw/led_panel.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

constexpr uint32_t kNvId = 512;
const std::vector<uint8_t> kMac = {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56};

// The time of day a router's clock gives (the configuration server's
// lists carry it); set before each start.
void set_clock() {
  OssiTimeval t{1798000000, 0};
  _OssiClockSetTOD(&t);
}

Board ip_board(const char* name = nullptr) {
  Board b;
  b.platform = 7;
  b.tags.push_back({80, kMac});
  if (name != nullptr) b.backing_file = tavrotest::state_file(name);
  return b;
}

uint32_t eth0() {
  uint32_t a = 0;
  rtems_bsdnet_ifconfig("eth0", BSD_SIOCGIFADDR, &a);
  return a;
}

// Stores an IP configuration made from the defaults by `edit` on the
// board's flash, as a backup restore would before the next start.
template <typename Edit>
void store_config(const Board& b, Edit edit) {
  apptest::run(b, [&] {
    static CnipConfigRecord rec;
    bootArg.uiDefIpAddr = 0xC0A801FE;
    bootArg.uiDefNetmask = 0xFFFFFF00;
    bootArg.uiDefGateway = 0xC0A801FE;
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(kNvId, &size, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemMap(kNvId, &rec, sizeof rec, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
    CnipConfigDefaults(&rec);
    edit(rec);
    ASSERT_EQ(OssiNvMemSync(kNvId), OSSI_OK);
  });
}

// The status that ends the line starting with `line` ("Passed" or
// "Failed", which may come after a line the stack printed in between, else
// the line's last word), and the width of the line.
size_t status_of(const std::string& out, const std::string& line, std::string* status) {
  size_t at = out.find(line);
  if (at == std::string::npos) return at;
  size_t end = out.find('\n', at);
  std::string whole = out.substr(at, end - at);
  *status = whole.substr(whole.find_last_of(' ') + 1);
  size_t p = out.find("Passed", at), f = out.find("Failed", at);
  size_t first = std::min(p, f);
  if (first != std::string::npos && first < at + 200) *status = out.substr(first, 6);
  return whole.size();
}

// A new board stores the defaults (native byte order, as the NV area keeps
// them), starts the stack with the static default address, allocates the
// IP port and starts the CN/IP device on it.
TEST(IpStart, NewBoardStoresTheDefaultsAndStartsTheDevice) {
  apptest::run(ip_board(), [] {
    testing::internal::CaptureStdout();
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    std::string out = testing::internal::GetCapturedStdout();
    std::string status;
    EXPECT_EQ(status_of(out, "Starting TCP/IP networking", &status), 65u) << out;
    EXPECT_EQ(status, "Passed");
    EXPECT_EQ(status_of(out, "Ethernet device eth0 detected ", &status), 65u) << out;
    EXPECT_EQ(status, "Passed");

    std::vector<uint8_t> f = tavrotest::read_file(kNvId);
    ASSERT_EQ(f.size(), 12u + 700u);
    EXPECT_EQ(tavrotest::le32(f, 8), 700u);
    const uint8_t* d = f.data() + 12;
    const uint8_t addr[8] = {0xFE, 0x01, 0xA8, 0xC0, 0x00, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(d, addr, 8), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(d + 8), "newbrisa");
    EXPECT_EQ(d[264], 0);
    EXPECT_EQ(std::memcmp(d + 520, addr, 4), 0);  // gateway = the address
    // The MAC address is taken from tag 80 at every start, not stored.
    EXPECT_EQ(std::memcmp(CnipConfig.mac, kMac.data(), 6), 0);
    EXPECT_EQ(d[568], 0x80);
    EXPECT_EQ(d[580], 32);
    for (size_t i : {524u, 528u, 532u, 544u, 560u, 564u, 572u, 576u}) EXPECT_EQ(tavrotest::le32(f, 12 + i), 0u) << i;

    EXPECT_EQ(EthPresent(), 1);
    EXPECT_EQ(DhcpActive(), 0);
    const int32_t ip = PortGetClassPort(PORT_CLASS_IP, 0);
    ASSERT_EQ(ip, 2);
    EXPECT_STREQ(PortGetDeviceName(ip), "KdiCNIP1");
    EXPECT_STREQ(PortGetDisplayName(ip), "EIA852");
    EXPECT_TRUE(PortActive(ip));
    EXPECT_NE(pCnipCtx, nullptr);
    EXPECT_EQ(pCsCtx, nullptr);
    EXPECT_EQ(eth0(), 0xFE01A8C0u);
  });
}

// An area of another size is reported and resets the board at every
// start; it is never rewritten.
TEST(IpStart, ConfigurationOfAnotherSizeResetsAndIsKept) {
  Board b = ip_board("ip-size");
  static uint8_t small[64];
  apptest::run(b, [] {
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(kNvId, &size, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemMap(kNvId, small, sizeof small, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
    for (size_t i = 0; i < sizeof small; ++i) small[i] = uint8_t(i);
    ASSERT_EQ(OssiNvMemSync(kNvId), OSSI_OK);
  });
  b.write_boot_flash = false;
  for (int start = 0; start < 2; ++start) {
    std::string out;
    EXPECT_EQ(apptest::run_child(b, [] { apptest::start_product(); }, &out), tavrotest::kChildReset);
    EXPECT_NE(out.find("Fatal Error/Reset 0x3100040: Could not map NV memory area for CNIP configuration"),
              std::string::npos)
        << out;
  }
  apptest::run(b, [] {
    std::vector<uint8_t> f = tavrotest::read_file(kNvId);
    ASSERT_EQ(f.size(), 12u + 64u);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(f[12 + i], uint8_t(i));
  });
  std::remove(b.backing_file.c_str());
}

// The router as its channel's configuration server: the server starts
// before the device, with the channel "default" and the router's own
// device as its local member; the device is tied to it.  CSStop undoes it.
TEST(IpStart, ServerFlagStartsTheLocalServerWithTheRouterAsItsMember) {
  Board b = ip_board("ip-cs");
  store_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_CS; });
  b.write_boot_flash = false;
  apptest::run(b, [] {
    testing::internal::CaptureStdout();
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    std::string out = testing::internal::GetCapturedStdout();
    std::string status;
    EXPECT_EQ(status_of(out, "Starting configuration server ", &status), 65u) << out;
    EXPECT_EQ(status, "Passed");
    ASSERT_NE(pCsCtx, nullptr);
    ASSERT_NE(pCnipCtx, nullptr);
    cnip_cs_chnl_info chnl{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
    EXPECT_STREQ(chnl.name, "default");
    ASSERT_EQ(chnl.members, 1);
    cnip_cs_member_info m{};
    ASSERT_GE(cnip_cs_member_get(pCsCtx, chnl.first_uid, &m), 0);
    EXPECT_STREQ(m.name, "local");
    EXPECT_EQ(m.flags & CNIP_CSDEV_LOCAL, CNIP_CSDEV_LOCAL);
    EXPECT_EQ(m.ip, 0xC0A801FEu);
    EXPECT_EQ(m.port, 1628);
    EXPECT_EQ(hw::led_panel::state(8), 1u);
    cnip_ccrtr_options o{};
    ASSERT_EQ(cnip_ccrtr_options_get(pCnipCtx, &o), 0);
    EXPECT_EQ(o.flags & 0x88u, 0x08u);  // fixed server, member CRs not in a file
    EXPECT_EQ(o.cs_ip, 0xC0A801FEu);
    EXPECT_EQ(o.cs_port, 1629);
    // Its only member is the router itself: nothing to ping.
    uint32_t addr = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CnipCsPingAddrFn(&addr), -1);

    EXPECT_EQ(CSStop(), 0);
    EXPECT_EQ(pCsCtx, nullptr);
    EXPECT_EQ(cnipCsPingAddrFn, nullptr);
    EXPECT_EQ(hw::led_panel::state(8), 0u);
    ASSERT_EQ(cnip_ccrtr_options_get(pCnipCtx, &o), 0);
    EXPECT_EQ(o.flags & 0x88u, 0x80u);
    // A second start finds the stored channel and its member again and
    // adds nothing.
    ASSERT_EQ(CSStart(), 0);
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
    EXPECT_EQ(chnl.members, 1);
  });
  std::remove(b.backing_file.c_str());
}

// Configurations the start refuses parts of: each leaves the chip ports
// working.
TEST(IpStart, RefusedSettingsStartWhatTheyCan) {
  struct Case {
    const char* what;
    void (*edit)(CnipConfigRecord&);
    const char* line;    // a line the start prints
    const char* status;  // how that line ends
    bool device;         // the CN/IP device runs
    bool server;
  };
  const Case cases[] = {
      {"server and device on one port", [](CnipConfigRecord& r) {
         r.flags |= CNIPCFG_CS | CNIPCFG_OWN_DEV_PORT | CNIPCFG_OWN_CS_PORT;
         r.dev_port = r.cs_port = 1700;
       },
       "Starting configuration server ", "Failed", true, false},
      {"address 0.0.0.0", [](CnipConfigRecord& r) { r.ip = r.gateway = 0; },
       "Warning 0x10000d: Could not open EIA852 port due to bad IP configuration", "configuration", false, false},
      {"an address the stack refuses", [](CnipConfigRecord& r) { r.ip = r.gateway = 0xE0000001; },
       "Starting TCP/IP networking", "Failed", false, false},
  };
  for (const Case& c : cases) {
    Board b = ip_board("ip-refused");
    store_config(b, c.edit);
    b.write_boot_flash = false;
    apptest::run(b, [&] {
      testing::internal::CaptureStdout();
      set_clock();
    ASSERT_TRUE(apptest::start_product()) << c.what;
      std::string out = testing::internal::GetCapturedStdout();
      std::string status;
      EXPECT_NE(status_of(out, c.line, &status), std::string::npos) << c.what << "\n" << out;
      EXPECT_EQ(status, c.status) << c.what << "\n" << out;
      EXPECT_EQ(pCnipCtx != nullptr, c.device) << c.what;
      EXPECT_EQ(pCsCtx != nullptr, c.server) << c.what;
      EXPECT_TRUE(PortActive(0) && PortActive(1)) << c.what;
      if (!c.device) {
        EXPECT_EQ(hw::led_panel::state(CNIP_IP_LED), 0u) << c.what;
      }
    });
    std::remove(b.backing_file.c_str());
  }
}

// A stored multicast count above one (only a restored backup holds one)
// puts one group into the device's start record.
TEST(IpStart, MulticastCountAboveOneGivesOneGroup) {
  Board b = ip_board("ip-mcast");
  store_config(b, [](CnipConfigRecord& r) {
    r.mcast_cnt = 3;
    r.mcast_ip = 0xEF010203;
  });
  b.write_boot_flash = false;
  static cnip_ccrtr_init_cfg seen;
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product(
        [](BootArg& a) { a.pfnCnipInitCfg = [](void* rec) { seen = *static_cast<cnip_ccrtr_init_cfg*>(rec); }; }));
    EXPECT_EQ(seen.mcast_cnt, 1);
    EXPECT_EQ(seen.mcast.ip, 0xEF010203u);
    EXPECT_EQ(seen.mcast.port, 1628);
    EXPECT_EQ(seen.flags, 0x991u);  // no local server: member CRs in a file
    EXPECT_EQ(seen.cs_ip, 0xC0A801FEu);
    EXPECT_EQ(seen.cs_port, 1629);
  });
  std::remove(b.backing_file.c_str());
}

// What the IP LED's level of the device state asks for (the port's
// offline indication, a more urgent level, may cover it).
LedLevel ip_level(uint32_t level) { return led_ctrl[CNIP_IP_LED].levels[level]; }

// The IP LED follows the device's operational state: green once the
// device registered with the router's own server; without a server it
// blinks red every 500 ms.
TEST(IpStart, IpLedBlinksWhileNoServerAnswers) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    apptest::sleep_ms(3000);
    EXPECT_EQ(cnip_cc_get_opstate(pCnipCtx), CNIP_OPSTATE_NO_CHANNEL);
    EXPECT_EQ(ip_level(10).active, 0u);
    int red = 0, off = 0;
    for (int i = 0; i < 8; ++i) {
      apptest::sleep_ms(250);
      LedLevel l = ip_level(7);
      if (l.active && l.state == LED_SECOND) ++red;
      if (l.active && l.state == LED_OFF) ++off;
    }
    EXPECT_GE(red, 2);
    EXPECT_GE(off, 2);
  });
}

TEST(IpStart, IpLedFollowsTheDeviceState) {
  Board b = ip_board("ip-led");
  store_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_CS; });
  b.write_boot_flash = false;
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    for (int i = 0; i < 50 && cnip_cc_get_opstate(pCnipCtx) != CNIP_OPSTATE_REGISTERED; ++i) apptest::sleep_ms(100);
    EXPECT_EQ(cnip_cc_get_opstate(pCnipCtx), CNIP_OPSTATE_REGISTERED);
    EXPECT_EQ(ip_level(10).state, LED_FIRST);
    struct {
      uint32_t state;
      uint32_t led;
    } cases[] = {{CNIP_OPSTATE_REGISTERING, LED_BOTH}, {CNIP_OPSTATE_DOWN, LED_SECOND}, {CNIP_OPSTATE_REGISTERED, LED_FIRST}};
    for (const auto& c : cases) {
      CNIPOpstateCallback(pCnipCtx, c.state, nullptr);
      EXPECT_EQ(ip_level(10).active, 1u) << c.state;
      EXPECT_EQ(ip_level(10).state, c.led) << c.state;
      EXPECT_EQ(ip_level(7).active, 0u) << c.state;
    }
  });
  std::remove(b.backing_file.c_str());
}

kdisco_cfg ip_set(uint32_t ip, uint32_t mask, uint32_t gw) {
  kdisco_cfg k{};
  k.kind = KDISCO_KIND_IP;
  k.ip.flags = KDISCO_F_AUTO_NAT;
  k.ip.ip = ip;
  k.ip.netmask = mask;
  k.ip.gateway = gw;
  std::snprintf(k.ip.host_name, sizeof k.ip.host_name, "newbrisa");
  k.ip.port = 1628;
  return k;
}

// KDISCO sets that change nothing: invalid addresses leave the stored
// configuration as it was (its host name too), the configuration already
// stored writes nothing, and none of them restarts the router.
TEST(IpStart, KdiscoSetsThatChangeNothingKeepTheConfiguration) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    const CnipConfigRecord before = CnipConfig;
    struct Case {
      const char* what;
      kdisco_cfg rec;
    } cases[] = {
        {"the stored one", ip_set(0xC0A801FE, 0xFFFFFF00, 0xC0A801FE)},
        {"address 0", ip_set(0, 0xFFFFFF00, 0)},
        {"multicast address", ip_set(0xE0000001, 0xFFFFFF00, 0)},
        {"broken netmask", ip_set(0xC0A80105, 0xFF00FF00, 0)},
        {"broadcast address", ip_set(0xC0A801FF, 0xFFFFFF00, 0)},
        {"gateway elsewhere", ip_set(0xC0A80105, 0xFFFFFF00, 0x0A000001)},
    };
    for (auto& c : cases) {
      const bool stored = c.what[0] == 't';
      std::snprintf(c.rec.ip.host_name, sizeof c.rec.ip.host_name, "%s", stored ? "newbrisa" : "other");
      // The stored one is taken (and changes nothing); the others are refused.
      EXPECT_EQ(kdisco_cb(nullptr, &c.rec, nullptr), stored ? 0 : 1) << c.what;
      EXPECT_EQ(std::memcmp(&CnipConfig, &before, sizeof before), 0) << c.what;
    }
    kdisco_cfg dns = ip_set(0xC0A80105, 0xFFFFFF00, 0);
    dns.ip.dns[1] = 0xFFFFFFFF;
    EXPECT_EQ(kdisco_cb(nullptr, &dns, nullptr), 1);
    EXPECT_EQ(std::memcmp(&CnipConfig, &before, sizeof before), 0) << "bad DNS";
    apptest::sleep_ms(500);
  });
}

// A locked router refuses a tool's IP configuration with a console line.
TEST(IpStart, KdiscoSetIsRefusedWhileAPasswordIsSet) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    std::snprintf(deviceConfig.password, sizeof deviceConfig.password, "secret");
    const CnipConfigRecord before = CnipConfig;
    kdisco_cfg k = ip_set(0xC0A80105, 0xFFFFFF00, 0);
    // The clock of the run-in test is refused the same way.
    kdisco_cfg clock{};
    clock.kind = KDISCO_KIND_RUN_IN;
    clock.rt.flags = KDISCO_F_SET_CLOCK;
    clock.rt.time = 86400;
    OssiTimeval rtc_before{};
    _OssiClockGetRTC(&rtc_before);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kdisco_cb(nullptr, &k, nullptr), 1);
    EXPECT_EQ(kdisco_cb(nullptr, &clock, nullptr), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::memcmp(&CnipConfig, &before, sizeof before), 0);
    OssiTimeval rtc{};
    _OssiClockGetRTC(&rtc);
    EXPECT_GE(rtc.tv_sec, rtc_before.tv_sec);
    EXPECT_NE(out.find("KDISCO: configuration refused, the device is locked"), std::string::npos) << out;
    deviceConfig.password[0] = 0;
  });
}

// A new address from a tool is stored (with its port flag when it is not
// the default port) and restarts the router.
TEST(IpStart, KdiscoSetStoresTheNewAddressAndRestarts) {
  Board b = ip_board("ip-kdisco");
  std::string out;
  EXPECT_EQ(apptest::run_child(b,
                               [] {
                                 set_clock();
    ASSERT_TRUE(apptest::start_product());
                                 kdisco_cfg k = ip_set(0xC0A80105, 0xFFFFFF00, 0xC0A80101);
                                 k.ip.port = 1700;
                                 std::snprintf(k.ip.domain_name, sizeof k.ip.domain_name, "lan");
                                 EXPECT_EQ(kdisco_cb(nullptr, &k, nullptr), 0);
                                 apptest::sleep_ms(5000);
                               },
                               &out),
            tavrotest::kChildReset)
      << out;
  b.write_boot_flash = false;
  apptest::run(b, [] {
    std::vector<uint8_t> f = tavrotest::read_file(kNvId);
    ASSERT_EQ(f.size(), 712u);
    EXPECT_EQ(tavrotest::le32(f, 12), 0xC0A80105u);
    EXPECT_EQ(tavrotest::le32(f, 12 + 520), 0xC0A80101u);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 12 + 264), "lan");
    EXPECT_EQ(f[12 + 560] | f[12 + 561] << 8, 1700);
    EXPECT_EQ(f[12 + 568], 0x88);
  });
  std::remove(b.backing_file.c_str());
}

// The web settings of a tool go to the device configuration (port 80
// stored as 0); the same settings again change nothing.
TEST(IpStart, KdiscoWebPortGoesToTheDeviceConfiguration) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    deviceConfig.web_port = 8080;
    kdisco_cfg k{};
    k.kind = KDISCO_KIND_IP;
    k.ip.flags = KDISCO_F_WEB_PORT | KDISCO_F_WEB_SERVER;
    k.ip.web_port = 80;
    EXPECT_EQ(SetKDiscoCfg(&k), 1);
    EXPECT_EQ(deviceConfig.web_port, 0);
    EXPECT_EQ(SetKDiscoCfg(&k), 0);
    k.ip.flags = KDISCO_F_WEB_SERVER;  // without the port flag: nothing
    EXPECT_EQ(SetKDiscoCfg(&k), 0);
  });
}

// DHCP: without a lease the device never starts and the chip ports work;
// with one the device and the IP port's node start after the start
// sequence, on the leased address.
TEST(IpStart, DhcpStartsTheDeviceOnlyWithALease) {
  for (bool leased : {false, true}) {
    Board b = ip_board("ip-dhcp");
    store_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_DHCP; });
    b.write_boot_flash = false;
    apptest::run(b, [&] {
      if (leased) {
        bsdnet_dhcp_lease lease;
        lease.addr = 0x0701A8C0;  // 192.168.1.7
        lease.netmask = 0x00FFFFFF;
        bsdnet_dhcp_set_lease(&lease);
      } else {
        bsdnet_dhcp_set_lease(nullptr);
      }
      testing::internal::CaptureStdout();
      set_clock();
    ASSERT_TRUE(apptest::start_product());
      apptest::sleep_ms(15000);
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find("Starting TCP/IP networking (DHCP/BOOTP)"), std::string::npos) << out;
      EXPECT_EQ(DhcpActive(), 1);
      EXPECT_TRUE(PortActive(0) && PortActive(1));
      EXPECT_EQ(pCnipCtx != nullptr, leased) << leased;
      EXPECT_EQ(PortActive(2), leased) << leased;
      if (leased) {
        EXPECT_EQ(eth0(), 0x0701A8C0u);
      }
      bsdnet_dhcp_set_lease(nullptr);
    });
    std::remove(b.backing_file.c_str());
  }
}

// A DHCP server that hands out another address at the renewal resets the
// board.
TEST(IpStart, DhcpAddressChangeResetsTheBoard) {
  Board b = ip_board("ip-dhcp-move");
  store_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_DHCP; });
  b.write_boot_flash = false;
  std::string out;
  EXPECT_EQ(apptest::run_child(b,
                               [] {
                                 bsdnet_dhcp_lease lease;
                                 lease.addr = 0x0701A8C0;
                                 lease.netmask = 0x00FFFFFF;
                                 lease.seconds = 20;
                                 bsdnet_dhcp_set_lease(&lease);
                                 set_clock();
    ASSERT_TRUE(apptest::start_product());
                                 apptest::sleep_ms(5000);
                                 lease.addr = 0x0801A8C0;
                                 bsdnet_dhcp_set_lease(&lease);
                                 apptest::sleep_ms(15000);
                               },
                               &out),
            tavrotest::kChildReset)
      << out;
  EXPECT_NE(out.find("Fatal Error/Reset 0x310004a: IP address changed by DHCP server"), std::string::npos) << out;
  std::remove(b.backing_file.c_str());
}

// The system's shutdown stops the server, the device and the remote
// back-end in their order and leaves nothing running.
TEST(IpStart, ShutdownStopsTheServerAndTheDevice) {
  Board b = ip_board("ip-shdn");
  store_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_CS; });
  b.write_boot_flash = false;
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    ASSERT_NE(pCnipCtx, nullptr);
    KarmShutdownRequest req{0, KARM_QUIET};
    EXPECT_EQ(karm_shutdown(&req), 0);
    EXPECT_EQ(pCsCtx, nullptr);
    EXPECT_EQ(pCnipCtx, nullptr);
  });
  std::remove(b.backing_file.c_str());
}

}  // namespace
