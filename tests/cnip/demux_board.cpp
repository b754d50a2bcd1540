// A test board for the CEA-852 transport between processes: it binds the
// host address it is given, opens the endpoints its arguments name, and
// then follows commands on standard input, one per line, answering on
// standard output:
//
//   send <port> <ip> <dport> <count> <payload> <xport>
//                       sends count data packets from the endpoint on port
//                       to ip:dport (xport: the transport bits, 0-3)
//                       -> SENT <port> <ok> <failed>
//   wait <port> <count> <ms>
//                       waits until the endpoint got count packets
//                       -> GOT <port> <packets> <by-tcp> <in-order>
//   stat <port>         -> STAT <port> <the twelve counters>
//   quit                closes every endpoint -> BYE <results of the closes>
//
// Arguments: --ip A.B.C.D (the board's host address), --lan A.B.C.D (the
// address its interface has on the simulated LAN), and per endpoint
// --endpoint PORT[,tcp][,auth=HEX32][,agg=MS][,join=GROUP:GPORT].  The
// board says READY when every endpoint is open.  Time is paced by the wall
// clock: the peers are other processes.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/ossi/ossi.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

namespace {

struct Endpoint {
  uint16_t port = 0;
  bool tcp = false;
  bool auth = false;
  uint8_t secret[16] = {};
  uint8_t agg_ms = 0;
  std::vector<cnip_addr> groups;
  cnip_demux* di = nullptr;
  uint32_t got = 0;
  uint32_t by_tcp = 0;
  uint32_t out_of_order = 0;
  int last_seq = -1;
};

std::vector<Endpoint> g_eps;
uint32_t g_ip = 0;   // network order
uint32_t g_lan = 0;  // network order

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

// The packets carry a sequence number in the first two payload bytes.
void received(cnip_msg* m, void* user) {
  auto* ep = static_cast<Endpoint*>(user);
  ++ep->got;
  if (m->xport_flags & CNIP_XPORT_TCP) ++ep->by_tcp;
  int seq = m->payload_len >= 2 ? cnip_rd16(m->payload) : -1;
  if (seq <= ep->last_seq) ++ep->out_of_order;
  ep->last_seq = seq;
  cnip_free_msg(m);
}

Endpoint* find(uint16_t port) {
  for (Endpoint& e : g_eps) {
    if (e.port == port) return &e;
  }
  return nullptr;
}

uint32_t host_order(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

bool parse_endpoint(const std::string& desc, Endpoint* ep) {
  size_t at = 0;
  bool first = true;
  while (at <= desc.size()) {
    size_t comma = desc.find(',', at);
    std::string part = desc.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (first) {
      ep->port = uint16_t(std::atoi(part.c_str()));
      first = false;
    } else if (part == "tcp") {
      ep->tcp = true;
    } else if (part.rfind("auth=", 0) == 0 && part.size() == 5 + 32) {
      ep->auth = true;
      for (int i = 0; i < 16; ++i) ep->secret[i] = uint8_t(std::stoul(part.substr(5 + 2 * size_t(i), 2), nullptr, 16));
    } else if (part.rfind("agg=", 0) == 0) {
      ep->agg_ms = uint8_t(std::atoi(part.c_str() + 4));
    } else if (part.rfind("join=", 0) == 0) {
      std::string g = part.substr(5);
      size_t colon = g.find(':');
      if (colon == std::string::npos) return false;
      ep->groups.push_back(cnip_addr{host_order(g.substr(0, colon).c_str()),
                                     uint16_t(std::atoi(g.c_str() + colon + 1)), 0});
    } else {
      return false;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return ep->port != 0;
}

// A line of standard input, read in a host call so that the board's
// threads run meanwhile.
bool read_line(std::string* out) {
  char buf[256];
  bool ok = cpu::host_call([&] { return std::fgets(buf, sizeof buf, stdin) != nullptr; });
  if (!ok) return false;
  *out = buf;
  return true;
}

cnip_msg* data_packet(int seq, int payload, uint32_t ip, uint16_t port, uint32_t xport) {
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, payload < 2 ? 2 : payload);
  if (m == nullptr) return nullptr;
  cnip_wr16(m->payload, uint16_t(seq));
  for (int k = 2; k < m->payload_len; ++k) m->payload[k] = uint8_t(k);
  m->peer = cnip_addr{ip, port, 0};
  m->dest_list = &m->peer;
  m->dest_cnt = 1;
  m->xport_flags = xport;
  return m;
}

void send_packets(Endpoint* ep, uint32_t ip, uint16_t port, int count, int payload, uint32_t xport) {
  int ok = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    int r = -1;
    // A connection still being set up: try again a little later.
    for (int tries = 0; tries < 100; ++tries) {
      cnip_msg* m = data_packet(i, payload, ip, port, xport);
      if (m == nullptr) break;
      r = cnip_demux_xmt_msg(ep->di, m);
      if (r != -11) break;
      rtems_task_wake_after(10);
    }
    if (r == 0) {
      ++ok;
    } else {
      ++failed;
    }
  }
  say("SENT %u %d %d", ep->port, ok, failed);
}

void serve() {
  std::string line;
  while (read_line(&line)) {
    char cmd[16] = {}, ip[32] = {};
    unsigned port = 0, dport = 0, count = 0, payload = 0, xport = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%15s", cmd) != 1) continue;
    std::string c = cmd;
    if (c == "send" && std::sscanf(line.c_str(), "%*s %u %31s %u %u %u %u", &port, ip, &dport, &count, &payload,
                                   &xport) == 6) {
      Endpoint* ep = find(uint16_t(port));
      if (ep != nullptr) send_packets(ep, host_order(ip), uint16_t(dport), int(count), int(payload), xport);
    } else if (c == "wait" && std::sscanf(line.c_str(), "%*s %u %u %u", &port, &count, &ms) == 3) {
      Endpoint* ep = find(uint16_t(port));
      if (ep == nullptr) continue;
      for (uint32_t waited = 0; ep->got < count && waited < ms; waited += 10) rtems_task_wake_after(10);
      say("GOT %u %u %u %u", ep->port, ep->got, ep->by_tcp, ep->out_of_order == 0 ? 1u : 0u);
    } else if (c == "stat" && std::sscanf(line.c_str(), "%*s %u", &port) == 1) {
      Endpoint* ep = find(uint16_t(port));
      if (ep == nullptr) continue;
      cnip_demux_stat s{};
      cnip_demux_stat_get(ep->di, &s);
      say("STAT %u %u %u %u %u %u %u %u %u %u %u %u %u", ep->port, s.tcp_pkts_sent, s.udp_pkts_sent,
          s.udp_dgrams_sent, s.mcast_pkts_sent, s.mcast_dgrams_sent, s.tcp_pkts_rcvd, s.udp_pkts_rcvd,
          s.udp_dgrams_rcvd, s.auth_errors, s.version_errors, s.protocol_errors, s.length_errors);
    } else if (c == "quit") {
      break;
    }
  }
  std::string results;
  for (Endpoint& e : g_eps) results += " " + std::to_string(cnip_demux_shutdown(e.di));
  rtems_task_wake_after(50);  // the receive threads end and free their records
  say("BYE%s", results.c_str());
}

void board() {
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  bsdnet_set_host_address(g_ip);
  if (g_lan != 0) bsdnet_interface_address(g_lan);
  for (Endpoint& e : g_eps) {
    int r = cnip_demux_init(0, e.port, e.tcp ? CNIP_DEMUX_OPEN_TCP : 0, received, &e, &e.di);
    if (r != 0) {
      say("FAIL open %u: %d", e.port, r);
      return;
    }
    if (e.auth) cnip_demux_set_security(e.di, 1, e.secret, 16);
    if (e.agg_ms != 0) cnip_demux_set_aggregation(e.di, CNIP_DEV_AGGREGATION, e.agg_ms);
    for (const cnip_addr& g : e.groups) {
      int j = cnip_demux_mcast_join(e.di, &g);
      if (j != 0) say("FAIL join %u: %d", e.port, j);
    }
  }
  say("READY");
  serve();
  bsdnet_lan_leave();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    in_addr a{};
    if (k == "--ip" && inet_pton(AF_INET, v.c_str(), &a) == 1) {
      g_ip = a.s_addr;
    } else if (k == "--lan" && inet_pton(AF_INET, v.c_str(), &a) == 1) {
      g_lan = a.s_addr;
    } else if (k == "--endpoint") {
      Endpoint e;
      if (!parse_endpoint(v, &e)) {
        std::fprintf(stderr, "demux_board: bad endpoint %s\n", v.c_str());
        return 2;
      }
      g_eps.push_back(e);
    } else {
      std::fprintf(stderr, "demux_board: unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (g_ip == 0) {
    std::fprintf(stderr, "demux_board: --ip is needed\n");
    return 2;
  }
  bsp_reset_modules();
  testenv::ExecOptions opt;
  opt.fast = false;
  testenv::run_in_executive(board, opt);
  return 0;
}
