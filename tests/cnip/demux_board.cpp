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
// With a CEA-852 device (--device):
//   dev_state           -> DEV <state> <opstate>
//   dev_wait <state> <ms>
//                       waits until the device is in the state -> DEV ...
//   dev_cm              -> DEVCM <count> then ip port cr-datetime each
//   dev_crs             -> DEVCRS <count> then ip port datetime each (the
//                          members' CRs the device holds)
//   dev_cri <byte>      sets a routing-information slot: one node id, one
//                       domain -> DEVCRI <result>
//   dev_cs <ip> <port>  points the device at a server -> DEVCS <result>
//   dev_dc              -> DEVDC <result> <CS ip> <CS port> <CM datetime>
//   dev_sid             -> DEVSID <session id> <SNTP synchronised> <session
//                          id in the stored context, 0 without one>
//   dev_stat            -> DEVSTAT <word 11 received> <word 20 dropped>
//                          <out-of-date> <no stamp> <duplicates>
// The device's CEA-709 side (frames {0, 0, 1, 0x81, 0, src, seq high, seq
// low} and a CRC into cnip_core_rcv_cn; the callback logs what comes back):
//   cn_send <src> <count> [<domain>]
//                       frames with sequence 0 .. count - 1 (to all subnets
//                       of a one-byte domain: {0, 1, 1, 0x81, 0, domain,
//                       src, seq}) -> CNSENT <ok> <failed>
//   cn_got <src> <count> <ms>
//                       waits until count frames of src came back
//                       -> CNGOT <frames> <in order> <repeated>
// A scripted member (an endpoint sending such frames as data packets):
//   sntp                -> SNTP <1 when the SNTP client is synchronised>
//   send_data <port> <ip> <dport> <session> <src> <stamp> <seq,seq,...>
//                       stamp: 0 none, 1 now, 2 a minute old (a sequence
//                       number with the suffix n: none, s: a minute old)
//                       -> DATASENT <n>
// With the scripted server (--cs):
//   cs_members          -> CSMEMBERS <count> then ip port cr-datetime each
//   cs_adopt <ip> <port>
//                       takes the device as a registered member -> CSADOPT <n>
//   cs_push             sends every registered member its DC -> CSPUSH <n>
//   cs_cto <ms>, cs_ts <ip> <port>
//                       the channel timeout and the time server of the DC
//                       -> CSSET
//   cs_asked <ip>       requests of that address -> CSASKED <CM> <SL> <CR>
//
// Arguments: --ip A.B.C.D (the board's host address), --lan A.B.C.D (the
// address its interface has on the simulated LAN), per endpoint
// --endpoint PORT[,tcp][,auth=HEX32][,agg=MS][,join=GROUP:GPORT], a device
// --device PORT[,cs=A.B.C.D:PORT][,flags=HEX][,stored] (instance 0, on the
// board's address; volatile unless stored, which keeps the context and the
// member CRs in the flash of --state FILE), a server --cs PORT (the
// stand-in of the device tests), --clock SECONDS (the board's clock at
// start), --ntp A.B.C.D:PORT (an SNTP client on a board without a device).
// The board says READY when everything is open.  Time is paced by the wall
// clock: the peers are other processes.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/cnip/sntp.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/cs_standin.h"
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

// The device of --device.
struct Device {
  bool wanted = false;
  cnip_ccrtr_init_cfg cfg{};
  uint32_t cs_ip = 0;  // host order
  uint16_t cs_port = 0;
  bool stored = false;
  cnip_ccrtr_inst* h = nullptr;
} g_dev;

std::string g_state;      // the flash's backing file
uint32_t g_clock = 0;     // the board's clock at start
uint32_t g_ntp_ip = 0;    // host order
uint16_t g_ntp_port = 0;

// What came back on the device's CEA-709 side, by source.
std::vector<uint16_t> g_cn_got[256];

int32_t cn_frame(const uint8_t* payload, uint32_t len, void*) {
  uint32_t at = payload[1] == 0x01 ? 6 : 5;  // behind a one-byte domain
  if (len >= at + 5 && (payload[1] == 0 || payload[1] == 1) && payload[2] == 1) {
    g_cn_got[payload[at]].push_back(cnip_rd16(payload + at + 1));
  }
  return 0;
}

// The server of --cs.
uint16_t g_cs_port = 0;
cstest::CsStandin* g_cs = nullptr;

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

std::vector<std::string> split(const std::string& desc) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t comma = desc.find(',', at);
    parts.push_back(desc.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return parts;
}

bool parse_device(const std::string& desc) {
  std::vector<std::string> parts = split(desc);
  g_dev.wanted = true;
  g_dev.cfg.port = uint16_t(std::atoi(parts[0].c_str()));
  g_dev.cfg.flags = CNIP_IF_VOLATILE;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.rfind("cs=", 0) == 0) {
      size_t colon = part.find(':');
      if (colon == std::string::npos) return false;
      g_dev.cs_ip = host_order(part.substr(3, colon - 3).c_str());
      g_dev.cs_port = uint16_t(std::atoi(part.c_str() + colon + 1));
    } else if (part.rfind("flags=", 0) == 0) {
      g_dev.cfg.flags = uint32_t(std::stoul(part.substr(6), nullptr, 16)) | CNIP_IF_VOLATILE;
    } else if (part == "stored") {
      g_dev.stored = true;
    } else {
      return false;
    }
  }
  if (g_dev.stored) g_dev.cfg.flags = (g_dev.cfg.flags & ~CNIP_IF_VOLATILE) | CNIP_IF_CR_FILE;
  return g_dev.cfg.port != 0;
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

// ---- the device

void say_state() {
  say("DEV %u %u", unsigned(g_dev.h->state), unsigned(cnip_cc_get_opstate(g_dev.h)));
}

bool device_command(const std::string& c, const std::string& line) {
  if (c.rfind("dev_", 0) != 0) return false;
  if (g_dev.h == nullptr) {
    say("FAIL no device");
    return true;
  }
  unsigned a = 0, b = 0;
  char ip[32] = {};
  if (c == "dev_state") {
    say_state();
  } else if (c == "dev_wait" && std::sscanf(line.c_str(), "%*s %u %u", &a, &b) == 2) {
    for (uint32_t waited = 0; g_dev.h->state != a && waited < b; waited += 10) rtems_task_wake_after(10);
    say_state();
  } else if (c == "dev_cm") {
    cnip_cm cm{};
    int r = cnip_ccrtr_cm_get(g_dev.h, &cm);
    std::string out = "DEVCM " + std::to_string(r == 0 ? cm.count : 0);
    for (int i = 0; r == 0 && i < cm.count; ++i) {
      for (uint32_t v : {cm.entries[i].ip, uint32_t(cm.entries[i].port), cm.entries[i].cr_datetime}) {
        out += ' ';
        out += std::to_string(v);
      }
    }
    std::free(cm.entries);
    say("%s", out.c_str());
  } else if (c == "dev_crs") {
    // The member CRs, as the device's owner thread holds them, one by one
    // through the API.
    cnip_cm cm{};
    cnip_ccrtr_cm_get(g_dev.h, &cm);
    std::string body;
    int n = 0;
    for (int i = 0; i < cm.count; ++i) {
      if (cm.entries[i].ip == g_dev.h->own_ip && cm.entries[i].port == g_dev.h->own_port) continue;
      cnip_ccrtr_dev_addr who{cm.entries[i].ip, cm.entries[i].port};
      cnip_cr cr{};
      if (cnip_ccrtr_cr_get(g_dev.h, &who, &cr) == 1) {
        ++n;
        for (uint32_t v : {cr.ucast_ip, uint32_t(cr.ucast_port), cr.datetime}) {
          body += ' ';
          body += std::to_string(v);
        }
      }
      cri_clear(&cr.cri);
    }
    std::free(cm.entries);
    say("DEVCRS %d%s", n, body.c_str());
  } else if (c == "dev_cri" && std::sscanf(line.c_str(), "%*s %u", &a) == 1) {
    static int slot = 0;
    if (slot <= 0) slot = cnip_cc_cri_register(g_dev.h);
    cnip_cri cri{};
    uint8_t id[6] = {0x80, 0, 0, 0, 0, uint8_t(a)};
    cri_nid_add(&cri, id);
    uint8_t dom[6] = {uint8_t(a)};
    cri_dom_add(&cri, 1, dom, 0xFF, 0);
    cri_sn_add(&cri, 1, uint8_t(a), 0, 0);
    int r = cnip_cc_cri_set(g_dev.h, slot, &cri);
    cri_clear(&cri);
    say("DEVCRI %d", r);
  } else if (c == "dev_dc") {
    cnip_dc dc{};
    int r = cnip_ccrtr_config_get(g_dev.h, &dc);
    say("DEVDC %d %u %u %u", r, unsigned(dc.cs_ip), unsigned(dc.cs_port), unsigned(dc.cm_datetime));
  } else if (c == "dev_sid") {
    uint32_t stored = 0;
    if (g_dev.h->nv_image != nullptr && g_dev.h->nv_image_size >= 4) {
      const auto* p = static_cast<const uint8_t*>(g_dev.h->nv_image);
      stored = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    say("DEVSID %u %u %u", unsigned(g_dev.h->session_id), unsigned(sntp_poll_count), unsigned(stored));
  } else if (c == "dev_stat") {
    cnip_stat st{};
    cnip_ccrtr_stat_get(g_dev.h, &st, 0);
    say("DEVSTAT %u %u %u %u %u", unsigned(st.body[CNIP_STW_IP_RCVD]), unsigned(st.body[CNIP_STW_LT_STALE]),
        unsigned(st.drop_out_of_seq), unsigned(st.drop_no_tstamp), unsigned(st.drop_dup));
  } else if (c == "dev_cs" && std::sscanf(line.c_str(), "%*s %31s %u", ip, &a) == 2) {
    cnip_dc dc{};
    int r = cnip_ccrtr_config_get(g_dev.h, &dc);
    dc.cs_ip = host_order(ip);
    dc.cs_port = uint16_t(a);
    if (r == 0) r = cnip_ccrtr_config_set(g_dev.h, &dc);
    say("DEVCS %d", r);
  } else {
    say("FAIL bad command %s", c.c_str());
  }
  return true;
}

// ---- the scripted server

bool cs_command(const std::string& c, const std::string& line) {
  if (c.rfind("cs_", 0) != 0) return false;
  if (g_cs == nullptr) {
    say("FAIL no server");
    return true;
  }
  unsigned port = 0;
  char ip[32] = {};
  _Thread_Disable_dispatch();  // the stand-in's thread keeps the channel too
  if (c == "cs_members") {
    std::string out = "CSMEMBERS " + std::to_string(g_cs->members.size());
    for (const cstest::Member& m : g_cs->members) {
      for (uint32_t v : {m.addr.ip, uint32_t(m.addr.port), m.cr_datetime}) {
        out += ' ';
        out += std::to_string(v);
      }
    }
    _Thread_Enable_dispatch();
    say("%s", out.c_str());
  } else if (c == "cs_adopt" && std::sscanf(line.c_str(), "%*s %31s %u", ip, &port) == 2) {
    cnip_addr a{host_order(ip), uint16_t(port), 0};
    cstest::Member* m = g_cs->find(a.ip, a.port);
    if (m == nullptr || m->addr.port != a.port) m = &g_cs->add_member(a);
    m->registered = true;
    m->dc_datetime = 0xFFFF0000u;  // newer than any DC a device holds
    g_cs->touch_cm();
    size_t n = g_cs->members.size();
    _Thread_Enable_dispatch();
    say("CSADOPT %zu", n);
  } else if (c == "cs_cto" && std::sscanf(line.c_str(), "%*s %u", &port) == 1) {
    g_cs->cto = uint16_t(port);
    _Thread_Enable_dispatch();
    say("CSSET");
  } else if (c == "cs_ts" && std::sscanf(line.c_str(), "%*s %31s %u", ip, &port) == 2) {
    g_cs->ts_ip = host_order(ip);
    g_cs->ts_port = uint16_t(port);
    _Thread_Enable_dispatch();
    say("CSSET");
  } else if (c == "cs_asked" && std::sscanf(line.c_str(), "%*s %31s", ip) == 1) {
    _Thread_Enable_dispatch();
    uint32_t who = host_order(ip);
    int n[3] = {};
    const uint8_t types[3] = {CNIP_PKT_CM_REQ, CNIP_PKT_SL_REQ, CNIP_PKT_CR_REQ};
    for (int k = 0; k < 3; ++k) {
      for (const cstest::Rx& rx : g_cs->log_of(types[k])) n[k] += rx.peer.ip == who ? 1 : 0;
    }
    say("CSASKED %d %d %d", n[0], n[1], n[2]);
  } else if (c == "cs_push") {
    size_t n = 0;
    for (const cstest::Member& m : g_cs->members) n += m.registered ? 1 : 0;
    _Thread_Enable_dispatch();
    g_cs->push();
    say("CSPUSH %zu", n);
  } else {
    _Thread_Enable_dispatch();
    say("FAIL bad command %s", c.c_str());
  }
  return true;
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
    } else if (c == "sntp") {
      say("SNTP %u", unsigned(sntp_poll_count));
    } else if (c == "cn_send" && std::sscanf(line.c_str(), "%*s %u %u", &port, &count) == 2) {
      int ok = 0, failed = 0;
      unsigned dom = 0;
      bool with_dom = std::sscanf(line.c_str(), "%*s %*u %*u %u", &dom) == 1;
      for (unsigned i = 0; i < count; ++i) {
        uint8_t frame[9] = {0x00, 0x00, 0x01, 0x81, 0x00, uint8_t(port), uint8_t(i >> 8), uint8_t(i)};
        if (with_dom) {
          const uint8_t f[9] = {0x00, 0x01, 0x01, 0x81, 0x00, uint8_t(dom), uint8_t(port), uint8_t(i >> 8), uint8_t(i)};
          std::memcpy(frame, f, sizeof f);
        }
        uint16_t crc = 0xC0DE;
        int r = g_dev.h != nullptr ? cnip_core_rcv_cn(g_dev.h, frame, with_dom ? 9 : 8, &crc) : -1;
        if (r == 0) {
          ++ok;
        } else {
          ++failed;
          rtems_task_wake_after(5);
        }
        if (i % 8 == 7) rtems_task_wake_after(1);
      }
      say("CNSENT %d %d", ok, failed);
    } else if (c == "cn_got" && std::sscanf(line.c_str(), "%*s %u %u %u", &port, &count, &ms) == 3) {
      const std::vector<uint16_t>& got = g_cn_got[port & 255];
      for (uint32_t waited = 0; got.size() < count && waited < ms; waited += 10) rtems_task_wake_after(10);
      rtems_task_wake_after(50);  // anything more that would come
      unsigned in_order = 1, repeated = 0;
      for (size_t i = 1; i < got.size(); ++i) {
        if (got[i] <= got[i - 1]) in_order = 0;
        for (size_t j = 0; j < i; ++j) repeated += got[j] == got[i] ? 1 : 0;
      }
      say("CNGOT %zu %u %u", got.size(), in_order, repeated);
    } else if (c == "send_data") {
      unsigned session = 0, src = 0, stamp = 0;
      char seqs[400] = {};
      if (std::sscanf(line.c_str(), "%*s %u %31s %u %u %u %u %399s", &port, ip, &dport, &session, &src, &stamp,
                      seqs) != 7) {
        say("FAIL bad send_data");
        continue;
      }
      Endpoint* ep = find(uint16_t(port));
      if (ep == nullptr) continue;
      int n = 0;
      for (const std::string& sq : split(seqs)) {
        unsigned seq = unsigned(std::atoi(sq.c_str()));
        cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 10);
        if (m == nullptr) break;
        const uint8_t frame[10] = {0x00, 0x00, 0x01, 0x81, 0x00, uint8_t(src), uint8_t(seq >> 8), uint8_t(seq), 0xC0,
                                   0xDE};
        std::memcpy(m->payload, frame, sizeof frame);
        cnip_wr32(m->pkt + CNIP_HDR_SESSION_OFS, session);
        cnip_wr32(m->pkt + CNIP_HDR_SEQ_OFS, seq);
        // A suffix n sends this one without a stamp, s a minute old.
        unsigned how = sq.back() == 'n' ? 0u : sq.back() == 's' ? 2u : stamp;
        uint32_t t = how == 0 ? 0 : sntp_ms_timestamp() - (how == 2 ? 60000u : 0u);
        cnip_wr32(m->pkt + CNIP_HDR_TSTAMP_OFS, t);
        m->peer = cnip_addr{host_order(ip), uint16_t(dport), 0};
        m->dest_list = &m->peer;
        m->dest_cnt = 1;
        if (cnip_demux_xmt_msg(ep->di, m) == 0) ++n;
        rtems_task_wake_after(2);
      }
      say("DATASENT %d", n);
    } else if (c == "quit") {
      break;
    } else if (!device_command(c, line) && !cs_command(c, line)) {
      say("FAIL unknown command %s", cmd);
    }
  }
  std::string results;
  auto add = [&](int r) {
    results += ' ';
    results += std::to_string(r);
  };
  for (Endpoint& e : g_eps) add(cnip_demux_shutdown(e.di));
  if (g_dev.h != nullptr) add(cnip_ccrtr_shutdown(g_dev.h));
  if (g_cs != nullptr) {
    g_cs->close();
    delete g_cs;
    g_cs = nullptr;
    results += " 0";
  }
  rtems_task_wake_after(50);  // the receive threads end and free their records
  say("BYE%s", results.c_str());
}

void board() {
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  bsdnet_set_host_address(g_ip);
  if (g_lan != 0) bsdnet_interface_address(g_lan);
  // The device's thread is watched by the supervision; the hardware
  // watchdog stays unarmed, as under a debugger.
  hw::sysctl::attach();
  hw::wdt::attach();
  qn7k_clk_init(4000000);
  arm_dbg_mask = ARM_DBG_DCC;
  if (g_clock != 0) {
    OssiTimeval tv{g_clock, 0};
    _OssiClockSetTOD(&tv);
  }
  storetest::StoreBoard* store = nullptr;
  if (!g_state.empty()) {
    bool fresh = ::access(g_state.c_str(), F_OK) != 0;
    store = new storetest::StoreBoard(storetest::backed_by(g_state, fresh));
  }
  if (g_ntp_ip != 0) {
    sntp_init(SNTP_ENABLE);
    sntp_set_ntpserver(0, g_ntp_ip, g_ntp_port);
  }
  if (g_cs_port != 0) {
    g_cs = new cstest::CsStandin;
    if (!g_cs->open(ntohl(g_ip), g_cs_port)) {
      say("FAIL server %u", g_cs_port);
      return;
    }
  }
  if (g_dev.wanted) {
    g_dev.cfg.ip = ntohl(g_ip);
    int r = cnip_ccrtr_init(0, &g_dev.cfg, &g_dev.h);
    if (r != 0) {
      say("FAIL device %u: %d", g_dev.cfg.port, r);
      return;
    }
    cnip_core_register_cn_cb(g_dev.h, cn_frame, nullptr);
    if (g_dev.cs_ip != 0) {
      cnip_dc dc{};
      cnip_ccrtr_config_get(g_dev.h, &dc);
      dc.cs_ip = g_dev.cs_ip;
      dc.cs_port = g_dev.cs_port;
      cnip_ccrtr_config_set(g_dev.h, &dc);
    }
  }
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
  if (g_ntp_ip != 0) sntp_shutdown();
  delete store;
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
    } else if (k == "--device") {
      if (!parse_device(v)) {
        std::fprintf(stderr, "demux_board: bad device %s\n", v.c_str());
        return 2;
      }
    } else if (k == "--state") {
      g_state = v;
    } else if (k == "--clock") {
      g_clock = uint32_t(std::stoul(v));
    } else if (k == "--ntp") {
      size_t colon = v.find(':');
      if (colon == std::string::npos) return 2;
      g_ntp_ip = host_order(v.substr(0, colon).c_str());
      g_ntp_port = uint16_t(std::atoi(v.c_str() + colon + 1));
    } else if (k == "--cs") {
      g_cs_port = uint16_t(std::atoi(v.c_str()));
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
