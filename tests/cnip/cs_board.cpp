// A test board that runs the configuration server on flash kept in a file,
// for tests across processes.  Commands on standard input, one per line,
// answers on standard output:
//
//   chnl_add NAME                 -> OK <result>
//   member_add A.B.C.D PORT NAME  -> OK <result> <uid>
//   members                       -> MEMBERS <count> then, per member,
//                                    <uid> <ip> <port> <cfg state> <name>
//   quit                          -> BYE <result of the stop>
//
// Arguments: --ip A.B.C.D (the board's host address), --port P (the
// server's), --state FILE (the flash), --fresh (a new flash).  The board
// says READY once the server runs.  Time is paced by the wall clock.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/support/exec_fixture.h"

namespace {

uint32_t g_ip = 0;  // host order
uint16_t g_port = 1629;
std::string g_state;
bool g_fresh = false;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::min<size_t>(size_t(n), sizeof line - 2);
  line[len++] = '\n';
  ssize_t w = ::write(1, line, len);
  (void)w;
}

uint32_t host_order(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

bool read_line(std::string* out) {
  char buf[256];
  bool ok = cpu::host_call([&] { return std::fgets(buf, sizeof buf, stdin) != nullptr; });
  if (!ok) return false;
  *out = buf;
  return true;
}

void serve(cnip_cs_ctx* cs) {
  std::string line;
  while (read_line(&line)) {
    char cmd[16] = {}, ip[32] = {}, name[16] = {};
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "%15s", cmd) != 1) continue;
    std::string c = cmd;
    if (c == "chnl_add" && std::sscanf(line.c_str(), "%*s %15s", name) == 1) {
      say("OK %d", cnip_cs_chnl_add(cs, name));
    } else if (c == "member_add" && std::sscanf(line.c_str(), "%*s %31s %u %15s", ip, &port, name) == 3) {
      cnip_cs_member_info m{};
      m.ip = host_order(ip);
      m.port = uint16_t(port);
      std::snprintf(m.name, sizeof m.name, "%s", name);
      int r = cnip_cs_member_add(cs, 0, &m);
      say("OK %d %u", r, unsigned(m.uid));
    } else if (c == "members") {
      cnip_cs_chnl_info ch{};
      if (cnip_cs_chnl_get(cs, 0, &ch) != 0) {
        say("MEMBERS 0");
        continue;
      }
      say("MEMBERS %u", unsigned(ch.members));
      cnip_cs_member_info m{};
      int r = ch.first_uid != 0 ? cnip_cs_member_get(cs, ch.first_uid, &m) : -1;
      for (unsigned i = 0; i < ch.members && r == 0; ++i) {
        say("%u %u %u %u %s", unsigned(m.uid), unsigned(m.ip), unsigned(m.port), unsigned(m.cfg_state), m.name);
        r = cnip_cs_member_get_next(cs, m.uid, 1, &m);
      }
    } else if (c == "quit") {
      break;
    }
  }
  say("BYE %d", cnip_cs_shutdown(cs));
}

void board() {
  ossiRtcCb = nullptr;
  bsdnet_set_host_address(htonl(g_ip));
  storetest::StoreBoard b(storetest::backed_by(g_state, g_fresh));
  OssiTimeval tv{1767225600u, 0};
  _OssiClockSetTOD(&tv);
  cnip_cs_init_cfg cfg{};
  cfg.ip = g_ip;
  cfg.port = g_port;
  cnip_cs_ctx* cs = nullptr;
  if (cnip_cs_init(&cfg, &cs) != 0) {
    say("FAIL start");
    return;
  }
  say("READY");
  serve(cs);
  storetest::settle();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--fresh") {
      g_fresh = true;
    } else if (i + 1 < argc && k == "--ip") {
      g_ip = host_order(argv[++i]);
    } else if (i + 1 < argc && k == "--port") {
      g_port = uint16_t(std::atoi(argv[++i]));
    } else if (i + 1 < argc && k == "--state") {
      g_state = argv[++i];
    } else {
      std::fprintf(stderr, "cs_board: unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (g_ip == 0 || g_state.empty()) {
    std::fprintf(stderr, "cs_board: --ip and --state are needed\n");
    return 2;
  }
  bsp_reset_modules();
  testenv::ExecOptions opt;
  opt.fast = false;
  testenv::run_in_executive(board, opt);
  return 0;
}
