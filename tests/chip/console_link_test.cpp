// UART 1 linked to a host pty and to a TCP client: bytes cross both ways
// at the line's pace; a TCP client that leaves ends its input on the line,
// the next one sees the line's last lines at once, and telnet's break and
// escapes reach the UART as a break and as the byte 255.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/bootloader/console_link.h"
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/pit.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/uart1.h"

namespace {

constexpr uint32_t kU = hw::uart1::kBase;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu::reset_state();
    hw::bus_clear();
    hw::intc::attach();
    hw::pit::attach();
    hw::sysctl::attach();
    hw::uart1::attach();
    // 115200 bit/s, 8N1, FIFOs on, RTS on.
    hw::wr32(kU + 0x0C, 0x80);
    hw::wr32(kU + 0x00, 16);
    hw::wr32(kU + 0x04, 0);
    hw::wr32(kU + 0x0C, 0x03);
    hw::wr32(kU + 0x10, 0x02);
    hw::wr32(kU + 0x08, 0x01);
  }
  void TearDown() override {
    bootloader::console_unlink();
    hw::uart1::detach();
    hw::bus_clear();
  }

  // What the link's threads do is waited for by the wall clock, with a
  // limit a loaded host does not reach.
  static constexpr auto kLimit = std::chrono::seconds(30);

  // Lets simulated time run until the UART has received n bytes or kLimit
  // of wall-clock time has passed.
  static std::string receive(size_t n) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      cpu::advance_ns(100000);
      while (hw::rd32(kU + 0x14) & 1) got.push_back(char(hw::rd32(kU)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
  }

  // As receive, each byte with its line status's break bit ("<BRK>" for
  // a NUL received as a break).
  static std::string receive_marked(size_t n) {
    std::string got;
    size_t bytes = 0;
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (bytes < n && std::chrono::steady_clock::now() < end) {
      cpu::advance_ns(100000);
      for (uint32_t lsr; (lsr = hw::rd32(kU + 0x14)) & 1; ++bytes) {
        const char c = char(hw::rd32(kU));
        got += (lsr & 0x10) && c == 0 ? std::string("<BRK>") : std::string(1, c);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
  }

  static int link_tcp() {
    std::string error;
    for (int p = 23000 + getpid() % 4000, tries = 0; tries < 20; ++p, ++tries) {
      if (bootloader::console_link("tcp:" + std::to_string(p), &error)) return p;
    }
    ADD_FAILURE() << error;
    return 0;
  }

  static int dial(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }

  static void until_connected() {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!hw::uart1::connected() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(hw::uart1::connected());
  }

  static void send(const std::string& s) {
    for (char c : s) {
      while (!(hw::rd32(kU + 0x14) & 0x20)) cpu::advance_ns(10000);
      hw::wr32(kU, uint8_t(c));
    }
    while (!hw::uart1::tx_idle()) cpu::advance_ns(10000);
  }

  // What comes on fd until n bytes came, it closed or kLimit passed.
  static std::string read_fd(int fd, size_t n) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[64];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }
};

TEST_F(LinkTest, PtyCarriesBothWays) {
  std::string error;
  ASSERT_TRUE(bootloader::console_link("pty", &error)) << error;
  ASSERT_FALSE(bootloader::console_pty_path().empty());
  int fd = open(bootloader::console_pty_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  send("board says\r\n");
  EXPECT_EQ(read_fd(fd, 12), "board says\r\n");
  ASSERT_EQ(write(fd, "typed\r", 6), 6);
  EXPECT_EQ(receive(6), "typed\r");  // raw: no echo, no line editing on the host
  close(fd);
}

TEST_F(LinkTest, TcpServesOneClientAtATime) {
  const int port = link_tcp();
  ASSERT_NE(port, 0);
  EXPECT_EQ(bootloader::console_tcp_port(), port);
  int c1 = dial(port);
  ASSERT_GE(c1, 0);
  until_connected();
  ASSERT_EQ(write(c1, "net", 3), 3);
  EXPECT_EQ(receive(3), "net");
  send("menu\r\nPlease choose: ");
  EXPECT_EQ(read_fd(c1, 24), "menu\r\nPlease choose: ");
  int c2 = dial(port);
  EXPECT_NE(read_fd(c2, 100).find("in use"), std::string::npos);
  close(c2);
  // The first client leaves after half a line: the line gets the kill and
  // end-of-file characters after it.  The next one gets the console and
  // at once what the line showed last.
  ASSERT_EQ(write(c1, "3", 1), 1);
  close(c1);
  EXPECT_EQ(receive(3), "3\x15\x04");
  int c3 = dial(port);
  EXPECT_EQ(read_fd(c3, 24), "menu\r\nPlease choose: ");
  send("again");
  EXPECT_EQ(read_fd(c3, 5), "again");
  close(c3);
}

// What a newcomer is shown is the last lines, from the start of a line,
// never more than the line's last 4 KB.
TEST_F(LinkTest, ANewTcpClientSeesTheLastLines) {
  const int port = link_tcp();
  ASSERT_NE(port, 0);
  std::string screen;
  for (int i = 0; screen.size() < 6000; ++i) screen += "line " + std::to_string(i) + "\r\n";
  screen += "Please choose: ";
  send(screen);
  std::string last = screen.substr(screen.size() - hw::uart1::kRecentMax);
  last.erase(0, last.find('\n') + 1);
  ASSERT_EQ(last.rfind("line ", 0), 0u);
  int c = dial(port);
  EXPECT_EQ(read_fd(c, last.size()), last);
  close(c);
}

// A telnet client: "send brk" (IAC BRK) is a break on the line, IAC IAC
// the byte 255, option requests nothing; a 255 the board sends comes
// doubled.
TEST_F(LinkTest, TelnetBreakAndEscapesOnTheTcpConsole) {
  const int port = link_tcp();
  ASSERT_NE(port, 0);
  int c = dial(port);
  until_connected();
  const std::string in = "a\xff\xfd\x01" "b\xff\xff" "c\xff\xf3" "d";
  ASSERT_EQ(write(c, in.data(), in.size()), ssize_t(in.size()));
  EXPECT_EQ(receive_marked(6), "ab\xff" "c<BRK>d");
  send("x\xffy");
  EXPECT_EQ(read_fd(c, 4), "x\xff\xffy");
  close(c);
}

TEST_F(LinkTest, UnknownConsoleIsRefused) {
  std::string error;
  EXPECT_FALSE(bootloader::console_link("serial", &error));
  EXPECT_NE(error.find("expected terminal, pty, tcp:PORT or none"), std::string::npos);
  EXPECT_FALSE(bootloader::console_link("tcp:99999", &error));
  EXPECT_NE(error.find("not a port number"), std::string::npos);
  EXPECT_TRUE(bootloader::console_link("none", &error));
}

}  // namespace
