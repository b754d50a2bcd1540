// The console's EIA-852 server menu: the stopped server's keys, the start
// and the stop (stored, the automatic NAT discovery switched off first),
// the port rules, the channel's settings with the MD5 secret that reaches
// the router's own device, the members added, edited, enabled and
// deleted, their statistics, the list grouped by NAT router and paged,
// and a channel that could not be read.
#include "firmware/app/csmenu.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/k852/k852_be.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/executive/executive.h"
#include "platform/hw/led_panel.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

Board ip_board(const char* name = nullptr) {
  Board b;
  b.platform = 7;
  if (name != nullptr) b.backing_file = tavrotest::state_file(name);
  return b;
}

void set_clock() {
  const OssiTimeval t{1798000000, 0};
  _OssiClockSetTOD(&t);
}

std::string menu(const std::string& typed) {
  apptest::type_on_console(typed);
  testing::internal::CaptureStdout();
  UiCSConfigMenu();
  return testing::internal::GetCapturedStdout();
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

size_t count(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
  return n;
}

// A board whose router serves its channel from the start.
Board server_board(const char* name) {
  Board b = ip_board(name);
  apptest::store_ip_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_CS; });
  b.write_boot_flash = false;
  return b;
}

uint32_t add_member(uint32_t ip, const char* name, uint32_t nat = 0, uint16_t flags = 0, uint16_t port = 1628) {
  cnip_cs_member_info m{};
  m.ip = ip;
  m.port = port;
  m.nat_ip = nat;
  m.flags = flags;
  std::snprintf(m.name, sizeof m.name, "%s", name);
  EXPECT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0) << name;
  return m.uid;
}

TEST(ServerMenu, AStoppedServerOffersOnlyItsStartAndPort) {
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    const std::string out = menu("3\n4\n5\n6\n7\n8\n9\n0\na\ne\nd\nn\ns\nl\nr\nq\n");
    EXPECT_EQ(count(out, "Invalid choice!\n"), 15u) << out;
    EXPECT_TRUE(has(out,
                    "\nEIA-852 Server Configuration Menu\n=================================\n"
                    "[1]  Config server status     : disabled\n[2]  Config server port       : 1629 (default)\n"
                    "\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: "))
        << out;
  });
}

// "1": the start switches the automatic NAT discovery off, stores the
// server's flag and lights LED 8; the stop undoes it.
TEST(ServerMenu, StartAndStopAreStored) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(CnipConfig.flags & CNIPCFG_AUTO_NAT, 0);
    std::string out = menu("1\nz\n1\ny\nq\n");
    EXPECT_TRUE(has(out, "Start configuration server (y/n): \nInvalid choice!\n")) << out;
    ASSERT_NE(pCsCtx, nullptr);
    EXPECT_TRUE(has(out, "[1]  Config server status     : enabled\n")) << out;
    EXPECT_TRUE(has(out, "[3]  Channel name             : default\n     Channel members          : 1\n")) << out;
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_CS | CNIPCFG_AUTO_NAT), CNIPCFG_CS);
    EXPECT_EQ(CnipConfig.nat_ip, 0u);
    k852_be_options o{};
    ASSERT_EQ(k852_be_options_get(cnipBeCtx, &o), 0);
    EXPECT_EQ(o.flags & 5u, 0u);
    EXPECT_EQ(hw::led_panel::state(8), 1u);
    out = menu("1\nn\n1\ny\nq\n");
    EXPECT_TRUE(has(out, "Stop configuration server (y/n): ")) << out;
    EXPECT_EQ(pCsCtx, nullptr);
    EXPECT_EQ(CnipConfig.flags & CNIPCFG_CS, 0);
    EXPECT_EQ(hw::led_panel::state(8), 0u);
  });
}

// The discovery that cannot be switched off keeps the server stopped, and
// the flag that would start it at the next boot is not stored.
TEST(ServerMenu, ADiscoveryThatStaysOnKeepsTheServerStoppedAndUnstored) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    k852_bectx* be = cnipBeCtx;
    static int not_a_back_end;
    cnipBeCtx = reinterpret_cast<k852_bectx*>(&not_a_back_end);
    const std::string out = menu("1\ny\nq\n");
    cnipBeCtx = be;
    EXPECT_TRUE(has(out, "Could not disable auto NAT!\n")) << out;
    EXPECT_EQ(pCsCtx, nullptr);
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_CS | CNIPCFG_AUTO_NAT), CNIPCFG_AUTO_NAT);
  });
}

TEST(ServerMenu, PortRules) {
  struct Case {
    uint16_t dev_port;  // stored device port, 0 = default
    const char* typed;
    const char* says;
    uint16_t cs_port;  // stored after, 0 = default
  } cases[] = {
      {0, "1628", "Invalid port number! CS port identical to CC port!\n", 0},
      {1700, "1700", "Invalid port number! CS port identical to CC port!\n", 0},
      {1629, "0", "Invalid port number! CC port identical to CS default port!\n", 0},
      {0, "70000", "Invalid port number!\n", 0},
      {0, "port", "Invalid port number!\n", 0},
      {0, "1640", "Changes take effect when the config server is restarted!\nPress <RETURN> to continue ", 1640},
      {0, "0", "Changes take effect when the config server is restarted!\n", 0},
  };
  apptest::run(ip_board(), [&] {
    ASSERT_TRUE(apptest::start_product());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed);
      CnipConfig.dev_port = c.dev_port;
      CnipConfig.flags = c.dev_port != 0 ? uint8_t(CnipConfig.flags | CNIPCFG_OWN_DEV_PORT)
                                         : uint8_t(CnipConfig.flags & ~CNIPCFG_OWN_DEV_PORT);
      const std::string out = menu(std::string("2\n") + c.typed + "\n\nq\n");
      EXPECT_TRUE(has(out, c.says)) << out;
      EXPECT_EQ(CnipConfig.flags & CNIPCFG_OWN_CS_PORT ? CnipConfig.cs_port : 0, c.cs_port);
      EXPECT_EQ(CnipCsPort(CnipConfig), c.cs_port != 0 ? c.cs_port : 1629);
    }
  });
}

// The channel's settings on "x"; a new secret reaches the router's own
// device too, and the key shows nowhere.
TEST(ServerMenu, ChannelSettingsAndTheOwnDevicesSecret) {
  constexpr const char* kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  Board b = server_board("csmenu-chnl");
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    cnip_set_dbg_mask(0xFFFFFFFF);
    testing::internal::CaptureStderr();
    const std::string out = menu(std::string("6\n") +                 // no time server yet
                                 "4\n10.0.0.5\n0\n5\n10.0.0.6\n70000\n" +  // the port 0 is 123; 70000 refused
                                 "6\n70000\n6\n500\n" +                   // a timeout with a time server
                                 "4\n0.0.0.0\n\n" +                        // both time servers gone
                                 "3\nchannel-name-too-long\n" + "7\n1\n8\n1\n9\n3\n9\n1\n" + "0\n" + kKey +
                                 "\nx\n");
    const std::string traced = testing::internal::GetCapturedStderr();
    cnip_set_dbg_mask(0);
    EXPECT_TRUE(has(out, "Please specify an SNTP server first!\n")) << out;
    EXPECT_TRUE(has(out, "[4]  Pri. SNTP server         : 10.0.0.5:123\n")) << out;
    EXPECT_TRUE(has(out, "[5]  Sec. SNTP server         : none\n")) << out;
    EXPECT_TRUE(has(out, "Invalid channel timeout!\n")) << out;
    EXPECT_TRUE(has(out, "[6]  Channel timeout          : 500 ms\n")) << out;
    EXPECT_TRUE(has(out,
                    "\nWARNING: Channel timeout not possible if no SNTP server is present!\n         Channel timeout "
                    "was disabled ...\n"))
        << out;
    EXPECT_TRUE(has(out, "Switching auto members support on...\nSwitching roaming members support on...\n") ||
                (has(out, "Switching auto members support on...") && has(out, "Switching roaming members support on...")))
        << out;
    EXPECT_TRUE(has(out, "Switching MD5 authentication on...\n")) << out;
    EXPECT_TRUE(has(out, "[0]  MD5 secret               : not displayed\n")) << out;
    for (const std::string& text : {out, traced}) EXPECT_FALSE(has(text, kKey)) << "the key was shown";
    cnip_cs_chnl_info c{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &c), 0);
    EXPECT_STREQ(c.name, "channel-name-to");
    EXPECT_EQ(c.ts_ip[0], 0u);
    EXPECT_EQ(c.cto, 0u);
    EXPECT_EQ(c.md5 & 1, 1);
    const uint8_t key[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                             0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    EXPECT_EQ(std::memcmp(c.secret, key, 16), 0);
    cnip_cs_config cfg{};
    ASSERT_GE(cnip_cs_config_get(pCsCtx, &cfg), 0);
    EXPECT_EQ(cfg.flags & (CNIP_CS_AUTO_ADD | CNIP_CS_ROAMING), CNIP_CS_AUTO_ADD | CNIP_CS_ROAMING);
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    EXPECT_EQ(dc.dev_flags & CNIP_DEV_MD5, CNIP_DEV_MD5);
    EXPECT_EQ(std::memcmp(dc.secret, key, 16), 0);
  });
  std::remove(b.backing_file.c_str());
}

TEST(ServerMenu, MembersAddedEditedEnabledAndDeleted) {
  Board b = server_board("csmenu-members");
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    add_member(0x0A000008, "auto8", 0, CNIP_CSDEV_AUTO);
    const std::string out = menu(
        "a\nx\n1\n300.0.0.1\n1\n10.0.0.7\n4\ndevice-seven-long\nx\n"  // IP 0 refused; port 0 becomes 1628
        "e\n\n"                                                        // RETURN: no member
        "e\n9\n"                                                       // none there
        "d\n1\n"                                                       // the router itself
        "e\n1\n1\n2\nq\n"                                              // its address and port are not editable
        "n\n2\n"                                                       // an auto member
        "n\n3\ny\nn\n3\ny\n"                                           // disabled, then enabled again
        "e\n3\n2\n0\n3\n10.0.0.99\nx\n"                                // port 0 is 1628, a NAT address
        "d\n3\nq\n");
    EXPECT_TRUE(has(out, "\nAdd CNIP member\n===============\n[1] IP Address          : none\n[2] Port                : "
                         "none\n[3] NAT Address         : none\n[4] Device name         : \n"))
        << out;
    EXPECT_TRUE(has(out, "Please choose: \nInvalid IP address!\n")) << out;
    EXPECT_TRUE(has(out, "\nInvalid IP address!\n")) << out;
    EXPECT_TRUE(has(out, "[2] Port                : 1628\n")) << out;
    EXPECT_EQ(count(out, "\nInvalid member index!\n"), 2u) << out;
    EXPECT_TRUE(has(out, "\nCannot delete local device!\n")) << out;
    EXPECT_TRUE(has(out, "\nEdit CNIP member\n================\n    IP Address          : 192.168.1.254\n"
                         "    Port                : 1628\n"))
        << out;
    EXPECT_TRUE(has(out, "\nCannot disable auto-member!\n")) << out;
    EXPECT_TRUE(has(out, "\nDisable device 'device-seven-lo' (y/n): ")) << out;
    EXPECT_TRUE(has(out, "\nEnable device 'device-seven-lo' (y/n): ")) << out;
    EXPECT_TRUE(has(out, "[3] NAT Address         : 10.0.0.99\n")) << out;
    EXPECT_TRUE(has(out, "\nDeleting device 'device-seven-lo'...\n")) << out;
    cnip_cs_chnl_info c{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &c), 0);
    EXPECT_EQ(c.members, 2);
  });
  std::remove(b.backing_file.c_str());
}

// "s": the router's own device answers the query tool; a member nobody
// has does not.
TEST(ServerMenu, StatisticsOfAMember) {
  Board b = server_board("csmenu-stat");
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    add_member(0x0A000007, "far");
    const std::string out = menu("s\n1\ns\n2\nq\n");
    EXPECT_TRUE(has(out,
                    "\nEIA852 Client Statistics\n========================\n\nDevice name   : local\nIP address    : "
                    "192.168.1.254\nPort          : 1628\n\nSeconds since cleared              : "))
        << out;
    EXPECT_TRUE(has(out, "Could not retrieve status info for device 'far'!\n")) << out;
  });
  std::remove(b.backing_file.c_str());
}

// Members behind one NAT router are listed together under it.
TEST(ServerMenu, TheListGroupsByNatRouter) {
  Board b = server_board("csmenu-nat");
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    add_member(0x0A000001, "m1", 0x0A000064);
    add_member(0x0A000002, "m2");
    add_member(0x0A000003, "m3", 0x0A000064, 0, 1700);  // behind one router: a port of its own
    const std::string out = menu("l\n\nq\n");
    const std::string rule(76, '-');
    auto row = [](const char* no, const char* name, const char* addr, const char* state) {
      char line[120];
      std::snprintf(line, sizeof line, "%-5s  %-20s  %-20s  %-18s  %s\n", no, name, addr, state, "");
      return std::string(line);
    };
    const std::string expected =
        "List of channel members\n=======================\n\n"
        "No     Name                  IP Address            Status              Flags\n" +
        rule + "\n" + row("001", "local", "192.168.1.254:1628", "registered") + rule + "\n" +
        "NAT Router                   10.0.0.100\n" + row("+ 002", "m1", "10.0.0.1:1628", "unregistered") +
        row("+ 003", "m3", "10.0.0.3:1700", "unregistered") + rule + "\n" +
        row("004", "m2", "10.0.0.2:1628", "unregistered") + rule + "\nPress <RETURN> to continue ";
    EXPECT_TRUE(has(out, expected)) << out;
  });
  std::remove(b.backing_file.c_str());
}

// 50 rows: a pause after the 22nd, then after every further 24, and the
// end's.
TEST(ServerMenu, ALongListPausesPageByPage) {
  Board b = server_board("csmenu-long");
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    for (uint32_t i = 1; i < 50; ++i) add_member(0x0A000100 + i, ("m" + std::to_string(i)).c_str());
    const std::string out = menu("l\n\n\n\nq\n");
    const std::string pause = "Press <RETURN> to continue ";
    EXPECT_EQ(count(out, pause), 3u) << out;
    const size_t first = out.find(pause), second = out.find(pause, first + 1);
    // The row before the pause is the 22nd, the one after it the 23rd.
    EXPECT_EQ(out.rfind("\n022  ", first), out.rfind('\n', out.rfind('\n', first) - 1));
    EXPECT_EQ(out.substr(first + pause.size(), 5), "023  ");
    EXPECT_EQ(count(out.substr(first, second - first), ":1628"), 24u);
    EXPECT_EQ(out.substr(second + pause.size(), 5), "047  ");
  });
  std::remove(b.backing_file.c_str());
}

void resume_later(uintptr_t thread, uintptr_t ms) {
  _OssiThreadDelay(uint32_t(ms));
  rtems_task_resume(rtems_id(thread));
  _OssiThreadDelete(0);
}

// The server is too busy to answer the first read (its thread held for
// 20 s, beyond the 15 s a call waits) and answers the second: the copy of
// the channel that was not read is not written over the channel ("x"), the
// settings that were read are.
TEST(ServerMenu, ACopyThatCouldNotBeReadIsNotWrittenBack) {
  Board b = server_board("csmenu-unread");
  apptest::run(b, [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    cnip_cs_chnl_info c{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &c), 0);
    std::snprintf(c.name, sizeof c.name, "kept");
    c.md5 = 1;
    std::memset(c.secret, 0x5A, sizeof c.secret);
    ASSERT_GE(cnip_cs_chnl_set(pCsCtx, 0, &c), 0);
    ASSERT_EQ(rtems_task_suspend(pCsCtx->thread), RTEMS_SUCCESSFUL);
    OssiThreadId t = 0;
    ASSERT_EQ(_OssiThreadCreate(&t, 100, 4096, resume_later, pCsCtx->thread, 20000), OSSI_OK);
    ASSERT_EQ(_OssiThreadStart(t), OSSI_OK);
    const std::string out = menu("x\n");
    EXPECT_EQ(count(out, "Warning 0x100060: Error reading channel configuration from CNIP device\n"), 1u) << out;
    EXPECT_FALSE(has(out, "Error setting channel configuration")) << out;
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &c), 0);
    EXPECT_STREQ(c.name, "kept");
    EXPECT_EQ(c.md5 & 1, 1);
    EXPECT_EQ(c.secret[15], 0x5A);
    EXPECT_EQ(c.members, 1);
  });
  std::remove(b.backing_file.c_str());
}

}  // namespace
