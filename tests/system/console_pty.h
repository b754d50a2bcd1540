// The console of a board process started with "--console pty": the
// pseudo-terminal the board printed ("board: console on /dev/pts/N"),
// opened as a person's terminal program would, typed at and read.
#pragma once

#include <string>

#include "tests/support/board_process.h"

namespace systest {

class ConsolePty {
 public:
  ConsolePty() = default;
  ~ConsolePty();
  ConsolePty(const ConsolePty&) = delete;
  ConsolePty& operator=(const ConsolePty&) = delete;

  // Opens the console the board's power-on numbered `power_on` (0 the
  // first, 1 the one after the first reset, ...) printed, waiting for that
  // line (wall-clock ms); false when it did not come or cannot be opened.
  bool open(testenv::BoardProcess& board, int power_on, int timeout_ms);
  void close();
  const std::string& path() const { return path_; }

  // Waits (wall-clock ms) until what the console showed since it was
  // opened holds text after position `from`; reads one byte at a time, so
  // nothing the board sends after the text is taken from the terminal.
  // The position just behind the text, or std::string::npos.
  size_t expect(const std::string& text, int timeout_ms, size_t from = 0);
  // Counts text in what was shown after `from`.
  size_t count(const std::string& text, size_t from = 0) const;
  void send(const std::string& text);
  const std::string& output() const { return out_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string out_;
};

}  // namespace systest
