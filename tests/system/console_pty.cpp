#include "tests/system/console_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

bool ConsolePty::open(testenv::BoardProcess& board, int power_on, uint32_t ms) {
  close();
  board_ = &board;
  const std::string key = "board: console on ";
  auto shown = [&] {
    const std::string& o = board.output();
    size_t from = 0;
    for (int n = 0;; ++n) {
      const size_t found = o.find(key, from);
      if (found == std::string::npos) return false;
      const size_t eol = o.find_first_of("\r\n", found);
      if (eol == std::string::npos) return false;
      if (n == power_on) {
        path_ = o.substr(found + key.size(), eol - found - key.size());
        return true;
      }
      from = eol;
    }
  };
  if (!board.wait_until(shown, ms, "power-on " + std::to_string(power_on) + "'s \"" + key + "\"")) return false;
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return false;
  // A terminal program's raw line: what is typed goes as it is.
  termios t{};
  if (tcgetattr(fd_, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  out_.clear();
  ++opens_;
  return true;
}

bool ConsolePty::read_until(const std::string& text, size_t at) {
  while (out_.find(text, at) == std::string::npos) {
    char c;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n == 1) {
      if (c != '\r') out_ += c;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // The board went (a reset makes a new terminal).
    close();
    return false;
  }
  return true;
}

void ConsolePty::take_in() {
  char c;
  while (fd_ >= 0 && ::read(fd_, &c, 1) == 1) {
    if (c != '\r') out_ += c;
  }
}

ConsolePty::Mark ConsolePty::before(const std::function<void()>& act) {
  // Nothing is read here: what the board sent that this terminal has not
  // read yet is left on the line for act, since a tool that takes over the
  // console (sdt-send) reads what the board said just before it came.
  const Mark m(this, opens_, out_.size());
  act();
  return m;
}

ConsolePty::Mark ConsolePty::expect(const std::string& text, uint32_t ms, const Mark& from) {
  if (board_ == nullptr || !from) return {};
  if (!mine(from)) {
    ADD_FAILURE() << "\"" << text << "\": a mark of another console or an earlier opening";
    return {};
  }
  const size_t at = from.at_;
  auto found = [&] {
    if (out_.find(text, at) != std::string::npos) return true;
    // A terminal that went shows nothing more: done waiting.
    return fd_ < 0 || !read_until(text, at) || out_.find(text, at) != std::string::npos;
  };
  board_->wait_until(found, ms, "\"" + text + "\" on the console " + path_);
  const size_t p = out_.find(text, at);
  if (p == std::string::npos) return {};
  return Mark(this, opens_, p + text.size());
}

size_t ConsolePty::count(const std::string& text, const Mark& from) const {
  if (!mine(from)) return 0;
  size_t n = 0;
  for (size_t at = out_.find(text, from.at_); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
  return n;
}

std::string ConsolePty::since(const Mark& from) const { return mine(from) ? out_.substr(from.at_) : ""; }

ConsolePty::Mark ConsolePty::send(const std::string& text) {
  // What the board showed before the text goes lies before the mark.
  take_in();
  const Mark m(this, opens_, out_.size());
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
  return m;
}

}  // namespace systest
