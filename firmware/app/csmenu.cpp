/*
 * Runs the console dialogue for the router's configuration server: UiCSConfigMenu prints the
 * state, reads one key and acts on it until the operator leaves. Channel settings and server flags
 * are edited in working copies, loaded once the server runs, and reach it only when save commits
 * them on 'x'. Starting, stopping, the port and the member operations are carried out at once, so
 * 'q' does not take them back. Member numbers typed by the operator are looked up in cs_chnl_list,
 * which the list printout rebuilds and which is freed when a member is added or deleted or the
 * server stops.
 */
#include "firmware/app/csmenu.h"

#include <cstdio>
#include <cstring>

#include "firmware/app/ccdevcfg.h"
#include "firmware/app/chnllist.h"
#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devstats.h"
#include "firmware/app/uimenu.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_tools.h"
#include "firmware/k852/k852_be.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/iph.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"

namespace {

constexpr uint32_t kChannel = 0;
constexpr uint32_t kDevReadWarning = 68;
constexpr uint32_t kChnlReadWarning = 96;
constexpr uint32_t kChnlWriteWarning = 97;
constexpr uint32_t kMemberUpdateWarning = 100;
constexpr uint32_t kMemberAddWarning = 101;
constexpr uint16_t kSntpPort = 123;
constexpr unsigned kTimeoutMax = 65535;
constexpr uint32_t kQueryMs = 500;
constexpr uint32_t kAutoNatOptions = K852_BEF_PROBING | K852_BEF_NAT_IP_ONLY;
constexpr int kRuleWidth = 76;
constexpr int kPageLines = 23;

// The grouped member index the operator's numbers refer to (1 = the first
// row of the list), while the menu runs.
cnip_cs_member_index* cs_chnl_list = nullptr;

// The working copies of the running server's channel 0 and settings, and
// which of them could be read: only those are written back, so that a copy
// that failed to load never overwrites the channel with zeros.
struct Copies {
  // Set by load even when a read failed, so the menu loop asks the server once and not at every
  // redraw; a stop resets it.
  bool loaded = false;
  bool chnl_read = false;
  bool cfg_read = false;
  cnip_cs_chnl_info chnl{};
  // The channel as it was read, not edited afterwards: save compares it with chnl to see whether
  // the MD5 flag or the secret changed.
  cnip_cs_chnl_info as_loaded{};
  cnip_cs_config cfg{};
  // Clears the secret in both copies. It runs before the copies are given up, on a stop and at the
  // end of the menu.
  void wipe() {
    std::memset(chnl.secret, 0, sizeof chnl.secret);
    std::memset(as_loaded.secret, 0, sizeof as_loaded.secret);
  }
};

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

// A non-null context counts as a running server; the menu keys that pass pCsCtx on are reached
// only after this test.
bool running() { return pCsCtx != nullptr; }

void rule() {
  for (int i = 0; i < kRuleWidth; ++i) std::putchar('-');
  std::putchar('\n');
}

void load(Copies* w) {
  w->loaded = true;
  w->chnl_read = cnip_cs_chnl_get(pCsCtx, kChannel, &w->chnl) >= 0;
  w->cfg_read = cnip_cs_config_get(pCsCtx, &w->cfg) >= 0;
  if (!w->chnl_read) w->chnl = cnip_cs_chnl_info{};
  if (!w->cfg_read) w->cfg = cnip_cs_config{};
  if (!w->chnl_read || !w->cfg_read) report(kChnlReadWarning, "Error reading channel configuration from CNIP device");
  // Copied after the clearing above, so that the two channel copies start out equal even when the
  // read failed.
  w->as_loaded = w->chnl;
}

void on_off(const char* label, bool on) { std::printf("%s%s\n", label, on ? "on" : "off"); }

void sntp_line(const char* label, uint32_t ip, uint32_t port) {
  if (ip != 0) {
    std::printf("%s%s:%d\n", label, UiIpText(ip), int(port));
  } else {
    std::printf("%snone\n", label);
  }
}

// The port shown is the stored one, which a running server takes up only at its restart. The
// channel lines come from the working copies, so edits not yet saved are already visible.
void show(const Copies& w) {
  std::printf("\nEIA-852 Server Configuration Menu\n=================================\n");
  std::printf("[1]  Config server status     : %s\n", running() ? "enabled" : "disabled");
  if (CnipConfig.flags & CNIPCFG_OWN_CS_PORT) {
    std::printf("[2]  Config server port       : %d\n", int(CnipConfig.cs_port));
  } else {
    std::printf("[2]  Config server port       : %d (default)\n", int(CNIP_CS_PORT_DEFAULT));
  }
  if (running()) {
    const cnip_cs_chnl_info& c = w.chnl;
    std::printf("[3]  Channel name             : %s\n", c.name);
    std::printf("     Channel members          : %u\n", unsigned(GetNumChnlMembers()));
    std::printf("     Channel mode             : %s\n", GetCSChnlModeStr());
    sntp_line("[4]  Pri. SNTP server         : ", c.ts_ip[0], c.ts_port[0]);
    sntp_line("[5]  Sec. SNTP server         : ", c.ts_ip[1], c.ts_port[1]);
    if (c.cto != 0) {
      std::printf("[6]  Channel timeout          : %u ms\n", unsigned(c.cto));
    } else {
      std::printf("[6]  Channel timeout          : off\n");
    }
    on_off("[7]  Auto members support     : ", (w.cfg.flags & CNIP_CS_AUTO_ADD) != 0);
    on_off("[8]  Roaming members support  : ", (w.cfg.flags & CNIP_CS_ROAMING) != 0);
    on_off("[9]  MD5 authentication       : ", (c.md5 & 1) != 0);
    std::printf(
        "[0]  MD5 secret               : not displayed\n\n[a]  Add device\n[e]  Edit device\n[d]  Delete device\n[n]  "
        "Enable/Disable device\n[s]  Show device statistics\n[l]  List channel members\n[r]  Re-contact devices & "
        "list channel members\n");
  }
  std::printf("\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: ");
}

// Automatic NAT discovery off before the router serves its channel: the
// back-end's options, then the stored configuration.  False when the
// back-end would not take it.
bool auto_nat_off() {
  if (!(CnipConfig.flags & CNIPCFG_AUTO_NAT)) return true;
  // Without a back-end context only the stored configuration is changed. With one, just the bits
  // of kAutoNatOptions are cleared and the other options are written back as read.
  if (cnipBeCtx != nullptr) {
    k852_be_options o{};
    if (k852_be_options_get(cnipBeCtx, &o) != 0) return false;
    o.flags &= ~kAutoNatOptions;
    if (k852_be_options_set(cnipBeCtx, &o) != 0) return false;
  }
  CfgChange change;
  CnipConfigRecord* c = CnipCfgEdit(change);
  if (c == nullptr) return false;
  c->nat_ip = 0;
  c->flags = uint8_t(c->flags & ~CNIPCFG_AUTO_NAT);
  return change.commit() == CFG_OK;
}

// The server started or stopped with the IP configuration's flag, as one
// change: false when it was not (a server that does not start leaves the
// flag as it was).
bool run_server(bool on) {
  // Both records are edited under one CfgChange, so that the CNIPCFG_CS flag and the server's
  // running state are committed together. If either cannot be edited, the function returns before
  // the commit.
  CfgChange change;
  CnipConfigRecord* c = CnipCfgEdit(change);
  ServerSettings* server = CsCfgEdit(change);
  if (c == nullptr || server == nullptr) return false;
  c->flags = on ? uint8_t(c->flags | CNIPCFG_CS) : uint8_t(c->flags & ~CNIPCFG_CS);
  server->running = on ? 1 : 0;
  return change.commit() == CFG_OK;
}

void key_start_stop(Copies* w) {
  std::printf(running() ? "Stop configuration server (y/n): " : "Start configuration server (y/n): ");
  const int a = UiYesNo();
  if (a == 'n' || a == UI_END) return;
  if (a != 'y') {
    UiInvalidChoice();
    return;
  }
  if (running()) {
    // The member index belongs to the server being stopped, so it goes first. The copies are wiped
    // and then reset; with loaded false again, the menu loop reads the channel afresh after the
    // next start.
    FreeChnlList(&cs_chnl_list);
    run_server(false);
    w->wipe();
    *w = Copies{};
    return;
  }
  // The start is stored only once the discovery is off: a server stored to
  // start beside a running discovery would come up with it at the next
  // boot.
  if (!auto_nat_off()) {
    std::printf("Could not disable auto NAT!\n");
    return;
  }
  if (!run_server(true)) std::printf("Could not start configuration server!\n");
}

void key_port() {
  uint16_t port = (CnipConfig.flags & CNIPCFG_OWN_CS_PORT) ? CnipConfig.cs_port : 0;
  std::printf("Enter new configuration server port: ");
  if (UiScanPort(&port) != 0) {
    std::printf("Invalid port number!\n");
    return;
  }
  // The port must differ from the one the router's own device uses, which is looked up in two
  // places: the running device (dc.port) and the stored configuration. If the device cannot be
  // read, dc is zeroed and only the stored port counts.
  cnip_dc dc{};
  if (pCnipCtx == nullptr || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0) {
    report(kDevReadWarning, "Error reading device configuration from CNIP device");
    dc = cnip_dc{};
  }
  std::memset(dc.secret, 0, sizeof dc.secret);
  const uint16_t stored = CnipDevPort(CnipConfig);
  // A typed 0 is left to the next test, because it selects CNIP_CS_PORT_DEFAULT. With the device
  // on port 5000, typing 5000 is refused here.
  if (port != 0 && (port == stored || port == dc.port)) {
    std::printf("Invalid port number! CS port identical to CC port!\n");
    return;
  }
  if (port == 0 && (stored == CNIP_CS_PORT_DEFAULT || dc.port == CNIP_CS_PORT_DEFAULT)) {
    std::printf("Invalid port number! CC port identical to CS default port!\n");
    return;
  }
  CfgChange change;
  CnipConfigRecord* c = CnipCfgEdit(change);
  if (c == nullptr) return;
  c->cs_port = port;
  c->flags = port != 0 ? uint8_t(c->flags | CNIPCFG_OWN_CS_PORT) : uint8_t(c->flags & ~CNIPCFG_OWN_CS_PORT);
  ui_confirm("Changes take effect when the config server is restarted!");
  change.commit();
}

// Edits one SNTP entry of the working copy, the primary for which 0 and the secondary for 1.
// Address and port are collected in locals first, so a bad port leaves the old address in place
// too.
void key_sntp(Copies* w, int which) {
  const char* const kAddr[] = {"Enter new Pri. SNTP server address: ", "Enter new Sec. SNTP server address: "};
  const char* const kPort[] = {"Enter new Pri. SNTP server port: ", "Enter new Sec. SNTP server port: "};
  cnip_cs_chnl_info& c = w->chnl;
  uint32_t ip = c.ts_ip[which];
  std::printf("%s", kAddr[which]);
  // Address 0 passes without verification, because it removes the server.
  if (ui_scan_ip_addr(&ip) != 0 || (ip != 0 && !iph_verify_ip_addr(ip))) {
    std::printf("\nInvalid IP address!\n");
    return;
  }
  uint16_t port = uint16_t(c.ts_port[which]);
  std::printf("%s", kPort[which]);
  if (UiScanPort(&port) != 0) {
    std::printf("Invalid port number!\n");
    return;
  }
  c.ts_ip[which] = ip;
  c.ts_port[which] = port != 0 ? port : kSntpPort;
  // A channel timeout needs at least one SNTP server, a rule key_timeout checks from the other
  // side. With only a primary server and a timeout of 1500 ms, clearing the primary leaves both
  // addresses 0 and sets the timeout to 0.
  if (c.ts_ip[0] == 0 && c.ts_ip[1] == 0 && c.cto != 0) {
    std::printf(
        "\nWARNING: Channel timeout not possible if no SNTP server is present!\n         Channel timeout was disabled "
        "...\n");
    c.cto = 0;
  }
}

void key_timeout(Copies* w) {
  cnip_cs_chnl_info& c = w->chnl;
  if (c.ts_ip[0] == 0 && c.ts_ip[1] == 0) {
    std::printf("Please specify an SNTP server first!\n");
    return;
  }
  unsigned v = c.cto;
  std::printf("Enter new channel timeout [ms]: ");
  // A value of 0 is accepted and turns the timeout off; 65535 is the largest value taken, so 70000
  // is refused and the old one stays.
  if (ui_scan_int(&v) != 0 || v > kTimeoutMax) {
    std::printf("Invalid channel timeout!\n");
    return;
  }
  c.cto = v;
}

// A 0/1 question for a flag: "Switching <what> off..." or "on...".
template <typename T>
void key_flag(const char* question, const char* what, T* flags, T bit) {
  std::printf("%s", question);
  // Both answers change just the given bit of the working copy: 0x05 with mask 0x01 switched off
  // becomes 0x04. The server gets the result at save.
  switch (UiMenuChoice()) {
    case '0':
      *flags = T(*flags & ~bit);
      std::printf("Switching %s off...\n", what);
      break;
    case '1':
      *flags = T(*flags | bit);
      std::printf("Switching %s on...\n", what);
      break;
    default:
      UiInvalidChoice();
      break;
  }
}

// The uid of the member number typed (1 = the first row of the list), 0
// for none: "\nInvalid member index!" said.
uint32_t ask_member() {
  unsigned n = 0;
  std::printf("Enter member number: ");
  // Typed numbers start at 1 and the index at 0, so 1 looks up entry 0. Testing n first keeps a
  // typed 0 from wrapping to the largest unsigned index.
  const uint32_t uid = ui_scan_int(&n) == 0 && n != 0 ? ChnlIdx2Uid(&cs_chnl_list, n - 1) : 0;
  if (uid == 0) std::printf("\nInvalid member index!\n");
  return uid;
}

void key_delete() {
  const uint32_t uid = ask_member();
  if (uid == 0) return;
  cnip_cs_member_info m{};
  if (cnip_cs_member_get(pCsCtx, uid, &m) < 0) {
    std::printf("\nCould not retrieve member info for member #%d\n", int(uid));
    return;
  }
  if (m.flags & CNIP_CSDEV_LOCAL) {
    std::printf("\nCannot delete local device!\n");
    return;
  }
  std::printf("\nDeleting device '%s'...\n", m.name);
  if (cnip_cs_member_del(pCsCtx, uid) < 0) {
    std::printf("Error deleting device from channel!\n");
    return;
  }
  // The rows below it have moved up: the numbers refer to a new list.
  FreeChnlList(&cs_chnl_list);
}

void key_enable() {
  const uint32_t uid = ask_member();
  if (uid == 0) return;
  cnip_cs_member_info m{};
  if (cnip_cs_member_get(pCsCtx, uid, &m) < 0) {
    std::printf("\nCould not retrieve member info for member #%d!\n", int(uid));
    return;
  }
  // This comes before the state is looked at, so an auto-member is neither disabled nor enabled
  // from here.
  if (m.flags & CNIP_CSDEV_AUTO) {
    std::printf("\nCannot disable auto-member!\n");
    return;
  }
  // Only CNIP_CS_CFG_DISABLED leads to an enable; in any other state the member is offered for
  // disabling.
  const bool enable = m.cfg_state == CNIP_CS_CFG_DISABLED;
  std::printf("\n%s device '%s' (y/n): ", enable ? "Enable" : "Disable", m.name);
  const int a = UiYesNo();
  if (a == 'y') {
    if (cnip_cs_member_enable(pCsCtx, uid, enable ? 1 : 0) < 0) {
      std::printf("\nCould not change state of device '%s' ...\n", m.name);
    }
  } else if (a != 'n' && a != UI_END) {
    UiInvalidChoice();
  }
}

// Asks the member itself for its statistics over IP, with a query tool opened for this one
// request. The tool gets the MD5 flag and secret of the router's own device, to which save copies
// a change of the channel's.
void key_statistics() {
  const uint32_t uid = ask_member();
  if (uid == 0) return;
  std::printf("\n");
  cnip_cs_member_info m{};
  if (cnip_cs_member_get(pCsCtx, uid, &m) < 0) {
    std::printf("Could not retrieve member info!\n");
    return;
  }
  cnip_tool* tool = cnip_tool_init();
  if (tool == nullptr) {
    std::printf("Internal error: Could not open CNIP tools!\n");
    return;
  }
  cnip_dc dc{};
  // Evaluated left to right: the tool's security is set only from a configuration that was read,
  // and any failure leaves secured false.
  const bool secured = pCnipCtx != nullptr && cnip_ccrtr_config_get(pCnipCtx, &dc) == 0 &&
                       cnip_tool_set_security(tool, dc.dev_flags & CNIP_DEV_MD5, dc.secret, sizeof dc.secret) == 0;
  std::memset(dc.secret, 0, sizeof dc.secret);
  if (!secured) {
    std::printf("Internal error: Could not set CNIP tool parameters!\n");
    cnip_tool_shutdown(tool);
    return;
  }
  const cnip_addr peer{m.ip, m.port, 0};
  cnip_stat st{};
  const int got = cnip_tool_query_stat(tool, &peer, &st, 0, uint32_t(time_ms_to_ticks(kQueryMs)));
  // Shut down before the result is looked at, so that success and failure both release the tool.
  cnip_tool_shutdown(tool);
  if (got < 0) {
    std::printf("Could not retrieve status info for device '%s'!\n", m.name);
    return;
  }
  std::printf(
      "EIA852 Client Statistics\n========================\n\nDevice name   : %s\nIP address    : %s\nPort          : "
      "%u\n\n",
      m.name, UiIpText(m.ip), unsigned(m.port));
  UiPrintCnipStat(&st);
}

// "x": the channel and the server settings as far as they were read, as
// one change; a changed MD5 flag or secret goes to the router's own device
// in the same change.
void save(Copies* w) {
  if (!w->loaded || !running()) return;
  CfgChange change;
  ServerSettings* server = CsCfgEdit(change);
  if (server == nullptr) {
    report(kChnlWriteWarning, "Error setting channel configuration for CNIP device");
    return;
  }
  if (w->chnl_read) server->channel = w->chnl;
  if (w->cfg_read) server->flags = uint16_t(w->cfg.flags & CNIP_CS_API_FLAGS);
  // The secret is compared over its full length as bytes, not as text, so a zero byte inside it
  // does not end the comparison.
  const bool md5_changed = w->chnl_read && ((w->chnl.md5 & 1) != (w->as_loaded.md5 & 1) ||
                                            std::memcmp(w->chnl.secret, w->as_loaded.secret, sizeof w->chnl.secret) != 0);
  if (md5_changed) {
    // The router is a member of its own channel, so its device has to use the same authentication
    // as the channel. Being part of one change, both are committed together.
    cnip_dc* dc = CcCfgEdit(change);
    if (dc == nullptr) {
      report(kDevReadWarning, "Error reading device configuration from CNIP device");
    } else {
      dc->dev_flags = uint8_t((dc->dev_flags & ~CNIP_DEV_MD5) | ((w->chnl.md5 & 1) ? CNIP_DEV_MD5 : 0));
      std::memcpy(dc->secret, w->chnl.secret, sizeof dc->secret);
    }
  }
  if (change.commit() != CFG_OK) report(kChnlWriteWarning, "Error setting channel configuration for CNIP device");
}

// Returns either a literal or buf, so the text must not be used longer than the caller's buffer
// lives. The 8 bytes passed by the member menu hold 65535 and its terminator.
const char* port_text(uint16_t port, char* buf, size_t size) {
  if (port == 0) return "none";
  std::snprintf(buf, size, "%d", int(port));
  return buf;
}

// Counts a printed line; a full page waits for RETURN.
void count_line(int* lines) {
  if (++*lines > kPageLines) {
    ui_confirm(nullptr);
    *lines = 0;
  }
}

}  // namespace

// Edits a local record, so that 'q' leaves the server as it was; 'x' adds it for uid 0 and
// otherwise writes it back. The server must be running, since pCsCtx is used without a test.
void CNIPMemberConfigMenu(uint32_t uid) {
  cnip_cs_member_info m{};
  if (uid != 0 && cnip_cs_member_get(pCsCtx, uid, &m) < 0) {
    std::printf("\nCould not retrieve member info for member uid #%d\n", int(uid));
    return;
  }
  m.cr = nullptr;
  // The address of the router's own member is the router's: its first three keys are blanked and
  // refused, and only the name can be changed.
  const bool own = (m.flags & CNIP_CSDEV_LOCAL) != 0;
  for (;;) {
    std::printf(uid == 0 ? "\nAdd CNIP member\n===============\n" : "\nEdit CNIP member\n================\n");
    char port[8];
    const char* k1 = own ? "   " : "[1]";
    const char* k2 = own ? "   " : "[2]";
    const char* k3 = own ? "   " : "[3]";
    std::printf("%s IP Address          : %s\n", k1, UiIpOrNone(m.ip));
    std::printf("%s Port                : %s\n", k2, port_text(m.port, port, sizeof port));
    std::printf("%s NAT Address         : %s\n", k3, UiIpOrNone(m.nat_ip));
    std::printf("[4] Device name         : %s\n\n[q] Quit without saving\n[x] Exit and Save\n\nPlease choose: ",
                m.name);
    const int c = UiMenuChoice();
    switch (c) {
      case '1': {
        if (own) {
          UiInvalidChoice();
          break;
        }
        uint32_t ip = m.ip;
        std::printf("Enter device IP address: ");
        if (ui_scan_ip_addr(&ip) != 0 || !iph_verify_ip_addr(ip)) {
          std::printf("\nInvalid IP address!\n");
          break;
        }
        m.ip = ip;
        // A new member starts with port 0, which 'x' refuses; the default makes an address alone
        // enough to save it.
        if (m.port == 0) m.port = CNIP_DEV_PORT_DEFAULT;
        break;
      }
      case '2': {
        if (own) {
          UiInvalidChoice();
          break;
        }
        uint16_t p = m.port;
        std::printf("Enter device IP port: ");
        if (UiScanPort(&p) != 0) {
          std::printf("\nInvalid port number!\n");
          break;
        }
        m.port = p != 0 ? p : CNIP_DEV_PORT_DEFAULT;
        break;
      }
      case '3': {
        if (own) {
          UiInvalidChoice();
          break;
        }
        uint32_t ip = m.nat_ip;
        std::printf("Enter device NAT address: ");
        if (ui_scan_ip_addr(&ip) != 0 || (ip != 0 && !iph_verify_ip_addr(ip))) {
          std::printf("\nInvalid NAT address!\n");
          break;
        }
        m.nat_ip = ip;
        break;
      }
      case '4': {
        char line[256];
        std::printf("Enter device name: ");
        if (ui_scan_str(line, sizeof line) == 0) UiCopyText(m.name, sizeof m.name - 1, line);
        break;
      }
      case 'x':
        if (!iph_verify_ip_addr(m.ip)) {
          std::printf("Invalid IP address!\n");
          break;
        }
        if (m.port == 0) {
          std::printf("Invalid port number!\n");
          break;
        }
        // The form has no NAT port, so one read with the member is not carried over.
        m.nat_port = 0;
        if (uid == 0) {
          if (cnip_cs_member_add(pCsCtx, kChannel, &m) < 0) {
            report(kMemberAddWarning, "Error adding CC device to CS");
          } else {
            FreeChnlList(&cs_chnl_list);
          }
        } else if (cnip_cs_member_set(pCsCtx, &m) < 0) {
          report(kMemberUpdateWarning, "Error updating CC device to CS");
        }
        return;
      case 'q':
      case UI_END:
        return;
      default:
        UiInvalidChoice();
        break;
    }
  }
}

void PrintChnlMemberList() {
  // Rebuilt for each printout, so that the numbers shown are the ones ask_member looks up
  // afterwards.
  FreeChnlList(&cs_chnl_list);
  BuildChnlList(&cs_chnl_list);
  if (cs_chnl_list == nullptr) {
    std::printf("Could not retrieve channel list from CS!\n");
    return;
  }
  std::printf("List of channel members\n=======================\n\n");
  std::printf("%-*s  %-*s  %-*s  %-*s  %s\n", 5, "No", 20, "Name", 20, "IP Address", 18, "Status", "Flags");
  rule();
  // Starting at 2, the first pause comes after 22 counted lines and later ones after 24.
  int lines = 2;
  uint32_t group = 0;  // NAT address of the open group, 0 = none
  for (uint32_t i = 0; i < cs_chnl_list->count; ++i) {
    cnip_cs_member_info m{};
    // An unreadable member is skipped but keeps its number, because the number is its place in the
    // index.
    if (cnip_cs_member_get(pCsCtx, cs_chnl_list->entries[i].uid, &m) < 0) continue;
    // Relies on a list already grouped by NAT address and prints a heading when the address
    // changes. For addresses 0, A, A, B the first row stands alone, A opens with a rule and a
    // heading, and B first closes A's group with another rule.
    if (m.nat_ip != group) {
      if (group != 0) {
        rule();
        count_line(&lines);
      }
      if (m.nat_ip != 0) {
        rule();
        count_line(&lines);
        std::printf("%-*s%s\n", 29, "NAT Router", UiIpText(m.nat_ip));
        count_line(&lines);
      }
      group = m.nat_ip;
    }
    char number[8], address[24], flags[3] = {};
    // Rows behind a NAT router get a "+ ": the 12th entry prints as "+ 012", filling the column's
    // five places.
    std::snprintf(number, sizeof number, "%s%03d", group != 0 ? "+ " : "", int(i + 1));
    std::snprintf(address, sizeof address, "%s:%4d", UiIpText(m.ip), int(m.port));
    int f = 0;
    if (m.flags & CNIP_CSDEV_AUTO) flags[f++] = 'A';
    if (m.flags & CNIP_CSDEV_NO_EXTNAT) flags[f++] = 'X';
    std::printf("%-*s  %-*s  %-*s  %-*s  %s\n", 5, number, 20, m.name, 20, address, 18,
                cnip_cs_str_devcfgstate(m.cfg_state), flags);
    count_line(&lines);
  }
  rule();
  ui_confirm(nullptr);
}

void UiCSConfigMenu() {
  Copies w;
  for (;;) {
    // Also true on the pass after key 1 has started the server, which is how the fresh copies are
    // filled.
    if (running() && !w.loaded) load(&w);
    show(w);
    const int c = UiMenuChoice();
    if (c == '1') {
      key_start_stop(&w);
      continue;
    }
    if (c == '2') {
      key_port();
      continue;
    }
    if (c == 'q' || c == UI_END || c == 'x') {
      if (c == 'x') save(&w);
      break;
    }
    // The keys below use pCsCtx or the copies loaded from it, so they need a running server.
    if (!running()) {
      UiInvalidChoice();
      continue;
    }
    switch (c) {
      case '0': UiReadMd5Key(w.chnl.secret); break;
      case '3': {
        char line[256];
        std::printf("Enter new channel name: ");
        if (ui_scan_str(line, sizeof line) == 0) UiCopyText(w.chnl.name, sizeof w.chnl.name - 1, line);
        break;
      }
      case '4': key_sntp(&w, 0); break;
      case '5': key_sntp(&w, 1); break;
      case '6': key_timeout(&w); break;
      case '7':
        key_flag<uint16_t>("Select auto members support (0 - off, 1 - on): ", "auto members support", &w.cfg.flags,
                           CNIP_CS_AUTO_ADD);
        break;
      case '8':
        key_flag<uint16_t>("Select roaming members support (0 - off, 1 - on): ", "roaming members support",
                           &w.cfg.flags, CNIP_CS_ROAMING);
        break;
      case '9':
        key_flag<uint8_t>("Select MD5 authentication mode (0 - off, 1 - on): ", "MD5 authentication", &w.chnl.md5, 1);
        break;
      case 'a': CNIPMemberConfigMenu(0); break;
      case 'e': {
        const uint32_t uid = ask_member();
        if (uid != 0) CNIPMemberConfigMenu(uid);
        break;
      }
      case 'd': key_delete(); break;
      case 'n': key_enable(); break;
      case 's': key_statistics(); break;
      case 'l': PrintChnlMemberList(); break;
      case 'r':
        std::printf("Re-contacting devices ...\n");
        cnip_cs_chnl_refresh(pCsCtx, kChannel);
        PrintChnlMemberList();
        break;
      default: UiInvalidChoice(); break;
    }
  }
  // Both ways out pass here, so the secrets are cleared and the index is freed on 'q' as well as
  // on 'x'.
  w.wipe();
  FreeChnlList(&cs_chnl_list);
}
