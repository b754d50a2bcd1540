/*
 * Runs short scripts of board actions and queries that arrive as text lines on a Unix socket.
 * control_start opens the socket and starts a detached thread, which takes one client at a time
 * and passes each line it receives to control_run. There the whole line is parsed into a Run
 * before advance carries out its steps under the platform lock. A wait parks the Run in a cpu
 * event whose callback re-enters advance, while control_run sleeps on the Run's condition variable
 * until the last step is done. The listener, path and run flag live in one global that
 * control_stop resets.
 */
#include "platform/bootloader/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/bootloader/power_hooks.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/adcs7477.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/lm75.h"
#include "platform/hw/switches.h"
#include "platform/hw/trace_model.h"
#include "platform/hw/uart1.h"

namespace bootloader {
namespace {

// A new step needs a branch in parse_step, a case in advance and a place in the unknown-step
// message.
enum class Op { Press, Release, Dip, Dips, Wait, Leds, Changes, Time, Volts, Temp, Converter, Sensor, Break, Counters };

struct Step {
  // a holds the switch number, mask, milliseconds or LED index, b is 1 for on and 0 for off, and c
  // holds signed values: tenths of a volt or half degrees.
  Op op;
  uint32_t a = 0;
  uint32_t b = 0;
  int32_t c = 0;
};

// One script on its way through simulated time.
struct Run {
  // The Run lives on control_run's stack and pending events point to it, so control_run must not
  // return before done is set.
  std::vector<Step> steps;
  size_t next = 0;
  std::string answer = "ok";
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. As control_run tests it before sleeping, a script that ends before the wait
  // begins is not missed.
  bool done = false;
};

struct Control {
  int listener = -1;
  std::string path;
  // Atomic because the detached thread reads it while control_stop clears it from another.
  std::atomic<bool> run{false};
  bool registered = false;
};
Control g;

// Base 0 lets a mask be written as 0x7f or 127, but also makes 010 mean 8. The minus sign is
// refused explicitly because strtoull would accept it and wrap the value.
bool number(const std::string& s, uint32_t max, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || n > max || s[0] == '-') return false;
  *out = uint32_t(n);
  return true;
}

// A number with at most `decimals` digits after the point, in units of
// 10^-decimals (only 1 and 5 are wanted after a point for halves): "24.0"
// is 240 with one decimal.
bool fixed_point(const std::string& s, unsigned decimals, int32_t lo, int32_t hi, int32_t* out) {
  size_t at = 0;
  bool negative = false;
  if (at < s.size() && (s[at] == '-' || s[at] == '+')) negative = s[at++] == '-';
  int64_t whole = 0, part = 0;
  unsigned digits = 0, frac = 0;
  // At six digits the loop stops, and a seventh then fails the end-of-string test below, so the
  // arithmetic cannot overflow. Surplus decimals fail the same way: "24.05" with one decimal is
  // refused.
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])) && digits < 6) {
    whole = whole * 10 + (s[at++] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])) && frac < decimals) {
      part = part * 10 + (s[at++] - '0');
      ++frac;
    }
    if (frac == 0) return false;
  }
  if (at != s.size()) return false;
  // Pads missing decimals: with one decimal "24" gives part 0 and 24 * 10 + 0 = 240, while "-5.5"
  // gives 5 * 10 + 5 = 55, negated to -55.
  for (unsigned k = frac; k < decimals; ++k) part *= 10;
  int64_t scale = 1;
  for (unsigned k = 0; k < decimals; ++k) scale *= 10;
  int64_t v = whole * scale + part;
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *out = int32_t(v);
  return true;
}

// Each branch tests the word count along with the name, so "dip 3" falls through to the
// unknown-step message, while "dip 9 on" gets the message about its range.
bool parse_step(const std::string& text, Step* out, std::string* error) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  auto bad = [&](const char* why) {
    *error = "\"" + text + "\": " + why;
    return false;
  };
  if (w.empty()) return bad("empty step");
  const std::string& c = w[0];
  if (c == "button" && w.size() == 2 && (w[1] == "press" || w[1] == "release")) {
    out->op = w[1] == "press" ? Op::Press : Op::Release;
    return true;
  }
  if (c == "dip" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    if (!number(w[1], 7, &out->a) || out->a == 0) return bad("the switch is 1 to 7");
    out->op = Op::Dip;
    out->b = w[2] == "on" ? 1 : 0;
    return true;
  }
  if (c == "dips" && w.size() == 2) {
    if (!number(w[1], 0x7F, &out->a)) return bad("the mask is 0 to 0x7f");
    out->op = Op::Dips;
    return true;
  }
  if (c == "wait" && w.size() == 2) {
    if (!number(w[1], 24u * 3600 * 1000, &out->a)) return bad("the wait is in milliseconds, at most a day");
    out->op = Op::Wait;
    return true;
  }
  if (c == "leds" && w.size() == 1) {
    out->op = Op::Leds;
    return true;
  }
  if (c == "changes" && w.size() == 2) {
    if (!number(w[1], hw::led_panel::kLeds - 1, &out->a)) return bad("the LED is 0 to 8");
    out->op = Op::Changes;
    return true;
  }
  if (c == "time" && w.size() == 1) {
    out->op = Op::Time;
    return true;
  }
  if (c == "volts" && w.size() == 2) {
    if (!fixed_point(w[1], 1, 14, 534, &out->c)) return bad("the supply is 1.4 to 53.4 volts, in tenths");
    out->op = Op::Volts;
    return true;
  }
  if (c == "temp" && w.size() == 2) {
    int32_t tenths = 0;
    // Parsed in tenths, then kept in halves: "-5.5" is -55 tenths and becomes -11, while "25.3" is
    // 253, not a multiple of 5, and is refused.
    if (!fixed_point(w[1], 1, -550, 1250, &tenths) || tenths % 5 != 0) {
      return bad("the temperature is -55 to 125 degrees Celsius, in halves");
    }
    out->op = Op::Temp;
    out->c = tenths / 5;
    return true;
  }
  if ((c == "converter" || c == "sensor") && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    out->op = c == "converter" ? Op::Converter : Op::Sensor;
    out->b = w[1] == "on" ? 1 : 0;
    return true;
  }
  if (c == "counters" && w.size() == 1) {
    out->op = Op::Counters;
    return true;
  }
  if (c == "break" && w.size() == 1) {
    out->op = Op::Break;
    return true;
  }
  return bad(
      "unknown step (button press|release, dip N on|off, dips MASK, wait MS, leds, changes N, time, volts V, "
      "temp C, converter on|off, sensor on|off, break, counters)");
}

uint64_t now_ms() { return cpu::now_ns() / 1000000; }

// Declared early because resume and advance refer to each other.
void advance(Run* r);

void resume(void* ctx, uint64_t) { advance(static_cast<Run*>(ctx)); }

// Runs the steps up to the next wait or the end; the platform lock held.
void advance(Run* r) {
  // Each step overwrites the answer, so the last one's is what remains. next moves on before the
  // step runs, so a resumed script starts after its wait.
  while (r->next < r->steps.size()) {
    const Step& s = r->steps[r->next++];
    switch (s.op) {
      case Op::Press:
      case Op::Release:
        hw::switches::press_button(s.op == Op::Press);
        r->answer = "ok";
        break;
      case Op::Dip:
        hw::switches::set_dip(s.a, s.b != 0);
        r->answer = "ok";
        break;
      case Op::Dips:
        hw::switches::set_dips(uint8_t(s.a));
        r->answer = "ok";
        break;
      case Op::Wait:
        r->answer = "ok";
        // Widened before multiplying: a day is 86400000 ms, and its nanoseconds do not fit in 32
        // bits.
        cpu::event_at(cpu::now_ns() + uint64_t(s.a) * 1000000, resume, r);
        cpu::irq_changed();
        return;
      case Op::Leds: {
        std::string a = "leds";
        for (unsigned i = 0; i < hw::led_panel::kLeds; ++i) {
          a += ' ';
          a += std::to_string(hw::led_panel::state(i));
        }
        r->answer = a;
        break;
      }
      case Op::Changes: {
        std::string a = "changes " + std::to_string(s.a);
        // With LED 2 going to state 1 at 1500000000 ns the answer is "changes 2 1500:1"; with no
        // changes it is just "changes 2".
        for (const auto& ch : hw::led_panel::changes()) {
          if (ch.led != s.a) continue;
          a += ' ';
          a += std::to_string(ch.at_ns / 1000000);
          a += ':';
          a += std::to_string(ch.state);
        }
        r->answer = a;
        break;
      }
      case Op::Time:
        r->answer = "time " + std::to_string(now_ms());
        break;
      case Op::Volts:
        // The cast is sound because parse_step admits only 14 to 534.
        hw::adcs7477::set_supply_decivolts(uint32_t(s.c));
        r->answer = "ok";
        break;
      case Op::Temp:
        hw::lm75::set_half_degrees(s.c);
        r->answer = "ok";
        break;
      case Op::Converter:
        hw::adcs7477::set_present(s.b != 0);
        r->answer = "ok";
        break;
      case Op::Sensor:
        hw::lm75::set_present(s.b != 0);
        r->answer = "ok";
        break;
      case Op::Break:
        hw::uart1::inject_break();
        r->answer = "ok";
        break;
      case Op::Counters:
        // Read on the CPU's thread, between two image operations.
        if (!cpu::on_cpu_thread()) {
          // Steps back so that resume meets this same step again.
          --r->next;
          cpu::event_at(cpu::now_ns(), resume, r);
          cpu::irq_changed();
          return;
        }
        r->answer = "counters " + hw::trace::counters();
        break;
    }
  }
  cpu::irq_changed();
  {
    std::lock_guard<std::mutex> lk(r->m);
    r->done = true;
  }
  r->cv.notify_all();
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a departed client into an error return; otherwise SIGPIPE would end the
    // whole board process. A short send continues from off.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

void serve(int fd) {
  std::string buf;
  char chunk[512];
  while (g.run) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    buf.append(chunk, size_t(got));
    size_t nl;
    // One recv may bring several lines or part of one: full lines are answered in order, and the
    // rest stays in buf until its newline comes.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!send_all(fd, control_run(line) + "\n")) return;
    }
  }
}

void acceptor_main() {
  while (g.run) {
    // Asleep until a client comes; control_stop's shutdown wakes it.
    pollfd p{g.listener, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0 || !g.run) continue;
    int fd = ::accept(g.listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Served on this thread, so further clients wait in the listen backlog until this one leaves.
    serve(fd);
    ::close(fd);
  }
}

}  // namespace

std::string control_run(const std::string& line) {
  Run run;
  Run* r = &run;
  std::stringstream in(line);
  std::string error;
  // All steps are parsed before any runs, so an error in the third leaves the first two undone.
  // "leds;" is one step, but "leds;;time" fails on its empty middle.
  for (std::string part; std::getline(in, part, ';');) {
    Step s;
    if (!parse_step(part, &s, &error)) return "error: " + error;
    r->steps.push_back(s);
  }
  if (r->steps.empty()) return "error: empty line";
  {
    // The lock is released before the wait below, as the events that continue the script need it.
    cpu::Guard lock(cpu::platform_mutex());
    advance(r);
  }
  std::unique_lock<std::mutex> lk(r->m);
  r->cv.wait(lk, [&] { return r->done; });
  return r->answer;
}

bool control_start(const std::string& path, std::string* error) {
  sockaddr_un a{};
  // The limit leaves room for the terminating zero that the memcpy copies too.
  if (path.size() >= sizeof a.sun_path) {
    *error = "control socket " + path + ": the path is too long for a socket";
    return false;
  }
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // bind refuses a name that already exists, so a socket file left by an earlier run has to be
  // unlinked first.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    *error = "control socket " + path + ": " + std::strerror(errno);
    // Closed after the message is built, since close may change errno.
    if (fd >= 0) ::close(fd);
    return false;
  }
  g.listener = fd;
  g.path = path;
  // Set before the thread starts, as acceptor_main leaves at once when it is false.
  g.run = true;
  // Not joined: a script may wait on simulated time that never comes once
  // the board stops.
  std::thread(acceptor_main).detach();
  // Keeps a later start from registering the hook twice.
  if (!g.registered) {
    g.registered = true;
    at_power_off(control_stop);
  }
  return true;
}

void control_stop() {
  // Cleared before the shutdown, so that the acceptor finds it false when its poll wakes.
  g.run = false;
  if (g.listener >= 0) {
    ::shutdown(g.listener, SHUT_RDWR);
    ::close(g.listener);
  }
  g.listener = -1;
  if (!g.path.empty()) ::unlink(g.path.c_str());
  g.path.clear();
}

}  // namespace bootloader
