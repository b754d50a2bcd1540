#include "platform/bootloader/console_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/bootloader/power_hooks.h"
#include "platform/bootloader/telnet.h"
#include "platform/executive/board_note.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/uart1.h"

namespace bootloader {
namespace {

enum class Kind { None, Terminal, Pty, Tcp };

struct Link {
  Kind kind = Kind::None;
  bool registered = false;
  // Terminal.
  bool term_saved = false;
  struct termios term{};
  // Pty.
  int master = -1;
  int slave = -1;
  std::string pty_path;
  // TCP.
  int listener = -1;
  int port = 0;
  bool listening = false;  // counted as an open input while it listens
  int wake = -1;            // wakes the acceptor: a client gone, the link closing
  std::mutex m;
  int client = -1;
  std::atomic<bool> client_alive{false};
  telnet::Decoder telnet;
  std::atomic<bool> run{false};
  std::thread acceptor;
};
Link g;

// What a client that leaves the TCP console leaves on the line: the kill
// and end-of-file characters (Ctrl-U, Ctrl-D), as someone at a terminal
// types them to end their input.  The menus then leave as "q" would, and
// the next client starts at the main menu.
constexpr char kHangUp[] = "\x15\x04";

// Raw input with Ctrl-C still a signal.  Output processing stays on: the
// board process's own messages share the terminal with the console.
void raw_keep_isig(struct termios* t) {
  t->c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t->c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
  t->c_lflag |= ISIG;
  t->c_cflag &= ~tcflag_t(CSIZE | PARENB);
  t->c_cflag |= CS8;
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
}

bool link_terminal(std::string*) {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g.term) == 0) {
    g.term_saved = true;
    struct termios raw = g.term;
    raw_keep_isig(&raw);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  hw::uart1::connect(STDIN_FILENO, STDOUT_FILENO);
  return true;
}

bool link_pty(std::string* error) {
  g.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (g.master < 0 || grantpt(g.master) != 0 || unlockpt(g.master) != 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ptsname(g.master);
  if (name == nullptr) {
    *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  g.pty_path = name;
  // Keep the far side open and raw: the line survives clients coming and
  // going, and bytes pass unchanged.
  g.slave = open(name, O_RDWR | O_NOCTTY);
  if (g.slave >= 0) {
    struct termios t{};
    if (tcgetattr(g.slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(g.slave, TCSANOW, &t);
    }
  }
  hw::uart1::connect(g.master, g.master);
  board_note::line("board: console on %s", g.pty_path.c_str());
  return true;
}

void signal_acceptor() {
  const uint64_t one = 1;
  if (g.wake >= 0 && write(g.wake, &one, sizeof one) < 0) {
    // The counter is full: the acceptor wakes anyway.
  }
}

void on_client_eof(void*) {
  g.client_alive = false;
  signal_acceptor();
}

void drop_client_locked() {
  if (g.client < 0) return;
  hw::uart1::disconnect();
  close(g.client);
  g.client = -1;
  g.client_alive = false;
}

// The client has gone: its input ends on the line.
void hang_up_locked() {
  if (g.client < 0 || g.client_alive) return;
  drop_client_locked();
  hw::uart1::inject_rx(kHangUp);
}

// Whether the client's far end has closed (its last bytes may still wait
// to be read); then waits a little for its reader to reach the end, so
// that someone who comes back at once is not told the console is in use.
void await_client_gone_locked() {
  pollfd p{g.client, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
  for (int i = 0; i < 200 && g.client_alive.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

size_t telnet_decode(void* ctx, const uint8_t* in, size_t n, hw::uart1::LineByte* out) {
  return telnet::decode(static_cast<telnet::Decoder*>(ctx), in, n, out);
}
size_t telnet_encode(void*, const uint8_t* in, size_t n, uint8_t* out) { return telnet::encode(in, n, out); }
const hw::uart1::HostCodec kTelnet = {telnet_decode, telnet_encode, &g.telnet};

// Asleep until a client comes or goes.
void acceptor_main() {
  while (g.run.load()) {
    pollfd p[2] = {{g.listener, POLLIN, 0}, {g.wake, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    if (p[1].revents != 0) {
      uint64_t n = 0;
      if (read(g.wake, &n, sizeof n) < 0) {
        // Nothing to take: woken for the same reason twice.
      }
      std::lock_guard<std::mutex> lk(g.m);
      hang_up_locked();
    }
    if (p[0].revents == 0) continue;
    int c = accept4(g.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> lk(g.m);
    if (g.client >= 0 && g.client_alive) await_client_gone_locked();
    if (g.client >= 0 && g.client_alive) {
      static const char busy[] = "board: the console is in use\r\n";
      ssize_t n = write(c, busy, sizeof busy - 1);
      (void)n;
      close(c);
      continue;
    }
    hang_up_locked();
    g.client = c;
    g.client_alive = true;
    g.telnet = telnet::Decoder{};
    // The newcomer sees at once the menu the board waits in.
    hw::uart1::ConnectOptions o;
    o.on_eof = on_client_eof;
    o.codec = &kTelnet;
    o.replay_recent = true;
    hw::uart1::connect(c, c, o);
  }
}

bool link_tcp(const std::string& spec, std::string* error) {
  char* end = nullptr;
  long port = std::strtol(spec.c_str(), &end, 10);
  if (spec.empty() || *end != '\0' || port < 1 || port > 65535) {
    *error = "console tcp:" + spec + ": not a port number";
    return false;
  }
  g.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g.listener < 0) {
    *error = std::string("console: cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(g.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(g.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g.listener, 1) != 0) {
    *error = "console: cannot listen on 127.0.0.1:" + spec + ": " + std::strerror(errno);
    close(g.listener);
    g.listener = -1;
    return false;
  }
  g.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g.wake < 0) {
    *error = std::string("console: cannot make an event descriptor: ") + std::strerror(errno);
    close(g.listener);
    g.listener = -1;
    return false;
  }
  g.port = int(port);
  // A console that waits for a client is a way in: a board in fast mode
  // follows the wall clock meanwhile rather than racing its time on.
  cpu::host_input_open(true);
  g.listening = true;
  g.run = true;
  g.acceptor = std::thread(acceptor_main);
  board_note::line("board: console on 127.0.0.1:%d", g.port);
  return true;
}

}  // namespace

bool console_link(const std::string& how, std::string* error) {
  std::string dummy;
  if (error == nullptr) error = &dummy;
  console_unlink();
  // A far end that goes away must not end the board.
  std::signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  if (how == "terminal") {
    g.kind = Kind::Terminal;
    ok = link_terminal(error);
  } else if (how == "pty") {
    g.kind = Kind::Pty;
    ok = link_pty(error);
  } else if (how.rfind("tcp:", 0) == 0) {
    g.kind = Kind::Tcp;
    ok = link_tcp(how.substr(4), error);
  } else if (how == "none") {
    g.kind = Kind::None;
  } else {
    *error = "console " + how + ": expected terminal, pty, tcp:PORT or none";
    return false;
  }
  if (!ok) {
    console_unlink();
    return false;
  }
  if (!g.registered) {
    g.registered = true;
    at_power_off(console_unlink);
  }
  return true;
}

void console_unlink() {
  hw::uart1::finish_frame();
  if (g.kind == Kind::Tcp) {
    g.run = false;
    signal_acceptor();
    if (g.acceptor.joinable()) g.acceptor.join();
    std::lock_guard<std::mutex> lk(g.m);
    drop_client_locked();
  }
  hw::uart1::disconnect();
  board_note::flush();
  if (g.term_saved) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g.term);
    g.term_saved = false;
  }
  if (g.listening) cpu::host_input_open(false);
  g.listening = false;
  if (g.listener >= 0) close(g.listener);
  if (g.wake >= 0) close(g.wake);
  g.wake = -1;
  if (g.slave >= 0) close(g.slave);
  if (g.master >= 0) close(g.master);
  g.listener = g.slave = g.master = -1;
  g.pty_path.clear();
  g.port = 0;
  g.kind = Kind::None;
}

const std::string& console_pty_path() { return g.pty_path; }
int console_tcp_port() { return g.port; }

}  // namespace bootloader
