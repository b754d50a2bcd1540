// kdisco-tool: finds the routers of the simulated LAN by KDISCO and sets
// their IP configuration or their clock, as the maker's commissioning tool
// does.
//
//   kdisco-tool [OPTIONS] find [--type N] [--serial HEX] [--version A.B.C.D]
//               [--to ADDR] [--wait MS]
//   kdisco-tool [OPTIONS] set-ip ROUTER (--dhcp | --ip A --netmask M
//               [--gateway G] [--dns1 D] [--dns2 D] [--domain NAME])
//               [--host-name NAME] [--nat ADDR] [--port P] [--mac M]
//               [--auto-nat] [--web-port P [--web]]
//   kdisco-tool [OPTIONS] set-clock ROUTER [--time SECONDS]
//
// `find` broadcasts queries for the IP configuration, the extended device
// configuration and the Run-In Test configuration (or sends them to one
// address with --to) and lists every router that answers; unset parts of
// the device address are wildcards.  ROUTER is the exact device address
// as `find` prints it, TYPE/SERIAL/VERSION.  A set is acknowledged by the
// router when it takes it.
//
// The routers answer by broadcast, which reaches only hosts listed in the
// LAN's directory: the tool binds its host address (--host, 127.0.0.250
// unless given) and lists itself under its LAN address (--lan,
// 192.168.1.251 unless given) while it runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/k852/k852.h"
#include "firmware/k852/kdisco.h"
#include "tools/lan_socket.h"

namespace {

using lansock::Bytes;

// Holds the parsed command line for every command. main fills it before building the Tool, which
// keeps a reference to it, so it must outlive the Tool.
struct Options {
  std::string host = "127.0.0.250";
  std::string lan = "192.168.1.251";
  // Written into every outgoing header. collect drops answers that carry another code, so a wrong
  // value looks like silence.
  uint32_t vendor = K852_VENDOR_CODE_DEFAULT;
  // The total listening time of one collect call, not a limit for each packet.
  uint32_t wait_ms = 2000;
  // find
  kdisco_addr match{};
  // In host byte order. Zero stands for "not given" and makes Tool::send broadcast.
  uint32_t to = 0;
  // set-ip
  kdisco_cfg_ip ip{};
  // Zero is a value parse_ip accepts, so these flags, not the addresses, tell main whether set-ip
  // got what it needs.
  bool ip_given = false, mask_given = false, dhcp = false;
  // set-clock
  bool time_given = false;
  // Used only when time_given is set, so that --time 0 differs from no --time.
  uint32_t time = 0;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: kdisco-tool [--host ADDR] [--lan ADDR] [--vendor-code N] [--wait MS] COMMAND ...\n"
               "  find [--type N] [--serial HEX18] [--version A.B.C.D] [--to ADDR]\n"
               "        lists the routers that answer (wildcards for what is not given)\n"
               "  set-ip ROUTER (--dhcp | --ip A --netmask M [--gateway G] [--dns1 D] [--dns2 D]\n"
               "        [--domain NAME]) [--host-name NAME] [--nat ADDR] [--port P] [--mac M]\n"
               "        [--auto-nat] [--web-port P [--web]]\n"
               "  set-clock ROUTER [--time SECONDS]     (now unless given)\n"
               "ROUTER is TYPE/SERIAL/VERSION as find prints it.  The routers answer by broadcast,\n"
               "which reaches the hosts listed in the simulated LAN's directory: the tool binds the\n"
               "host address --host (127.0.0.250 unless given; not 127.0.0.1, which names a board\n"
               "itself) and lists itself under the LAN address --lan (192.168.1.251 unless given).\n"
               "The vendor code is 0x%04x unless --vendor-code says otherwise (the boards' k852_vendor_code).\n",
               unsigned(K852_VENDOR_CODE_DEFAULT));
}

// Sets every byte of the three parts to 0xFF. The parts are independent: with --type 5 alone, main
// replaces device_type and the serial and version stay wildcards.
kdisco_addr wildcard() {
  kdisco_addr a{};
  a.device_type = 0xFFFF;
  std::memset(a.serial, 0xFF, sizeof a.serial);
  std::memset(a.fmw_version, 0xFF, sizeof a.fmw_version);
  return a;
}

// Nine bytes become 18 digits, and the 19th element of b is the terminator. Each snprintf writes
// two digits and a zero that the next pair overwrites; the last zero lands in b[18].
std::string serial_text(const uint8_t* s) {
  char b[19] = {};
  for (int i = 0; i < 9; ++i) std::snprintf(b + 2 * i, 3, "%02x", s[i]);
  return b;
}

// Makes the text that parse_router reads back; find also uses it as the key that joins one
// router's answers. The longest result is 5 + 1 + 18 + 1 + 15 = 40 characters, which fits b.
std::string addr_text(const kdisco_addr& a) {
  char b[64];
  std::snprintf(b, sizeof b, "%u/%s/%u.%u.%u.%u", unsigned(a.device_type), serial_text(a.serial).c_str(),
                a.fmw_version[0], a.fmw_version[1], a.fmw_version[2], a.fmw_version[3]);
  return b;
}

// Takes exactly 18 hex digits without a prefix. On failure the bytes before the bad pair have
// already been written to out.
bool parse_serial(const std::string& t, uint8_t out[9]) {
  if (t.size() != 18) return false;
  for (int i = 0; i < 9; ++i) {
    uint32_t v = 0;
    // parse_number works out the base from the prefix, so "0x" is put before each pair: "10" gives
    // 16, where the bare text would give ten.
    if (!lansock::parse_number("0x" + t.substr(size_t(2 * i), 2), 255, &v)) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

bool parse_version(const std::string& t, uint8_t out[4]) {
  unsigned v[4];
  char tail = 0;
  if (std::sscanf(t.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (v[i] > 255) return false;
    out[i] = uint8_t(v[i]);
  }
  return true;
}

// Splits at the first two slashes. A third one ends up in the version text, where parse_version
// refuses it. Parts are stored as they are parsed, so *a is complete only when the result is true.
bool parse_router(const std::string& t, kdisco_addr* a) {
  size_t s1 = t.find('/'), s2 = t.find('/', s1 == std::string::npos ? 0 : s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return false;
  uint32_t type = 0;
  // The comma expression stores the type and yields true, so that device type 0 does not end the
  // && chain.
  return lansock::parse_number(t.substr(0, s1), 0xFFFF, &type) && (a->device_type = uint16_t(type), true) &&
         parse_serial(t.substr(s1 + 1, s2 - s1 - 1), a->serial) && parse_version(t.substr(s2 + 1), a->fmw_version);
}

// Takes six hex groups of any length whose value fits a byte: "0:1b:2:3:4:5" passes, while a group
// "1ff" is 511 and is refused.
bool parse_mac(const std::string& t, uint8_t out[6]) {
  unsigned v[6];
  char tail = 0;
  if (std::sscanf(t.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 255) return false;
    out[i] = uint8_t(v[i]);
  }
  return true;
}

std::string ip_or_none(uint32_t ip) { return ip != 0 ? lansock::ip_text(ip) : "none"; }

// Owns the socket and the tag counter. A command takes a tag, has packet() frame its header, sends
// it, and then calls collect() with the same tag to pick its answers out of the traffic. open()
// must succeed before send() or collect().
class Tool {
 public:
  explicit Tool(const Options& o) : o_(o) {
    std::random_device rd;
    // A random start makes it unlikely that late answers to an earlier run, or answers meant for
    // another running tool, match this run's tags.
    tag_ = uint16_t(rd());
  }
  // Port 0 leaves the choice of the local port to the system, so several tools do not compete for
  // one.
  bool open(std::string* why) { return sock_.open(o_.host, 0, o_.lan, why); }

  Bytes packet(const kdisco_cmnhdr& h, const Bytes& item = {}) const {
    Bytes p(CNIP_HDR_SIZE + KDISCO_HDR_SIZE, 0);
    // The length field covers both headers and the item, so it is worked out here, before the item
    // is appended.
    cnip_wr16(p.data(), uint16_t(p.size() + item.size()));
    p[CNIP_HDR_VERSION_OFS] = CNIP_VERSION;
    p[CNIP_HDR_TYPE_OFS] = KDISCO_PKT_TYPE;
    cnip_wr16(p.data() + CNIP_HDR_VENDOR_OFS, uint16_t(o_.vendor));
    kdisco_cmnhdr_to_buffer(&h, p.data() + CNIP_HDR_SIZE, KDISCO_HDR_SIZE);
    p.insert(p.end(), item.begin(), item.end());
    return p;
  }

  // A broadcast counts as sent when at least one host got it. Zero, as with an empty LAN
  // directory, is a failure.
  bool send(const Bytes& p) {
    if (o_.to != 0) return sock_.send(o_.to, KDISCO_PORT, p);
    return sock_.broadcast(KDISCO_PORT, p) > 0;
  }

  // The KDISCO payloads that come within the wait with one of the tags.
  std::vector<Bytes> collect(const std::vector<uint16_t>& tags, uint8_t code, size_t enough = ~size_t(0)) {
    std::vector<Bytes> out;
    // The deadline is fixed once, so unrelated packets cannot prolong the wait: with 2000 ms, a
    // packet after 500 ms leaves 1500 ms for the next recv.
    const std::time_t end_ms = now_ms() + o_.wait_ms;
    Bytes d;
    uint32_t ip = 0;
    uint16_t port = 0;
    // By default enough is the largest size_t, so the loop runs until the deadline; set passes 1
    // and returns with the first match.
    while (out.size() < enough) {
      const long left = long(end_ms - now_ms());
      // A timeout and a receive error both end the loop, and what has been gathered so far is
      // still returned.
      if (left <= 0 || !sock_.recv(&d, &ip, &port, int(left))) break;
      // The size test must stay first: it keeps the header reads after it, here and below, inside
      // the datagram.
      if (d.size() < size_t(CNIP_HDR_SIZE + KDISCO_HDR_SIZE) || d[CNIP_HDR_TYPE_OFS] != KDISCO_PKT_TYPE ||
          cnip_rd16(d.data() + CNIP_HDR_VENDOR_OFS) != o_.vendor) {
        continue;
      }
      // The low two bits count 4-byte words of header extension: 3 means that the KDISCO header
      // starts 12 bytes later.
      const int ext = 4 * (d[CNIP_HDR_EXT_OFS] & 3);
      // Uses the smaller of the claimed and the received length, so padding is cut off and a claim
      // that is too large cannot reach past d. A claim that is too small fails the next test,
      // which keeps the payload range below valid.
      const size_t size = std::min<size_t>(cnip_rd16(d.data()), d.size());
      if (size < size_t(CNIP_HDR_SIZE + ext + KDISCO_HDR_SIZE)) continue;
      Bytes payload(d.begin() + CNIP_HDR_SIZE + ext, d.begin() + long(size));
      kdisco_cmnhdr h{};
      kdisco_buffer_to_cmnhdr(payload.data(), int(payload.size()), &h);
      bool ours = false;
      // Answers may come in any order, so each one is compared with all tags. The code must match
      // too.
      for (uint16_t t : tags) ours = ours || t == h.tag_word;
      if (ours && h.code == code) out.push_back(payload);
    }
    return out;
  }

  // Wraps from 65535 to 0, which does no harm because tags are only compared for equality.
  uint16_t next_tag() { return ++tag_; }

 private:
  // Uses the monotonic clock, so setting the system time does not stretch or cut the wait. Only
  // differences between two results mean anything.
  static std::time_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::time_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  // A reference, not a copy: the Options object in main must stay alive as long as the Tool.
  const Options& o_;
  lansock::Socket sock_;
  uint16_t tag_ = 0;
};

// Gathers one router's answers to the three queries. Each flag tells whether the configuration of
// its kind has arrived; without it the matching member is still zeroed and must not be printed.
struct Found {
  kdisco_addr addr{};
  bool ip = false, ext = false, rt = false;
  kdisco_cfg_ip ipc{};
  kdisco_cfg_ext extc{};
  kdisco_cfg_rt rtc{};
};

// Prints only the sections whose answer arrived, so a router that answered one query of three is
// still listed.
void print_found(const Found& f) {
  std::printf("router %s\n", addr_text(f.addr).c_str());
  std::printf("  device type: %u\n", unsigned(f.addr.device_type));
  if (f.ip) {
    const kdisco_cfg_ip& c = f.ipc;
    std::printf("  ip: %s netmask %s gateway %s\n", lansock::ip_text(c.ip).c_str(), lansock::ip_text(c.netmask).c_str(),
                ip_or_none(c.gateway).c_str());
    std::printf("  dns: %s %s\n", ip_or_none(c.dns[0]).c_str(), ip_or_none(c.dns[1]).c_str());
    std::printf("  dhcp: %s, auto nat: %s, nat: %s, port %u\n", (c.flags & KDISCO_F_DHCP) ? "yes" : "no",
                (c.flags & KDISCO_F_AUTO_NAT) ? "yes" : "no", ip_or_none(c.nat_ip).c_str(), unsigned(c.port));
    std::printf("  mac: %02x:%02x:%02x:%02x:%02x:%02x\n", c.mac[0], c.mac[1], c.mac[2], c.mac[3], c.mac[4], c.mac[5]);
    std::printf("  host name: %s\n  domain: %s\n", c.host_name, c.domain_name);
    if (c.flags & KDISCO_F_WEB_PORT) {
      std::printf("  web server: %s, port %u\n", (c.flags & KDISCO_F_WEB_SERVER) ? "on" : "off", unsigned(c.web_port));
    }
    std::printf("  flags: 0x%08x\n", unsigned(c.flags));
  }
  if (f.ext) std::printf("  product code: %s\n", f.extc.product);
  if (f.rt) {
    std::printf("  clock: %u", unsigned(f.rtc.time));
    // A clock of zero is printed as the bare number, without a 1970 date.
    if (f.rtc.time != 0) {
      std::time_t t = std::time_t(f.rtc.time);
      std::tm tm{};
      char b[32];
      gmtime_r(&t, &tm);
      std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
      std::printf(" (%s UTC)", b);
    }
    std::printf("\n");
    // KDISCO_UNKNOWN marks a reading the router does not supply, so its line is left out.
    if (f.rtc.temperature != KDISCO_UNKNOWN) std::printf("  temperature: %u\n", unsigned(f.rtc.temperature));
    if (f.rtc.voltage != KDISCO_UNKNOWN) std::printf("  supply voltage: %u\n", unsigned(f.rtc.voltage));
  }
}

// Sends all three queries first and then listens once, so the whole search takes one wait, not
// three. The result is the exit status: 0 if a router was found, otherwise 1.
int find(Tool& t, const Options& o) {
  std::vector<uint16_t> tags;
  for (uint8_t kind : {KDISCO_KIND_IP, KDISCO_KIND_EXT_INFO, KDISCO_KIND_RUN_IN}) {
    kdisco_cmnhdr h{t.next_tag(), kind, KDISCO_QUERY, kind, o.match};
    tags.push_back(h.tag_word);
    if (!t.send(t.packet(h))) {
      std::printf("nobody can be reached\n");
      return 1;
    }
  }
  std::map<std::string, Found> found;
  for (const Bytes& p : t.collect(tags, KDISCO_ANSWER)) {
    kdisco_discover_item it{};
    // A result of 0 means the payload could not be read as a discover item, so it is skipped.
    if (kdisco_buffer_to_discover_item(p.data(), int(p.size()), &it) == 0) continue;
    // The first answer from an address creates its entry and later ones fill in the same entry; a
    // repeated answer overwrites the earlier one. The map sorts by text, so type 10 is listed
    // before type 9.
    Found& f = found[addr_text(it.addr)];
    f.addr = it.addr;
    if (it.cfg.kind == KDISCO_KIND_IP) {
      f.ip = true;
      f.ipc = it.cfg.ip;
    } else if (it.cfg.kind == KDISCO_KIND_EXT_INFO) {
      f.ext = true;
      f.extc = it.cfg.ext;
    } else if (it.cfg.kind == KDISCO_KIND_RUN_IN) {
      f.rt = true;
      f.rtc = it.cfg.rt;
    }
  }
  for (const auto& [k, f] : found) print_found(f);
  std::printf("%zu router%s found\n", found.size(), found.size() == 1 ? "" : "s");
  return found.empty() ? 1 : 0;
}

// Sends one configuration to one router and returns the exit status. Missing acknowledgement does
// not prove that nothing changed, since the acknowledgement itself can get lost.
int set(Tool& t, const kdisco_addr& router, uint8_t kind, const Bytes& item) {
  kdisco_cmnhdr h{t.next_tag(), 0x5E, KDISCO_SET, kind, router};
  if (!t.send(t.packet(h, item))) {
    std::printf("nobody can be reached\n");
    return 1;
  }
  // Only an acknowledgement with this request's tag counts, and the first one ends the wait.
  if (t.collect({h.tag_word}, KDISCO_ACK, 1).empty()) {
    std::printf("no acknowledgement\n");
    return 1;
  }
  std::printf("acknowledged\n");
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when nobody is reached or answers, and 2 for a wrong command line or
// a socket that cannot be opened. Options may stand before or after the command words.
int main(int argc, char** argv) {
  Options o;
  // Must come before the parsing, which overwrites only the parts that are given.
  o.match = wildcard();
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not read again as an option or a command word. A
    // value may begin with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kdisco-tool: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // Does not return, so the helpers below never hand on a value that failed to parse.
    auto bad = [&]() {
      std::fprintf(stderr, "kdisco-tool: bad value for %s\n", a.c_str());
      std::exit(2);
    };
    auto ip = [&](uint32_t* out) {
      if (!lansock::parse_ip(value(), out)) bad();
    };
    auto number = [&](uint32_t max) {
      uint32_t v = 0;
      if (!lansock::parse_number(value(), max, &v)) bad();
      return v;
    };
    auto text = [&](char* out, size_t size) {
      std::string v = value();
      // Leaves room for the terminator: a field of 16 bytes takes at most 15 characters. Longer
      // text is refused, not cut.
      if (v.size() >= size) bad();
      std::snprintf(out, size, "%s", v.c_str());
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--host") {
      o.host = value();
    } else if (a == "--lan") {
      o.lan = value();
    } else if (a == "--vendor-code") {
      o.vendor = number(0xFFFF);
    } else if (a == "--wait") {
      o.wait_ms = number(600000);
    } else if (a == "--type") {
      o.match.device_type = uint16_t(number(0xFFFF));
    } else if (a == "--serial") {
      if (!parse_serial(value(), o.match.serial)) bad();
    } else if (a == "--version") {
      if (!parse_version(value(), o.match.fmw_version)) bad();
    } else if (a == "--to") {
      ip(&o.to);
    } else if (a == "--dhcp") {
      o.dhcp = true;
    } else if (a == "--ip") {
      ip(&o.ip.ip);
      o.ip_given = true;
    } else if (a == "--netmask") {
      ip(&o.ip.netmask);
      o.mask_given = true;
    } else if (a == "--gateway") {
      ip(&o.ip.gateway);
    } else if (a == "--dns1") {
      ip(&o.ip.dns[0]);
    } else if (a == "--dns2") {
      ip(&o.ip.dns[1]);
    } else if (a == "--nat") {
      ip(&o.ip.nat_ip);
    } else if (a == "--port") {
      o.ip.port = uint16_t(number(0xFFFF));
    } else if (a == "--mac") {
      if (!parse_mac(value(), o.ip.mac)) bad();
      // The flag goes with the address; without --mac the address stays zero and the flag clear.
      o.ip.flags |= KDISCO_F_OWN_MAC;
    } else if (a == "--auto-nat") {
      o.ip.flags |= KDISCO_F_AUTO_NAT;
    } else if (a == "--web-port") {
      o.ip.web_port = uint16_t(number(0xFFFF));
      o.ip.flags |= KDISCO_F_WEB_PORT;
    } else if (a == "--web") {
      o.ip.flags |= KDISCO_F_WEB_SERVER;
    } else if (a == "--host-name") {
      text(o.ip.host_name, sizeof o.ip.host_name);
    } else if (a == "--domain") {
      text(o.ip.domain_name, sizeof o.ip.domain_name);
    } else if (a == "--time") {
      o.time = number(0xFFFFFFFF);
      o.time_given = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "kdisco-tool: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.empty()) {
    usage(stderr);
    return 2;
  }
  // Built after the parsing because value and bad leave through std::exit, which does not destroy
  // locals. From here on errors return from main, so the socket's destructor runs and takes the
  // LAN address out of the directory.
  Tool t(o);
  std::string why;
  if (!t.open(&why)) {
    std::fprintf(stderr, "kdisco-tool: %s\n", why.c_str());
    return 2;
  }
  // Stays 2 when the command is unknown or has the wrong number of words, the case that ends in
  // usage below.
  int r = 2;
  if (pos[0] == "find" && pos.size() == 1) {
    r = find(t, o);
  } else if ((pos[0] == "set-ip" || pos[0] == "set-clock") && pos.size() == 2) {
    kdisco_addr router{};
    if (!parse_router(pos[1], &router)) {
      std::fprintf(stderr, "kdisco-tool: %s is not TYPE/SERIAL/VERSION\n", pos[1].c_str());
      return 2;
    }
    if (pos[0] == "set-ip") {
      kdisco_cfg_ip c = o.ip;
      // --dhcp takes precedence: addresses given with it stay in the configuration, but are not
      // required.
      if (o.dhcp) {
        c.flags |= KDISCO_F_DHCP;
      } else if (!o.ip_given || !o.mask_given) {
        std::fprintf(stderr, "kdisco-tool: set-ip needs --dhcp or --ip and --netmask\n");
        return 2;
      }
      // The size is computed from the contents of c, so the flags and names must be final before
      // this line.
      Bytes item(size_t(kdisco_calc_cfg_ip_size(&c)));
      kdisco_cfg_ip_to_buffer(&c, item.data(), int(item.size()));
      r = set(t, router, KDISCO_KIND_IP, item);
    } else {
      kdisco_cfg_rt rt{};
      rt.flags = KDISCO_F_SET_CLOCK;
      // Without --time the clock is read here, just before sending, not when the options are
      // parsed.
      rt.time = o.time_given ? o.time : uint32_t(std::time(nullptr));
      Bytes item(KDISCO_RT_SIZE);
      kdisco_cfg_rt_to_buffer(&rt, item.data(), KDISCO_RT_SIZE);
      r = set(t, router, KDISCO_KIND_RUN_IN, item);
    }
  } else {
    usage(stderr);
  }
  std::fflush(stdout);
  return r;
}
