// A test board process (demux_board) on pipes, for the system tests of
// the CEA-852 side: it is started with its arguments, takes command lines
// and answers with lines that start with a word.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace cniptest {

inline std::string dotted(uint32_t ip) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return b;
}

// A test board process on pipes.
class Board {
 public:
  ~Board() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  bool start(const std::vector<std::string>& args) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      std::vector<char*> argv{const_cast<char*>(DEMUX_BOARD)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(DEMUX_BOARD, argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
    return pid_ > 0 && !expect("READY", 10000).empty();
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    ssize_t w = ::write(in_, l.data(), l.size());
    (void)w;
  }
  // The first line that starts with the word, within the time.
  std::string expect(const std::string& word, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(word, 0) == 0) return line;
        if (line.rfind("FAIL", 0) == 0) ADD_FAILURE() << line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char b[512];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }
  // The numbers of an answer line after its word.
  std::vector<long> ask(const std::string& line, const std::string& word, int timeout_ms = 10000) {
    say(line);
    std::istringstream in(expect(word, timeout_ms));
    std::string w;
    in >> w;
    std::vector<long> v;
    for (long x; in >> x;) v.push_back(x);
    return v;
  }
  // Ends the process at once, as a power cut would (SIGKILL).
  void kill_hard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    buf_.clear();
  }
  int quit(std::string* bye) {
    say("quit");
    *bye = expect("BYE", 20000);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

}  // namespace cniptest
