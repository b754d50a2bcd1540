#include "tests/system/console_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace systest {

ConsolePty::~ConsolePty() { close(); }

void ConsolePty::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ConsolePty::open(testenv::BoardProcess& board, int power_on, int timeout_ms) {
  close();
  const std::string key = "board: console on ";
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string& o = board.output();
    size_t at = std::string::npos;
    size_t from = 0;
    for (int n = 0;; ++n) {
      const size_t found = o.find(key, from);
      if (found == std::string::npos) break;
      const size_t eol = o.find_first_of("\r\n", found);
      if (eol == std::string::npos) break;
      if (n == power_on) {
        at = found;
        path_ = o.substr(found + key.size(), eol - found - key.size());
        break;
      }
      from = eol;
    }
    if (at != std::string::npos) break;
    if (std::chrono::steady_clock::now() > end) return false;
    board.run_for(50);
  }
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return false;
  // A terminal program's raw line: what is typed goes as it is.
  termios t{};
  if (tcgetattr(fd_, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  out_.clear();
  return true;
}

size_t ConsolePty::expect(const std::string& text, int timeout_ms, size_t from) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t at = out_.find(text, from);
    if (at != std::string::npos) return at + text.size();
    if (fd_ < 0) return std::string::npos;
    using std::chrono::milliseconds;
    const int left = int(std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return std::string::npos;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left < 100 ? left : 100) <= 0) continue;
    char c;
    const ssize_t n = read(fd_, &c, 1);
    if (n == 1) {
      if (c != '\r') out_ += c;
    } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // The board went (a reset makes a new terminal).
      return out_.find(text, from) != std::string::npos ? out_.find(text, from) + text.size() : std::string::npos;
    }
  }
}

size_t ConsolePty::count(const std::string& text, size_t from) const {
  size_t n = 0;
  for (size_t at = out_.find(text, from); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
  return n;
}

void ConsolePty::send(const std::string& text) {
  size_t done = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done < text.size() && fd_ >= 0) {
    const ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (std::chrono::steady_clock::now() > end) break;
    // The board's side reads slower than we type: keep what it prints
    // meanwhile, so that its output never blocks it.
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    poll(&p, 1, 50);
    char c;
    while (read(fd_, &c, 1) == 1) {
      if (c != '\r') out_ += c;
    }
  }
}

}  // namespace systest
