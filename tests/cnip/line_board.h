// A test board process of the CEA-852 tests (demux_board, cs_board) on
// pipes: it is started with its arguments, says READY, takes command lines
// and answers with lines that start with a word.  Its waits are the board
// process harness's, bounded by the board's simulated time.
#pragma once

#include <gtest/gtest.h>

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
    if (!p_.start(program_, args, o)) return false;
    checked_ = p_.origin();
    return !expect("READY", 10000, p_.origin()).empty();
  }
  // Says the line: the mark taken before it.
  testenv::Mark say(const std::string& line) { return p_.say(line); }
  // The first line after `from` that starts with the word, within ms of
  // the board's time ("" and what the board printed on standard error
  // when none comes); a line that starts with "FAIL", since the last line
  // found, is a failure of the test.
  std::string expect(const std::string& word, int ms, const testenv::Mark& from) {
    testenv::Mark behind;
    std::string l = p_.expect_line(word, uint32_t(ms), from, &behind);
    if (l.empty()) std::fprintf(stderr, "%s\n", p_.seen().c_str());
    const std::string passed = p_.since(checked_);
    const size_t upto = behind ? passed.size() - p_.since(behind).size() : passed.size();
    for (size_t at = 0; at < upto;) {
      const size_t nl = passed.find('\n', at);
      if (nl == std::string::npos || nl >= upto) break;
      if (passed.compare(at, 4, "FAIL") == 0 && passed.compare(at, word.size(), word) != 0) {
        ADD_FAILURE() << passed.substr(at, nl - at);
      }
      at = nl + 1;
    }
    if (behind) checked_ = behind;
    return l;
  }
  // The mark just behind the last line found: the next line is
  // expect("", ms, behind_last()).
  const testenv::Mark& behind_last() const { return checked_; }
  // Says the line and gives the answer line that starts with the word.
  std::string answer(const std::string& line, const std::string& word, int ms = 10000) {
    return expect(word, ms, say(line));
  }
  // The numbers of an answer line after its word.
  std::vector<long> ask(const std::string& line, const std::string& word, int ms = 10000) {
    std::istringstream in(answer(line, word, ms));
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
    std::vector<long> v;
    p_.poll_until([&] { return done(v = ask(line, word)); }, uint32_t(within), uint32_t(every));
    return v;
  }
  // Lets the board run for ms of its time.
  void run_for(int ms) { p_.run_for(uint32_t(ms)); }
  // Ends the process at once, as a power cut would (SIGKILL).
  void kill_hard() { p_.kill_hard(); }
  // Says quit and waits for BYE and the end: the exit status.
  int quit(std::string* bye) {
    *bye = answer("quit", "BYE", 20000);
    return p_.wait_exit(20000);
  }
  testenv::BoardProcess& process() { return p_; }

 private:
  std::string program_;
  testenv::BoardProcess p_;
  testenv::Mark checked_;  // the lines before it were looked at for "FAIL"
};

}  // namespace cniptest
