// The console's device statistics: the lines of a statistics record, the
// menu without and with a CN/IP device, the network stack's statistics
// with another board on the router's address, and the communications test
// on a router that serves its channel (an answering member, a silent one,
// its own entry skipped).
#include "firmware/app/devstats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/k852/k852_be_diag.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"
#include "platform/media/landir.h"
#include "firmware/app/uimenu.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

constexpr uint32_t kOwn = 0xC0A801FE;  // 192.168.1.254

Board ip_board(const char* name = nullptr) {
  Board b;
  b.platform = 7;
  if (name != nullptr) b.backing_file = tavrotest::state_file(name);
  return b;
}

std::string typed(const std::string& keys, void (*fn)()) {
  apptest::type_on_console(keys);
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

size_t count(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
  return n;
}

// Every body line in its order with its value; unknown words and a clear
// time before 1970 print "unknown".
TEST(DeviceStatistics, TheLinesOfARecord) {
  cnip_stat st{};
  for (int w = 0; w < CNIP_STAT_WORDS; ++w) st.body[w] = uint32_t(100 + w);
  st.body[CNIP_STW_CLEAR_TIME] = 3944332800u;  // 2024-12-28 00:00:00 UTC in seconds since 1900
  st.body[CNIP_STW_LT_STALE] = CNIP_STAT_UNKNOWN;
  testing::internal::CaptureStdout();
  UiPrintCnipStat(&st);
  st.body[CNIP_STW_CLEAR_TIME] = 5;
  UiPrintCnipStat(&st);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string first =
      "Seconds since cleared              : 100\n"
      "Date/Time of clear (GMT)           : Sat Dec 28 00:00:00 2024\n"
      "No. of members                     : 102\n"
      "LT Packets received                : 104\n"
      "LT Bytes received                  : 106\n"
      "LT Packets sent                    : 107\n"
      "LT Bytes sent                      : 108\n"
      "IP Packets sent                    : 109\n"
      "IP Bytes sent                      : 110\n"
      "IP Packets received                : 111\n"
      "IP Bytes received                  : 112\n"
      "IP Packets data sent               : 113\n"
      "IP Packets data received           : 114\n"
      "LT Stale packets                   : unknown\n"
      "RFC Packets sent                   : 123\n"
      "RFC Packets received               : 124\n"
      "Avg. aggregation to IP             : 115\n"
      "Avg. aggregation from IP           : 116\n"
      "UDP Packets sent                   : 117\n"
      "TCP Packets sent                   : 118\n"
      "Multi-cast Packets sent            : 119\n";
  ASSERT_EQ(out.substr(0, first.size()), first);
  EXPECT_EQ(out.substr(first.size()).find("Date/Time of clear (GMT)           : unknown\n"), 41u);

  cnip_stat x{};
  x.session_id = 0x1234ABCD;
  x.sntp_synchronized = 1;
  x.dc_datetime = 0xE1000001;
  x.cr_acked = 7;
  testing::internal::CaptureStdout();
  UiPrintXtendedCnipStat(&x);
  const std::string ext = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ext.find("Session ID                            : 0x1234abcd\n"
                     "SNTP synchronized                     : yes\n"
                     "Number of CR member infos             : 0\n"),
            0u);
  EXPECT_TRUE(has(ext, "Active DC datetime                    : 0xe1000001\n")) << ext;
  EXPECT_TRUE(has(ext, "\nCR packets sent to CS                 : 7\n")) << ext;
  EXPECT_EQ(count(ext, "\n"), 22u);
}

TEST(DeviceStatistics, WithoutADeviceTheKeysSayItIsNotStarted) {
  apptest::run(Board{}, [] {  // no Ethernet: no device
    const std::string out = typed("1\n\n2\n\n3\n\n6\n\n7\nq\n", ConsoleDeviceStatistics);
    EXPECT_EQ(count(out, "CNIP module not yet started\nPress <RETURN> to continue "), 4u) << out;
    EXPECT_EQ(count(out, "Warning 0x10010a: Could not access EIA852 statistics\n"), 2u) << out;
    EXPECT_EQ(count(out, "Invalid choice!\n"), 1u) << out;
    EXPECT_TRUE(has(out,
                    "\nDevice Statistics Menu\n======================\n\n[1]  Show EIA852 device statistics\n[2]  Show "
                    "extended EIA852 device statistics\n[3]  Clear all EIA852 device statistics\n[4]  Show IP "
                    "statistics\n[5]  Monitor connection keep alive\n[6]  Enhanced communications test\n\n[q]  Back to "
                    "main menu\nPlease choose: "))
        << out;
  });
}

// A running device: the statistics, cleared on 3; the extended ones.
TEST(DeviceStatistics, ShownAndClearedOnARunningDevice) {
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    apptest::sleep_ms(3000);
    const std::string out = typed("3\n1\n2\nq\n", ConsoleDeviceStatistics);
    EXPECT_TRUE(has(out, "EIA852 Device Statistics\n========================\nSeconds since cleared              : "))
        << out;
    EXPECT_TRUE(has(out, "Multi-cast Packets sent            : 0\n")) << out;
    EXPECT_TRUE(has(out, "Extended EIA852 Device Statistics\n=================================\nSession ID")) << out;
    EXPECT_FALSE(has(out, "Warning")) << out;
  });
}

// Another board configured the router's LAN address: the IP statistics
// say so with its MAC until "y" clears the record.
TEST(DeviceStatistics, IpStatisticsShowTheStackAndAnAddressConflict) {
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const uint8_t mac[6] = {0x02, 0x0C, 0x4A, 0x00, 0x00, 0x99};
      media::landir::note_conflict(bsd_htonl(kOwn), mac);
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    std::string out = typed("4\nn\n4\ny\n4\nq\n", ConsoleDeviceStatistics);
    for (const char* printer : {"INTERFACE eth0", "MBUF STATISTICS", "IP Statistics", "Destination     Gateway/Mask",
                                "TCP Statistics", "UDP Statistics", "ICMP Statistics"}) {
      EXPECT_EQ(count(out, printer), 3u) << printer;
    }
    const std::string warning =
        "\nWARNING: Conflicting IP address detected!\n         IP address 192.168.1.254 also used by device with MAC "
        "address 02 0C 4A 00 00 99!\n\nClear IP conflict history (y/n): ";
    EXPECT_EQ(count(out, warning), 2u) << out;  // "n" keeps it, "y" clears it
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0), 0);
  });
}

// A loopback address of this test process's own beside the board's (the
// boards of the app tests take 127.200-253).
uint32_t own_peer(uint32_t second_byte) {
  const uint32_t key = uint32_t(::getpid());
  return 0x7F000000u | second_byte << 16 | ((key / 250) % 256) << 8 | (1 + key % 250);
}

// A second CEA-852 device of the board, a member of the router's server.
cnip_ccrtr_inst* member_device(int number, uint32_t ip, uint16_t port) {
  cnip_ccrtr_init_cfg c{};
  c.ip = ip;
  c.port = port;
  c.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS;
  c.cs_ip = kOwn;
  c.cs_port = 1629;
  cnip_ccrtr_inst* d = nullptr;
  EXPECT_EQ(cnip_ccrtr_init(number, &c, &d), 0);
  cnip_cs_member_info m{};
  m.ip = ip;
  m.port = port;
  std::snprintf(m.name, sizeof m.name, "m%u", unsigned(port));
  EXPECT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0);
  return d;
}

// The router serves its channel: its own device (skipped), a member that
// answers and one that has gone silent since it registered.  The K852
// back-end's stand-in probes as a peer without the extension: the server
// "FAILED", the answering member "OK".
TEST(DeviceStatistics, CommunicationsTestRowsOfTheServerAndTheMembers) {
  Board b = ip_board("devstats-comm");
  apptest::store_ip_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_CS; });
  b.write_boot_flash = false;
  apptest::run(b, [] {
    const OssiTimeval t{1798000000, 0};
    _OssiClockSetTOD(&t);
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    const uint32_t answering = own_peer(254), silent = own_peer(255);
    cnip_ccrtr_inst* one = member_device(1, answering, 1700);
    cnip_ccrtr_inst* two = member_device(2, silent, 1750);
    cnip_cm cm{};
    for (int i = 0; i < 300 && cm.count < 3; ++i) {
      apptest::sleep_ms(100);
      ASSERT_EQ(cnip_ccrtr_cm_get(pCnipCtx, &cm), 0);
    }
    std::free(cm.entries);
    ASSERT_EQ(cm.count, 3);
    cnip_ccrtr_shutdown(two);

    const uint32_t t0 = rtems_clock_ticks_since_boot();
    std::string out = typed("", ConsoleCommTest);
    const uint32_t took = rtems_clock_ticks_since_boot() - t0;
    char rows[200];
    std::snprintf(rows, sizeof rows, "%-27s%-8s%-9s%s\n%-27s%-8s%-9s%s\n",
                  (std::string(UiIpText(answering)) + ":1700").c_str(), "OK", "n/a", "Return path not tested",
                  (std::string(UiIpText(silent)) + ":1750").c_str(), "FAILED", "n/a", "Peer not reachable");
    EXPECT_EQ(out,
              "\nEnhanced Communications Test\n============================\n"
              "Address                    Result  RTT(ms)  Comment\n" +
                  std::string(72, '-') +
                  "\n"
                  // The router's own server answers the diagnostics, and
                  // its port is reachable unasked.
                  "192.168.1.254:1629 (CS)    OK      0        \n" +
                  rows);
    EXPECT_GE(took, 500u);  // the silent member's time-out
    // The diagnostics' lock counts its holders: a test runs beside
    // another holder, and every end released its own lock again.
    ASSERT_EQ(k852_be_diag_comm_lock(cnipBeCtx), 0);
    out = typed("", ConsoleCommTest);
    EXPECT_TRUE(has(out, "Peer not reachable")) << out;
    k852_be_diag_comm_unlock(cnipBeCtx);
    out = typed("", ConsoleCommTest);
    EXPECT_TRUE(has(out, "Peer not reachable")) << out;
    EXPECT_EQ(k852_be_diag_comm_lock(cnipBeCtx), 0);
    k852_be_diag_comm_unlock(cnipBeCtx);
    cnip_ccrtr_shutdown(one);
  });
  std::remove(b.backing_file.c_str());
}

}  // namespace
