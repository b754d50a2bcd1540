// A test start-up program for the board process: it writes stored state
// into a new board's flash with the image's own storage code, in place of
// the console and the backup restore that will do it later, and powers the
// board off.  It reads what to write from the file named by the
// environment variable BRISA_STATE_WRITER, one item per line:
//
//   clock SECONDS                  the real-time clock (seconds since 1970)
//   nv ID HEX...                   an NV area with these bytes
//   cs ADDRESS PORT                the configuration server's address (the
//                                  board's eth0 while it writes)
//   channel NAME                   a channel of that server
//   secret HEX                     the last channel uses MD5 with this
//                                  secret (32 hex digits)
//   timeout MS                     the last channel's timeout
//   member ADDRESS PORT NAME [FLAGS]  a member of the last channel
//   patch ID OFFSET HEX...         bytes into an NV area the board made
//   device ADDRESS SECRET          the board's own CEA-852 device (eth0 at
//                                  ADDRESS while it writes) signs with
//                                  this secret (32 hex digits)
//   aggregation ADDRESS MS         the board's own device gathers data
//                                  packets for MS ms (0: it does not)
//
// and prints "state written" (or "state writer: ..." and what failed);
// the board then waits until it is stopped.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

constexpr uint16_t kDevicePort = 1628;

struct Member {
  uint32_t ip;
  uint16_t port;
  std::string name;
  uint16_t flags;
};
struct Channel {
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

bool write_nv(uint32_t id, std::vector<uint8_t>* bytes) {
  uint32_t size = 0;
  if (OssiNvMemCreate(id, &size, 0) != OSSI_OK) return fail("cannot create NV area " + std::to_string(id));
  std::vector<uint8_t> content = *bytes;
  if (OssiNvMemMap(id, bytes->data(), uint32_t(bytes->size()), OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    return fail("cannot map NV area " + std::to_string(id));
  }
  std::memcpy(bytes->data(), content.data(), content.size());
  if (OssiNvMemSync(id) != OSSI_OK) return fail("cannot sync NV area " + std::to_string(id));
  return true;
}

// Bytes into an existing NV area at the offset, the rest of it kept.
bool patch_nv(uint32_t id, uint32_t offset, const std::vector<uint8_t>& bytes) {
  uint32_t size = 0;
  if (OssiNvMemCreate(id, &size, 0) != OSSI_OK || size < offset + bytes.size()) {
    return fail("NV area " + std::to_string(id) + " does not hold offset " + std::to_string(offset));
  }
  std::vector<uint8_t> content(size);
  if (OssiNvMemMap(id, content.data(), size, OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    return fail("cannot map NV area " + std::to_string(id));
  }
  std::memcpy(content.data() + offset, bytes.data(), bytes.size());
  if (OssiNvMemSync(id) != OSSI_OK) return fail("cannot sync NV area " + std::to_string(id));
  return true;
}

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
  in_addr a{htonl(ip)};
  inet_ntop(AF_INET, &a, text, sizeof text);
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

bool write_server(uint32_t ip, uint16_t port, const std::vector<Channel>& channels) {
  if (!start_network(ip)) return false;
  cnip_cs_init_cfg init{};
  init.ip = ip;
  init.port = port;
  cnip_cs_ctx* cs = nullptr;
  if (cnip_cs_init(&init, &cs) < 0 || cs == nullptr) return fail("the server does not start");
  bool ok = true;
  for (size_t c = 0; c < channels.size() && ok; ++c) {
    if (cnip_cs_chnl_add(cs, channels[c].name.c_str()) < 0) ok = fail("cannot add channel " + channels[c].name);
    if (ok && (channels[c].md5 || channels[c].timeout != 0)) {
      cnip_cs_chnl_info info{};
      if (cnip_cs_chnl_get(cs, uint32_t(c), &info) < 0) ok = fail("cannot read channel " + channels[c].name);
      if (channels[c].md5) {
        info.md5 = 1;
        std::memcpy(info.secret, channels[c].secret, sizeof info.secret);
      }
      if (channels[c].timeout != 0) info.cto = channels[c].timeout;
      if (ok && cnip_cs_chnl_set(cs, uint32_t(c), &info) < 0) ok = fail("cannot set channel " + channels[c].name);
    }
    for (const Member& m : channels[c].members) {
      if (!ok) break;
      cnip_cs_member_info info{};
      info.ip = m.ip;
      info.port = m.port;
      info.flags = m.flags;
      std::snprintf(info.name, sizeof info.name, "%s", m.name.c_str());
      if (cnip_cs_member_add(cs, uint32_t(c), &info) < 0) ok = fail("cannot add member " + m.name);
    }
  }
  if (cnip_cs_shutdown(cs) < 0) ok = fail("the server does not stop");
  return ok;
}

// The board's own device, started once as the image starts it, keeps its
// configuration as edited in its stored context.
bool write_device(uint32_t ip, const std::function<void(cnip_dc*)>& edit) {
  if (!start_network(ip)) return false;
  cnip_ccrtr_init_cfg start{};
  start.ip = ip;
  start.port = kDevicePort;
  start.node_type = 1;
  start.flags = CNIP_IF_KEEP_CS | CNIP_IF_CR_FILE;
  cnip_ccrtr_inst* dev = nullptr;
  if (cnip_ccrtr_init(0, &start, &dev) != 0 || dev == nullptr) return fail("the device does not start");
  bool ok = true;
  cnip_dc dc{};
  if (cnip_ccrtr_config_get(dev, &dc) != 0) ok = fail("cannot read the device configuration");
  edit(&dc);
  if (ok && cnip_ccrtr_config_set(dev, &dc) != 0) ok = fail("cannot set the device configuration");
  if (cnip_ccrtr_shutdown(dev) != 0) ok = fail("the device does not stop");
  return ok;
}

bool run() {
  const char* path = std::getenv("BRISA_STATE_WRITER");
  if (path == nullptr) return fail("BRISA_STATE_WRITER names no file");
  std::ifstream in(path);
  if (!in) return fail(std::string("cannot read ") + path);
  uint32_t cs_ip = 0;
  uint16_t cs_port = 0;
  std::vector<Channel> channels;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string what;
    if (!(l >> what)) continue;
    if (what == "clock") {
      OssiTimeval t{0, 0};
      l >> t.tv_sec;
      OssiTimeval none{0, 0};
      _OssiClockRegisterRTC(_OssiClockGetRTCHwutils, nullptr);
      if (_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, &none) != OSSI_OK || _OssiClockSetTOD(&t) != OSSI_OK ||
          _OssiClockSetRTC(&t) != OSSI_OK) {
        return fail("cannot set the clock");
      }
    } else if (what == "nv") {
      uint32_t id = 0;
      l >> id;
      std::vector<uint8_t> bytes;
      for (std::string h; l >> h;) bytes.push_back(uint8_t(std::strtoul(h.c_str(), nullptr, 16)));
      if (!write_nv(id, &bytes)) return false;
    } else if (what == "patch") {
      uint32_t id = 0, offset = 0;
      l >> id >> offset;
      std::vector<uint8_t> bytes;
      for (std::string h; l >> h;) bytes.push_back(uint8_t(std::strtoul(h.c_str(), nullptr, 16)));
      if (!patch_nv(id, offset, bytes)) return false;
    } else if (what == "cs") {
      std::string ip;
      l >> ip >> cs_port;
      cs_ip = host_order(ip);
    } else if (what == "channel") {
      channels.push_back({});
      l >> channels.back().name;
    } else if (what == "secret" && !channels.empty()) {
      std::string hex;
      l >> hex;
      if (!secret_of(hex, channels.back().secret)) return fail("cannot read the secret in \"" + line + "\"");
      channels.back().md5 = true;
    } else if (what == "timeout" && !channels.empty()) {
      if (!(l >> channels.back().timeout)) return fail("cannot read the line \"" + line + "\"");
    } else if (what == "device") {
      std::string ip, hex;
      l >> ip >> hex;
      uint8_t secret[16];
      if (host_order(ip) == 0 || !secret_of(hex, secret)) return fail("cannot read the line \"" + line + "\"");
      auto sign = [&](cnip_dc* dc) {
        dc->dev_flags |= CNIP_DEV_MD5;
        std::memcpy(dc->secret, secret, sizeof dc->secret);
      };
      if (!write_device(host_order(ip), sign)) return false;
    } else if (what == "aggregation") {
      std::string ip;
      unsigned ms = 256;
      l >> ip >> ms;
      if (host_order(ip) == 0 || ms > 255) return fail("cannot read the line \"" + line + "\"");
      auto gather = [&](cnip_dc* dc) {
        dc->dev_flags = uint8_t(ms != 0 ? dc->dev_flags | CNIP_DEV_AGGREGATION : dc->dev_flags & ~CNIP_DEV_AGGREGATION);
        dc->ato = uint8_t(ms);
      };
      if (!write_device(host_order(ip), gather)) return false;
    } else if (what == "member" && !channels.empty()) {
      std::string ip, name;
      unsigned port = 0, flags = 0;
      l >> ip >> port >> name >> std::hex >> flags;
      channels.back().members.push_back({host_order(ip), uint16_t(port), name, uint16_t(flags)});
    } else {
      return fail("cannot read the line \"" + line + "\"");
    }
  }
  if (cs_ip != 0 && !write_server(cs_ip, cs_port, channels)) return false;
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
