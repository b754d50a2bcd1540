// A test board process of the CEA-852 tests (demux_board, cs_board) on
// pipes: it is started with its arguments, says READY, takes command lines
// and answers with lines that start with a word.  Its waits are the board
// process harness's, bounded by the board's simulated time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

namespace cniptest {

inline std::string dotted(uint32_t ip) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return b;
}

class LineBoard {
 public:
  explicit LineBoard(std::string program) : program_(std::move(program)) {}
  bool start(const std::vector<std::string>& args) {
    testenv::ProcessOptions o;
    o.io = testenv::ProcessOptions::Io::Pipes;
    o.own_address = false;
    return p_.start(program_, args, o) && !expect("READY", 10000).empty();
  }
  void say(const std::string& line) { p_.say(line); }
  // The next line ("" when none comes within ms of the board's time).
  std::string line(int ms) { return p_.line(uint32_t(ms)); }
  // The first line that starts with the word, within ms ("" and what the
  // board printed on standard error when none comes); a line that starts
  // with "FAIL" on the way is a failure of the test.
  std::string expect(const std::string& word, int ms) {
    std::string l = p_.expect_line(word, uint32_t(ms));
    if (l.empty()) std::fprintf(stderr, "%s\n", p_.seen().c_str());
    return l;
  }
  // The numbers of an answer line after its word.
  std::vector<long> ask(const std::string& line, const std::string& word, int ms = 10000) {
    say(line);
    std::istringstream in(expect(word, ms));
    std::string w;
    in >> w;
    std::vector<long> v;
    for (long x; in >> x;) v.push_back(x);
    return v;
  }
  // Asks again, ms of the board's time apart, until done(answer) holds or
  // `within` ms of the board's time went by; the last answer.
  template <typename F>
  std::vector<long> ask_until(const std::string& line, const std::string& word, F done, int within = 20000,
                              int every = 200) {
    const int64_t t0 = p_.clock_ms();
    std::vector<long> v;
    for (;;) {
      v = ask(line, word);
      if (done(v) || p_.clock_ms() - t0 >= within) return v;
      p_.run_for(uint32_t(every));
    }
  }
  // Lets the board run for ms of its time.
  void run_for(int ms) { p_.run_for(uint32_t(ms)); }
  // Ends the process at once, as a power cut would (SIGKILL).
  void kill_hard() { p_.kill_hard(); }
  // Says quit and waits for BYE and the end: the exit status.
  int quit(std::string* bye) {
    say("quit");
    *bye = expect("BYE", 20000);
    return p_.wait_exit(20000);
  }
  testenv::BoardProcess& process() { return p_; }

 private:
  std::string program_;
  testenv::BoardProcess p_;
};

}  // namespace cniptest
