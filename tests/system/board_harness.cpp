/*
 * Runs a program as a child process on a pseudo-terminal, gathers what it prints and reports how
 * it ended. start forks and leaves the parent with the non-blocking master side; expect, send and
 * wait_exit read from it through pump, which appends to out_. A child can be reaped only once, so
 * status_ stays negative until waitpid has delivered the status, and it is checked before any
 * further signal or wait. The free functions supply addresses, paths and a line-based exchange
 * over a Unix socket.
 */
#include "tests/system/board_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace systest {

BoardProcess::~BoardProcess() {
  // A child that was already reaped must not be signalled, as its process id may belong to another
  // process by now. Waiting after the kill leaves no zombie.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

std::string own_address() {
  static unsigned counter = 0;
  const unsigned long key = static_cast<unsigned long>(getpid()) * 8 + (counter++ % 8);
  char text[32];
  std::snprintf(text, sizeof text, "127.%lu.%lu.%lu", 100 + (key / 64000) % 100, (key / 250) % 256, 1 + key % 250);
  return text;
}

bool BoardProcess::start(const std::vector<std::string>& args, Input input) {
  std::vector<char*> argv;
  std::string bin = binary_.empty() ? board_binary() : binary_;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // Every board (a program given a state directory) gets a loopback
  // address of its own unless the test names one, so that boards of tests running side by side never meet on their
  // IP ports.
  bool named = false, board = false;
  for (const auto& a : args) {
    named = named || a.rfind("ip=", 0) == 0;
    board = board || a == "--state";
  }
  // Both strings live outside the if because argv keeps bare pointers into them until execv.
  std::string set = "--set", ip = "ip=" + own_address();
  if (board && !named) {
    argv.push_back(const_cast<char*>(set.c_str()));
    argv.push_back(const_cast<char*>(ip.c_str()));
  }
  argv.push_back(nullptr);
  int in[2] = {-1, -1};
  if (input == Input::ClosedPipe) {
    if (pipe(in) != 0) return false;
    // Closed before the fork, so that no process holds a writing end and the child reads end of
    // file at once.
    close(in[1]);
  }
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) {
    if (in[0] >= 0) close(in[0]);
    return false;
  }
  if (pid_ == 0) {
    if (in[0] >= 0) {
      dup2(in[0], STDIN_FILENO);
      close(in[0]);
    }
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. The parent's start returns true all the same, so the failure
    // shows as exit status 127.
    _exit(127);
  }
  if (in[0] >= 0) close(in[0]);
  // Lets the read loop in pump stop when the terminal is empty instead of blocking.
  fcntl(master_, F_SETFL, O_NONBLOCK);
  return true;
}

void BoardProcess::pump(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, size_t(n));
  }
}

bool BoardProcess::expect(const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (status_ < 0 && pid_ > 0) {
      int st;
      // Reaps the child, keeps the status for wait_exit, and gives the last output one more chance
      // to hold the text.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        pump(50);
        return out_.find(text) != std::string::npos;
      }
    }
    pump(20);
  }
  return true;
}

void BoardProcess::send(const std::string& text) {
  size_t done = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < text.size()) {
    ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < end) {
      // The terminal's input is full: wait for room, keep what the board
      // prints meanwhile.
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 100);
      pump(0);
      continue;
    }
    if (n <= 0) break;
    done += size_t(n);
  }
}

int BoardProcess::wait_exit(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (status_ < 0) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    pump(20);
  }
  pump(0);
  // A child killed by SIGKILL (9) gives 137, as in a shell.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int BoardProcess::interrupt_and_wait(int sig, int timeout_ms) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
  return wait_exit(timeout_ms);
}

std::string board_binary() {
  const char* env = std::getenv("BRISA_BOARD");
  return env != nullptr ? env : BRISA_BOARD_BINARY;
}

std::string control(const std::string& state_dir, const std::string& line, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string path = state_dir + "/control";
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return "";
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = -1;
  while (fd < 0) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() > end) return "";
    usleep(20000);
  }
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != ssize_t(out.size())) {
    close(fd);
    return "";
  }
  std::string answer;
  for (;;) {
    using std::chrono::milliseconds;
    // The deadline set before connecting covers the answer too, so each byte gets only what is
    // left of it.
    int left = int(std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') {
      close(fd);
      return answer;
    }
    answer += c;
  }
  close(fd);
  // An answer cut off before its newline is dropped whole.
  return "";
}

std::string fresh_state_dir(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path p = fs::temp_directory_path() / ("brisa-systest-" + std::to_string(getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

}  // namespace systest
