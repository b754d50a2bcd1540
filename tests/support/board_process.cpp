/*
 * Runs a program or a test function in a child process, gathers what it prints into one string and
 * waits for things to appear there. launch() forks the child and sets up its streams, pump() moves
 * ready output into out_, and reap() picks up the exit status. wait_for() repeats these steps
 * around a condition, and the expect functions are conditions that search out_ from a mark's
 * offset. Time comes from six words of memory shared with the child, or from the wall clock for a
 * child without a simulated one. A new start clears the output and raises starts_, so marks of an
 * earlier run no longer match.
 */
#include "tests/support/board_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/support/net_env.h"
#include "tests/support/temp_dir.h"

namespace testenv {
namespace {

using Clock = std::chrono::steady_clock;

// Behind every wait: a board whose clock stands still (or a program that
// hangs) is given up after this much wall time.
constexpr int64_t kWallLimitMs = 100000;
// A program without a clock gets this many times the time given, of wall
// time.
constexpr int64_t kWallFactor = 10;
// A wait whose time is up by the board's clock still takes in, for this
// much wall time, what the board printed before.
constexpr int64_t kGraceMs = 2000;
// The board's clock (cpu_model.h): six words, the first a sequence
// number that is odd while the next four change, the last the number of
// runs of the clock.
constexpr size_t kClockWords = 6;

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The cut is marked with "..." in front, so the result can be n + 3 characters long.
std::string tail(const std::string& s, size_t n) { return s.size() <= n ? s : "..." + s.substr(s.size() - n); }

// Turns a raw waitpid status into one number as a shell does: exit(3) gives 3, death by SIGKILL
// (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

BoardProcess::~BoardProcess() {
  // A pid above 0 with a negative status_ means started and not yet reaped. Once reaped, the pid
  // may belong to another process, so no signal may go to it.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  // On a terminal both directions share one descriptor, which must be closed only once.
  if (out_fd_ >= 0 && out_fd_ != in_) ::close(out_fd_);
  if (clock_map_ != nullptr) ::munmap(const_cast<uint64_t*>(clock_map_), kClockWords * sizeof(uint64_t));
  if (!clock_path_.empty()) ::unlink(clock_path_.c_str());
}

// The first call creates and maps the file; later starts of the same object keep the mapping and
// its path and only set the words back to zero. The zero in word 1 is what raw_clock_ms() takes as
// a clock that has not begun.
bool BoardProcess::make_clock() {
  clock_base_ = 0;
  last_raw_ = -1;
  run_ = 0;
  if (clock_map_ != nullptr) {
    for (size_t i = 0; i < kClockWords; ++i) std::atomic_ref<uint64_t>(const_cast<uint64_t*>(clock_map_)[i]).store(0);
    return true;
  }
  namespace fs = std::filesystem;
  std::string path = (fs::temp_directory_path() / "brisa-clock-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  // Six words of 8 bytes make 48 bytes. The file must have its size before the words are touched,
  // since access to a mapped page beyond the end of a file raises SIGBUS.
  bool ok = ::ftruncate(fd, kClockWords * sizeof(uint64_t)) == 0;
  void* m = ok ? ::mmap(nullptr, kClockWords * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
               : MAP_FAILED;
  ::close(fd);
  // Stored before the mapping is checked, so that the destructor can unlink the file after a
  // failed mapping too.
  clock_path_ = path;
  if (m == MAP_FAILED) return false;
  clock_map_ = static_cast<const uint64_t*>(m);
  return true;
}

// Joins the clocks of successive runs into one that does not go back. If run 1 was last read at
// 5000 ms and run 2 now reads 200, the base becomes 5000 and the result 5200. When the clock
// cannot be read, the last known time is returned again, or -1 if there was none.
int64_t BoardProcess::clock_ms() {
  uint64_t run = 0;
  const int64_t raw = raw_clock_ms(&run);
  if (raw >= 0) {
    // A board that resets runs its clock again from 0; within a run the
    // clock only moves on (a sleeping board's clock followed the wall
    // clock ahead of what it said when it woke).
    if (run != run_) {
      // Before the first reading last_raw_ is -1 and must not be added to the base.
      if (last_raw_ >= 0) clock_base_ += last_raw_;
      run_ = run;
      last_raw_ = raw;
    } else {
      last_raw_ = std::max(last_raw_, raw);
    }
  }
  return last_raw_ < 0 ? -1 : clock_base_ + last_raw_;
}

// Reads the shared words without a lock and gives whole milliseconds, or -1 when there is no
// clock, it has not begun or no consistent copy could be had. The run number in *run counts only
// when the result is not negative.
int64_t BoardProcess::raw_clock_ms(uint64_t* run) const {
  if (!clock_ || clock_map_ == nullptr) return -1;
  auto word = [&](size_t i) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t*>(clock_map_)[i]).load(std::memory_order_acquire);
  };
  uint64_t now = 0, anchor_wall = 0, anchor_sim = 0, until = 0;
  // A board killed in the middle of a change leaves the sequence odd: the
  // clock is then not known.
  bool read = false;
  // A copy is accepted only if the sequence word is even before it and unchanged after it;
  // otherwise the writer was at work and the words may not belong together. The limit on the tries
  // keeps a writer that died halfway from holding the test here.
  for (int tries = 0; tries < 10000 && !read; ++tries) {
    const uint64_t seq = word(0);
    if (seq & 1) continue;
    now = word(1);
    anchor_wall = word(2);
    anchor_sim = word(3);
    until = word(4);
    *run = word(5);
    read = word(0) == seq;
  }
  if (!read || now == 0) return -1;
  // Word 1 holds the time in nanoseconds plus one, so that 0 can mean not begun: 5000000001 stands
  // for 5000 ms.
  uint64_t sim = now - 1;
  if (anchor_wall != 0) {
    // Asleep: its time follows the wall clock up to where it wakes.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t wall = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    // With the anchor at 2 s of simulated time, 3 s of wall time since and a wake-up at 4 s, the
    // sum of 5 s is cut to 4 s. The comparison comes first because the unsigned difference would
    // wrap if the anchor lay ahead.
    uint64_t followed = wall > anchor_wall ? anchor_sim + (wall - anchor_wall) : anchor_sim;
    if (followed > until) followed = until;
    if (followed > sim) sim = followed;
  }
  return int64_t(sim / 1000000);
}

// Forks the child (which runs `child` and must not return) with its
// standard streams on a new terminal or on pipes.
bool BoardProcess::launch(const std::function<void()>& child, bool terminal, bool capture, bool closed_input,
                          bool inherit) {
  // One object holds one live child at a time: the previous one must have been reaped by a wait,
  // ended() or kill_hard() before the next start.
  if (pid_ > 0 && status_ < 0) return false;
  if (in_ >= 0) ::close(in_);
  if (out_fd_ >= 0 && out_fd_ != in_) ::close(out_fd_);
  in_ = out_fd_ = -1;
  out_.clear();
  seen_.clear();
  // Marks carry this number; raising it as the output is cleared keeps an old offset from being
  // applied to the new text.
  ++starts_;
  status_ = -1;
  int closed[2] = {-1, -1};
  // A pipe whose writing end is closed reads as end of file at once. On a terminal it replaces
  // standard input only, while the output still goes to the terminal.
  if (closed_input) {
    if (::pipe2(closed, O_CLOEXEC) != 0) return false;
    ::close(closed[1]);
  }
  // The fork copies unwritten stdio buffers. Without this flush, a child that flushes its own copy
  // would print the test's pending text a second time.
  std::fflush(nullptr);
  if (terminal) {
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // The copy made by dup2 does not inherit close-on-exec, so it stays open in the program
      // while the original goes away.
      if (closed[0] >= 0) ::dup2(closed[0], STDIN_FILENO);
      child();
      ::_exit(127);
    }
    if (closed[0] >= 0) ::close(closed[0]);
    if (pid_ < 0) return false;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    in_ = out_fd_ = master;
  } else {
    int to[2] = {-1, -1}, from[2] = {-1, -1};
    // Close-on-exec: a board another thread starts meanwhile must not hold
    // them (the end of this one's output would never be seen).
    if (capture && ::pipe2(from, O_CLOEXEC) != 0) return false;
    if (!inherit && ::pipe2(to, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The closed pipe goes before the ordinary one; with inherit and no closed input, standard
      // input is left as the test's own.
      if (closed[0] >= 0 || !inherit) ::dup2(closed[0] >= 0 ? closed[0] : to[0], STDIN_FILENO);
      if (capture) ::dup2(from[1], STDOUT_FILENO);
      // A child made by fork() runs no exec, so close-on-exec does not help it. If it kept to[1],
      // it would hold its own input open and never see its end. The comparison skips the unused -1
      // entries and the standard streams.
      for (int fd : {to[0], to[1], from[0], from[1], closed[0]}) {
        if (fd > STDERR_FILENO) ::close(fd);
      }
      child();
      ::_exit(127);
    }
    // The child's ends must go here too: while the parent held from[1], reading the output could
    // never reach its end.
    for (int fd : {to[0], from[1], closed[0]}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ < 0) {
      if (to[1] >= 0) ::close(to[1]);
      if (from[0] >= 0) ::close(from[0]);
      return false;
    }
    in_ = to[1];
    out_fd_ = from[0];
  }
  // pump() reads until nothing is left and send() tries again on a full input; both depend on
  // calls that return instead of blocking.
  if (out_fd_ >= 0) ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  if (in_ >= 0 && in_ != out_fd_) ::fcntl(in_, F_SETFL, O_NONBLOCK);
  return true;
}

// Puts together the arguments and the environment, then leaves the fork to launch(). A true result
// means that the child was forked, not that the program could be run.
bool BoardProcess::start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& o) {
  clock_ = o.clock;
  if (clock_ && !make_clock()) return false;
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  bool named = false, board = false;
  for (const auto& a : args) {
    named = named || a.rfind("ip=", 0) == 0;
    board = board || a == "--state";
  }
  if (o.own_address && board && !named) {
    all.push_back("--set");
    all.push_back("ip=" + own_address());
  }
  std::vector<std::pair<std::string, std::string>> env = o.env;
  if (clock_) env.emplace_back("BRISA_CLOCK_FILE", clock_path_);
  // Made before the fork: the child only calls what is safe there.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    bool replaced = false;
    // An inherited variable is dropped when the options name it, so the child does not get two
    // values for it. The "=" belongs to the comparison: "AB=" does not match "ABC=1".
    for (const auto& [k, x] : env) replaced = replaced || v.rfind(k + "=", 0) == 0;
    if (!replaced) env_text.push_back(v);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* path = program.c_str();
  // execve returns only when it fails; launch() then ends the child with status 127, which
  // wait_exit() reports.
  return launch([&] { ::execve(path, argv.data(), envp.data()); }, o.io == ProcessOptions::Io::Terminal,
                o.io == ProcessOptions::Io::Pipes, o.closed_input, o.io == ProcessOptions::Io::Inherit);
}

ProcessOptions tool_options(ProcessOptions::Io io) {
  ProcessOptions o;
  o.io = io;
  o.clock = false;
  return o;
}

bool BoardProcess::start_board(const std::vector<std::string>& args, const ProcessOptions& o) {
  return start(board_binary(), args, o);
}

bool BoardProcess::fork(const std::function<int()>& body, bool capture, bool clock) {
  clock_ = clock;
  if (clock_ && !make_clock()) return false;
  const std::string path = clock_ ? clock_path_ : "";
  return launch(
      [&] {
        // Set in the child only, so the environment of the test process stays as it is.
        if (!path.empty()) ::setenv("BRISA_CLOCK_FILE", path.c_str(), 1);
        int code = body();
        // _exit does not write out stdio buffers, so the output of body has to be flushed here.
        std::fflush(nullptr);
        // The child starts with a copy of the test's state, so a failure recorded before the fork
        // counts here as well.
        if (::testing::Test::HasFailure()) code = 13;
        ::_exit(code);
      },
      false, capture, false, false);
}

// Waits up to wall_ms for output, then takes all that is ready; 0 only looks. With no output
// descriptor it sleeps for that time instead, so that the loops calling it do not spin.
void BoardProcess::pump(int wall_ms) {
  if (out_fd_ < 0) {
    if (wall_ms > 0) ::usleep(useconds_t(wall_ms) * 1000);
    return;
  }
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, wall_ms) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // Covers nothing more to read for now, the end of a pipe, and the error a terminal's master
    // gives once the other side is closed.
    if (n <= 0) break;
    out_.append(buf, size_t(n));
  }
}

// Whether the process has ended (its status kept, and what it printed
// last taken in).
bool BoardProcess::reap() {
  if (status_ >= 0) return true;
  // A process that was never started counts as ended, so waits on it return at once.
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = st;
  // The first round gives late output 20 ms to arrive, and the first round that brings nothing new
  // ends the loop. The count bounds it when another process still holds the stream and keeps
  // writing.
  for (int i = 0; i < 1000 && out_fd_ >= 0; ++i) {
    const size_t before = out_.size();
    pump(i == 0 ? 20 : 0);
    if (out_.size() == before) break;
  }
  return true;
}

bool BoardProcess::wait_for(const std::function<bool()>& done, uint32_t ms, const std::string& what, Bound bound,
                            bool quiet) {
  const auto wall0 = Clock::now();
  int64_t clock0 = clock_ms();
  const bool by_board = bound == Bound::BoardTime && clock_;
  // By the wall clock, 3000 ms asked for allows 30000 ms, while 60000 ms would give 600000 and is
  // cut to 100000.
  const int64_t wall_limit = by_board ? kWallLimitMs : std::min(kWallLimitMs, kWallFactor * int64_t(ms));
  int64_t grace_from = -1;  // the wall time at which the board's time was up
  for (;;) {
    pump(0);
    if (done()) return true;
    const bool ended = reap();
    // Asked again because reap() may just have taken in the last output, and the text waited for
    // can be in it.
    if (ended && done()) return true;
    const int64_t now = clock_ms();
    // A board that has not begun its clock yet is timed from its first reading; until then only
    // the wall limit applies.
    if (clock0 < 0) clock0 = now;
    const int64_t wall = ms_since(wall0);
    // What the board printed before its time was up may still be on its
    // way through the host when the board's clock has jumped on.
    if (by_board && grace_from < 0 && clock0 >= 0 && now - clock0 >= int64_t(ms)) grace_from = wall;
    // With 500 ms asked for and the clock at 1000 when the wait began, the grace period starts at
    // the first look that reads 1500 or more. A quiet wait looks for no text and so needs no
    // grace.
    const bool time_up = by_board ? grace_from >= 0 && (quiet || wall - grace_from >= kGraceMs) : wall >= wall_limit;
    if (ended || time_up || wall >= wall_limit) {
      // A quiet wait leaves seen_ alone, so the report of an earlier failed wait survives
      // run_for().
      if (quiet) return false;
      char head[256];
      if (ended) {
        std::snprintf(head, sizeof head, "%s: the process ended (status %d) first", what.c_str(), decode(status_));
      } else if (time_up && by_board) {
        std::snprintf(head, sizeof head, "%s: not within %u ms of the board's time (%lld ms of wall time)",
                      what.c_str(), ms, static_cast<long long>(wall));
      } else if (!by_board) {
        std::snprintf(head, sizeof head, "%s: not within %lld ms of wall time", what.c_str(),
                      static_cast<long long>(wall));
      } else {
        std::snprintf(head, sizeof head, "%s: not within the wall limit of %lld ms; the board's clock moved %lld ms",
                      what.c_str(), static_cast<long long>(kWallLimitMs),
                      static_cast<long long>(now >= 0 && clock0 >= 0 ? now - clock0 : -1));
      }
      seen_ = std::string(head) + "; it printed:\n" + tail(out_, 4000);
      return false;
    }
    pump(grace_from >= 0 ? 5 : 20);
  }
}

// An empty mark only sets seen_, as the wait that gave it has already failed. A mark of another
// object or run is a mistake in the test itself and is recorded as a test failure.
bool BoardProcess::place(const Mark& m, size_t* at, const std::string& what) {
  if (!m) {
    seen_ = what + ": not waited for, its mark came from a wait that failed";
    return false;
  }
  if (m.owner_ != this || m.run_ != starts_ || m.at_ > out_.size()) {
    ADD_FAILURE() << what << ": a mark of another process or of an earlier start";
    seen_ = what + ": a mark of another process or of an earlier start";
    return false;
  }
  *at = m.at_;
  return true;
}

void BoardProcess::drain() {
  for (int i = 0; i < 1000 && out_fd_ >= 0; ++i) {
    const size_t before = out_.size();
    pump(0);
    if (out_.size() == before) break;
  }
}

// Older output is drained first, so that it lies before the mark and cannot be taken for an effect
// of act.
Mark BoardProcess::before(const std::function<void()>& act) {
  drain();
  const Mark m(this, starts_, out_.size());
  act();
  return m;
}

Mark BoardProcess::expect(const std::string& text, uint32_t ms, const Mark& from) {
  const std::string what = "\"" + text + "\"";
  size_t at = 0;
  if (!place(from, &at, what)) return {};
  size_t found = std::string::npos;
  // Each round searches again from the mark, so a text that arrives split over two reads is still
  // found. A 5-character text found at offset 140 gives a mark at 145.
  if (!wait_for([&] { return (found = out_.find(text, at)) != std::string::npos; }, ms, what)) return {};
  return Mark(this, starts_, found + text.size());
}

bool BoardProcess::expect_count(const std::string& text, size_t n, uint32_t ms, const Mark& from) {
  const std::string what = std::to_string(n) + " times \"" + text + "\"";
  size_t at = 0;
  if (!place(from, &at, what)) return false;
  auto count = [&] {
    size_t k = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" occurs
    // three times in "aaaa".
    for (size_t p = out_.find(text, at); p != std::string::npos && k < n; p = out_.find(text, p + 1)) ++k;
    return k >= n;
  };
  return wait_for(count, ms, what);
}

std::string BoardProcess::expect_line(const std::string& word, uint32_t ms, const Mark& from, Mark* behind) {
  const std::string what = "a line \"" + word + " ...\"";
  size_t at = 0;
  const size_t mark_at = from.at_;  // `from` may be *behind
  if (!place(from, &at, what)) {
    if (behind != nullptr) *behind = Mark();
    return "";
  }
  // The first line that begins at or after the mark (a line the process
  // was in the middle of when the mark was taken is not one).
  if (at > 0 && out_[at - 1] != '\n') {
    const size_t nl = out_.find('\n', at);
    at = nl == std::string::npos ? std::string::npos : nl + 1;
  }
  std::string found;
  size_t end = 0;
  auto match = [&] {
    // The line that the mark fell into had no end yet; once its line break arrives, the search
    // starts behind it.
    if (at == std::string::npos) {
      const size_t nl = out_.find('\n', mark_at);
      if (nl == std::string::npos) return false;
      at = nl + 1;
    }
    for (size_t nl; (nl = out_.find('\n', at)) != std::string::npos;) {
      std::string l = out_.substr(at, nl - at);
      while (!l.empty() && l.back() == '\r') l.pop_back();
      // The position is kept between rounds, so a finished line is compared once. A line without
      // its end is left for a later round and not matched in part.
      at = nl + 1;
      if (l.rfind(word, 0) == 0) {
        found = l;
        end = at;
        return true;
      }
    }
    return false;
  };
  const bool ok = wait_for(match, ms, what);
  if (behind != nullptr) *behind = ok ? Mark(this, starts_, end) : Mark();
  return ok ? found : "";
}

bool BoardProcess::wait_until(const std::function<bool()>& done, uint32_t ms, const std::string& what) {
  return wait_for(done, ms, what);
}

// Unlike wait_for(), which asks in every round, this lets the board run between two questions. The
// wall limit counts from the last movement of the clock, so a slow board is not given up while its
// clock still moves. Without a clock it counts from the start.
bool BoardProcess::poll_until(const std::function<bool()>& done, uint32_t ms, uint32_t every) {
  const auto wall0 = Clock::now();
  auto moved_at = wall0;
  int64_t clock0 = clock_ms(), last = clock0;
  for (;;) {
    if (done()) return true;
    if (reap()) {
      if (done()) return true;
      seen_ = "asked until the process ended (status " + std::to_string(decode(status_)) + "); it printed:\n" +
              tail(out_, 4000);
      return false;
    }
    const int64_t now = clock_ms();
    if (clock0 < 0) clock0 = now;
    if (now != last) {
      last = now;
      moved_at = Clock::now();
    }
    const bool time_up =
        clock_ ? clock0 >= 0 && now - clock0 >= int64_t(ms) : ms_since(wall0) >= kWallFactor * int64_t(ms);
    if (time_up || ms_since(moved_at) >= kWallLimitMs) {
      seen_ = std::string(time_up ? "asked for " + std::to_string(ms) + " ms in vain"
                                  : "asked in vain while the board's clock stood still") +
              "; it printed:\n" + tail(out_, 4000);
      return false;
    }
    run_for(every);
  }
}

// Reads nothing new from the process: the result ends with what earlier calls have taken in.
std::string BoardProcess::since(const Mark& from) const {
  if (!from || from.owner_ != this || from.run_ != starts_ || from.at_ > out_.size()) return "";
  return out_.substr(from.at_);
}

bool BoardProcess::attached(const std::string& channel_dir, uint32_t ms) {
  const std::string mine = std::to_string(pid_) + ".";
  auto found = [&] {
    // With the error code a directory that does not exist yet yields no entries instead of
    // throwing, and the next round looks again.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(channel_dir, ec)) {
      const std::string n = e.path().filename().string();
      // The dot after the pid keeps 123 from matching a name that begins with 1234. The length
      // check protects the subtraction of 5.
      if (n.rfind(mine, 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) return true;
    }
    return false;
  };
  return wait_for(found, ms, "a socket in " + channel_dir, Bound::Wall);
}

// The condition never holds, so the time runs out, unless the process ends or the wall limit comes
// first. For a process without a clock, 250 ms here means 2500 ms of wall time.
void BoardProcess::run_for(uint32_t ms) { wait_for([] { return false; }, ms, "", Bound::BoardTime, true); }

int BoardProcess::wait_exit(uint32_t ms) {
  if (!wait_for([&] { return reap(); }, ms, "the end of the process", Bound::Wall)) return -1;
  return decode(status_);
}

bool BoardProcess::ended() {
  pump(0);
  return reap();
}

// A process already reaped gets no signal; its earlier exit status is returned.
int BoardProcess::stop(int sig, uint32_t ms) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
  return wait_exit(ms);
}

// SIGKILL cannot be caught, so the blocking waitpid needs no time limit. The output is drained
// before the descriptors are closed, since closing them would lose what is still unread.
void BoardProcess::kill_hard() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
  }
  // What it printed before it died is still on its way.
  drain();
  if (in_ >= 0) ::close(in_);
  if (out_fd_ >= 0 && out_fd_ != in_) ::close(out_fd_);
  in_ = out_fd_ = -1;
}

int BoardProcess::term_signal() const { return status_ >= 0 && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

Mark BoardProcess::send(const std::string& text) {
  // What it printed before the text goes lies before the mark.
  drain();
  const Mark m(this, starts_, out_.size());
  size_t done = 0;
  const auto t0 = Clock::now();
  while (done < text.size() && in_ >= 0) {
    // A write may take only part of the text; done counts the bytes accepted so far.
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EAGAIN && ms_since(t0) < kWallLimitMs) {
      // Its input is full: wait for room, keep what it prints meanwhile.
      pollfd p{in_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      pump(0);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return m;
}

std::string control(const std::string& state_dir, const std::string& line, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string path = state_dir + "/control";
  sockaddr_un a{};
  // The path must fit into the address together with its final zero byte; a longer one gives ""
  // without any attempt to connect.
  if (path.size() >= sizeof a.sun_path) return "";
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = -1;
  while (fd < 0) {
    // Each try uses a new socket, because the state of one whose connect failed is not something
    // to rely on.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (Clock::now() > end) return "";
    ::usleep(20000);
  }
  std::string out = line + "\n";
  if (::write(fd, out.data(), out.size()) != ssize_t(out.size())) {
    ::close(fd);
    return "";
  }
  std::string answer;
  for (;;) {
    // Connecting and answering share one deadline, so the time left is worked out anew for each
    // byte. An answer cut off before its line break counts as none.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') {
      ::close(fd);
      return answer;
    }
    answer += c;
  }
  ::close(fd);
  return "";
}

std::string own_address() {
  // The last byte from 128 up; tests name their own addresses below it.
  static unsigned counter = 0;
  // Gives 128 to 247 in turn; the 121st call in a process comes back to 128.
  const uint32_t ip = host_ip(uint8_t(128 + counter++ % 120));
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return text;
}

std::string board_binary() {
  const char* env = std::getenv("BRISA_BOARD");
  // An empty variable counts as not set.
  return env != nullptr && env[0] != '\0' ? env : BRISA_BOARD_BINARY;
}

std::string fresh_state_dir(const std::string& name) {
  namespace fs = std::filesystem;
  // One directory of this process for all its boards, removed when it ends.
  static const std::string root = temp_dir("brisa-systest");
  fs::path p = fs::path(root) / name;
  // A second call with the same name deletes what the first one left, so boards that run together
  // need different names.
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

}  // namespace testenv
