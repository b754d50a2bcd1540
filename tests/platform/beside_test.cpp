// The platform's image-facing headers name things in the board's own terms,
// so they compile beside the host's system headers: this file is the test
// (it builds only if no name clashes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/bsdnet/dhcp.h"
#include "platform/bsdnet/icmp.h"
#include "platform/bsdnet/mbuf.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/cpu.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/executive/termios.h"
#include "platform/hw/bus.h"
#include "platform/hw/dbgunit.h"
#include "platform/hw/trace.h"
#include "platform/libc/libc.h"

#include <gtest/gtest.h>

namespace {

TEST(ImageFacingHeaders, LiveBesideTheHostsWithTheBoardsNumbers) {
  // The same idea under both names, each with its own number.
  EXPECT_EQ(BSD_IFF_UP, 1u);
  EXPECT_EQ(BSD_SIOCSIFADDR, 0x8020690Cu);
  EXPECT_NE(uint32_t(SIOCSIFADDR), BSD_SIOCSIFADDR);
  EXPECT_EQ(LIBIO_O_NONBLOCK, 0x4000);
  EXPECT_NE(O_NONBLOCK, LIBIO_O_NONBLOCK);
  EXPECT_EQ(sizeof(bsd_ether_header), 14u);
  bsd_ifreq board{};
  ifreq host{};
  EXPECT_EQ(sizeof board.name, sizeof host.ifr_name);
  // The socket side: the board stack's numbers beside the host's.
  EXPECT_EQ(BSD_MSG_DONTWAIT, 0x80);
  EXPECT_NE(MSG_DONTWAIT, BSD_MSG_DONTWAIT);
  EXPECT_EQ(BSD_IP_ADD_MEMBERSHIP, 12);
  EXPECT_NE(IP_ADD_MEMBERSHIP, BSD_IP_ADD_MEMBERSHIP);
  EXPECT_EQ(BSD_EINPROGRESS, 119);
  EXPECT_NE(EINPROGRESS, BSD_EINPROGRESS);
  EXPECT_EQ(BSD_EALREADY, 120);
  EXPECT_EQ(BSD_EISCONN, 127);
  EXPECT_EQ(BSD_ETIME, 62);
  EXPECT_EQ(BSD_ENOBUFS, 105);
  EXPECT_EQ(sizeof(bsd_sockaddr_in), sizeof(sockaddr_in));
  EXPECT_EQ(bsd_htons(0x1234), htons(0x1234));
  EXPECT_EQ(bsd_htonl(0x12345678), htonl(0x12345678));
}

}  // namespace
