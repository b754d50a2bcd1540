// Two sub-ports of a chip port on a channel shared with a cea709-tap
// process: the tap's frame reaches both nodes, and what one sends reaches
// the tap and its sibling.  Board and tap run on the wall clock.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "platform/media/cea709.h"
#include "tests/kdi/kdi_fixture.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kditest;
namespace ch = media::cea709;

// Two digits per byte with no separators, the form the tap's --send argument is given in: {0x05,
// 0xAB} becomes "05AB".
std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02X", x);
    s += b;
  }
  return s;
}

// Polls the length once per tick and leaves the record queued for read_record. The limit counts
// one-tick sleeps, so it is in milliseconds only while a tick lasts one.
bool wait_wall(KdiHandle h, int ms) {
  for (int i = 0; i < ms; ++i) {
    uint32_t len = 0;
    if (KdiGetPacketLength(h, &len) == KDI_OK && len != 0) return true;
    rtems_task_wake_after(1);
  }
  return false;
}

TEST(KdiMniTap, SubPortsShareTheirChannelWithAnotherProcess) {
  const std::string dir = testenv::temp_dir("kdi-mni-tap");
  ASSERT_FALSE(dir.empty());
  // The process id keeps test runs going on at the same time off each other's channel.
  const std::string channel = "mni" + std::to_string(::getpid());
  ch::set_runtime_dir(dir);
  BoardSetup s;
  s.channel = channel;
  const std::vector<uint8_t> domain = {0x11};
  const auto from_tap = frame_broadcast(1, 1, 0, domain, 4);
  const auto from_node = frame_subnet_node(5, 7, 5, 8, domain, 2);
  std::string out;
  // A failed ASSERT in the lambda leaves only the lambda, so -1 survives and the status check
  // below fails too.
  int status = -1;
  testenv::run_in_executive(
      [&] {
        power_on(s);
        std::string error;
        ASSERT_TRUE(ch::share(channel.c_str(), &error)) << error;
        KdiHandle a = KdiOpen("KdiPort1-000");
        KdiHandle b = KdiOpen("KdiPort1-001");
        ASSERT_TRUE(a && b);
        KdiConfig c = config_for(10, 1, 0x20010400);
        ASSERT_EQ(KdiSetConfig(a, &c, nullptr), KDI_OK);
        ASSERT_EQ(KdiSetConfig(b, &c, nullptr), KDI_OK);
        // The nodes are 5/7 and 5/8, matching source and destination of from_node, so b's filter
        // accepts what a sends.
        auto ea = domain_entry(domain, 5, 7);
        auto eb = domain_entry(domain, 5, 8);
        ASSERT_EQ(KdiSetDomainTE(a, 0, ea.data()), KDI_OK);
        ASSERT_EQ(KdiSetDomainTE(b, 0, eb.data()), KDI_OK);
        // The tap sends its frame, then shows the next one it hears.
        const std::string cmd = std::string(CEA709_TAP) + " --dir " + dir + " --count 1 --timeout 5000 --send " +
                                hex(from_tap) + " " + channel;
        // Started only once both nodes are configured, because the tap sends without waiting for
        // them.
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        // The long limit covers the start of the tap process; b hears the same frame, so it needs
        // little more time.
        EXPECT_TRUE(wait_wall(a, 5000));
        EXPECT_TRUE(wait_wall(b, 100));
        auto ra = read_record(a);
        auto rb = read_record(b);
        // A record is the frame plus 6 trailing bytes, the first two being the CRC. The size is
        // asserted first because the next line steps back 6 from the end.
        ASSERT_EQ(ra.size(), from_tap.size() + 6);
        EXPECT_EQ(std::vector<uint8_t>(ra.begin(), ra.end() - 6), from_tap);
        EXPECT_EQ(rb.size(), ra.size());
        uint32_t w = 0;
        ASSERT_EQ(KdiWritePacket(a, from_node.data(), uint32_t(from_node.size()), &w, 0, 8), KDI_OK);
        EXPECT_TRUE(wait_wall(b, 100));
        auto heard = read_record(b);
        EXPECT_EQ(std::vector<uint8_t>(heard.begin(), heard.end() - 6), from_node);
        char line[512];
        while (std::fgets(line, sizeof line, p) != nullptr) out += line;
        // The read loop ends when the tap exits, after one frame or its 5000 timeout; pclose then
        // collects its exit status.
        status = ::pclose(p);
        power_off();
      },
      {.priority = 10, .fast = false});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("src 5/7 -> 5/8 | domain [11]"), std::string::npos) << out;
  ::rmdir((dir + "/" + channel).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
