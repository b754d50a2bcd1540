// The socket side of the board's network stack on the simulated executive:
// the board's addresses, waits that are executive waits (fast time still
// jumps, a send of one task wakes another at the same tick), non-blocking
// calls and the board's errno numbers, TCP set-up and teardown, multicast,
// the simulated LAN's directory, and the injected send error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/netif_model.h"
#include "platform/bsdnet/socket.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/media/landir.h"
#include "tests/support/board_process.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace {

uint32_t now() { return rtems_clock_ticks_since_boot(); }

// Runs f in a new task of the given priority.
void spawn(rtems_task_priority prio, std::function<void()> f) {
  auto* fn = new std::function<void()>(std::move(f));
  rtems_id id = 0;
  ASSERT_EQ(rtems_task_create(rtems_build_name('T', 'S', 'K', ' '), prio, 8192, RTEMS_PREEMPT, 0, &id),
            RTEMS_SUCCESSFUL);
  ASSERT_EQ(rtems_task_start(
                id,
                [](rtems_task_argument a) {
                  auto* p = reinterpret_cast<std::function<void()>*>(a);
                  (*p)();
                  delete p;
                  rtems_task_delete(RTEMS_SELF);
                },
                reinterpret_cast<rtems_task_argument>(fn)),
            RTEMS_SUCCESSFUL);
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { host_ = testenv::use_own_network(); }
  void TearDown() override {
    bsdnet_sockets_reset();
    bsdnet_interface_address(0);
    bsdnet_stats_clear();
  }
  template <typename F>
  void run(F&& body) {
    testenv::run_in_executive([&] {
      body();
      EXPECT_EQ(bsdnet_sockets_open(), 0u) << "sockets left open";
    });
  }
  uint32_t host_ = 0;
};

int udp(uint32_t ip, uint16_t port) {
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  EXPECT_GE(s, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, port);
  EXPECT_EQ(bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0) << errno;
  return s;
}

uint16_t port_of(int s) {
  bsd_sockaddr_in a{};
  bsd_socklen_t l = sizeof a;
  EXPECT_EQ(bsd_getsockname(s, reinterpret_cast<bsd_sockaddr*>(&a), &l), 0);
  return bsd_ntohs(a.sin_port);
}

long send_to(int s, const std::string& data, uint32_t ip, uint16_t port, int flags = 0) {
  bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, port);
  return bsd_sendto(s, data.data(), data.size(), flags, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a);
}

std::string recv_from(int s, uint32_t* ip = nullptr, uint16_t* port = nullptr, int flags = 0) {
  char buf[600];
  bsd_sockaddr_in a{};
  bsd_socklen_t l = sizeof a;
  long n = bsd_recvfrom(s, buf, sizeof buf, flags, reinterpret_cast<bsd_sockaddr*>(&a), &l);
  if (n < 0) return "errno " + std::to_string(errno);
  if (ip != nullptr) *ip = bsd_ntohl(a.sin_addr.s_addr);
  if (port != nullptr) *port = bsd_ntohs(a.sin_port);
  return std::string(buf, size_t(n));
}

// A host socket of the test, outside the board.
struct HostUdp {
  int fd = -1;
  uint16_t port = 0;
  explicit HostUdp(uint32_t ip) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
    port = ntohs(sa.sin_port);
  }
  ~HostUdp() { ::close(fd); }
  std::string recv(uint32_t* from = nullptr, int timeout_ms = 2000) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[600];
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &l);
    if (n < 0) return "timeout";
    if (from != nullptr) *from = ntohl(sa.sin_addr.s_addr);
    return std::string(buf, size_t(n));
  }
};

TEST_F(SocketTest, BoardAddressesAllNameTheHostAddress) {
  run([&] {
    HostUdp peer(host_ + 1);
    // 0.0.0.0, 127.0.0.1 and the host address itself bind the host address.
    for (uint32_t ip : {0u, 0x7F000001u, host_}) {
      int s = udp(ip, 0);
      EXPECT_EQ(send_to(s, "x", host_ + 1, peer.port), 1);
      uint32_t from = 0;
      EXPECT_EQ(peer.recv(&from), "x");
      EXPECT_EQ(from, host_);
      libio_close(s);
    }
    // Another board's address on loopback is used as it is; an address off
    // loopback that the board does not have is refused.
    int t = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(0xC0A80101, 0);
    EXPECT_EQ(bsd_bind(t, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), -1);
    EXPECT_EQ(errno, BSD_EADDRNOTAVAIL);
    libio_close(t);
    // 127.0.0.1 as a destination is the board itself.
    int r = udp(0, 0);
    int s = udp(0, 0);
    EXPECT_EQ(send_to(s, "self", 0x7F000001, port_of(r)), 4);
    EXPECT_EQ(recv_from(r), "self");
    libio_close(r);
    libio_close(s);
  });
}

TEST_F(SocketTest, ReceiverWaitsAsATaskAndWakesAtTheTickOfTheSend) {
  static uint32_t got_at, sent_at, slept;
  static std::string got;
  run([&] {
    int r = udp(0, 0);
    uint16_t port = port_of(r);
    spawn(10, [&] {
      got = recv_from(r);
      got_at = now();
    });
    // The receiver waits; a long sleep of this task is jumped over in fast
    // time all the same.
    uint32_t t0 = now();
    rtems_task_wake_after(100000);
    slept = now() - t0;
    int s = udp(0, 0);
    sent_at = now();
    EXPECT_EQ(send_to(s, "ping", host_, port), 4);
    rtems_task_wake_after(5000);
    libio_close(s);
    libio_close(r);
  });
  EXPECT_EQ(slept, 100000u);
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(got_at, sent_at);
}

TEST_F(SocketTest, NonBlockingCallsAndTheBoardsErrnoNumbers) {
  run([&] {
    int r = udp(0, 0);
    EXPECT_EQ(recv_from(r, nullptr, nullptr, BSD_MSG_DONTWAIT), "errno 11");
    ASSERT_EQ(libio_set_flags(r, LIBIO_O_NONBLOCK), 0);
    EXPECT_EQ(recv_from(r), "errno 11");
    libio_close(r);

    // A connect that cannot finish at once: the listener's queue is full.
    int l = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    bsd_sockaddr_in la = bsd_sockaddr_in_of(0, 0);
    ASSERT_EQ(bsd_bind(l, reinterpret_cast<bsd_sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(bsd_listen(l, 0), 0);
    bsd_sockaddr_in to = bsd_sockaddr_in_of(host_, port_of(l));
    int first = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    ASSERT_EQ(bsd_connect(first, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to), 0);
    int c = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    libio_set_flags(c, LIBIO_O_NONBLOCK);
    EXPECT_EQ(bsd_connect(c, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, BSD_EINPROGRESS);
    EXPECT_EQ(bsd_connect(c, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, BSD_EALREADY);
    // Once connected, another connect says so.
    EXPECT_EQ(bsd_connect(first, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, BSD_EISCONN);
    for (int s : {first, c, l}) libio_close(s);

    // Nothing listens: refused.
    int d = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    EXPECT_EQ(bsd_connect(d, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, BSD_ECONNREFUSED);
    libio_close(d);
  });
}

TEST_F(SocketTest, TcpStreamBetweenTwoTasksAndShutdownWakesAccept) {
  static std::string got;
  static int accept_result, accept_errno;
  static uint32_t woke_at, shut_at;
  run([&] {
    int l = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    bsd_sockaddr_in la = bsd_sockaddr_in_of(0, 0);
    ASSERT_EQ(bsd_bind(l, reinterpret_cast<bsd_sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(bsd_listen(l, 4), 0);
    uint16_t port = port_of(l);
    spawn(10, [&] {
      bsd_sockaddr_in peer{};
      bsd_socklen_t pl = sizeof peer;
      int c = bsd_accept(l, reinterpret_cast<bsd_sockaddr*>(&peer), &pl);
      ASSERT_GE(c, 0);
      char buf[64];
      for (;;) {
        long n = bsd_recvfrom(c, buf, sizeof buf, 0, nullptr, nullptr);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      libio_close(c);
      // Waits for the next connection until the listener is shut down.
      accept_result = bsd_accept(l, nullptr, nullptr);
      accept_errno = errno;
      woke_at = now();
    });
    int s = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    bsd_sockaddr_in to = bsd_sockaddr_in_of(0x7F000001, port);
    ASSERT_EQ(bsd_connect(s, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(bsd_sendto(s, "hello ", 6, 0, nullptr, 0), 6);
    rtems_task_wake_after(3);
    EXPECT_EQ(bsd_sendto(s, "world", 5, 0, nullptr, 0), 5);
    EXPECT_EQ(bsd_shutdown(s, BSD_SHUT_RDWR), 0);
    rtems_task_wake_after(100);
    libio_close(s);
    shut_at = now();
    EXPECT_EQ(bsd_shutdown(l, BSD_SHUT_RDWR), 0);
    rtems_task_wake_after(100);
    libio_close(l);
  });
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(accept_result, -1);
  EXPECT_EQ(accept_errno, BSD_EINVAL);
  EXPECT_EQ(woke_at, shut_at);
}

TEST_F(SocketTest, MulticastGroupsJoinedOnABoundSocketArrive) {
  const uint32_t group = 0xEF000000u | (testenv::host_ip(0) & 0x00FFFF00u) | 7;
  run([&] {
    int member = udp(0, 0);
    uint16_t port = port_of(member);
    bsd_ip_mreq mr{{bsd_htonl(group)}, {0}};
    ASSERT_EQ(bsd_setsockopt(member, BSD_IPPROTO_IP, BSD_IP_ADD_MEMBERSHIP, &mr, sizeof mr), 0) << errno;
    EXPECT_EQ(bsd_setsockopt(member, BSD_IPPROTO_IP, BSD_IP_ADD_MEMBERSHIP, &mr, sizeof mr), -1);
    int other = udp(0, 0);
    int sender = udp(0, 0);
    EXPECT_EQ(send_to(sender, "to all", group, port), 6);
    uint32_t from = 0;
    EXPECT_EQ(recv_from(member, &from), "to all");
    EXPECT_EQ(from, host_);
    EXPECT_EQ(recv_from(other, nullptr, nullptr, BSD_MSG_DONTWAIT), "errno 11");
    // Unicast still reaches it too.
    EXPECT_EQ(send_to(sender, "just you", host_, port), 8);
    EXPECT_EQ(recv_from(member), "just you");
    ASSERT_EQ(bsd_setsockopt(member, BSD_IPPROTO_IP, BSD_IP_DROP_MEMBERSHIP, &mr, sizeof mr), 0);
    EXPECT_EQ(send_to(sender, "gone", group, port), 4);
    EXPECT_EQ(recv_from(member, nullptr, nullptr, BSD_MSG_DONTWAIT), "errno 11");
    for (int s : {member, other, sender}) libio_close(s);
  });
}

TEST_F(SocketTest, LanAddressesReachOnlyRegisteredBoards) {
  const uint32_t mine = 0xC0A801FE, theirs = 0xC0A80105, nobody = 0xC0A80106;
  run([&] {
    HostUdp peer(host_ + 1);
    int s = udp(0, 0);
    EXPECT_EQ(send_to(s, "x", theirs, peer.port), -1);
    EXPECT_EQ(errno, BSD_EHOSTUNREACH);
    EXPECT_EQ(bsdnet_stats_get().ip_unreachable, 1u);
    // Another board registers its LAN address for its host address.
    ASSERT_TRUE(media::landir::add(testenv::to_net(theirs), testenv::to_net(host_ + 1), nullptr));
    EXPECT_EQ(send_to(s, "x", theirs, peer.port), 1);
    EXPECT_EQ(peer.recv(), "x");
    EXPECT_EQ(send_to(s, "x", nobody, peer.port), -1);
    EXPECT_EQ(bsdnet_stats_get().ip_unreachable, 2u);
    libio_close(s);

    // This board's interface address: bound, sent from, and shown to
    // receivers as the sender.
    bsdnet_interface_address(testenv::to_net(mine));
    uint32_t h = 0;
    EXPECT_TRUE(media::landir::host_of(testenv::to_net(mine), &h));
    EXPECT_EQ(h, testenv::to_net(host_));
    int r = udp(mine, 0);
    int t = udp(0, 0);
    EXPECT_EQ(send_to(t, "lan", mine, port_of(r)), 3);
    uint32_t from = 0;
    EXPECT_EQ(recv_from(r, &from), "lan");
    EXPECT_EQ(from, mine);
    // From the other board's host address: its LAN address.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(host_);
    to.sin_port = htons(port_of(r));
    ::sendto(peer.fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bsdnet_socket_look();
    EXPECT_EQ(recv_from(r, &from), "back");
    EXPECT_EQ(from, theirs);
    libio_close(r);
    libio_close(t);
    media::landir::remove(testenv::to_net(theirs));
  });
}

// A host datagram to the board's side from a host socket, and one read
// with its sender.
void host_send(int fd, const std::string& data, uint32_t ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
std::string host_recv(int fd, uint32_t* ip, uint16_t* port) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[600];
  sockaddr_in sa{};
  socklen_t l = sizeof sa;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &l);
  if (n < 0) return "timeout";
  *ip = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  return std::string(buf, size_t(n));
}

TEST_F(SocketTest, BehindANatRouterDatagramsLeaveFromItsPublicSideAndOnlyAnswersComeBack) {
  const uint32_t pub = 0xCB007109, lan = 0xC0A80128;
  const uint32_t nat_host = host_ + 50;
  run([&] {
    const bsdnet_nat_forward fw{41000, 5000};
    bsdnet_set_nat(testenv::to_net(pub), testenv::to_net(nat_host), &fw, 1);
    bsdnet_interface_address(testenv::to_net(lan));
    // The router's public address is in the directory, the board's is not.
    uint32_t h = 0;
    EXPECT_TRUE(media::landir::host_of(testenv::to_net(pub), &h));
    EXPECT_EQ(h, testenv::to_net(nat_host));
    EXPECT_FALSE(media::landir::host_of(testenv::to_net(lan), &h));
    HostUdp peer(host_ + 60), stranger(host_ + 61);
    int s = udp(0, 6000);
    EXPECT_EQ(send_to(s, "out", host_ + 60, peer.port), 3);
    uint32_t ip = 0;
    uint16_t mapped = 0;
    EXPECT_EQ(host_recv(peer.fd, &ip, &mapped), "out");
    EXPECT_EQ(ip, nat_host);
    EXPECT_NE(mapped, 6000);
    // An answer to the mapping comes back; a stranger's does not.
    host_send(stranger.fd, "no", nat_host, mapped);
    host_send(peer.fd, "yes", nat_host, mapped);
    bsdnet_socket_look();
    uint16_t port = 0;
    EXPECT_EQ(recv_from(s, &ip, &port), "yes");
    EXPECT_EQ(ip, host_ + 60);
    EXPECT_EQ(port, peer.port);
    EXPECT_EQ(recv_from(s, nullptr, nullptr, BSD_MSG_DONTWAIT), "errno " + std::to_string(BSD_EAGAIN));
    // A forwarding entry joins a public port to a board port, both ways.
    int f = udp(0, 5000);
    host_send(stranger.fd, "in", nat_host, 41000);
    bsdnet_socket_look();
    EXPECT_EQ(recv_from(f, &ip, &port), "in");
    EXPECT_EQ(ip, host_ + 61);
    EXPECT_EQ(send_to(f, "reply", host_ + 61, stranger.port), 5);
    EXPECT_EQ(host_recv(stranger.fd, &ip, &port), "reply");
    EXPECT_EQ(ip, nat_host);
    EXPECT_EQ(port, 41000);
    libio_close(s);
    libio_close(f);
    bsdnet_set_nat(0, 0, nullptr, 0);
    EXPECT_FALSE(media::landir::host_of(testenv::to_net(pub), &h));
  });
}

TEST_F(SocketTest, ALimitedBroadcastReachesEveryoneInTheLanDirectoryOnce) {
  const uint32_t mine = 0xC0A801FE, tool = 0xC0A801C8, other = 0xC0A801C9;
  run([&] {
    bsdnet_interface_address(testenv::to_net(mine));
    HostUdp listener(host_ + 70), outsider(host_ + 71);
    // A tool in the directory twice (two LAN addresses, one host address)
    // gets one datagram; one outside it gets none.
    ASSERT_TRUE(media::landir::add(testenv::to_net(tool), testenv::to_net(host_ + 70), nullptr));
    ASSERT_TRUE(media::landir::add(testenv::to_net(other), testenv::to_net(host_ + 70), nullptr));
    int r = udp(0, listener.port);
    int s = udp(0, 0);
    EXPECT_EQ(send_to(s, "all", 0xFFFFFFFF, listener.port), -1);
    EXPECT_EQ(errno, BSD_EACCES);
    int one = 1;
    ASSERT_EQ(bsd_setsockopt(s, BSD_SOL_SOCKET, BSD_SO_BROADCAST, &one, sizeof one), 0);
    EXPECT_EQ(send_to(s, "all", 0xFFFFFFFF, listener.port), 3);
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(host_recv(listener.fd, &ip, &port), "all");
    EXPECT_EQ(listener.recv(nullptr, 200), "timeout");
    // This board is listed too: its own socket on the port hears it, from
    // its LAN address.
    EXPECT_EQ(recv_from(r, &ip, &port), "all");
    EXPECT_EQ(ip, mine);
    EXPECT_EQ(recv_from(r, nullptr, nullptr, BSD_MSG_DONTWAIT), "errno " + std::to_string(BSD_EAGAIN));
    uint32_t none = 0;
    EXPECT_EQ(outsider.recv(&none, 100), "timeout");
    libio_close(r);
    libio_close(s);
    media::landir::remove(testenv::to_net(tool));
    media::landir::remove(testenv::to_net(other));
  });
}

TEST(NatForwards, PairsOfPortsOrNone) {
  std::vector<bsdnet_nat_forward> f;
  EXPECT_TRUE(bsdnet_parse_nat_forwards("none", &f));
  EXPECT_TRUE(f.empty());
  ASSERT_TRUE(bsdnet_parse_nat_forwards("1628:1628,40000:1629", &f));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].public_port, 40000);
  EXPECT_EQ(f[1].board_port, 1629);
  for (const char* bad : {"", "1628", "1628:", "0:1628", "1628:70000", "1:2,", "1:2x"}) {
    EXPECT_FALSE(bsdnet_parse_nat_forwards(bad, &f)) << bad;
  }
}

TEST_F(SocketTest, InjectedSendErrorFailsTheSendAndSendsNothing) {
  run([&] {
    int r = udp(0, 0);
    int s = udp(0, 0);
    bsdnet_inject_send_error(BSD_ENOBUFS, 1);
    EXPECT_EQ(send_to(s, "lost", host_, port_of(r)), -1);
    EXPECT_EQ(errno, BSD_ENOBUFS);
    EXPECT_EQ(recv_from(r, nullptr, nullptr, BSD_MSG_DONTWAIT), "errno 11");
    EXPECT_EQ(send_to(s, "next", host_, port_of(r)), 4);
    EXPECT_EQ(recv_from(r), "next");
    libio_close(r);
    libio_close(s);
  });
}

TEST_F(SocketTest, CloseWakesAWaitingReaderWithABadDescriptor) {
  static long result;
  static int err;
  run([&] {
    int r = udp(0, 0);
    spawn(10, [&] {
      char b[4];
      result = bsd_recvfrom(r, b, sizeof b, 0, nullptr, nullptr);
      err = errno;
    });
    rtems_task_wake_after(10);
    libio_close(r);
    rtems_task_wake_after(10);
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, BSD_EBADF);
}

TEST_F(SocketTest, ALanAddressAnotherLivingBoardHoldsIsNotTakenOver) {
  const uint32_t lan = testenv::to_net(0xC0A80909), other = testenv::to_net(host_ + 5);
  // The other board: a process that holds the address in the directory.
  testenv::BoardProcess holder;
  ASSERT_TRUE(holder.fork([&] {
    std::printf(media::landir::add(lan, other, nullptr) ? "added\n" : "refused\n");
    std::fflush(stdout);
    ::pause();
    return 0;
  }, true, false));
  ASSERT_TRUE(holder.expect("\n", 10000)) << holder.seen();
  ASSERT_EQ(holder.output(), "added\n");
  // The board says so on standard error, never into its console's text.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  bsdnet_interface_address(lan);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  uint32_t h = 0;
  EXPECT_TRUE(media::landir::host_of(lan, &h));
  EXPECT_EQ(h, other);
  char text[80];
  std::snprintf(text, sizeof text, "bsdnet: IP address 192.168.9.9 is used by the board at 127.%u.%u.%u; ",
                (host_ >> 16) & 255, (host_ >> 8) & 255, (host_ + 5) & 255);
  EXPECT_NE(said.find(text), std::string::npos) << said;
  // Once that board has gone its entry is stale: the address can be had.
  holder.kill_hard();
  bsdnet_interface_address(0);
  bsdnet_interface_address(lan);
  EXPECT_TRUE(media::landir::host_of(lan, &h));
  EXPECT_EQ(h, testenv::to_net(host_));
}

// The entries a process read stay its answer only until another process
// changes the directory: an entry removed or made again elsewhere, or
// another runtime directory, is seen at the next lookup.
TEST_F(SocketTest, ALanEntryAnotherProcessChangesIsSeenAtTheNextLookup) {
  const uint32_t lan = testenv::to_net(0xC0A8090B);
  const uint32_t first = testenv::to_net(host_ + 7), second = testenv::to_net(host_ + 8);
  int cmd[2], ack[2];
  ASSERT_EQ(::pipe(cmd), 0);
  ASSERT_EQ(::pipe(ack), 0);
  // The other process: "a" adds the entry for `first`, "r" removes it,
  // "b" adds it for `second`; a byte back after each.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(cmd[1]);
    char c = 0;
    while (::read(cmd[0], &c, 1) == 1) {
      if (c == 'a') media::landir::add(lan, first, nullptr);
      if (c == 'r') media::landir::remove(lan);
      if (c == 'b') media::landir::add(lan, second, nullptr);
      ssize_t w = ::write(ack[1], &c, 1);
      (void)w;
    }
    ::_exit(0);
  }
  auto other = [&](char c) {
    char back = 0;
    ASSERT_EQ(::write(cmd[1], &c, 1), 1);
    ASSERT_EQ(::read(ack[0], &back, 1), 1);
  };
  uint32_t h = 0;
  EXPECT_FALSE(media::landir::host_of(lan, &h));
  other('a');
  ASSERT_TRUE(media::landir::host_of(lan, &h));
  EXPECT_EQ(h, first);
  EXPECT_TRUE(media::landir::host_of(lan, &h));  // from what was read
  other('r');
  EXPECT_FALSE(media::landir::host_of(lan, &h));
  other('b');
  ASSERT_TRUE(media::landir::host_of(lan, &h));
  EXPECT_EQ(h, second);
  uint32_t back = 0;
  ASSERT_TRUE(media::landir::lan_of(second, &back));
  EXPECT_EQ(back, lan);
  // Another runtime directory has its own entries.
  const std::string mine = media::cea709::runtime_dir();
  media::cea709::set_runtime_dir(testenv::fresh_runtime_dir());
  EXPECT_FALSE(media::landir::host_of(lan, &h));
  EXPECT_FALSE(media::landir::lan_of(second, &back));
  media::cea709::set_runtime_dir(mine);
  EXPECT_TRUE(media::landir::host_of(lan, &h));
  other('r');
  ::close(cmd[1]);
  ::waitpid(pid, nullptr, 0);
  ::close(cmd[0]);
  ::close(ack[0]);
  ::close(ack[1]);
}

// A board killed and started again at once finds its old entry: the old
// process may not be reaped yet (a zombie answers kill(pid, 0)), or it
// named the same host address.  Either way the entry is taken over.
TEST_F(SocketTest, ALanAddressOfAnEndedOrSameHostHolderIsTakenOver) {
  struct Case {
    const char* what;
    bool same_host;  // the holder named this board's host address
    bool ended;      // the holder was killed and not reaped
  };
  for (const Case& c : {Case{"zombie", false, true}, Case{"same host address", true, false}}) {
    SCOPED_TRACE(c.what);
    const uint32_t lan = testenv::to_net(0xC0A8090A);
    const uint32_t holder_host = c.same_host ? testenv::to_net(host_) : testenv::to_net(host_ + 6);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = media::landir::add(lan, holder_host, nullptr);
      char ch = ok ? 'y' : 'n';
      ssize_t w = ::write(ready[1], &ch, 1);
      (void)w;
      ::pause();
      ::_exit(0);
    }
    char ch = 0;
    ASSERT_EQ(::read(ready[0], &ch, 1), 1);
    ASSERT_EQ(ch, 'y');
    if (c.ended) {
      ::kill(pid, SIGKILL);
      // Not reaped: wait until it is a zombie.
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    }
    ::testing::internal::CaptureStderr();
    bsdnet_interface_address(lan);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("is used by the board at"), std::string::npos) << said;
    uint32_t h = 0;
    EXPECT_TRUE(media::landir::host_of(lan, &h));
    EXPECT_EQ(h, testenv::to_net(host_));
    bsdnet_interface_address(0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// An interface without a controller behind it.
arpcom g_eth;
int eth_ioctl(ifnet*, uint32_t, void*) { return 0; }
int eth_attach(bsdnet_ifconfig*, int) {
  g_eth = arpcom{};
  g_eth.ac_if.if_name = "eth";
  g_eth.ac_if.if_unit = 0;
  g_eth.ac_if.if_ioctl = eth_ioctl;
  g_eth.ac_if.if_flags = BSD_IFF_RUNNING;
  if_attach(&g_eth.ac_if);
  return 1;
}

TEST_F(SocketTest, TheStackKeepsItsConfigurationAndSaysWhatTheHostCannotApply) {
  static std::string console, notes;
  static bsd_in_addr named{}, gateway{}, after_delete{};
  static int nameservers, resolved, deleted_again, deleted_errno;
  static char name[64];
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run([&] {
    bsdnet_ifconfig ifc{};
    ifc.name = "eth0";
    ifc.attach = eth_attach;
    ifc.ip_address = "192.168.7.9";
    ifc.ip_netmask = "255.255.255.0";
    rtems_bsdnet_config cfg{};
    cfg.ifconfig = &ifc;
    cfg.hostname = "brisa-under-test";
    cfg.domainname = "lan";
    cfg.gateway = "192.168.7.1";
    cfg.name_server[0] = "192.168.7.2";
    cfg.name_server[1] = "192.168.7.3";
    ASSERT_EQ(rtems_bsdnet_initialize_network(&cfg), 0);
    bsd_gethostname(name, sizeof name);
    nameservers = rtems_bsdnet_nameserver_count;
    gateway = rtems_bsdnet_default_gateway;
    resolved = bsdnet_resolve("brisa-under-test", &named);
    // A default route to the interface's own address.
    bsd_sockaddr_in dst = bsd_sockaddr_in_of(0, 0), gw = bsd_sockaddr_in_of(0xC0A80709, 0),
                    mask = bsd_sockaddr_in_of(0, 0);
    EXPECT_EQ(rtems_bsdnet_rtrequest(BSD_RTM_DELETE, reinterpret_cast<bsd_sockaddr*>(&dst), nullptr,
                                     reinterpret_cast<bsd_sockaddr*>(&mask), 0, nullptr), -1);
    EXPECT_EQ(rtems_bsdnet_rtrequest(BSD_RTM_ADD, reinterpret_cast<bsd_sockaddr*>(&dst),
                                     reinterpret_cast<bsd_sockaddr*>(&gw), reinterpret_cast<bsd_sockaddr*>(&mask),
                                     BSD_RTF_UP | BSD_RTF_GATEWAY | BSD_RTF_STATIC, nullptr),
              0);
    rtems_bsdnet_show_inet_routes();
    EXPECT_EQ(rtems_bsdnet_rtrequest(BSD_RTM_DELETE, reinterpret_cast<bsd_sockaddr*>(&dst), nullptr,
                                     reinterpret_cast<bsd_sockaddr*>(&mask), 0, nullptr),
              0);
    after_delete = rtems_bsdnet_default_gateway;
    deleted_again = rtems_bsdnet_rtrequest(BSD_RTM_DELETE, reinterpret_cast<bsd_sockaddr*>(&dst), nullptr,
                                           reinterpret_cast<bsd_sockaddr*>(&mask), 0, nullptr);
    deleted_errno = errno;
    // The interface's LAN address reaches this board.
    uint32_t h = 0;
    EXPECT_TRUE(media::landir::host_of(testenv::to_net(0xC0A80709), &h));
    EXPECT_EQ(h, testenv::to_net(host_));
    bsdnet_shutdown();
    EXPECT_FALSE(media::landir::host_of(testenv::to_net(0xC0A80709), &h));
  });
  notes = ::testing::internal::GetCapturedStderr();
  console = ::testing::internal::GetCapturedStdout();
  EXPECT_STREQ(name, "brisa-under-test");
  EXPECT_EQ(nameservers, 2);
  EXPECT_EQ(gateway.s_addr, testenv::to_net(0xC0A80701));
  EXPECT_EQ(resolved, 0);
  EXPECT_EQ(named.s_addr, testenv::to_net(0xC0A80709));
  EXPECT_EQ(after_delete.s_addr, 0u);
  EXPECT_EQ(deleted_again, -1);
  EXPECT_EQ(deleted_errno, BSD_ESRCH);
  // What the host cannot apply is said on standard error, apart from the
  // console's text (the route table shown there).
  EXPECT_NE(notes.find("bsdnet: default gateway 192.168.7.1 kept; the simulated LAN has no router\n"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("bsdnet: 2 name server(s) kept; names resolve only among the boards of the simulated LAN\n"),
            std::string::npos);
  EXPECT_EQ(console.find("bsdnet: "), std::string::npos) << console;
  // A route via the interface's own address needs no router: no note.
  EXPECT_EQ(notes.find("bsdnet: route to 0.0.0.0 mask 0.0.0.0 via 192.168.7.9 kept"), std::string::npos);
  EXPECT_NE(console.find("default         192.168.7.9     UG\n"), std::string::npos) << console;
}

// A second board that configures the address this board holds tells it, as
// its announcement would on a LAN: the holder's conflict record names that
// board's MAC until cleared.  The second board keeps no entry.
TEST_F(SocketTest, ABoardTakingTheHeldAddressLeavesItsMacInTheConflictRecord) {
  static int before, after, cleared, again;
  static uint32_t addr;
  static uint8_t mac[6];
  static int child_status = -1;
  ::testing::internal::CaptureStdout();
  run([&] {
    bsdnet_ifconfig ifc{};
    ifc.name = "eth0";
    ifc.attach = eth_attach;
    ifc.ip_address = "192.168.7.19";
    ifc.ip_netmask = "255.255.255.0";
    rtems_bsdnet_config cfg{};
    cfg.ifconfig = &ifc;
    ASSERT_EQ(rtems_bsdnet_initialize_network(&cfg), 0);
    const uint8_t own[6] = {0x00, 0x0A, 0xB0, 0x01, 0x02, 0x03};
    std::memcpy(g_eth.ac_enaddr, own, 6);
    before = rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0);
    // The other board: a process of its own with an interface of another
    // MAC, configured with the same address.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
      std::memcpy(g_eth.ac_enaddr, other, 6);
      bsdnet_set_host_address(testenv::to_net(host_ + 7));
      bsdnet_interface_address(0);
      bsdnet_interface_address(testenv::to_net(0xC0A80713));
      std::fflush(stdout);
      ::_exit(0);
    }
    ::waitpid(pid, &child_status, 0);
    after = rtems_bsdnet_ip_conflict("eth0", &addr, mac, 0);
    cleared = rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 1);
    again = rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0);
    bsdnet_shutdown();
  });
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(child_status, 0);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(addr, testenv::to_net(0xC0A80713));
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(again, 0);
  EXPECT_NE(console.find("arp: 02:11:22:33:44:55 is using my IP address 192.168.7.19!\n"), std::string::npos)
      << console;
}

// A board whose CPU has nothing to run but skips from one timed event of a
// model to the next in fast time still takes a datagram from outside: the
// idle loop looks at the host between its skips.  The chain of events
// stops after a generous wall time so that a board that never looks ends
// the test.
struct Chain {
  std::atomic<uint64_t> fired{0};
  std::atomic<bool> received{false};
  bool gave_up = false;
  std::chrono::steady_clock::time_point deadline;
};
void chain_step(void* ctx, uint64_t) {
  auto* c = static_cast<Chain*>(ctx);
  ++c->fired;
  if (c->received) return;
  if (std::chrono::steady_clock::now() > c->deadline) {
    c->gave_up = true;
    return;
  }
  cpu::event_at(cpu::now_ns() + 1000000, chain_step, c);
}

TEST_F(SocketTest, ADatagramFromOutsideReachesABoardSkippingInFastTime) {
  Chain chain;
  chain.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string got;
  uint64_t skipped = 0;
  run([&] {
    HostUdp peer(host_ + 1);
    int r = udp(0, 0);
    const uint16_t port = port_of(r);
    rtems_id done = 0;
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('D', 'O', 'N', 'E'), 0, RTEMS_SIMPLE_BINARY_SEMAPHORE, 0,
                                     &done),
              RTEMS_SUCCESSFUL);
    spawn(10, [&] {
      got = recv_from(r);
      chain.received = true;
      rtems_semaphore_release(done);
    });
    cpu::event_at(cpu::now_ns() + 1000000, chain_step, &chain);
    // Sent once the board is well into its skipping.
    std::thread sender([&] {
      while (chain.fired < 1000 && std::chrono::steady_clock::now() < chain.deadline) {
      }
      host_send(peer.fd, "skip", host_, port);
    });
    bool taken = false;
    while (!taken && !chain.gave_up) taken = rtems_semaphore_obtain(done, RTEMS_WAIT, 100) == RTEMS_SUCCESSFUL;
    skipped = chain.fired;
    sender.join();
    libio_close(r);  // wakes a receiver that got nothing
    if (!taken) rtems_semaphore_obtain(done, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
    rtems_task_wake_after(1);  // the receiver ends
    rtems_semaphore_delete(done);
  });
  EXPECT_EQ(got, "skip");
  EXPECT_FALSE(chain.gave_up) << "the datagram came only once the board stopped skipping";
  EXPECT_GE(skipped, 1000u);
}

}  // namespace
