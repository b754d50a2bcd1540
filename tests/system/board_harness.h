// Starts a board process on a pseudo-terminal and talks to its console, as
// a person at the terminal would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace systest {

class BoardProcess {
 public:
  BoardProcess() = default;
  ~BoardProcess();
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  // Where the board's standard input comes from: the pseudo-terminal, or a
  // pipe whose writing end is already closed (input at end of file).
  enum class Input { Terminal, ClosedPipe };
  // Starts the board binary (or the one given to use_binary) with the
  // arguments; false when it cannot.
  bool start(const std::vector<std::string>& args, Input input = Input::Terminal);
  // A board program of the tests in place of the board binary.
  void use_binary(const std::string& path) { binary_ = path; }
  // Waits until the console output (since start) contains text; false on
  // timeout (wall-clock milliseconds) or when the board ends first.
  bool expect(const std::string& text, int timeout_ms);
  void send(const std::string& text);
  // Sends a signal (default SIGINT, as Ctrl-C) and waits for the exit
  // status; -1 when the board does not end in time.
  int interrupt_and_wait(int sig, int timeout_ms);
  int wait_exit(int timeout_ms);
  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  std::string binary_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
  int status_ = -1;
};

// Sends one line to the control socket of the board whose state directory
// is given (a board started with --control) and returns its answer; ""
// when the board cannot be reached or does not answer within timeout_ms
// (wall clock).  The socket appears shortly after the board starts, so a
// first call retries until the timeout.
std::string control(const std::string& state_dir, const std::string& line, int timeout_ms = 30000);

// A loopback address of this test process's own (a new one at every
// call, 127.100.0.1 and up); start gives one to every board (arguments
// with "--state") whose arguments name no "ip=".
std::string own_address();
// The board binary built with the tests.
std::string board_binary();
// A fresh, empty directory for a board's state.
std::string fresh_state_dir(const std::string& name);

}  // namespace systest
