// A test start-up program for the board process: it writes stored state
// into a new board's flash before the image starts, through the image's
// own record modules where a record has one (their layouts, their rules,
// their puts onto a running server or device), and otherwise with the
// image's storage code.  It reads what to write from the file named by the
// environment variable BRISA_STATE_WRITER, one item per line:
//
//   clock SECONDS                  the real-time clock (seconds since 1970)
//   nv ID HEX...                   an NV area with these bytes; the IP
//                                  configuration (512) must be a record the
//                                  router takes (every rule of cniprecord)
//   patch ID OFFSET HEX...         bytes into an NV area the board made; a
//                                  patched IP configuration is checked so
//   cs ADDRESS PORT                the configuration server's address (the
//                                  board's eth0 while it writes)
//   channel NAME                   the server's channel (one: the router's
//                                  server keeps channel 0)
//   secret HEX                     the channel uses MD5 with this secret
//                                  (32 hex digits)
//   timeout MS                     the channel's timeout
//   member ADDRESS PORT NAME [FLAGS]  a member of the channel; FLAGS in hex:
//                                  1 added automatically, 2 the router's own
//                                  member (at the server's address and the
//                                  router's device port: only its name is
//                                  stored)
//   device ADDRESS SECRET          the board's own CEA-852 device (eth0 at
//                                  ADDRESS while it writes) signs with
//                                  this secret (32 hex digits)
//   aggregation ADDRESS MS         the board's own device gathers data
//                                  packets for MS ms (0: it does not)
//
// The server's lines are one copy of the server's settings (csrecord, the
// record of cscfg): started as the image starts it, its copy is checked
// with the server's own member rules and then put as every face puts it.
// The device's lines go through the device's record (ccdevrecord, of
// ccdevcfg).  Every line is read and checked before anything is written.
// It prints "state written" (or "state writer: ..." and what failed or
// was refused); the board then waits until it is stopped.
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/app/ccdevrecord.h"
#include "firmware/app/cniprecord.h"
#include "firmware/app/csrecord.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/drivers/macb.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "platform/bsdnet/netif.h"
#include "platform/executive/executive.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Member {
  uint32_t ip;
  uint16_t port;
  std::string name;
  uint16_t flags;
};
struct Channel {
  bool given = false;
  std::string name;
  std::vector<Member> members;
  bool md5 = false;
  uint8_t secret[16] = {};
  uint32_t timeout = 0;  // 0: as the server starts it
};

bool fail(const std::string& what) {
  std::printf("state writer: %s\n", what.c_str());
  std::fflush(stdout);
  return false;
}

uint32_t host_order(const std::string& dotted) {
  in_addr a{};
  return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

std::string dotted(uint32_t ip) {
  char text[16];
  in_addr a{htonl(ip)};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// ---- NV areas and their rules ----

// The rules of cniprecord, as the refusal names them.
constexpr struct {
  uint32_t bit;
  const char* text;
} kCnipRules[] = {
    {CNIPCFG_BAD_IP, "the address is not a host address"},
    {CNIPCFG_BAD_BROADCAST, "the address is the broadcast address of its netmask"},
    {CNIPCFG_BAD_NETMASK, "the netmask does not fit the address"},
    {CNIPCFG_BAD_GATEWAY, "the gateway is outside the address's subnet"},
    {CNIPCFG_BAD_DNS, "a DNS server is not a host address"},
    {CNIPCFG_BAD_NAT, "the NAT address is not a host address"},
    {CNIPCFG_BAD_MCAST, "the multicast address is not one"},
    {CNIPCFG_BAD_KEEPALIVE_IP, "the keep-alive address is not a host address"},
    {CNIPCFG_BAD_INTERVAL, "the keep-alive interval is 0 or above 86400"},
    {CNIPCFG_BAD_AUTO_NAT, "automatic NAT discovery beside the configuration server"},
};

// "" when the module that owns the area takes these bytes (or no module
// checks it), else why not.
std::string refusal(uint32_t id, const Bytes& bytes) {
  if (id != CNIPCFG_NV_ID) return "";
  if (bytes.size() != sizeof(CnipConfigRecord)) {
    return "holds " + std::to_string(sizeof(CnipConfigRecord)) + " bytes, not " + std::to_string(bytes.size());
  }
  CnipConfigRecord r{};
  std::memcpy(&r, bytes.data(), sizeof r);
  const uint32_t bad = CnipCfgCheck(r, ~0u);
  std::string why;
  for (const auto& rule : kCnipRules) {
    if (bad & rule.bit) why += (why.empty() ? "" : "; ") + std::string(rule.text);
  }
  return why;
}

bool checked(uint32_t id, const Bytes& bytes) {
  const std::string why = refusal(id, bytes);
  return why.empty() || fail("NV area " + std::to_string(id) + " is refused: " + why);
}

bool write_nv(uint32_t id, const Bytes& bytes) {
  uint32_t size = 0;
  if (OssiNvMemCreate(id, &size, 0) != OSSI_OK) return fail("cannot create NV area " + std::to_string(id));
  Bytes area(bytes.size());
  if (OssiNvMemMap(id, area.data(), uint32_t(area.size()), OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    return fail("cannot map NV area " + std::to_string(id));
  }
  std::memcpy(area.data(), bytes.data(), bytes.size());
  const bool synced = OssiNvMemSync(id) == OSSI_OK;
  OssiNvMemRelease(id);  // before its buffer goes
  return synced || fail("cannot sync NV area " + std::to_string(id));
}

// Bytes into an existing NV area at the offset, the rest of it kept; the
// area as patched is checked first.
bool patch_nv(uint32_t id, uint32_t offset, const Bytes& bytes) {
  uint32_t size = 0;
  if (OssiNvMemCreate(id, &size, 0) != OSSI_OK || size < offset + bytes.size()) {
    return fail("NV area " + std::to_string(id) + " does not hold offset " + std::to_string(offset));
  }
  Bytes content(size);
  if (OssiNvMemMap(id, content.data(), size, OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    return fail("cannot map NV area " + std::to_string(id));
  }
  Bytes patched = content;
  std::memcpy(patched.data() + offset, bytes.data(), bytes.size());
  bool ok = checked(id, patched);
  if (ok) {
    std::memcpy(content.data(), patched.data(), size);
    ok = OssiNvMemSync(id) == OSSI_OK || fail("cannot sync NV area " + std::to_string(id));
  }
  OssiNvMemRelease(id);  // before its buffer goes
  return ok;
}

// ---- the network, the server and the device ----

// 32 hex digits into 16 bytes; false for anything else.
bool secret_of(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    char* end = nullptr;
    std::string two = hex.substr(2 * i, 2);
    unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (end != two.c_str() + 2) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

// Starts the network once, eth0 at the address.
bool start_network(uint32_t ip) {
  static bool up = false;
  if (up) return true;
  static bsdnet_ifconfig ifc;
  static rtems_bsdnet_config cfg;
  static char text[16];
  ifc = ethmac_ifconfig;
  ifc.name = "eth0";
  std::snprintf(text, sizeof text, "%s", dotted(ip).c_str());
  ifc.ip_address = text;
  ifc.ip_netmask = "255.0.0.0";
  cfg = rtems_bsdnet_config{};
  cfg.ifconfig = &ifc;
  if (rtems_bsdnet_initialize_network(&cfg) != 0 || rtems_bsdnet_initialize_wait(10000) != 0) {
    return fail("the network does not start");
  }
  up = true;
  return true;
}

const char* refused_member(int rule) {
  switch (rule) {
    case CSCFG_NO_ADDRESS:
      return "it has no address or port";
    case CSCFG_AMBIGUOUS:
      return "the server cannot tell it from another member";
    default:
      return "the channel holds no more members";
  }
}

// The channel's settings and members onto the copy of the server's
// settings: false (and why) for what the server's record cannot hold.
bool edit_server(const Channel& ch, const CsLocalAddress& own, ServerSettings* s) {
  if (!ch.name.empty()) {
    std::memset(s->channel.name, 0, sizeof s->channel.name);
    std::snprintf(s->channel.name, sizeof s->channel.name, "%s", ch.name.c_str());
  }
  if (ch.md5) {
    s->channel.md5 = 1;
    std::memcpy(s->channel.secret, ch.secret, sizeof s->channel.secret);
  }
  if (ch.timeout != 0) s->channel.cto = ch.timeout;
  for (const Member& m : ch.members) {
    CsMemberEntry* e = nullptr;
    if (m.flags & CNIP_CSDEV_LOCAL) {
      e = CsCfgLocal(s);
      if (e == nullptr) return fail("the server has no own member for " + m.name);
      if (m.ip != own.ip || m.port != own.port) {
        return fail("member " + m.name + ": the router's own member is at " + dotted(own.ip) + " port " +
                    std::to_string(own.port));
      }
    } else {
      e = CsCfgAdd(s);
      if (e == nullptr) return fail("member " + m.name + ": the record holds no more members");
      e->ip = m.ip;
      e->port = m.port;
      e->flags = m.flags;
    }
    std::memset(e->name, 0, sizeof e->name);
    std::snprintf(e->name, sizeof e->name, "%s", m.name.c_str());
  }
  return true;
}

// The server started as the image starts it (its channel and the router's
// own member), then its settings as one copy: checked with the server's
// own rules, then put.
bool write_server(uint32_t ip, uint16_t port, const CnipConfigRecord& cfg, const Channel& ch) {
  if (!start_network(ip)) return false;
  const CsLocalAddress own{ip, CnipDevPort(cfg), cfg.nat_ip};
  cnip_cs_init_cfg init{};
  init.ip = ip;
  init.port = port;
  init.nat_ip = own.nat_ip;
  init.member_port = own.port;
  cnip_cs_ctx* cs = nullptr;
  if (cnip_cs_init(&init, &cs) < 0 || cs == nullptr) return fail("the server does not start");
  bool ok = CsCfgOpen(cs, own) == 0 || fail("the server does not open its channel");
  auto s = std::make_unique<ServerSettings>();
  cnip_cs_chnl_info chnl{};
  if (ok && (CsCfgRead(cs, s.get()) != 0 || cnip_cs_chnl_get(cs, 0, &chnl) < 0)) {
    ok = fail("cannot read the server's settings");
  }
  ok = ok && edit_server(ch, own, s.get());
  uint32_t at = 0;
  if (ok) {
    if (const int rule = CsCfgCheck(*s, own, chnl.capacity, &at); rule != CSCFG_OK) {
      ok = fail("member " + std::string(s->members[at].name) + " is refused: " + refused_member(rule));
    }
  }
  if (ok && CsCfgWrite(cs, *s) != 0) ok = fail("the server does not take its settings");
  if (cnip_cs_shutdown(cs) < 0) ok = fail("the server does not stop");
  return ok;
}

// The board's own device, started once as the image starts it, keeps its
// configuration as edited in its stored context.
bool write_device(uint32_t ip, const std::function<void(cnip_dc*)>& edit) {
  if (!start_network(ip)) return false;
  cnip_ccrtr_init_cfg start{};
  start.ip = ip;
  start.port = CNIP_DEV_PORT_DEFAULT;
  start.node_type = 1;
  start.flags = CNIP_IF_KEEP_CS | CNIP_IF_CR_FILE;
  cnip_ccrtr_inst* dev = nullptr;
  if (cnip_ccrtr_init(0, &start, &dev) != 0 || dev == nullptr) return fail("the device does not start");
  bool ok = true;
  cnip_dc dc{};
  if (CcDevRead(dev, &dc) != 0) ok = fail("cannot read the device configuration");
  if (ok) edit(&dc);
  if (ok && CcDevWrite(dev, dc) != 0) ok = fail("cannot set the device configuration");
  if (cnip_ccrtr_shutdown(dev) != 0) ok = fail("the device does not stop");
  return ok;
}

// ---- the plan ----

bool hex_bytes(std::istringstream& l, Bytes* out) {
  for (std::string h; l >> h;) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(h.c_str(), &end, 16);
    if (*end != '\0' || v > 0xFF) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

bool run() {
  const char* path = std::getenv("BRISA_STATE_WRITER");
  if (path == nullptr) return fail("BRISA_STATE_WRITER names no file");
  std::ifstream in(path);
  if (!in) return fail(std::string("cannot read ") + path);
  uint32_t cs_ip = 0;
  uint16_t cs_port = 0;
  Channel channel;
  CnipConfigRecord cnip{};  // the IP configuration the plan stores (zero: the defaults)
  std::vector<std::function<bool()>> steps;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string what;
    if (!(l >> what)) continue;
    const auto bad_line = [&line] { return fail("cannot read the line \"" + line + "\""); };
    if (what == "clock") {
      OssiTimeval t{0, 0};
      if (!(l >> t.tv_sec)) return bad_line();
      steps.push_back([t]() mutable {
        OssiTimeval none{0, 0};
        _OssiClockRegisterRTC(_OssiClockGetRTCHwutils, nullptr);
        if (_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, &none) != OSSI_OK || _OssiClockSetTOD(&t) != OSSI_OK ||
            _OssiClockSetRTC(&t) != OSSI_OK) {
          return fail("cannot set the clock");
        }
        return true;
      });
    } else if (what == "nv") {
      uint32_t id = 0;
      Bytes bytes;
      if (!(l >> id) || !hex_bytes(l, &bytes)) return bad_line();
      if (!checked(id, bytes)) return false;
      if (id == CNIPCFG_NV_ID && bytes.size() == sizeof cnip) std::memcpy(&cnip, bytes.data(), sizeof cnip);
      steps.push_back([id, bytes] { return write_nv(id, bytes); });
    } else if (what == "patch") {
      uint32_t id = 0, offset = 0;
      Bytes bytes;
      if (!(l >> id >> offset) || !hex_bytes(l, &bytes)) return bad_line();
      steps.push_back([id, offset, bytes] { return patch_nv(id, offset, bytes); });
    } else if (what == "cs") {
      std::string ip;
      l >> ip >> cs_port;
      cs_ip = host_order(ip);
    } else if (what == "channel") {
      if (channel.given) return fail("one channel only: the router's server keeps channel 0");
      channel.given = true;
      l >> channel.name;
    } else if (what == "secret" && channel.given) {
      std::string hex;
      l >> hex;
      if (!secret_of(hex, channel.secret)) return fail("cannot read the secret in \"" + line + "\"");
      channel.md5 = true;
    } else if (what == "timeout" && channel.given) {
      if (!(l >> channel.timeout)) return bad_line();
    } else if (what == "device") {
      std::string ip, hex;
      l >> ip >> hex;
      uint8_t secret[16];
      const uint32_t at = host_order(ip);
      if (at == 0 || !secret_of(hex, secret)) return bad_line();
      std::array<uint8_t, 16> key;
      std::memcpy(key.data(), secret, key.size());
      steps.push_back([at, key] {
        return write_device(at, [&key](cnip_dc* dc) {
          dc->dev_flags |= CNIP_DEV_MD5;
          std::memcpy(dc->secret, key.data(), sizeof dc->secret);
        });
      });
    } else if (what == "aggregation") {
      std::string ip;
      unsigned ms = 256;
      l >> ip >> ms;
      const uint32_t at = host_order(ip);
      if (at == 0 || ms > 255) return bad_line();
      steps.push_back([at, ms] {
        return write_device(at, [ms](cnip_dc* dc) {
          dc->dev_flags =
              uint8_t(ms != 0 ? dc->dev_flags | CNIP_DEV_AGGREGATION : dc->dev_flags & ~CNIP_DEV_AGGREGATION);
          dc->ato = uint8_t(ms);
        });
      });
    } else if (what == "member" && channel.given) {
      std::string ip, name;
      unsigned port = 0, flags = 0;
      l >> ip >> port >> name >> std::hex >> flags;
      if (port > 0xFFFF || (flags & ~unsigned(CNIP_CSDEV_AUTO | CNIP_CSDEV_LOCAL)) != 0) return bad_line();
      channel.members.push_back({host_order(ip), uint16_t(port), name, uint16_t(flags)});
    } else {
      return bad_line();
    }
  }
  for (const auto& step : steps) {
    if (!step()) return false;
  }
  if (cs_ip != 0 && !write_server(cs_ip, cs_port, cnip, channel)) return false;
  std::printf("state written\n");
  std::fflush(stdout);
  return true;
}

// The board then waits, its console drained, until the test ends it.
int WriterMain(uintptr_t, uintptr_t) {
  run();
  OssiStdioSync(stdout);
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
}

int writer_main(int, char**) {
  if (_OssiExec(WriterMain, 0, 0, nullptr, 0) != 0) rtems_shutdown_executive(1);
  return -1;
}

}  // namespace

BSP_APPLICATION_ENTRY(writer_main);
