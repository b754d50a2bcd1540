// sdt-send: sends a firmware image to a board's console by the serial
// download protocol and prints the board's status lines.
//
//   sdt-send [--prefix TEXT] [--address HEX] [--no-checksum] [--timeout SECONDS] CONSOLE FILE
//
// CONSOLE is a terminal device (a serial line, or the pseudo-terminal a
// board process prints as "board: console on /dev/pts/N") or tcp:PORT
// (tcp:HOST:PORT) for a board's console on a TCP port (which speaks telnet:
// a data byte 255 is sent doubled).  The board must be
// offering the download: sdt-send waits for its "SDT:100 ACCEPT" line, sends
// "SDT:WRITEBIN address length checksum flags;" (the address from the
// ACCEPT line unless given; the XOR checksum of the file's big-endian
// words, asked for with flags bit 0, unless --no-checksum), then the file,
// and waits for "SDT:101 DONE" or a failure line (2xx).
//
// sdt-send reads the console one byte at a time and stops right behind its
// last status line: what the board prints next (its menu, "Download
// failed ...") is left on the line for whoever else reads it, a terminal
// program beside it on the same serial line.
//
// Exit status: 0 DONE, 1 the board reported a failure, 2 usage, the line
// or a timeout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string prefix = "SDT:";
  bool have_address = false;
  uint32_t address = 0;
  bool checksum = true;
  int timeout_s = 60;
  std::string console;
  std::string file;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: sdt-send [--prefix TEXT] [--address HEX] [--no-checksum] [--timeout SECONDS] CONSOLE FILE\n"
               "Sends FILE (a KBF1 image, see kbf-pack) to a board's console by the serial download\n"
               "and prints the board's status lines.  CONSOLE: a terminal device (/dev/ttyS0, the\n"
               "board's /dev/pts/N) or tcp:PORT, tcp:HOST:PORT.  The board must offer the download\n"
               "(its \"SDT:100 ACCEPT\" line).  --timeout bounds each wait for the board (default 60 s).\n");
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "sdt-send: %s\n", why.c_str());
  std::exit(2);
}

int open_console(const std::string& where) {
  if (where.rfind("tcp:", 0) == 0) {
    std::string rest = where.substr(4);
    std::string host = "127.0.0.1";
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      host = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), rest.c_str(), &hints, &res) != 0 || res == nullptr)
      fail("cannot find " + host + " port " + rest);
    int fd = -1;
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(res);
    if (fd < 0) fail("cannot connect to " + host + ":" + rest + ": " + std::strerror(errno));
    return fd;
  }
  int fd = open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + where + ": " + std::strerror(errno));
  struct termios t{};
  if (tcgetattr(fd, &t) == 0) {
    // Bytes pass unchanged both ways.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // What the board said before we came (its ACCEPT line) is kept.
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

using Clock = std::chrono::steady_clock;

// The console: what it sends, split into lines; what we send, queued.
struct Line {
  int fd = -1;
  std::string in;
  std::string out;
  size_t out_pos = 0;
  std::vector<uint8_t> data;
  size_t data_pos = 0;
  bool sending_data = false;

  // One step: sends what may be sent, reads what came.  False at the end
  // of the line.
  bool step(int ms) {
    pollfd p{fd, POLLIN, 0};
    bool pending = out_pos < out.size() || (sending_data && data_pos < data.size());
    if (pending) p.events |= POLLOUT;
    int r = poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) return true;
    if (p.revents & POLLIN) {
      // One byte: the caller looks at each line as it ends, and the bytes
      // behind its last one are not ours.
      char c;
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
      if (n <= 0) return false;
      in += c;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      return false;
    }
    if (p.revents & POLLOUT) {
      if (out_pos < out.size()) {
        ssize_t n = write(fd, out.data() + out_pos, out.size() - out_pos);
        if (n > 0) out_pos += size_t(n);
      } else if (sending_data && data_pos < data.size()) {
        size_t chunk = std::min<size_t>(1024, data.size() - data_pos);
        ssize_t n = write(fd, data.data() + data_pos, chunk);
        if (n > 0) data_pos += size_t(n);
      }
    }
    return true;
  }
  // The next complete line, without its end; false when there is none.
  bool next_line(std::string* line) {
    size_t nl = in.find('\n');
    if (nl == std::string::npos) return false;
    *line = in.substr(0, nl);
    in.erase(0, nl + 1);
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    return true;
  }
};

// A status line's code, or -1 for other console text.
int status_code(const std::string& line, const std::string& prefix, std::string* rest) {
  size_t at = line.find(prefix);
  if (at == std::string::npos) return -1;
  std::string s = line.substr(at + prefix.size());
  if (s.size() < 3 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
      !std::isdigit(static_cast<unsigned char>(s[1])) || !std::isdigit(static_cast<unsigned char>(s[2])))
    return -1;
  *rest = s.substr(3);
  return std::atoi(s.substr(0, 3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) fail(a + " needs " + what);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--prefix") {
      o.prefix = value("a text");
      if (o.prefix.size() > 10) fail("the prefix has at most 10 characters");
    } else if (a == "--address") {
      std::string v = value("a hexadecimal offset");
      char* end = nullptr;
      unsigned long x = std::strtoul(v.c_str(), &end, 16);
      if (v.empty() || *end != '\0' || x > 0xFFFFFFFFul) fail("--address " + v + ": not a hexadecimal offset");
      o.address = uint32_t(x);
      o.have_address = true;
    } else if (a == "--no-checksum") {
      o.checksum = false;
    } else if (a == "--timeout") {
      o.timeout_s = std::atoi(value("seconds").c_str());
      if (o.timeout_s <= 0) fail("--timeout needs a number of seconds");
    } else if (!a.empty() && a[0] == '-') {
      fail("unknown option " + a + " (try --help)");
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2) {
    usage(stderr);
    return 2;
  }
  o.console = args[0];
  o.file = args[1];
  std::signal(SIGPIPE, SIG_IGN);

  Line line;
  {
    FILE* f = std::fopen(o.file.c_str(), "rb");
    if (f == nullptr) fail("cannot read " + o.file + ": " + std::strerror(errno));
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) line.data.insert(line.data.end(), buf, buf + n);
    std::fclose(f);
  }
  if (line.data.empty()) fail(o.file + " is empty");
  uint32_t sum = 0;
  for (size_t i = 0; i < line.data.size(); ++i) sum ^= uint32_t(line.data[i]) << (8 * (3 - i % 4));
  line.fd = open_console(o.console);
  const size_t length = line.data.size();
  if (o.console.rfind("tcp:", 0) == 0) {
    // The board's TCP console speaks telnet: a data byte 255 goes doubled.
    std::vector<uint8_t> wire;
    wire.reserve(length + length / 64);
    for (uint8_t b : line.data) {
      wire.push_back(b);
      if (b == 255) wire.push_back(255);
    }
    line.data.swap(wire);
  }

  enum class Phase { Accept, ParmOk, Data } phase = Phase::Accept;
  auto deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
  for (;;) {
    if (!line.step(50)) fail("the console " + o.console + " closed");
    std::string text;
    while (line.next_line(&text)) {
      std::string rest;
      int code = status_code(text, o.prefix, &rest);
      if (code < 0) continue;
      std::printf("%s%03d%s\n", o.prefix.c_str(), code, rest.c_str());
      std::fflush(stdout);
      deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
      if (code >= 200 && code < 300) return 1;
      if (phase == Phase::Accept && code == 100) {
        unsigned offset = 0;
        if (!o.have_address && std::sscanf(rest.c_str(), " ACCEPT %x", &offset) == 1) o.address = offset;
        char cmd[96];
        std::snprintf(cmd, sizeof cmd, "%sWRITEBIN %x %zx %x %x;", o.prefix.c_str(), o.address, length,
                      o.checksum ? sum : 0u, o.checksum ? 1u : 0u);
        line.out = cmd;
        phase = Phase::ParmOk;
      } else if (phase == Phase::ParmOk && code == 102) {
        line.sending_data = true;
        phase = Phase::Data;
      } else if (phase == Phase::Data && code == 101) {
        return 0;
      }
    }
    // While the data goes out, the board's lines may lag behind.
    if (line.sending_data && line.data_pos < line.data.size()) deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
    if (Clock::now() > deadline) {
      fail(std::string("no answer from the board ") +
           (phase == Phase::Accept ? "(is it offering the download?)" : "in time"));
    }
  }
}
