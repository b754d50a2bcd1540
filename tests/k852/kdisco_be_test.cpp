// The KDISCO back-end on the simulated board, against a tool on a board
// socket listed in the LAN's directory (so that the broadcasts reach it):
// queries and their answers, sets and their acknowledgements, the
// announcement, the cached configuration, the watchdog supervision and the
// shutdown.
#include "firmware/k852/kdisco_be.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "firmware/cnip/cnip_rto.h"
#include "platform/media/landir.h"
#include "tests/k852/k852_fixture.h"

namespace k852test {
namespace {

using devtest::sleep_ms;

// Stands for the tool on the LAN only: the tool itself sends from cstest::addr(3), and list_tool()
// ties the two addresses together in the directory.
constexpr uint32_t kToolLan = 0xC0A801C8;  // 192.168.1.200

// The one exact identity in these tests. start_kdisco() gives it to the back-end, and sets must
// carry it whole to be taken. Its type 10 is what wildcard(10) meets and wildcard(11) misses.
kdisco_addr own_addr() {
  kdisco_addr a{};
  a.device_type = 10;
  // The serial starts with seven zero bytes, so it is copied by length; a string copy would stop
  // at the first.
  std::memcpy(a.serial, "\x00\x00\x00\x00\x00\x00\x00\x12\x34", 9);
  a.fmw_version[0] = 2;
  a.fmw_version[3] = 7;
  return a;
}

// All-ones parts match any device. Giving a type narrows that part alone, while serial and version
// stay open.
kdisco_addr wildcard(uint16_t type = 0xFFFF) {
  kdisco_addr a{};
  a.device_type = type;
  std::memset(a.serial, 0xFF, sizeof a.serial);
  std::memset(a.fmw_version, 0xFF, sizeof a.fmw_version);
  return a;
}

// What the application's callbacks saw and answer.
std::vector<kdisco_cfg> g_sets;
// Zero lets the back-end acknowledge a set; any other value is the application's refusal, which
// the tool sees as silence.
int g_set_result = 0;
int g_qry_result = 0;
uint32_t g_block_ms = 0;
// Records the set before it blocks or refuses, so a test can count a set that is still being held
// or was turned down.
int set_cb(kdisco_bectx*, const kdisco_cfg* c, void*) {
  g_sets.push_back(*c);
  // Holds the back-end's own thread, since the callback runs on it. The supervision and shutdown
  // tests depend on this.
  if (g_block_ms != 0) _OssiThreadDelay(g_block_ms);
  return g_set_result;
}
// Fills in only the product of the extended information. An address query is answered from the
// back-end's cache, which is why nothing is written for it here.
int qry_cb(kdisco_bectx*, kdisco_cfg* c, void*) {
  if (c->kind == KDISCO_KIND_EXT_INFO) std::snprintf(c->ext.product, sizeof c->ext.product, "BRISA-01");
  return g_qry_result;
}

Bytes kdisco_pkt(const kdisco_cmnhdr& h, const Bytes& item = {}) {
  Bytes p(KDISCO_HDR_SIZE);
  kdisco_cmnhdr_to_buffer(&h, p.data(), KDISCO_HDR_SIZE);
  p.insert(p.end(), item.begin(), item.end());
  return k852_pkt(KDISCO_PKT_TYPE, p);
}

// The names follow a fixed part of 56 bytes, so the length depends on the host: "tool-set" gives
// 56 + 8 = 64 bytes, with the domain name left empty.
Bytes ip_item(uint32_t ip, const char* host = "tool-set") {
  kdisco_cfg_ip c{};
  c.ip = ip;
  c.netmask = 0xFFFFFF00;
  std::snprintf(c.host_name, sizeof c.host_name, "%s", host);
  Bytes b(size_t(kdisco_calc_cfg_ip_size(&c)));
  kdisco_cfg_ip_to_buffer(&c, b.data(), int(b.size()));
  return b;
}

class KdiscoTest : public K852Test {
 protected:
  // Must be called inside run(). The globals are cleared first because they outlive a test and the
  // callbacks read them. The result is null when the start fails, and callers check it, as the
  // EXPECT below does not stop them.
  kdisco_bectx* start_kdisco() {
    g_sets.clear();
    g_set_result = 0;
    g_qry_result = 0;
    g_block_ms = 0;
    kdisco_be_init_cfg c{};
    c.own = own_addr();
    // This is the configuration the back-end caches and sends for address queries until
    // kdisco_be_config_set() replaces it.
    c.ip.flags = KDISCO_F_APPLICATION;
    c.ip.ip = 0xC0A801FE;
    c.ip.netmask = 0xFFFFFF00;
    c.ip.port = 1628;
    std::snprintf(c.ip.host_name, sizeof c.ip.host_name, "newbrisa");
    c.cfg_cb = set_cb;
    c.qry_cb = qry_cb;
    kdisco_bectx* be = nullptr;
    EXPECT_EQ(kdisco_be_init(&c, &be), 0);
    return be;
  }
  // A tool on its own address, listed in the LAN's directory.
  void list_tool(const Peer& tool) {
    // A failed ASSERT leaves only this helper; the calling test goes on and then fails where it
    // waits for a broadcast.
    ASSERT_TRUE(media::landir::add(testenv::to_net(kToolLan), testenv::to_net(tool.ip()), nullptr));
  }
  void unlist_tool() { media::landir::remove(testenv::to_net(kToolLan)); }
  cnip_addr kdisco_port() const { return cnip_addr{host_, KDISCO_PORT, 0}; }
  // The KDISCO packets the tool got, decoded.
  static std::vector<std::pair<kdisco_cmnhdr, Bytes>> got(const Peer& p) {
    std::vector<std::pair<kdisco_cmnhdr, Bytes>> out;
    for (const Pkt& k : p.of(KDISCO_PKT_TYPE)) {
      Bytes b = k.payload();
      kdisco_cmnhdr h{};
      // Zero means fewer than the 24 header bytes. Skipping such a packet also keeps the iterator
      // below inside the payload, but the result can then be shorter than the tool's packet count.
      if (kdisco_buffer_to_cmnhdr(b.data(), int(b.size()), &h) == 0) continue;
      out.emplace_back(h, Bytes(b.begin() + KDISCO_HDR_SIZE, b.end()));
    }
    return out;
  }
};

// One answered address query, one answered from the application, then seven that must stay silent,
// each wrong in a single respect so that a reply would point to the check that let it through.
TEST_F(KdiscoTest, QueriesAreAnsweredByBroadcastToTheirPortWithTheirTags) {
  run([&] {
    kdisco_bectx* be = start_kdisco();
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      list_tool(tool);
      tool.send(kdisco_pkt({0xBEEF, 0x42, KDISCO_QUERY, KDISCO_KIND_IP, wildcard()}), kdisco_port());
      ASSERT_TRUE(wait_count(tool, KDISCO_PKT_TYPE, 1));
      auto a = got(tool);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].first.tag_word, 0xBEEF);
      EXPECT_EQ(a[0].first.tag_byte, 0x42);
      EXPECT_EQ(a[0].first.code, KDISCO_ANSWER);
      // The comparison is exact, so an answer that merely echoed the query's wildcard address
      // would fail.
      const kdisco_addr me = own_addr();
      EXPECT_EQ(kdisco_cmp_addr(&a[0].first.addr, &me), 0);
      kdisco_cfg_ip ip{};
      ASSERT_GT(kdisco_buffer_to_cfg_ip(a[0].second.data(), int(a[0].second.size()), &ip), 0);
      EXPECT_EQ(ip.ip, 0xC0A801FEu);
      EXPECT_EQ(ip.flags & KDISCO_F_APPLICATION, KDISCO_F_APPLICATION);
      EXPECT_STREQ(ip.host_name, "newbrisa");
      // Kind 2 from the application; its refusal, kind 3, another type,
      // a short query, a plain CEA-852 packet and another vendor: nothing.
      tool.send(kdisco_pkt({1, 1, KDISCO_QUERY, KDISCO_KIND_EXT_INFO, wildcard(10)}), kdisco_port());
      ASSERT_TRUE(wait_count(tool, KDISCO_PKT_TYPE, 2));
      kdisco_cfg_ext ext{};
      a = got(tool);
      // got() decodes the whole log again in order of arrival, so the second answer is at index 1.
      ASSERT_GT(kdisco_buffer_to_cfg_ext(a[1].second.data(), int(a[1].second.size()), &ext), 0);
      EXPECT_STREQ(ext.product, "BRISA-01");
      // From here on the application refuses whatever it is asked, which is what silences the
      // run-in query below.
      g_qry_result = 134;
      tool.send(kdisco_pkt({2, 2, KDISCO_QUERY, KDISCO_KIND_RUN_IN, wildcard()}), kdisco_port());
      tool.send(kdisco_pkt({3, 3, KDISCO_QUERY, 3, wildcard()}), kdisco_port());
      tool.send(kdisco_pkt({4, 4, KDISCO_QUERY, KDISCO_KIND_IP, wildcard(11)}), kdisco_port());
      // One byte short of the 24-byte header.
      tool.send(k852_pkt(KDISCO_PKT_TYPE, Bytes(23, 0)), kdisco_port());
      Bytes plain = kdisco_pkt({5, 5, KDISCO_QUERY, KDISCO_KIND_IP, wildcard()});
      // These two bytes carry the vendor. Cleared, they make a plain packet; the next case flips
      // one bit of them instead.
      plain[6] = plain[7] = 0;
      tool.send(plain, kdisco_port());
      Bytes other = kdisco_pkt({6, 6, KDISCO_QUERY, KDISCO_KIND_IP, wildcard()});
      other[7] ^= 1;
      tool.send(other, kdisco_port());
      Bytes type = kdisco_pkt({7, 7, KDISCO_QUERY, KDISCO_KIND_IP, wildcard()});
      type[3] = 0x21;
      tool.send(type, kdisco_port());
      // Silence can't be waited for with wait_count(), so the test allows a fixed time in which a
      // wrong answer would arrive.
      sleep_ms(500);
      // Counts packets of every type, not just KDISCO ones; the two are the answers already
      // checked.
      EXPECT_EQ(tool.log.size(), 2u);
      unlist_tool();
    }
    EXPECT_EQ(kdisco_be_shutdown(be), 0);
  });
}

TEST_F(KdiscoTest, ASetIsAcknowledgedOnlyWhenTheApplicationTakesIt) {
  run([&] {
    kdisco_bectx* be = start_kdisco();
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      list_tool(tool);
      // Wildcards set nothing.
      tool.send(kdisco_pkt({1, 1, KDISCO_SET, KDISCO_KIND_IP, wildcard()}, ip_item(0x0A000007)), kdisco_port());
      // A host name that runs past the packet: neither taken nor acknowledged.
      Bytes cut = ip_item(0x0A000007);
      // Low byte of the host name's length. It now claims 40 characters, so the item would need 56
      // + 40 = 96 bytes where 64 were sent.
      cut[53] = 40;
      // The address is exact here, so only the damaged item can be the reason for the silence.
      tool.send(kdisco_pkt({2, 2, KDISCO_SET, KDISCO_KIND_IP, own_addr()}, cut), kdisco_port());
      sleep_ms(300);
      EXPECT_TRUE(g_sets.empty());
      EXPECT_EQ(tool.log.size(), 0u);
      // The exact address: acknowledged with the set's tags.
      tool.send(kdisco_pkt({0x0303, 3, KDISCO_SET, KDISCO_KIND_IP, own_addr()}, ip_item(0x0A000007)), kdisco_port());
      ASSERT_TRUE(wait_count(tool, KDISCO_PKT_TYPE, 1));
      // The callback comes before the acknowledgement, so once the packet has arrived the set is
      // already recorded.
      ASSERT_EQ(g_sets.size(), 1u);
      EXPECT_EQ(g_sets[0].kind, KDISCO_KIND_IP);
      EXPECT_EQ(g_sets[0].ip.ip, 0x0A000007u);
      EXPECT_STREQ(g_sets[0].ip.host_name, "tool-set");
      auto a = got(tool);
      EXPECT_EQ(a[0].first.code, KDISCO_ACK);
      EXPECT_EQ(a[0].first.tag_word, 0x0303);
      EXPECT_EQ(a[0].first.kind, KDISCO_KIND_IP);
      EXPECT_TRUE(a[0].second.empty());
      // Refused by the application: no acknowledgement.
      g_set_result = 1;
      kdisco_cfg_rt rt{KDISCO_F_SET_CLOCK, 1800000000, 0, 0, {}};
      Bytes item(24);
      kdisco_cfg_rt_to_buffer(&rt, item.data(), 24);
      tool.send(kdisco_pkt({4, 4, KDISCO_SET, KDISCO_KIND_RUN_IN, own_addr()}, item), kdisco_port());
      sleep_ms(300);
      // The refused set did reach the application, decoded; only its acknowledgement is withheld.
      ASSERT_EQ(g_sets.size(), 2u);
      EXPECT_EQ(g_sets[1].rt.time, 1800000000u);
      EXPECT_EQ(tool.count(KDISCO_PKT_TYPE), 1u);
      unlist_tool();
    }
    EXPECT_EQ(kdisco_be_shutdown(be), 0);
  });
}

TEST_F(KdiscoTest, AnnouncementsGoToTheLastQuerysPortWithTheCachedConfiguration) {
  run([&] {
    kdisco_bectx* be = start_kdisco();
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      list_tool(tool);
      // Succeeds although nothing is sent: no query has come yet, so there is no port to announce
      // to.
      EXPECT_EQ(kdisco_be_announce(be, KDISCO_KIND_IP), 0);
      EXPECT_EQ(kdisco_be_announce(be, KDISCO_KIND_EXT_INFO), -1);
      sleep_ms(200);
      EXPECT_EQ(tool.log.size(), 0u);
      // A new configuration of kind 1 is cached; another kind is refused.
      kdisco_cfg c{};
      c.kind = KDISCO_KIND_EXT_INFO;
      EXPECT_EQ(kdisco_be_config_set(be, &c), -1);
      c.kind = KDISCO_KIND_IP;
      c.ip.flags = KDISCO_F_APPLICATION | KDISCO_F_DHCP;
      c.ip.ip = 0xC0A80107;
      EXPECT_EQ(kdisco_be_config_set(be, &c), 0);
      // Serves twice: it fetches the cached configuration, and its source port becomes the target
      // of the announcement that follows.
      tool.send(kdisco_pkt({9, 9, KDISCO_QUERY, KDISCO_KIND_IP, wildcard()}), kdisco_port());
      ASSERT_TRUE(wait_count(tool, KDISCO_PKT_TYPE, 1));
      EXPECT_EQ(kdisco_be_announce(be, KDISCO_KIND_IP), 0);
      ASSERT_TRUE(wait_count(tool, KDISCO_PKT_TYPE, 2));
      auto a = got(tool);
      for (const auto& [h, item] : a) {
        kdisco_cfg_ip ip{};
        ASSERT_GT(kdisco_buffer_to_cfg_ip(item.data(), int(item.size()), &ip), 0);
        EXPECT_EQ(ip.ip, 0xC0A80107u);
        EXPECT_EQ(ip.flags & KDISCO_F_DHCP, KDISCO_F_DHCP);
      }
      EXPECT_EQ(a[1].first.code, KDISCO_ANNOUNCE);
      // An announcement answers nobody, so its tags are zero and not the 9 and 9 of the last
      // query.
      EXPECT_EQ(a[1].first.tag_word, 0);
      EXPECT_EQ(a[1].first.tag_byte, 0);
      unlist_tool();
    }
    EXPECT_EQ(kdisco_be_shutdown(be), 0);
    EXPECT_EQ(kdisco_be_config_set(be, nullptr), -1);
  });
}

TEST_F(KdiscoTest, TheSupervisionFiresOnlyWhenTheThreadIsHeldUp) {
  // Idle for a minute, and a set that returns at once: no reset.
  run([&] {
    kdisco_bectx* be = start_kdisco();
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      tool.send(kdisco_pkt({1, 1, KDISCO_SET, KDISCO_KIND_IP, own_addr()}, ip_item(0x0A000007)), kdisco_port());
      // Simulated time. The thread has to keep its supervision satisfied while it merely waits for
      // packets.
      sleep_ms(60000);
      EXPECT_EQ(g_sets.size(), 1u);
    }
    EXPECT_FALSE(devtest::g_stop.stopped);
    EXPECT_EQ(kdisco_be_shutdown(be), 0);
  });
  // A callback that holds the thread beyond its supervision: the board
  // resets (in a process of its own, which the reset leaves as it is).
  std::fflush(nullptr);
  // The child inherits copies of the stdio buffers; without the flush before this, pending output
  // would be printed twice.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child also inherits the first half's board state. Clearing it makes the exit code speak
    // for this run alone.
    devtest::forget_supervision();
    devtest::g_stop = {};
    run([&] {
      kdisco_bectx* be = start_kdisco();
      // No ASSERT here, as the parent would not see it fail. Without a reset the child simply
      // exits with 1.
      if (be == nullptr) return;
      // Longer than the 100 seconds the test then sleeps, so the thread stays held for the whole
      // time in which the reset is expected.
      g_block_ms = 120000;
      Peer tool(cstest::addr(3), 0);
      tool.send(kdisco_pkt({1, 1, KDISCO_SET, KDISCO_KIND_IP, own_addr()}, ip_item(0x0A000007)), kdisco_port());
      sleep_ms(100000);
    });
    std::fflush(nullptr);
    // Leaves without running the test framework's remaining code in the child. It does not flush
    // stdio either, hence the call before it.
    _exit(devtest::g_stop.why == cpu::Stop::Reset ? 42 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42) << "the board did not reset";
}

TEST_F(KdiscoTest, ShutdownOfAHeldUpThreadGivesUpAfterTwentySeconds) {
  run([&] {
    kdisco_bectx* be = start_kdisco();
    ASSERT_NE(be, nullptr);
    // Outlasts the 20 seconds that the shutdown waits, yet must end before the supervision resets
    // the board, as the last check demands.
    g_block_ms = 25000;
    {
      Peer tool(cstest::addr(3), 0);
      tool.send(kdisco_pkt({1, 1, KDISCO_SET, KDISCO_KIND_IP, own_addr()}, ip_item(0x0A000007)), kdisco_port());
      // Gives the thread time to take the packet and enter the callback before the shutdown
      // begins.
      sleep_ms(100);
      const uint32_t t0 = rtems_clock_ticks_since_boot();
      EXPECT_EQ(kdisco_be_shutdown(be), -62);
      // One tick is a millisecond, and simulated time makes the exact comparison possible.
      EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, 20000u);
      // The callback ends about 25 seconds after the set. The shutdown returned at about 20.1, so
      // this sleep reaches 26.1, when the released thread has finished and the context is no
      // longer valid.
      sleep_ms(6000);
      EXPECT_FALSE(kdisco_be_valid(be));
    }
    // The references the shutdown would have dropped.
    cnip_rto_shutdown();
    cnip_msg_pool_free();
  });
  EXPECT_NE(devtest::g_stop.why, cpu::Stop::Reset);
}

}  // namespace
}  // namespace k852test
