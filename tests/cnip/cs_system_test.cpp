// The configuration server across processes: a test board runs it on flash
// kept in a file, devices are host sockets of this process that answer
// like CEA-852 devices.  The board is killed (SIGKILL) in the middle of a
// change and started again on the same flash: the channel and its members
// are there as last stored, and the devices register again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/cnip/line_board.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"
#include "tests/support/temp_dir.h"

namespace {

using cniptest::Bytes;

using cniptest::dotted;

// The configuration server's test board, and the members it lists.
class Board : public cniptest::LineBoard {
 public:
  Board() : LineBoard(CS_BOARD) {}
  struct Member {
    unsigned uid, ip, port, state;
    std::string name;
  };
  std::vector<Member> members() {
    std::istringstream head(answer("members", "MEMBERS", 5000));
    std::string w;
    unsigned n = 0;
    head >> w >> n;
    std::vector<Member> out;
    for (unsigned i = 0; i < n; ++i) {
      std::istringstream in(expect("", 5000, behind_last()));
      Member m{};
      in >> m.uid >> m.ip >> m.port >> m.state >> m.name;
      out.push_back(m);
    }
    return out;
  }
};

// A device on a host socket: answers DC requests, DCs and CR requests with
// packets made once by the stack's codecs.
struct Device {
  int fd = -1;
  uint32_t ip = 0;
  uint16_t port = 0;
  Bytes dc_rsp, devreg, ack, cr;
};

Bytes bytes_of(cnip_msg* m) {
  Bytes b = cniptest::packet(m);
  cnip_free_msg(m);
  return b;
}

void make_packets(std::vector<Device>& devs) {
  testenv::run_in_executive([&] {
    ASSERT_EQ(cnip_msg_pool_init(), 0);
    for (Device& d : devs) {
      cnip_dc dc{};
      dc.datetime = 0xEB000000u;
      dc.ip = d.ip;
      dc.port = d.port;
      dc.nid_len = 6;
      uint8_t nid[6] = {4, 0, 0, 0, uint8_t(d.ip), 1};
      std::memcpy(dc.nid, nid, 6);
      d.dc_rsp = bytes_of(cnip_alloc_dc_devreg(&dc, CNIP_PKT_DC));
      d.devreg = bytes_of(cnip_alloc_dc_devreg(&dc, CNIP_PKT_DEVREG));
      cnip_ack a{0, 0, 0, 0};
      d.ack = bytes_of(cnip_alloc_acknowledge(&a));
      cnip_cr cr{};
      cr.datetime = 0xEB000000u;
      cr.ucast_ip = d.ip;
      cr.ucast_port = d.port;
      d.cr = bytes_of(cnip_alloc_cr_response(&cr));
    }
    cnip_msg_pool_free();
  });
}

void send_to(const Device& d, const Bytes& b, const sockaddr_in& to) {
  ::sendto(d.fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Answers what arrives for ms of the board's time.
void pump(std::vector<Device>& devs, Board& board, int ms) {
  const int64_t t0 = board.process().clock_ms();
  std::vector<pollfd> p;
  for (const Device& d : devs) p.push_back({d.fd, POLLIN, 0});
  while (board.process().clock_ms() - t0 < ms) {
    if (::poll(p.data(), p.size(), 0) <= 0) {
      board.run_for(5);
      continue;
    }
    for (size_t i = 0; i < devs.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      uint8_t b[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(devs[i].fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 20) continue;
      switch (b[3]) {
        case CNIP_PKT_DC_REQ: send_to(devs[i], devs[i].dc_rsp, from); break;
        case CNIP_PKT_DC: send_to(devs[i], devs[i].ack, from); break;
        case CNIP_PKT_CR_REQ: send_to(devs[i], devs[i].cr, from); break;
        default: break;
      }
    }
  }
}

TEST(CsSystem, KilledMidChangeTheServerComesBackAsStoredAndDevicesRegisterAgain) {
  ::setenv("BRISA_CEA709_DIR", testenv::fresh_runtime_dir().c_str(), 1);
  std::string state = testenv::temp_path("cs_system_flash" + std::to_string(getpid()));
  uint32_t board_ip = testenv::host_ip(2);
  constexpr uint16_t kPort = 1629;
  std::vector<Device> devs(4);
  for (size_t i = 0; i < devs.size(); ++i) {
    Device& d = devs[i];
    d.ip = testenv::host_ip(uint8_t(10 + i));
    d.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(d.ip);
    ASSERT_EQ(::bind(d.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    ::getsockname(d.fd, reinterpret_cast<sockaddr*>(&a), &l);
    d.port = ntohs(a.sin_port);
  }
  make_packets(devs);
  std::vector<std::string> args = {"--ip", dotted(board_ip), "--port", std::to_string(kPort), "--state", state};

  Board b;
  std::vector<std::string> fresh = args;
  fresh.push_back("--fresh");
  ASSERT_TRUE(b.start(fresh));
  ASSERT_EQ(b.answer("chnl_add field", "OK", 5000), "OK 0");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(b.answer("member_add " + dotted(devs[size_t(i)].ip) + " " + std::to_string(devs[size_t(i)].port) +
                           " m" + std::to_string(i + 1),
                       "OK", 5000)
                  .rfind("OK 0 ", 0),
              0u);
  }
  std::vector<Board::Member> before;
  for (int round = 0; round < 20; ++round) {
    pump(devs, b, 300);
    before = b.members();
    size_t ready = 0;
    for (const auto& m : before) ready += m.state == 2;  // registered
    if (ready == 3) break;
  }
  ASSERT_EQ(before.size(), 3u);
  for (const auto& m : before) EXPECT_EQ(m.state, 2u) << m.name;
  pump(devs, b, 1500);  // the stores are written back meanwhile

  // A fourth member is being added when the board dies.
  b.say("member_add " + dotted(devs[3].ip) + " " + std::to_string(devs[3].port) + " m4");
  pump(devs, b, 5);
  b.kill_hard();

  ASSERT_TRUE(b.start(args));
  std::vector<Board::Member> after = b.members();
  ASSERT_GE(after.size(), 3u);
  ASSERT_LE(after.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].uid, before[i].uid);
    EXPECT_EQ(after[i].ip, before[i].ip);
    EXPECT_EQ(after[i].port, before[i].port);
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_NE(after[i].state, 2u) << "registered before any device spoke";
  }
  if (after.size() == 4) {
    EXPECT_EQ(after[3].name, "m4");
    EXPECT_EQ(after[3].ip, devs[3].ip);
  }
  // The devices find their server again.
  sockaddr_in srv{};
  srv.sin_family = AF_INET;
  srv.sin_addr.s_addr = htonl(board_ip);
  srv.sin_port = htons(kPort);
  for (Device& d : devs) send_to(d, d.devreg, srv);
  std::vector<Board::Member> again;
  for (int round = 0; round < 20; ++round) {
    pump(devs, b, 300);
    again = b.members();
    size_t ready = 0;
    for (const auto& m : again) ready += m.state == 2;
    if (ready == again.size()) break;
  }
  for (const auto& m : again) EXPECT_EQ(m.state, 2u) << m.name;
  EXPECT_EQ(b.answer("quit", "BYE", 30000), "BYE 0");
  for (Device& d : devs) ::close(d.fd);
  std::remove(state.c_str());
}

}  // namespace
