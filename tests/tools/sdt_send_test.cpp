// sdt-send on a terminal shared with another reader (a terminal program
// beside it on the same serial line): the test plays the board on the
// master side of a pseudo-terminal and ends the download with its last
// status line and the line a board prints next in one write; once
// sdt-send has ended, that next line is still there for the other reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "tests/support/board_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kWallMs = 30000;  // for a host tool on a quiet line

// Reads from fd, one byte at a time, until what was read holds text (up
// to kWallMs); what was read.
std::string read_until(int fd, const std::string& text) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWallMs);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) == 1) got += c;
  }
  return got;
}

// Reads n bytes from fd, up to kWallMs; how many came.
size_t read_bytes(int fd, size_t n) {
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWallMs);
  char buf[4096];
  while (got < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got));
    if (r > 0) got += size_t(r);
  }
  return got;
}

void say(int fd, const std::string& text) { ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())); }

struct Ending {
  const char* name;
  const char* last;  // the board's last status line
  const char* next;  // what it prints right behind it
  int status;        // sdt-send's exit status
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class SdtSendEnding : public testing::TestWithParam<Ending> {};

TEST_P(SdtSendEnding, WhatTheBoardPrintsAfterTheLastStatusLineIsLeftForTheOtherReader) {
  const Ending& e = GetParam();
  const std::string dir = testenv::temp_dir("sdt-send-test");
  const std::string image = dir + "/image.bin";
  std::ofstream(image, std::ios::binary) << std::string(3000, '\x5a');
  // The board's side and the line; the other reader keeps its own
  // descriptor of the line, as a terminal program would.
  int board = -1, other = -1;
  termios raw{};
  cfmakeraw(&raw);
  ASSERT_EQ(openpty(&board, &other, nullptr, &raw, nullptr), 0);
  const std::string line = ttyname(other);
  say(board, "SDT:100 ACCEPT 00004000 001fc000 00000000\r\n");

  testenv::BoardProcess tool;
  ASSERT_TRUE(tool.start(SDT_SEND, {"--timeout", "30", line, image}, testenv::tool_options(testenv::ProcessOptions::Io::Pipes)));
  const std::string command = read_until(board, ";");
  ASSERT_NE(command.find("SDT:WRITEBIN 4000 bb8 "), std::string::npos) << command;
  say(board, "SDT:102 PARMOK\r\n");
  ASSERT_EQ(read_bytes(board, 3000), 3000u);
  // In one write: a reader that takes what has come in one go takes both.
  say(board, std::string(e.last) + "\r\n" + e.next + "\r\n");
  EXPECT_EQ(tool.wait_exit(kWallMs), e.status) << tool.output();
  EXPECT_NE(tool.output().find(e.last), std::string::npos) << tool.output();

  const std::string after = read_until(other, std::string(e.next) + "\r\n");
  EXPECT_EQ(after, std::string(e.next) + "\r\n");
  close(board);
  close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SdtSendEnding,
    testing::Values(Ending{"Done", "SDT:101 DONE", "Please choose: ", 0},
                    Ending{"Failed", "SDT:200 COMMFAIL Checksum error", "Download failed (error code 200)", 1}),
    [](const testing::TestParamInfo<Ending>& i) { return i.param.name; });

}  // namespace
