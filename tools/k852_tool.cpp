// k852-tool: speaks the maker's K852 requests to a router's CEA-852 port on
// the simulated LAN, as the maker's PC tools do.
//
//   k852-tool [OPTIONS] dc ROUTER                   read its K852 DC
//   k852-tool [OPTIONS] set-dc ROUTER [--location TEXT] [--cfg-byte N]
//             [--dev-flags N] [--poll-nat]          change it (read first)
//   k852-tool [OPTIONS] reboot ROUTER
//   k852-tool [OPTIONS] signal ROUTER MODE          a device signal (1: wink)
//   k852-tool [OPTIONS] auth ROUTER                 the authentication test
//   k852-tool [OPTIONS] nat ROUTER                  the NAT diagnostics
//   k852-tool [OPTIONS] probe ROUTER                a NAT probe
//
// ROUTER is ADDR[:PORT] (port 1628 unless given), a LAN address of a board
// or a loopback address.  The tool's socket binds its host address
// (--host, 127.0.0.250 unless given; 127.0.0.1 names a board itself, so a
// board could not answer there) and port (--port, a free one unless
// given); --lan lists it in the LAN's directory under that LAN address
// while it runs, so that a router sees it under that address (a router
// takes a DC only from its configuration server's address and port).
#include <md5.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/k852/k852.h"
#include "tools/lan_socket.h"

namespace {

using lansock::Bytes;

struct Options {
  std::string host = "127.0.0.250";
  uint32_t port = 0;
  std::string lan;
  uint32_t vendor = K852_VENDOR_CODE_DEFAULT;
  uint32_t timeout_ms = 2000;
  bool with_secret = false;
  uint8_t secret[16] = {};
  // set-dc
  bool location_set = false;
  std::string location;
  int cfg_byte = -1;
  int dev_flags = -1;
  bool poll_nat = false;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: k852-tool [--host ADDR] [--port PORT] [--lan ADDR] [--vendor-code N] [--timeout MS]\n"
               "                 [--secret HEX32] COMMAND ROUTER [ARGS]\n"
               "commands:\n"
               "  dc ROUTER                 read the router's K852 DC\n"
               "  set-dc ROUTER [--location TEXT] [--cfg-byte N] [--dev-flags N] [--poll-nat]\n"
               "                            change the DC (it is read first); the router takes it only\n"
               "                            from its configuration server's address and port\n"
               "  reboot ROUTER             reboot it\n"
               "  signal ROUTER MODE        a device signal (1: wink)\n"
               "  auth ROUTER               the authentication test (with --secret: is it the router's?)\n"
               "  nat ROUTER                the NAT diagnostics: the addresses the router sees\n"
               "  probe ROUTER              a NAT probe: the address the router sees the tool at\n"
               "ROUTER is ADDR[:PORT], a board's LAN address or a loopback address (port 1628).\n"
               "The tool binds the host address --host (127.0.0.250 unless given; not 127.0.0.1, which\n"
               "names a board itself) on --port (a free port unless given); --lan lists it in the\n"
               "simulated LAN's directory under that LAN address while it runs.  --secret signs its\n"
               "packets with a channel's MD5 secret.\n"
               "The vendor code is 0x%04x unless --vendor-code says otherwise (the boards' k852_vendor_code).\n",
               unsigned(K852_VENDOR_CODE_DEFAULT));
}

bool parse_secret(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    uint32_t v = 0;
    if (!lansock::parse_number("0x" + hex.substr(size_t(2 * i), 2), 255, &v)) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

class Tool {
 public:
  explicit Tool(const Options& o) : o_(o) {
    std::random_device rd;
    req_id_ = uint16_t(rd() | 1);
  }
  bool open(std::string* why) { return sock_.open(o_.host, uint16_t(o_.port), o_.lan, why); }

  uint16_t next_id() {
    if (++req_id_ == 0) req_id_ = 1;
    return req_id_;
  }

  // A K852 packet of the type; signed with the secret (the diagnostics
  // travel without).
  Bytes packet(uint8_t type, const Bytes& body) const {
    Bytes p(CNIP_HDR_SIZE, 0);
    cnip_wr16(p.data(), uint16_t(CNIP_HDR_SIZE + body.size()));
    p[CNIP_HDR_VERSION_OFS] = CNIP_VERSION;
    p[CNIP_HDR_TYPE_OFS] = type;
    cnip_wr16(p.data() + CNIP_HDR_VENDOR_OFS, uint16_t(o_.vendor));
    p.insert(p.end(), body.begin(), body.end());
    if (o_.with_secret && type != K852_PKT_NONAUTH_DIAG) {
      p[CNIP_HDR_FLAGS_OFS] |= CNIP_PF_DIGEST;
      uint8_t zero[16] = {}, d[16];
      MD5_CTX ctx;
      MD5Init(&ctx);
      MD5Update(&ctx, p.data(), p.size());
      MD5Update(&ctx, zero, 16);
      MD5Update(&ctx, o_.secret, 16);
      MD5Final(d, &ctx);
      p.insert(p.end(), d, d + 16);
    }
    return p;
  }

  Bytes request_body(uint16_t id, uint8_t first = 0) const {
    Bytes b(K852_REQ_SIZE, 0);
    b[0] = first;
    cnip_wr16(b.data() + 5, id);
    return b;
  }

  // Sends and waits for a packet of one of the types from the router's
  // address whose request id (at `id_at` of the payload) is the one sent;
  // the payload, or false.
  bool exchange(uint32_t ip, uint16_t port, const Bytes& pkt, std::vector<uint8_t> types, uint16_t id, int id_at,
                Bytes* payload, uint8_t* type = nullptr, uint32_t* from_ip = nullptr, uint16_t* from_port = nullptr) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!sock_.send(ip, port, pkt)) {
        std::printf("%s is not reachable\n", lansock::ip_text(ip).c_str());
        return false;
      }
      Bytes d;
      uint32_t fip = 0;
      uint16_t fport = 0;
      while (sock_.recv(&d, &fip, &fport, int(o_.timeout_ms))) {
        if (d.size() < CNIP_HDR_SIZE || fip != ip) continue;
        const uint8_t t = d[CNIP_HDR_TYPE_OFS];
        const int ext = 4 * (d[CNIP_HDR_EXT_OFS] & 3);
        const size_t size = std::min<size_t>(cnip_rd16(d.data()), d.size());
        if (cnip_rd16(d.data() + CNIP_HDR_VENDOR_OFS) != o_.vendor || size < size_t(CNIP_HDR_SIZE + ext)) continue;
        bool wanted = false;
        for (uint8_t w : types) wanted = wanted || w == t;
        Bytes body(d.begin() + CNIP_HDR_SIZE + ext, d.begin() + long(size));
        if (!wanted || body.size() < size_t(id_at + 2) || cnip_rd16(body.data() + id_at) != id) continue;
        *payload = body;
        if (type != nullptr) *type = t;
        if (from_ip != nullptr) *from_ip = fip;
        if (from_port != nullptr) *from_port = fport;
        return true;
      }
    }
    std::printf("no answer\n");
    return false;
  }

  bool ack_of(uint32_t ip, uint16_t port, uint8_t type, const Bytes& body, uint16_t id) {
    Bytes a;
    if (!exchange(ip, port, packet(type, body), {K852_PKT_ACK}, id, 5, &a)) return false;
    static const char* const kNames[] = {"accepted", "?", "malformed", "refused", "?", "not supported"};
    const uint8_t st = a.size() > 4 ? a[4] : 0xFF;
    std::printf("ACK %u (%s)\n", unsigned(st), st < 6 ? kNames[st] : "?");
    return st == K852_ACK_OK;
  }

  bool read_dc(uint32_t ip, uint16_t port, k852_dc* dc) {
    uint16_t id = next_id();
    Bytes b;
    if (!exchange(ip, port, packet(K852_PKT_DC_REQ, request_body(id)), {K852_PKT_DC}, id, 1, &b)) return false;
    if (k852_buffer_to_dc(b.data(), int(b.size()), dc) == 0) {
      std::printf("the DC does not decode\n");
      return false;
    }
    return true;
  }

  lansock::Socket& sock() { return sock_; }

 private:
  const Options& o_;
  lansock::Socket sock_;
  uint16_t req_id_ = 1;
};

void print_dc(const k852_dc& dc) {
  std::printf("device id: %u\n", unsigned(dc.device_id));
  std::printf("platform id: %u\n", unsigned(dc.platform_id));
  std::printf("firmware: %u.%u.%u.%u\n", dc.fmw_version[0], dc.fmw_version[1], dc.fmw_version[2], dc.fmw_version[3]);
  std::printf("serial:");
  for (uint8_t b : dc.serial) std::printf(" %02x", b);
  std::printf("\nvendor id: %u\n", unsigned(dc.vendor_id));
  std::printf("address: %s:%u\n", lansock::ip_text(dc.ip).c_str(), unsigned(dc.port));
  std::printf("aggregation: %u ms\nescrow: %u ms\n", unsigned(dc.ato), unsigned(dc.eto));
  std::printf("feature flags: 0x%02x 0x%02x\n", dc.feature_flags1, dc.feature_flags2);
  std::printf("device flags: 0x%02x\n", dc.dev_flags);
  std::printf("dc flags: 0x%02x\n", dc.dc_flags);
  std::printf("configuration byte: %u\n", unsigned(dc.cfg_byte));
  std::printf("stored word: 0x%08x\n", unsigned(dc.stored_word));
  std::printf("location: %s\n", dc.location);
}

int run(Tool& t, const Options& o, const std::string& cmd, uint32_t ip, uint16_t port,
        const std::vector<std::string>& rest) {
  if (cmd == "dc") {
    k852_dc dc{};
    if (!t.read_dc(ip, port, &dc)) return 1;
    print_dc(dc);
    return 0;
  }
  if (cmd == "set-dc") {
    k852_dc dc{};
    if (!t.read_dc(ip, port, &dc)) return 1;
    if (o.location_set) std::snprintf(dc.location, sizeof dc.location, "%s", o.location.c_str());
    if (o.cfg_byte >= 0) dc.cfg_byte = uint8_t(o.cfg_byte);
    if (o.dev_flags >= 0) dc.dev_flags = uint8_t(o.dev_flags);
    if (o.poll_nat) dc.dc_flags |= K852_DCF_POLL_NAT;
    dc.req_id = t.next_id();
    Bytes body(size_t(k852_calc_dc_pkt_size(&dc)));
    k852_dc_to_buffer(&dc, body.data(), int(body.size()));
    return t.ack_of(ip, port, K852_PKT_DC, body, dc.req_id) ? 0 : 1;
  }
  if (cmd == "reboot") {
    uint16_t id = t.next_id();
    return t.ack_of(ip, port, K852_PKT_REBOOT, t.request_body(id), id) ? 0 : 1;
  }
  if (cmd == "signal") {
    uint32_t mode = 0;
    if (rest.size() != 1 || !lansock::parse_number(rest[0], 255, &mode)) {
      usage(stderr);
      return 2;
    }
    uint16_t id = t.next_id();
    return t.ack_of(ip, port, K852_PKT_DEVSIGNAL, t.request_body(id, uint8_t(mode)), id) ? 0 : 1;
  }
  if (cmd == "auth") {
    uint16_t id = t.next_id();
    Bytes head(K852_DIAG_HEAD_SIZE, 0);
    head[0] = K852_DIAG_AUTH_REQ;
    cnip_wr16(head.data() + 1, id);
    Bytes b;
    Bytes pkt = t.packet(K852_PKT_NONAUTH_DIAG, head);
    if (!t.exchange(ip, port, pkt, {K852_PKT_NONAUTH_DIAG}, id, 1, &b)) return 1;
    k852_diag_auth_res r{};
    if (b.empty() || b[0] != K852_DIAG_AUTH_RES ||
        k852_buffer_to_diag_auth_res(b.data() + K852_DIAG_HEAD_SIZE, int(b.size()) - K852_DIAG_HEAD_SIZE, &r) == 0) {
      std::printf("the answer does not decode\n");
      return 1;
    }
    const bool on = (r.flags & K852_AUTHF_ON) != 0;
    std::printf("authentication: %s\ndevice id: %u\n", on ? "on" : "off", unsigned(r.device_id));
    if (on && o.with_secret) {
      // The digest: MD5 over the answer as it read 36 bytes, 16 zero bytes
      // and the secret.
      Bytes first(CNIP_HDR_SIZE, 0);
      cnip_wr16(first.data(), uint16_t(CNIP_HDR_SIZE + K852_DIAG_HEAD_SIZE + K852_DIAG_AUTH_SIZE));
      first[CNIP_HDR_VERSION_OFS] = CNIP_VERSION;
      first[CNIP_HDR_TYPE_OFS] = K852_PKT_NONAUTH_DIAG;
      cnip_wr16(first.data() + CNIP_HDR_VENDOR_OFS, uint16_t(o.vendor));
      first.insert(first.end(), b.begin(), b.begin() + K852_DIAG_HEAD_SIZE + K852_DIAG_AUTH_SIZE);
      uint8_t zero[16] = {}, d[16];
      MD5_CTX ctx;
      MD5Init(&ctx);
      MD5Update(&ctx, first.data(), first.size());
      MD5Update(&ctx, zero, 16);
      MD5Update(&ctx, o.secret, 16);
      MD5Final(d, &ctx);
      std::printf("secret: %s\n", std::memcmp(d, r.digest, 16) == 0 ? "matches" : "does not match");
    }
    return 0;
  }
  if (cmd == "nat") {
    uint16_t id = t.next_id();
    Bytes body(K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE, 0);
    body[0] = K852_DIAG_NAT_REQ;
    cnip_wr16(body.data() + 1, id);
    k852_diag_nat req{1, {t.sock().host(), t.sock().port()}, {0, 0}};
    k852_diag_nat_req_to_buffer(&req, body.data() + K852_DIAG_HEAD_SIZE, K852_DIAG_NAT_SIZE);
    Bytes b;
    if (!t.exchange(ip, port, t.packet(K852_PKT_NONAUTH_DIAG, body), {K852_PKT_NONAUTH_DIAG}, id, 1, &b)) return 1;
    k852_diag_nat r{};
    if (b.empty() || b[0] != K852_DIAG_NAT_RES ||
        k852_buffer_to_diag_nat_res(b.data() + K852_DIAG_HEAD_SIZE, int(b.size()) - K852_DIAG_HEAD_SIZE, &r) == 0) {
      std::printf("the answer does not decode\n");
      return 1;
    }
    std::printf("router: %s:%u\n", lansock::ip_text(r.first.ip).c_str(), unsigned(r.first.port));
    std::printf("tool as seen: %s:%u\n", lansock::ip_text(r.second.ip).c_str(), unsigned(r.second.port));
    return 0;
  }
  if (cmd == "probe") {
    uint16_t id = t.next_id();
    Bytes b;
    if (!t.exchange(ip, port, t.packet(K852_PKT_NATPROBE, t.request_body(id)), {K852_PKT_NATPROBE_RES}, id, 1, &b)) {
      return 1;
    }
    k852_nat_probe_res r{};
    if (k852_buffer_to_nat_probe_res(b.data(), int(b.size()), &r) == 0) {
      std::printf("the answer does not decode\n");
      return 1;
    }
    std::printf("tool as seen: %s:%u\n", lansock::ip_text(r.src_ip).c_str(), unsigned(r.src_port));
    std::printf("router's NAT address: %s\n", r.nat_ip != 0 ? lansock::ip_text(r.nat_ip).c_str() : "none");
    return 0;
  }
  usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "k852-tool: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char* name, uint32_t max) {
      uint32_t v = 0;
      if (!lansock::parse_number(value(name), max, &v)) {
        std::fprintf(stderr, "k852-tool: bad %s\n", name);
        std::exit(2);
      }
      return v;
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--host") {
      o.host = value("--host");
    } else if (a == "--port") {
      o.port = number("--port", 65535);
    } else if (a == "--lan") {
      o.lan = value("--lan");
    } else if (a == "--vendor-code") {
      o.vendor = number("--vendor-code", 65535);
    } else if (a == "--timeout") {
      o.timeout_ms = number("--timeout", 600000);
    } else if (a == "--secret") {
      o.with_secret = parse_secret(value("--secret"), o.secret);
      if (!o.with_secret) {
        std::fprintf(stderr, "k852-tool: the secret is 32 hexadecimal digits\n");
        return 2;
      }
    } else if (a == "--location") {
      o.location_set = true;
      o.location = value("--location");
      if (o.location.size() > K852_LOCATION_MAX) {
        std::fprintf(stderr, "k852-tool: the location has at most %d characters\n", K852_LOCATION_MAX);
        return 2;
      }
    } else if (a == "--cfg-byte") {
      o.cfg_byte = int(number("--cfg-byte", 255));
    } else if (a == "--dev-flags") {
      o.dev_flags = int(number("--dev-flags", 255));
    } else if (a == "--poll-nat") {
      o.poll_nat = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "k852-tool: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 2) {
    usage(stderr);
    return 2;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!lansock::parse_addr(pos[1], 1628, &ip, &port)) {
    std::fprintf(stderr, "k852-tool: %s is not ADDR[:PORT]\n", pos[1].c_str());
    return 2;
  }
  Tool t(o);
  std::string why;
  if (!t.open(&why)) {
    std::fprintf(stderr, "k852-tool: %s\n", why.c_str());
    return 2;
  }
  int r = run(t, o, pos[0], ip, port, std::vector<std::string>(pos.begin() + 2, pos.end()));
  std::fflush(stdout);
  return r;
}
