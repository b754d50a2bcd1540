// The console of a board process started with "--console pty": the
// pseudo-terminal the board printed ("board: console on /dev/pts/N"),
// opened as a person's terminal program would, typed at and read.  Its
// waits are the board's (board_process.h): bounded by the board's
// simulated time, from a mark taken before what they wait for.
#pragma once

#include <functional>
#include <string>

#include "tests/support/board_process.h"

namespace systest {

class ConsolePty {
 public:
  using Mark = testenv::OutputMark<ConsolePty>;

  ConsolePty() = default;
  ~ConsolePty();
  ConsolePty(const ConsolePty&) = delete;
  ConsolePty& operator=(const ConsolePty&) = delete;

  // Opens the console the board's power-on numbered `power_on` (0 the
  // first, 1 the one after the first reset, ...) printed, waiting for that
  // line (ms of the board's time); false when it did not come or cannot be
  // opened.
  bool open(testenv::BoardProcess& board, int power_on, uint32_t ms);
  void close();
  const std::string& path() const { return path_; }

  // What the console showed since it was opened.
  Mark origin() const { return Mark(this, opens_, 0); }
  // Runs act (a tool that uses the console meanwhile, say) and gives the
  // mark taken just before it.  What the board sent that was not read yet
  // stays on the line for act.
  Mark before(const std::function<void()>& act);
  // Waits (ms of the board's time) until what the console showed after
  // `from` (since it was opened) holds text; reads one byte at a time, so
  // nothing the board sends after the text is taken from the terminal.
  // The mark just behind the text, none when it did not come.
  Mark expect(const std::string& text, uint32_t ms) { return expect(text, ms, origin()); }
  Mark expect(const std::string& text, uint32_t ms, const Mark& from);
  // Counts text in what was shown after `from`.
  size_t count(const std::string& text, const Mark& from) const;
  // Types the text: the mark taken just before.
  Mark send(const std::string& text);
  // What was shown after the mark ("" for a mark of another opening).
  std::string since(const Mark& from) const;
  const std::string& output() const { return out_; }

 private:
  bool mine(const Mark& m) const { return m && m.owner_ == this && m.run_ == opens_ && m.at_ <= out_.size(); }
  // Reads what has come, one byte at a time, until text shows after `at`
  // or nothing more is there; false when the terminal went.
  bool read_until(const std::string& text, size_t at);
  // Reads all that has come.
  void take_in();
  testenv::BoardProcess* board_ = nullptr;
  int fd_ = -1;
  std::string path_;
  std::string out_;
  uint64_t opens_ = 0;
};

}  // namespace systest
