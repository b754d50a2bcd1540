/*
 * Shows the router's EIA852 and IP statistics from a console menu and tests the connection to the
 * configuration server and the channel members. ConsoleDeviceStatistics loops over the menu; the
 * EIA852 choices fetch a record through UiGetCnipStat and hand it to a printer. ConsoleCommTest
 * gathers its resources in a CommTest, whose destructor gives them back on every way out, and then
 * prints a row per peer. The row functions return false to end the whole test, and raise one
 * common flag when a peer saw an unexpected NAT address, which leads to a single warning at the
 * end.
 */
#include "firmware/app/devstats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/keepalive.h"
#include "firmware/app/uimenu.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_tools.h"
#include "firmware/k852/k852_be_diag.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"

namespace {

constexpr uint32_t kStatsWarning = 266;
constexpr uint32_t kNtpToUnix = 2208988800u;  // seconds from 1900 to 1970
constexpr uint32_t kPeerTimeoutMs = 500;
// The first three columns take 27 + 8 + 9 = 44 of the 72 characters of the rule, which leaves 28
// for the comment.
constexpr int kAddrWidth = 27, kResultWidth = 8, kRttWidth = 9, kRuleWidth = 72;

// The body words in the order they are shown.
constexpr int kShown[] = {CNIP_STW_SECS_CLEARED, CNIP_STW_CLEAR_TIME, CNIP_STW_MEMBERS,    CNIP_STW_LT_RCVD,
                          6,                     CNIP_STW_LT_SENT,    8,                   CNIP_STW_IP_SENT,
                          CNIP_STW_IP_BYTES_SENT, CNIP_STW_IP_RCVD,   CNIP_STW_IP_BYTES_RCVD, CNIP_STW_IP_DATA_SENT,
                          CNIP_STW_IP_DATA_RCVD, CNIP_STW_LT_STALE,   CNIP_STW_RFC_SENT,   CNIP_STW_RFC_RCVD,
                          CNIP_STW_AGG_TO_IP,    CNIP_STW_AGG_FROM_IP, CNIP_STW_UDP_SENT,  CNIP_STW_TCP_SENT,
                          CNIP_STW_MCAST_SENT};

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

void rule(int width) {
  for (int i = 0; i < width; ++i) std::putchar('-');
  std::putchar('\n');
}

void print_clear_time(uint32_t ntp) {
  // A time before 1970 (a clock never set) has no calendar text here.
  if (ntp == CNIP_STAT_UNKNOWN || ntp < kNtpToUnix) {
    std::printf("unknown\n");
    return;
  }
  // The seconds are counted from 1900 and time_t from 1970: 2208988800 becomes 0, the first second
  // of 1970. The test above keeps the unsigned subtraction from wrapping.
  const time_t t = time_t(ntp - kNtpToUnix);
  std::tm tm{};
  char text[64];
  if (gmtime_r(&t, &tm) == nullptr || asctime_r(&tm, text) == nullptr) {
    std::printf("unknown\n");
    return;
  }
  // The text from asctime_r ends in a line break of its own, unlike the texts in the other
  // branches.
  std::printf("%s", text);
}

void row(const char* address, const char* result, const char* rtt, const char* comment) {
  // The widths pad but do not cut, so a longer text pushes the later columns to the right.
  std::printf("%-*s%-*s%-*s%s\n", kAddrWidth, address, kResultWidth, result, kRttWidth, rtt, comment);
}

void rtt_text(int32_t rtt, char* buf, size_t size) {
  // A negative time means that no round trip was measured.
  if (rtt < 0) {
    std::snprintf(buf, size, "n/a");
  } else {
    std::snprintf(buf, size, "%u", unsigned(rtt));
  }
}

// Whether the peer saw the router under another address than the
// configured NAT address (automatic discovery off).
bool nat_wrong(const k852_diag_result& r) {
  // A seen address of 0 means that the peer reported none, which does not count as wrong.
  return r.seen_ip != 0 && !(CnipConfig.flags & CNIPCFG_AUTO_NAT) && r.seen_ip != CnipConfig.nat_ip;
}

// What the test holds; every end of the test gives all of it back.
struct CommTest {
  // The member entries belong to this struct once cnip_ccrtr_cm_get has filled it.
  cnip_cm cm{};
  cnip_tool* tool = nullptr;
  // Set only after the lock was obtained, so an early end does not release a lock this test does
  // not hold.
  bool locked = false;
  ~CommTest() {
    if (locked) k852_be_diag_comm_unlock(cnipBeCtx);
    if (tool != nullptr) cnip_tool_shutdown(tool);
    // Null until the list has been read, which free accepts, so a test that ends at its first step
    // needs no special case. Copying this struct would free the entries twice.
    std::free(cm.entries);
  }
};

// The server row: false when the test ends.
bool server_row(const cnip_dc& dc, bool* wrong) {
  if (dc.cs_ip == 0) {
    std::printf("\nNo configuration server address configured!\n");
    // A missing server address does not end the test: the members are still tried.
    return true;
  }
  const uint16_t port = dc.cs_port != 0 ? dc.cs_port : CNIP_CS_PORT;
  const cnip_addr peer{dc.cs_ip, port, 0};
  k852_diag_result r{};
  // A negative return ends the test, while a result code outside the cases below only gives this
  // peer an "n/a" row and the test goes on.
  if (k852_be_diag_nat_exec(cnipBeCtx, &peer, &r) < 0) {
    std::printf("Internal error! Test terminated!\n");
    return false;
  }
  const char* result = "n/a";
  const char* comment = "Internal error";
  switch (r.result) {
    case K852_DIAG_OK: result = "OK"; comment = ""; break;
    case K852_DIAG_UNREACHABLE: result = "FAILED"; comment = "Not reachable/not supported"; break;
    case K852_DIAG_LOCAL_NAT: result = "FAILED"; comment = "Local NAT config. error"; break;
    default: break;
  }
  char address[40], rtt[16];
  std::snprintf(address, sizeof address, "%s:%u (CS)", UiIpText(dc.cs_ip), unsigned(port));
  rtt_text(r.rtt, rtt, sizeof rtt);
  row(address, result, rtt, comment);
  // Raised and never lowered here, so a later peer with the right address cannot hide the finding.
  if (nat_wrong(r)) *wrong = true;
  return true;
}

// A member's row: false when the test ends.
bool member_row(cnip_tool* tool, const cnip_cm_entry& m, bool* wrong) {
  char address[40], rtt[16];
  std::snprintf(address, sizeof address, "%s:%u", UiIpText(m.ip), unsigned(m.port));
  const cnip_addr peer{m.ip, m.port, 0};
  cnip_stat st{};
  // The statistics query comes first and proves that the member answers at all. One that stays
  // silent for 500 ms gets its FAILED row without the NAT diagnosis, and the test goes on with the
  // next member.
  if (cnip_tool_query_stat(tool, &peer, &st, 0, uint32_t(time_ms_to_ticks(kPeerTimeoutMs))) < 0) {
    row(address, "FAILED", "n/a", "Peer not reachable");
    return true;
  }
  k852_diag_result r{};
  if (k852_be_diag_nat_exec(cnipBeCtx, &peer, &r) < 0) {
    std::printf("\nInternal error! Test terminated!\n");
    return false;
  }
  const char* result = "n/a";
  const char* comment = "Internal error";
  switch (r.result) {
    case K852_DIAG_OK: result = "OK"; comment = ""; break;
    // Unlike in the server row this counts as OK: the member has just answered the statistics
    // query, so only the return path remains open.
    case K852_DIAG_UNREACHABLE: result = "OK"; comment = "Return path not tested"; break;
    case K852_DIAG_LOCAL_NAT: result = "FAILED"; comment = "Local NAT config. error"; break;
    default: break;
  }
  rtt_text(r.rtt, rtt, sizeof rtt);
  row(address, result, rtt, comment);
  if (nat_wrong(r)) *wrong = true;
  return true;
}

void ip_statistics() {
  rtems_bsdnet_show_if_stats();
  rtems_bsdnet_show_mbuf_stats();
  rtems_bsdnet_show_ip_stats();
  rtems_bsdnet_show_inet_routes();
  rtems_bsdnet_show_tcp_stats();
  rtems_bsdnet_show_udp_stats();
  rtems_bsdnet_show_icmp_stats();
  uint32_t addr = 0;
  uint8_t mac[6] = {};
  // 0 means that no conflict is on record, and the question below is skipped.
  if (rtems_bsdnet_ip_conflict("eth0", &addr, mac, 0) == 0) return;
  std::printf(
      "\nWARNING: Conflicting IP address detected!\n         IP address %s also used by device with MAC address "
      "%02X %02X %02X %02X %02X %02X!\n\nClear IP conflict history (y/n): ",
      UiIpText(bsd_ntohl(addr)), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  // The last argument of 1 asks for the history to be cleared; no address is wanted back, hence
  // the null pointers.
  if (UiYesNo() == 'y') rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 1);
}

}  // namespace

// Callers need only test for 0: each failure of the device call becomes -1. With CNIP_STAT_CLEAR
// in the flags, the same call also clears the counters.
int UiGetCnipStat(cnip_ccrtr_inst* device, cnip_stat* record, uint32_t flags) {
  if (device == nullptr) {
    ui_confirm("CNIP module not yet started");
    return -1;
  }
  return cnip_ccrtr_stat_get(device, record, flags) == 0 ? 0 : -1;
}

void UiPrintCnipStat(const cnip_stat* record) {
  for (int word : kShown) {
    std::printf("%-35s: ", cnip_ccrtr_stat_label(word));
    const uint32_t v = record->body[word];
    // The clear time is a date and not a count, so it is sent to its own printer, which handles
    // the unknown value itself.
    if (word == CNIP_STW_CLEAR_TIME) {
      print_clear_time(v);
    } else if (v == CNIP_STAT_UNKNOWN) {
      std::printf("unknown\n");
    } else {
      std::printf("%u\n", unsigned(v));
    }
  }
}

void UiPrintXtendedCnipStat(const cnip_stat* r) {
  // The casts make each argument match its unsigned format, whatever the integer type of the
  // field. These values come from named fields of the record, not from the body words that
  // UiPrintCnipStat shows.
  std::printf("Session ID                            : 0x%08x\n", unsigned(r->session_id));
  std::printf("SNTP synchronized                     : %s\n", r->sntp_synchronized ? "yes" : "no");
  std::printf("Number of CR member infos             : %u\n", unsigned(r->cr_members));
  std::printf("Current channel routing mode          : %s\n", cnip_core_str_mode(r->routing_mode));
  std::printf("Message alloc count                   : %u\n", unsigned(r->msg_pool_usage));
  std::printf("Dropped failed authentication         : %u\n", unsigned(r->drop_auth));
  std::printf("Dropped invalid frame                 : %u\n", unsigned(r->drop_invalid));
  std::printf("Dropped out-of-sequence               : %u\n", unsigned(r->drop_out_of_seq));
  std::printf("Dropped duplicates                    : %u\n", unsigned(r->drop_dup));
  std::printf("Dropped missing timestamp             : %u\n", unsigned(r->drop_no_tstamp));
  std::printf("Active DC datetime                    : 0x%08x\n", unsigned(r->dc_datetime));
  std::printf("Active CM datetime                    : 0x%08x\n", unsigned(r->cm_datetime));
  std::printf("Active SL datetime                    : 0x%08x\n", unsigned(r->sl_datetime));
  std::printf("Stale DC messages                     : %u\n", unsigned(r->stale_dc));
  std::printf("Stale CM messages                     : %u\n", unsigned(r->stale_cm));
  std::printf("Stale SL messages                     : %u\n", unsigned(r->stale_sl));
  std::printf("Stale CR messages                     : %u\n", unsigned(r->stale_cr));
  std::printf("Number of DC updates                  : %u\n", unsigned(r->upd_dc));
  std::printf("Number of CM updates                  : %u\n", unsigned(r->upd_cm));
  std::printf("Number of SL updates                  : %u\n", unsigned(r->upd_sl));
  std::printf("Number of CR updates                  : %u\n", unsigned(r->upd_cr));
  std::printf("CR packets sent to CS                 : %u\n", unsigned(r->cr_acked));
}

void ConsoleCommTest() {
  if (pCnipCtx == nullptr) {
    ui_confirm("CNIP module not yet started");
    return;
  }
  // Declared before the first step that can fail, so each return below gives back what has been
  // obtained up to there.
  CommTest t;
  if (cnip_ccrtr_cm_get(pCnipCtx, &t.cm) != 0) {
    std::printf("Could not get channel member ship list!\n");
    return;
  }
  t.tool = cnip_tool_init();
  if (t.tool == nullptr) {
    std::printf("Could not initialize communications test!\n");
    return;
  }
  if (k852_be_diag_comm_lock(cnipBeCtx) < 0) {
    std::printf("Could not lock resources for communications test!\n");
    return;
  }
  t.locked = true;
  cnip_dc dc{};
  // The tool must sign as the channel does, so it takes the MD5 flag and the secret from the
  // device's own configuration before the first query.
  const bool set = cnip_ccrtr_config_get(pCnipCtx, &dc) == 0 &&
                   cnip_tool_set_security(t.tool, dc.dev_flags & CNIP_DEV_MD5, dc.secret, sizeof dc.secret) == 0;
  // The tool has been given the secret by now, so it is overwritten on this stack whether or not
  // the setup worked. The addresses and ports in dc are still needed below.
  std::memset(dc.secret, 0, sizeof dc.secret);
  if (!set) {
    std::printf("Could not set CNIP tool parameters!\n");
    return;
  }
  std::printf("\nEnhanced Communications Test\n============================\n");
  row("Address", "Result", "RTT(ms)", "Comment");
  rule(kRuleWidth);
  std::fflush(stdout);
  bool wrong = false;
  if (!server_row(dc, &wrong)) return;
  for (uint16_t i = 0; i < t.cm.count; ++i) {
    const cnip_cm_entry& m = t.cm.entries[i];
    // The router is itself in the member list and is skipped. Address and port must both match, so
    // another device at the same address but on a different port is still tested.
    if (m.ip == dc.ip && m.port == dc.port) continue;
    if (!member_row(t.tool, m, &wrong)) return;
    // Each row is shown as soon as it is known, because an unreachable member can hold up the next
    // one for half a second.
    std::fflush(stdout);
  }
  if (wrong) {
    std::printf(
        "\nWarning: Incorrect NAT configuration detected! Please correct NAT configuration in the \"IP "
        "configuration\" menu!\n");
  }
  std::fflush(stdout);
}

void ConsoleDeviceStatistics() {
  for (;;) {
    std::printf(
        "\nDevice Statistics Menu\n======================\n\n[1]  Show EIA852 device statistics\n[2]  Show extended "
        "EIA852 device statistics\n[3]  Clear all EIA852 device statistics\n[4]  Show IP statistics\n[5]  Monitor "
        "connection keep alive\n[6]  Enhanced communications test\n\n[q]  Back to main menu\n");
    std::printf("Please choose: ");
    // Made anew on each pass, so no choice shows values left from the one before.
    cnip_stat st{};
    switch (UiMenuChoice()) {
      case '1':
        if (UiGetCnipStat(pCnipCtx, &st, 0) != 0) {
          report(kStatsWarning, "Could not access EIA852 statistics");
        } else {
          std::printf("EIA852 Device Statistics\n========================\n");
          UiPrintCnipStat(&st);
        }
        break;
      case '2':
        if (UiGetCnipStat(pCnipCtx, &st, 0) == 0) {
          std::printf("Extended EIA852 Device Statistics\n=================================\n");
          UiPrintXtendedCnipStat(&st);
        }
        break;
      case '3':
        // The record that comes back is not shown; the call is made for the clearing.
        if (UiGetCnipStat(pCnipCtx, &st, CNIP_STAT_CLEAR) != 0) {
          report(kStatsWarning, "Could not access EIA852 statistics");
        }
        break;
      case '4':
        ip_statistics();
        break;
      case '5':
        MonitorPing();
        break;
      case '6':
        ConsoleCommTest();
        break;
      case 'q':
      // The end of input leaves the menu as q does; otherwise the loop would keep asking with
      // nobody to answer.
      case UI_END:
        return;
      default:
        UiInvalidChoice();
        break;
    }
    std::fflush(stdout);
  }
}
