// board-ctl: works a running board's status button and DIP switches,
// sends a break on its console line and reads its LEDs through the board's
// control socket (brisa-board --control).
//
//   board-ctl DIR LINE...    each LINE a script such as "button press; wait 3000; button release"
//
// DIR is the board's state directory (or the socket itself).  Every line
// is answered with one line; the program ends with 1 when an answer is an
// error.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: board-ctl STATE_DIR LINE...\n"
               "  steps of a line, separated by ';': button press | button release, dip N on|off,\n"
               "  dips MASK, wait MS, leds, changes N, time, volts V, temp C, converter on|off,\n"
               "  sensor on|off, break (on the console line)\n");
  return 2;
}

bool read_line(int fd, std::string* out) {
  out->clear();
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    *out += c;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string path = argv[1];
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) path += "/control";
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "board-ctl: %s: the path is too long for a socket\n", path.c_str());
    return 2;
  }
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "board-ctl: cannot reach %s: %s (is the board running with --control?)\n", path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    std::string line = std::string(argv[i]) + "\n";
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) {
      std::fprintf(stderr, "board-ctl: the board went away\n");
      return 2;
    }
    std::string answer;
    if (!read_line(fd, &answer)) {
      std::fprintf(stderr, "board-ctl: the board went away\n");
      return 2;
    }
    std::printf("%s\n", answer.c_str());
    if (answer.rfind("error:", 0) == 0) status = 1;
  }
  ::close(fd);
  return status;
}
