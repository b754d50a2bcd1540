// The board's own lines (board_note) beside the console's text.  Each case
// runs in a child process whose standard error is a pseudo-terminal the
// test reads: the console writes to that same terminal (the default
// console) or to a pipe of its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/executive/board_note.h"

namespace {

struct Seen {
  std::string terminal;  // what standard error's terminal showed
  std::string pipe;      // what the console wrote to its pipe
  int status = -1;
};

void say(int fd, const char* text) { board_note::console_write(fd, text, std::strlen(text)); }

// Runs body in a child (its argument: the console's descriptor) and reads
// the terminal until it shows `until` (at most 30 s of wall time), then
// lets the child end.
Seen run(bool console_on_terminal, const std::function<void(int)>& body, const std::string& until) {
  Seen s;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  int console_pipe[2], go[2];
  EXPECT_EQ(pipe(console_pipe), 0);
  EXPECT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDERR_FILENO);
    body(console_on_terminal ? slave : console_pipe[1]);
    char c;
    ssize_t r = read(go[0], &c, 1);  // the test has seen what it waits for
    (void)r;
    _exit(0);
  }
  close(console_pipe[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.terminal.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) s.terminal.append(buf, size_t(n));
  }
  ssize_t w = write(go[1], "x", 1);
  (void)w;
  waitpid(pid, &s.status, 0);
  char buf[256];
  for (ssize_t n; (n = read(console_pipe[0], buf, sizeof buf)) > 0;) s.pipe.append(buf, size_t(n));
  for (int fd : {master, slave, console_pipe[0], go[0], go[1]}) close(fd);
  return s;
}

TEST(BoardNote, ALineThatComesInTheMiddleOfAConsoleLineWaitsForItsEnd) {
  struct Case {
    const char* what;
    std::function<void(int)> body;
    std::string shown;
  } cases[] = {
      {"in the middle of a line: after it",
       [](int fd) {
         say(fd, "Starting TCP/IP networking");
         board_note::line("bsdnet: IP address %s is used", "192.168.1.254");
         say(fd, "      Passed\n");
       },
       "Starting TCP/IP networking      Passed\nbsdnet: IP address 192.168.1.254 is used\n"},
      {"at a line's start: at once",
       [](int fd) {
         say(fd, "Board is up.\n");
         board_note::line("board: power off");
       },
       "Board is up.\nboard: power off\n"},
      {"two lines in one piece of console text: each after its line",
       [](int fd) {
         say(fd, "one");
         board_note::line("note 1");
         say(fd, " two\nthree");
         board_note::line("note 2");
         say(fd, " four\n");
       },
       "one two\nnote 1\nthree four\nnote 2\n"},
      {"urgent: on a line of its own at once",
       [](int fd) {
         say(fd, "Starting");
         board_note::urgent("bus: read of 4 bytes at unmapped address 0x%08x", 0x10u);
       },
       "Starting\nbus: read of 4 bytes at unmapped address 0x00000010\n"},
      {"the power-off writes what waits",
       [](int fd) {
         say(fd, "Resetting device ...");
         board_note::line("board: reset (code 0)");
         board_note::flush();
       },
       "Resetting device ...\nboard: reset (code 0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen s = run(true, c.body, c.shown);
    EXPECT_EQ(s.terminal, c.shown);
    EXPECT_EQ(s.status, 0);
  }
}

// A prompt waits for input in the middle of its line: what comes meanwhile
// is shown on a line of its own within a second, and the prompt again.
TEST(BoardNote, APromptThatWaitsGetsTheLineOnALineOfItsOwnAndIsShownAgain) {
  Seen s = run(
      true,
      [](int fd) {
        say(fd, "Please choose: ");
        board_note::line("Webserver: cannot listen on %s port %u", "127.0.0.9", 80u);
      },
      "port 80\nPlease choose: ");
  EXPECT_EQ(s.terminal, "Please choose: \nWebserver: cannot listen on 127.0.0.9 port 80\nPlease choose: ");
}

// A console of its own (a pty, a TCP client): the board's lines go to
// standard error at once and never into the console's text.
TEST(BoardNote, AConsoleOnAnotherFileNeverGetsTheLines) {
  Seen s = run(
      false,
      [](int fd) {
        say(fd, "Starting TCP/IP networking");
        board_note::line("bsdnet: default gateway %s kept", "192.168.1.1");
        say(fd, "      Passed\n");
      },
      "kept\n");
  EXPECT_EQ(s.terminal, "bsdnet: default gateway 192.168.1.1 kept\n");
  EXPECT_EQ(s.pipe, "Starting TCP/IP networking      Passed\n");
}

}  // namespace
