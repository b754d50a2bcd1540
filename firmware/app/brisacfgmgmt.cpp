/*
 * Turns numbered requests into byte answers. ProcessBrisaBConfigMgmtRequest hands a request to
 * command(), which holds it against its row in kCommand (length, lock, IP port), offers it to
 * CfgMgmtSharedCommand and otherwise runs the handler of its number; the MgmtAnswer filled on the
 * way is then sent. Handlers that write edit records through a CfgChange and fail the answer when
 * the commit fails. Command 7 comes by the separate message path and is confirmed instead of
 * answered. Between requests only the count of wrong passwords and the start of the pause are kept
 * here.
 */
#include "firmware/app/brisacfgmgmt.h"

#include <cstring>
#include <ctime>

#include "firmware/app/boardstate.h"
#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/clock.h"
#include "firmware/app/swcfg.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/macb.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/switch.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/iph.h"
#include "firmware/util/timeh.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint8_t kModule = 0x90;
constexpr uint8_t kVersion = 1;
constexpr uint32_t kPorts = APP_XCVR_PORTS;
constexpr uint32_t kPasswordBytes = sizeof deviceConfig.password;
constexpr uint32_t kHostNameMax = 255;

// Wrong passwords in a row, and until when (ticks since boot) command 8
// answers without comparing.
uint32_t g_wrong = 0;
// Has a meaning only while g_wrong has reached CFG_LOCK_TRIES; it is the start of the pause, not
// its end.
uint32_t g_pause_from = 0;

// The count wraps at 32 bits, so use it only in differences, as CfgMgmtLock does.
uint32_t ticks() {
  rtems_interval t = 0;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t);
  return uint32_t(t);
}

// The id picks the fields a port uses: these ids have a bit in auto_mask and a detected byte,
// those of tp1250() a bit in backbone_mask and a backbone id. Other ids have neither.
bool rs485(uint32_t id) { return id == 9 || id == 10 || id == 14 || id == 15; }
bool tp1250(uint32_t id) { return id == 114 || id == 115; }

uint8_t bit(uint32_t value, uint32_t n) { return uint8_t((value >> n) & 1); }

// With either flag set, the getters report what the network stack uses now instead of the stored
// record.
bool automatic_ip() { return (CnipConfig.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP)) != 0; }

// The answer is in host byte order. 0 stands for a failed call as well as for an address that is
// zero.
uint32_t eth0(uint32_t request) {
  uint32_t a = 0;
  if (rtems_bsdnet_ifconfig("eth0", request, &a) != 0) return 0;
  return bsd_ntohl(a);
}

// Command 13: mode and the four addresses.
void ip_settings(MgmtAnswer* a) {
  const CnipConfigRecord& c = CnipConfig;
  // BOOTP is tested first, so it wins if both flags are set.
  a->u8((c.flags & CNIPCFG_BOOTP) ? 1 : (c.flags & CNIPCFG_DHCP) ? 2 : 0);
  uint32_t ip = c.ip, mask = c.netmask, gw = c.gateway;
  if (automatic_ip()) {
    ip = eth0(BSD_SIOCGIFADDR);
    mask = eth0(BSD_SIOCGIFNETMASK);
    gw = bsd_ntohl(rtems_bsdnet_default_gateway.s_addr);
    // Without a live gateway, a stored gateway equal to the stored address (everything on the
    // link) is reported with the stored netmask. Otherwise the gateway goes out as 0.
    if (gw == 0) {
      if (c.gateway == c.ip) {
        gw = c.gateway;
        mask = c.netmask;
      }
    }
  }
  a->u32(ip);
  a->u32(mask);
  a->u32(gw);
  a->u32(c.nat_ip);
}

// Command 14, checked as the console checks them: an address that is not
// one, or the broadcast address of its netmask, and a NAT address that is
// not one are refused; a netmask that does not fit the address and a
// gateway outside its subnet are replaced by the guessed ones.  With an
// automatic address the stored static address is kept.
void ip_set(MgmtAnswer* a, const uint8_t* d) {
  // The request is exactly 21 bytes by its rule: mode at 3, then address, netmask, gateway and NAT
  // address at 4, 8, 12 and 16, and the checksum at 20.
  const uint8_t mode = d[3];
  CfgChange change;
  CnipConfigRecord* c = CnipCfgEdit(change);
  if (c == nullptr) {
    a->fail();
    return;
  }
  // The checks and replacements work on this scratch copy; c is written only once they have
  // passed.
  CnipConfigRecord t = *c;
  t.nat_ip = MgmtBe32(d + 16);
  if (CnipCfgCheck(t, CNIPCFG_BAD_NAT) != 0) {
    a->fail();
    return;
  }
  // A mode other than 1 or 2 counts as static and clears both flags.
  const uint8_t auto_bits = mode == 1 ? CNIPCFG_BOOTP : mode == 2 ? CNIPCFG_DHCP : 0;
  t.flags = uint8_t((t.flags & ~(CNIPCFG_BOOTP | CNIPCFG_DHCP)) | auto_bits);
  if (auto_bits == 0) {
    t.ip = MgmtBe32(d + 4);
    t.netmask = MgmtBe32(d + 8);
    t.gateway = MgmtBe32(d + 12);
    // Must come before the broadcast check, since the broadcast address depends on the netmask.
    CnipCfgFitNetmask(&t);
    if (t.netmask == 0 || CnipCfgCheck(t, CNIPCFG_BAD_IP | CNIPCFG_BAD_BROADCAST) != 0) {
      a->fail();
      return;
    }
    // The address itself as gateway: every destination is on the link.
    if (t.gateway == 0) t.gateway = iph_guess_gateway(t.ip, t.netmask);
    CnipCfgFitGateway(&t, true);
    c->ip = t.ip;
    c->netmask = t.netmask;
    c->gateway = t.gateway;
  }
  c->flags = t.flags;
  c->nat_ip = t.nat_ip;
  if (change.commit() != CFG_OK) a->fail();
}

// Three addresses go out in either case, the missing ones as 0, so the answer keeps its length of
// 12 bytes.
void dns_get(MgmtAnswer* a) {
  for (int i = 0; i < 3; ++i) {
    if (automatic_ip()) {
      a->u32(i < rtems_bsdnet_nameserver_count ? bsd_ntohl(rtems_bsdnet_nameserver[i].s_addr) : 0);
    } else {
      a->u32(CnipConfig.dns[i]);
    }
  }
}

void host_name_get(MgmtAnswer* a) {
  char name[kHostNameMax + 1] = {};
  if (automatic_ip()) {
    bsd_gethostname(name, sizeof name);
  } else {
    std::strncpy(name, CnipConfig.host_name, kHostNameMax);
  }
  // Covers a name that fills the whole buffer; strlen below needs the terminator, which is also
  // sent. A name of three characters makes four bytes.
  name[kHostNameMax] = '\0';
  a->bytes(name, uint32_t(std::strlen(name)) + 1);
}

// Command 18: the argument must hold its terminator.
void host_name_set(MgmtAnswer* a, const uint8_t* arg, uint32_t length) {
  const void* end = std::memchr(arg, 0, length);
  const uint32_t n = end != nullptr ? uint32_t(static_cast<const uint8_t*>(end) - arg) : length;
  if (end == nullptr || n > kHostNameMax) {
    a->fail();
    return;
  }
  CfgChange change;
  CnipConfigRecord* c = CnipCfgEdit(change);
  if (c == nullptr) {
    a->fail();
    return;
  }
  // Clears the rest of a longer old name; the terminator itself is not copied.
  std::memset(c->host_name, 0, sizeof c->host_name);
  std::memcpy(c->host_name, arg, n);
  if (change.commit() != CFG_OK) a->fail();
}

// Command 16: the three configured DNS servers, as they come.
void dns_set(MgmtAnswer* a, const uint8_t* d) {
  CfgChange change;
  CnipConfigRecord* c = CnipCfgEdit(change);
  if (c == nullptr) {
    a->fail();
    return;
  }
  // The servers lie at d[2], d[6] and d[10], four bytes each, which with the checksum makes the
  // least length of 15.
  for (int i = 0; i < 3; ++i) c->dns[i] = MgmtBe32(d + 2 + 4 * i);
  if (change.commit() != CFG_OK) a->fail();
}

// Six bytes in UTC, with the month and year as struct tm counts them: March 2024 goes out as 2 and
// 124. clock_set takes the same numbering.
void clock_get(MgmtAnswer* a) {
  OssiTimeval now{};
  if (_OssiClockGetTOD(&now) != OSSI_OK) {
    a->fail();
    return;
  }
  const time_t t = time_t(now.tv_sec);
  struct tm tm{};
  gmtime_r(&t, &tm);
  for (int v : {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year}) a->u8(uint32_t(v));
}

void clock_set(MgmtAnswer* a, const uint8_t* d) {
  struct tm tm{};
  tm.tm_sec = d[2];
  tm.tm_min = d[3];
  tm.tm_hour = d[4];
  tm.tm_mday = d[5];
  tm.tm_mon = d[6];
  tm.tm_year = d[7];
  // The order matters: while CNIPSntpActive() holds, SetClockTOD is not called and the request
  // fails.
  if (CNIPSntpActive() || SetClockTOD(&tm) != 0) a->fail();
}

void ethernet_stats(MgmtAnswer* a) {
  const MacbStats* s = macb_get_stats(0);
  if (s == nullptr) {
    a->fail();
    return;
  }
  a->u32(s->hw[3]);
  a->u32(s->hw[0]);
  a->u32(s->rx_bytes);
  a->u32(s->tx_bytes);
}

void ip_stats(MgmtAnswer* a) {
  bsd_proto_counters c{};
  rtems_bsdnet_proto_counters(&c);
  a->u32(c.tcp_received_segments);
  a->u32(c.tcp_sent_data_segments);
  a->u32(c.udp_received);
  a->u32(c.udp_sent);
}

// What the module asks of a request, by command: its length (0: not a
// request of the module; command 7 comes as a message), whether that is
// a least length, whether the command writes (refused while locked), and
// whether it needs the IP port.  Commands 13, 14, 21 and 22 also take an
// interface index, which must be 0 (eth0, the only one).
struct CommandRule {
  uint8_t length;
  bool at_least;
  bool writes;
  bool ip;
};
constexpr uint32_t kCommands = 26;
// The index is the command number, so the order of the rows must not change. Command 12, for
// example, takes exactly 9 bytes, is refused while locked and needs no IP port. Command 8 is not
// marked as writing although it stores the password, because it must still run on a locked device
// to unlock it.
constexpr CommandRule kCommand[kCommands] = {
    {0, false, false, false},  {4, false, false, false}, {6, false, true, false},  {3, false, false, false},
    {5, false, true, false},   {3, false, false, false}, {3, false, false, false}, {0, false, false, false},
    {4, true, false, false},   {3, false, false, false}, {4, false, true, false},  {3, false, false, false},
    {9, false, true, false},   {4, false, false, true},  {21, false, true, true},  {3, false, false, true},
    {15, true, true, true},    {3, false, false, true},  {4, true, true, true},    {3, false, false, false},
    {4, false, true, false},   {4, false, false, true},  {4, false, false, true},  {4, false, false, false},
    {4, false, false, false},  {3, false, false, false},
};
constexpr bool takes_interface(uint8_t cmd) { return cmd == 13 || cmd == 14 || cmd == 21 || cmd == 22; }

// Brisa's answers to the commands it shares with the DravelRtr module.
constexpr CfgMgmtVariant kShared = {.zero_backbone = false, .router_answers_1 = false, .sync_always = true};

// The commands, by the module's own numbers; length is the request's.
int command(TavroMsgIn* r, MgmtAnswer* a) {
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  const uint8_t cmd = d[1];
  if (cmd == 0 || cmd >= kCommands || kCommand[cmd].length == 0) return 1;
  const CommandRule& rule = kCommand[cmd];
  // Command 2 also takes a value byte of its own before the checksum.
  const bool length_ok = rule.at_least ? n >= rule.length : n == rule.length || (cmd == 2 && n == 7);
  // The handlers index d without checks of their own, so the length must be settled before any of
  // them runs.
  if (!length_ok) return 1;
  if (rule.writes && DeviceLocked()) {
    a->fail();
    return 0;
  }
  // The IP settings exist only on a board with an IP port.
  if (rule.ip && !EthPresent()) {
    a->fail();
    return 0;
  }
  if (takes_interface(cmd) && d[2] != 0) {
    a->fail();
    return 0;
  }
  if (CfgMgmtSharedCommand(kShared, cmd, d, n, a)) return 0;
  switch (cmd) {
    case 11:
      clock_get(a);
      break;
    case 12:
      clock_set(a, d);
      break;
    case 13:
      ip_settings(a);
      break;
    case 14:
      ip_set(a, d);
      break;
    case 15:
      dns_get(a);
      break;
    case 16:
      dns_set(a, d);
      break;
    case 17:
      host_name_get(a);
      break;
    case 18:
      // Leaves out the two leading bytes and the checksum. A request of 4 bytes thus passes one
      // byte, which can only be the terminator of an empty name.
      host_name_set(a, d + 2, n - 3);
      break;
    case 19:
      CfgMgmtModeBitGet(a, DEVCFG_MODE_WEB);
      break;
    case 20:
      CfgMgmtModeBitSet(a, DEVCFG_MODE_WEB, d[2] != 0);
      break;
    case 21:
      ethernet_stats(a);
      break;
    case 22:
      ip_stats(a);
      break;
    case 23:
      CfgMgmtPortList(a, d[2]);
      break;
    case 24:
      CfgMgmtPortStatus(a, d[2]);
      break;
    // Only command 25 gets here: 0 and 7 were turned away above, 1 to 6 and 8 to 10 are answered
    // as shared, and 11 to 24 have their cases.
    default:
      CfgMgmtFirmwareVersion(a);
      break;
  }
  return 0;
}

void reset_brisacfgmgmt() { CfgMgmtLockForget(); }

}  // namespace

// Reads d by fixed positions, and n - 3 must not go below zero, so the caller checks the length
// first.
bool CfgMgmtSharedCommand(const CfgMgmtVariant& v, uint8_t cmd, const uint8_t* d, uint32_t n, MgmtAnswer* a) {
  switch (cmd) {
    case 1:
      CfgMgmtXcvrGet(a, d[2]);
      return true;
    case 2:
      CfgMgmtXcvrSet(a, d + 2, v.zero_backbone);
      return true;
    case 3:
      CfgMgmtSwitchGet(a);
      return true;
    case 4:
      CfgMgmtSwitchSet(a, d[2], d[3]);
      return true;
    case 5:
      a->u8(deviceConfig.xcvr_cfg.source);
      return true;
    case 6:
      a->u8(deviceConfig.flags >> 28);
      return true;
    case 8:
      CfgMgmtLock(a, d + 2, n - 3);
      return true;
    case 9:
      // With router_answers_1 false, a router compares true with false and answers 0, while a
      // switch answers 1; with it true the two swap. The source is bEia709Rtr, not the mode bit
      // that command 10 stores.
      a->u8((bEia709Rtr != 0) == v.router_answers_1 ? 1 : 0);
      return true;
    case 10:
      CfgMgmtRouterSet(a, d[2], v.sync_always);
      return true;
    default:
      return false;
  }
}

// A valid port gives three bytes whatever its transceiver: channel code, flag and value, the last
// two 0 for ids without such settings.
void CfgMgmtXcvrGet(MgmtAnswer* a, uint8_t port) {
  if (port >= kPorts) {
    a->fail();
    return;
  }
  const uint32_t id = deviceConfig.xcvr_select.selected[port];
  const XcvrCfgBlock& c = deviceConfig.xcvr_cfg;
  a->u8(Xcvr2Chnl(id));
  if (rs485(id)) {
    a->u8(bit(c.auto_mask, port));
    a->u8(deviceConfig.xcvr_state.detected[port]);
  } else if (tp1250(id)) {
    a->u8(bit(c.backbone_mask, port));
    a->u8(c.backbone_id[port]);
  } else {
    a->u8(0);
    a->u8(0);
  }
}

void CfgMgmtXcvrSet(MgmtAnswer* a, const uint8_t* args, bool zero_backbone) {
  const uint8_t port = args[0], code = args[1], flag = args[2], value = args[3];
  if (port >= kPorts) {
    a->fail();
    return;
  }
  CfgChange change;
  DeviceConfig* dc = DevCfgEdit(change);
  if (dc == nullptr) {
    a->fail();
    return;
  }
  const uint32_t id = Chnl2Xcvr(code);
  XcvrCfgBlock& c = dc->xcvr_cfg;
  // The port's bit in the masks: port 3 gives 0x08.
  const uint8_t p = uint8_t(1u << port);
  dc->xcvr_select.selected[port] = id;
  if (rs485(id)) {
    const uint8_t before = c.auto_mask;
    c.auto_mask = uint8_t(flag ? c.auto_mask | p : c.auto_mask & ~p);
    dc->xcvr_state.detected[port] = flag ? value : 0;
    // Only a real change of the mask drops the source bit. Setting port 3 in 0x05 gives 0x0D and
    // drops it; setting port 0 again leaves both alone.
    if (c.auto_mask != before) c.source = uint8_t(c.source & ~(1u << DEVCFG_SRC_AUTO));
  } else if (tp1250(id)) {
    c.backbone_mask = uint8_t(flag ? c.backbone_mask | p : c.backbone_mask & ~p);
    // The id is zeroed only when the flag is 0 and zero_backbone is set; in the other cases the
    // value is stored, even with the flag at 0.
    c.backbone_id[port] = !flag && zero_backbone ? 0 : value;
  }
  // Runs on the edited copy before the commit, so that its result is what gets stored.
  VerifyChannelConfigOf(dc);
  if (change.commit() != CFG_OK) a->fail();
}

void CfgMgmtSwitchGet(MgmtAnswer* a) {
  TavroSwConfig sw{};
  if (bEia709Rtr || TavroSwGetConfig(&sw) != 0) {
    a->fail();
    return;
  }
  const uint8_t f = sw.flags;
  // The wire order differs from that of the flags: bits 1, 0, 2 and 3 go to 7, 6, 5 and 4. Flags
  // of 0x05 go out as 0x60.
  a->u8(bit(f, 1) << 7 | bit(f, 0) << 6 | bit(f, 2) << 5 | bit(f, 3) << 4);
  uint8_t ports = 0;
  for (uint32_t i = 0; i < kPorts; ++i) ports = uint8_t(ports | (sw.learning[i] ? 1u << i : 0));
  a->u8(ports);
}

// The switch settings and the DIP source bits they touch, as one change.
void CfgMgmtSwitchSet(MgmtAnswer* a, uint8_t b0, uint8_t b1) {
  if (bEia709Rtr) {
    a->fail();
    return;
  }
  CfgChange change;
  // Both records are fetched before either is touched, and one commit covers them.
  SwitchSettings* s = SwCfgEdit(change);
  DeviceConfig* dc = DevCfgEdit(change);
  if (s == nullptr || dc == nullptr) {
    a->fail();
    return;
  }
  TavroSwConfig& sw = s->config;
  // The inverse of the packing in CfgMgmtSwitchGet: 0x60 comes back as 0x05. Keep the two in step.
  // A change in bit 3 alone does not touch the source bits below.
  const uint8_t want = uint8_t(bit(b0, 6) | bit(b0, 7) << 1 | bit(b0, 5) << 2 | bit(b0, 4) << 3);
  // Learning set by hand no longer follows the DIP switches.
  if ((sw.flags & 7) != (want & 7)) {
    dc->xcvr_cfg.source = uint8_t(dc->xcvr_cfg.source & ~(1u << DEVCFG_SRC_ROUTER | 1u << DEVCFG_SRC_LEARNING));
  }
  // The upper four flag bits are not part of the command and are kept.
  sw.flags = uint8_t((sw.flags & ~0x0F) | want);
  for (uint32_t i = 0; i < kPorts; ++i) sw.learning[i] = bit(b1, i);
  if (change.commit() != CFG_OK) a->fail();
}

void CfgMgmtLock(MgmtAnswer* a, const uint8_t* arg, uint32_t length) {
  // Filled with zeros because the comparison below runs over the whole field, past the end of a
  // short password. Longer input is cut to the field.
  char given[kPasswordBytes] = {};
  for (uint32_t i = 0; i < length && i < kPasswordBytes && arg[i] != 0; ++i) given[i] = char(arg[i]);
  const bool locked = DeviceLocked() != 0;
  // An empty argument only asks for the state and does not count as a try.
  if (given[0] == '\0') {
    a->u8(locked ? 1 : 0);
    return;
  }
  // The password as one change of the device configuration (a store that
  // fails is reported where it fails).
  auto store_password = [](const char* password) {
    CfgChange change;
    if (DeviceConfig* dc = DevCfgEdit(change)) std::memcpy(dc->password, password, kPasswordBytes);
    change.commit();
  };
  if (!locked) {
    store_password(given);
    a->u8(1);
    return;
  }
  // After CFG_LOCK_TRIES wrong passwords in a row nothing is compared for
  // a while: guessing takes its time.
  const uint32_t pause = CFG_LOCK_PAUSE_S * time_ticks_per_second();
  if (g_wrong >= CFG_LOCK_TRIES) {
    // The unsigned difference stays right when the ticks wrap: from 0xFFFFFFF0 to 0x10 is 0x20.
    // During the pause even the right password is answered with 1.
    if (ticks() - g_pause_from < pause) {
      a->u8(1);
      return;
    }
    // The pause is over and a full set of tries begins again.
    g_wrong = 0;
  }
  if (std::memcmp(deviceConfig.password, given, kPasswordBytes) != 0) {
    // The pause starts at the try that reaches the limit; tries made during it return above and do
    // not extend it.
    if (++g_wrong == CFG_LOCK_TRIES) g_pause_from = ticks();
    a->u8(1);
    return;
  }
  g_wrong = 0;
  const char none[kPasswordBytes] = {};
  store_password(none);
  a->u8(0);
}

void CfgMgmtLockForget() {
  g_wrong = 0;
  g_pause_from = 0;
}

void CfgMgmtRouterSet(MgmtAnswer* a, uint8_t flag, bool sync_always) {
  const bool router = flag != 0;
  // Compared with the stored mode bit, not with the mode the router is running in.
  const bool changed = ((deviceConfig.mode & DEVCFG_MODE_ROUTER) != 0) != router;
  if (!changed) {
    if (sync_always) SyncDeviceConfig();
    return;
  }
  CfgChange change;
  DeviceConfig* dc = DevCfgEdit(change);
  if (dc == nullptr) {
    a->fail();
    return;
  }
  dc->mode = uint8_t(router ? dc->mode | DEVCFG_MODE_ROUTER : dc->mode & ~DEVCFG_MODE_ROUTER);
  // As in CfgMgmtSwitchSet, a setting made by command clears both source bits.
  dc->xcvr_cfg.source = uint8_t(dc->xcvr_cfg.source & ~(1u << DEVCFG_SRC_ROUTER | 1u << DEVCFG_SRC_LEARNING));
  if (change.commit() != CFG_OK) a->fail();
}

void CfgMgmtModeBitSet(MgmtAnswer* a, uint8_t mask, bool on) {
  CfgChange change;
  DeviceConfig* dc = DevCfgEdit(change);
  if (dc == nullptr) {
    a->fail();
    return;
  }
  dc->mode = uint8_t(on ? dc->mode | mask : dc->mode & ~mask);
  if (change.commit() != CFG_OK) a->fail();
}

void CfgMgmtFirmwareVersion(MgmtAnswer* a) {
  uint8_t v[4];
  FmwVersion2Array(v);
  a->bytes(v, sizeof v);
}

void CfgMgmtModeBitGet(MgmtAnswer* a, uint8_t mask) { a->u8((deviceConfig.mode & mask) ? 1 : 0); }

// The count goes first, then the mask: ports 0, 1 and 3 give 3 and 0x0B.
void CfgMgmtPortList(MgmtAnswer* a, uint8_t filter) {
  const uint32_t m = PortListMask(filter);
  a->u8(uint32_t(__builtin_popcount(m)));
  a->u8(m);
}

// A negative index goes out as 0xFF. Bit 0 says active and bit 1 hidden, so a port that is both
// gives 3.
void CfgMgmtPortStatus(MgmtAnswer* a, uint8_t port) {
  const int32_t idx = Port2Idx(port);
  a->u8(idx < 0 ? 0xFF : uint32_t(idx));
  a->u8((PortActive(port) ? 1 : 0) | (PortHidden(port) ? 2 : 0));
}

int CfgMgmtResetSwitch() {
  if (DeviceLocked()) return 1;
  ResetSwitchConfig(0);
  return 0;
}

int ProcessBrisaBConfigMgmtMessage(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule, true) || r->data[1] != 7 || r->length != 3) return 1;
  if (CfgMgmtResetSwitch() != 0) return 1;
  // Confirmed only after the reset was carried out; on a locked device the message is left
  // unconfirmed.
  TavroConfirmPacket(r);
  return 0;
}

int ProcessBrisaBConfigMgmtRequest(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule, true)) return 1;
  MgmtAnswer a;
  // A refused command also returns 0 here, so its failure answer still goes out.
  if (command(r, &a) != 0) return 1;
  return MgmtAnswerSend(r, a);
}

int RegisterBrisaBConfigMgmtModuleEx(KdiHandle device) {
  return ESCRegisterNmModuleEx(kModule, kVersion, ProcessBrisaBConfigMgmtMessage, ProcessBrisaBConfigMgmtRequest,
                               device);
}

BSP_STARTUP_ENTRY(app_brisacfgmgmt, "brisacfgmgmt", 90, nullptr, reset_brisacfgmgmt);
