// Board processes of the tests: a board program (the board binary, a board
// program of the tests, a host tool) started with its arguments on a
// pseudo-terminal or on pipes, or a function of the test run in a child of
// the test process.
//
// A wait for what a board does is bounded by the board's own simulated
// time: a board's CPU publishes its clock in a file the harness gives it
// (cpu_model.h), and a wait for n ms ends when the board's clock has moved
// n ms since the wait began (and what it printed before has had two
// seconds to come through the host), so a loaded host slows the limit down
// with the board.  What the host does (a process that ends, a tool that
// attaches) and what a program without a clock does (a host tool) are
// waited for by the wall clock, ten times the time given.  Behind every
// wait stands a generous wall limit, for a board whose clock stands still.
// A wait that ends without what it waited for says what it saw in seen().
//
// A wait for text looks at the output after a mark (OutputMark), and only
// the harness makes marks: an action (send, say) gives the mark taken just
// before it acts, before() gives one for an action of the test's own (a
// tool started, another process killed, a control line), and a wait gives
// the mark just behind what it found.  So a wait always starts before the
// cause of what it waits for, however late the host lets the test run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

// A place in the output of one run of an Owner (a BoardProcess, a board's
// terminal), which alone makes them: a wait from a mark looks at what came
// after it.  A mark that is none (false) comes from a wait that did not
// find its text; a wait from it fails at once.
template <typename Owner>
class OutputMark {
 public:
  OutputMark() = default;
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend Owner;
  OutputMark(const Owner* owner, uint64_t run, size_t at) : owner_(owner), run_(run), at_(at) {}
  const Owner* owner_ = nullptr;
  uint64_t run_ = 0;
  size_t at_ = 0;
};

class BoardProcess;
using Mark = OutputMark<BoardProcess>;

struct ProcessOptions {
  // Terminal: standard input, output and error on a new pseudo-terminal.
  // Pipes: standard input and output on pipes, standard error the test's.
  // Inherit: the test's own (nothing of the output is kept).
  enum class Io { Terminal, Pipes, Inherit };
  Io io = Io::Terminal;
  // Standard input a pipe whose writing end is already closed (input at
  // end of file).
  bool closed_input = false;
  // The program runs a simulated CPU and publishes its clock; false for a
  // host tool, waited for by the wall clock.
  bool clock = true;
  // A board (arguments with "--state") that names no "ip=" gets a
  // loopback address of its own (own_address), so that boards of tests
  // running side by side never meet on their IP ports.
  bool own_address = true;
  // Set in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// The options of a host tool beside the boards (no clock, so waited for
// by the wall clock), on a terminal or with the test's own streams.
ProcessOptions tool_options(ProcessOptions::Io io = ProcessOptions::Io::Terminal);

class BoardProcess {
 public:
  BoardProcess() = default;
  ~BoardProcess();  // a process still running is killed
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  // Starts the program with the arguments; false when it cannot.
  bool start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& o = {});
  // The board binary (board_binary()) with the arguments.
  bool start_board(const std::vector<std::string>& args, const ProcessOptions& o = {});
  // Runs body in a child process, whose exit status is body's result (13
  // when a test assertion failed in it).  The child's standard output is
  // kept in output() when capture is set, else it is the test's.
  // A child that runs no simulated CPU (clock false) is waited for by the
  // wall clock.
  bool fork(const std::function<int()>& body, bool capture = false, bool clock = true);

  // ---- marks ----
  // The beginning of the output of this start: a wait from it sees all.
  Mark origin() const { return Mark(this, starts_, 0); }
  // Runs act, an action of the test's own whose effect on this process a
  // wait is to find (a tool started, a packet sent, another process
  // killed, a control line), and gives the mark taken just before it.
  Mark before(const std::function<void()>& act);

  // ---- waits (ms of the board's simulated time) ----
  // Until the output after `from` (the start) contains text: the mark
  // just behind it, none when it did not come.
  Mark expect(const std::string& text, uint32_t ms) { return expect(text, ms, origin()); }
  Mark expect(const std::string& text, uint32_t ms, const Mark& from);
  // Until the output after `from` (the start) shows text n times.
  bool expect_count(const std::string& text, size_t n, uint32_t ms) { return expect_count(text, n, ms, origin()); }
  bool expect_count(const std::string& text, size_t n, uint32_t ms, const Mark& from);
  // The first whole line that begins after `from` and starts with word
  // (without its line end; "" when none comes); `behind`, when given, is
  // set to the mark just behind it.
  std::string expect_line(const std::string& word, uint32_t ms, const Mark& from, Mark* behind = nullptr);
  // Until done() holds, bounded as the waits above (for a helper that
  // waits for what the board does elsewhere: a terminal of its own, a
  // file); what the board prints meanwhile is kept.
  bool wait_until(const std::function<bool()>& done, uint32_t ms, const std::string& what);
  // Asks done() again, every `every` ms of the board's time, until it
  // holds or ms of the board's time went by: for a question that takes a
  // round trip (a control line, a tool's request, a menu).  What the board
  // prints meanwhile is kept; behind it stands the wall limit for a clock
  // that stands still.
  bool poll_until(const std::function<bool()>& done, uint32_t ms, uint32_t every = 250);
  // Lets the board run for ms, keeping what it prints.
  void run_for(uint32_t ms);
  // Until the process has its socket in a channel's directory (a channel
  // tap or a board attached to the channel).
  bool attached(const std::string& channel_dir, uint32_t ms);
  // Until the process ends: its exit status, 128 + the signal that ended
  // it, or -1 when it does not end.
  int wait_exit(uint32_t ms);
  // Whether the process has ended (what it printed so far taken in), at
  // once.
  bool ended();
  // Sends the signal (SIGINT as Ctrl-C) and waits for the end.
  int stop(int sig, uint32_t ms);
  // Ends the process at once, as a power cut would (SIGKILL); what it
  // printed before stays in output() until the next start.
  void kill_hard();

  // ---- actions on its input: the mark taken just before ----
  Mark send(const std::string& text);
  Mark say(const std::string& line) { return send(line + "\n"); }

  // What it printed after the mark (after a mark of another run: "").
  std::string since(const Mark& from) const;
  // All it printed since the start (to look at, and to show when a test
  // fails; a wait takes a mark).
  const std::string& output() const { return out_; }
  // How the last wait ended and the tail of the output.
  const std::string& seen() const { return seen_; }
  // The board's simulated time in ms since the start, over its resets
  // (each starts its clock again); -1 before its CPU ran (or for a process
  // without a clock).
  int64_t clock_ms();
  pid_t pid() const { return pid_; }
  // The end of a process that has ended: the signal that ended it, 0 for
  // an exit.
  int term_signal() const;

 private:
  bool launch(const std::function<void()>& child, bool terminal, bool capture, bool closed_input, bool inherit);
  bool make_clock();
  int64_t raw_clock_ms(uint64_t* run) const;
  void pump(int wall_ms);
  bool reap();
  // Where a wait from the mark starts; false (and why in seen()) for a
  // mark that is none or not of this run.
  bool place(const Mark& m, size_t* at, const std::string& what);
  // Takes in what the process printed so far.
  void drain();
  // What bounds a wait: the board's time, or the wall clock (the end of a
  // process, a tool's socket: what the host does, not the board).
  enum class Bound { BoardTime, Wall };
  bool wait_for(const std::function<bool()>& done, uint32_t ms, const std::string& what,
                Bound bound = Bound::BoardTime, bool quiet = false);
  pid_t pid_ = -1;
  int in_ = -1;   // to the child (the terminal's master, or a pipe)
  int out_fd_ = -1;
  bool clock_ = false;
  std::string clock_path_;
  const uint64_t* clock_map_ = nullptr;
  int64_t clock_base_ = 0;  // the time of the runs before the last reset
  int64_t last_raw_ = -1;   // the clock of this run, as far as it went
  uint64_t run_ = 0;
  std::string out_;
  uint64_t starts_ = 0;  // the runs so far: a mark belongs to one
  std::string seen_;
  int status_ = -1;
};

// Sends one line to the control socket of the board whose state directory
// is given (a board started with --control) and returns its answer; ""
// when the board cannot be reached or does not answer within timeout_ms
// of wall time.  The socket appears shortly after the board starts, so a
// first call retries until the timeout.
std::string control(const std::string& state_dir, const std::string& line, int timeout_ms = 60000);

// A loopback address of this test process's own (a new one at every call,
// 127.100.0.1 and up).
std::string own_address();
// The board binary built with the tests ($BRISA_BOARD when set).
std::string board_binary();
// A fresh, empty directory for a board's state.
std::string fresh_state_dir(const std::string& name);

}  // namespace testenv
