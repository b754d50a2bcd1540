/*
 * Runs a dialogue on the console in which one copy of the IP configuration is edited until the
 * user saves or leaves. Each round prints the copy, reads one key and passes the copy to that
 * key's handler, which tries most new values on a second, temporary copy before taking them over.
 * In an automatic address mode the display turns to what the network stack uses, and the keys for
 * the static values are refused. Nothing reaches the running system before "x" hands the change to
 * the apply step; "q" and the end of the input return without it.
 */
#include "firmware/app/ipmenu.h"

#include <cstdio>
#include <cstring>

#include "firmware/app/cnipapply.h"
#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/uimenu.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/storage/systag.h"
#include "firmware/util/iph.h"
#include "firmware/util/ui.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"

namespace {

constexpr uint32_t kMacTag = 80;
constexpr size_t kNameMax = 255;

// The media words of the link menu, in its order.
constexpr uint32_t kLinkWords[] = {IFM_ETHER | IFM_AUTO, IFM_ETHER | IFM_100_TX | IFM_FDX,
                                   IFM_ETHER | IFM_100_TX | IFM_HDX, IFM_ETHER | IFM_10_T | IFM_FDX,
                                   IFM_ETHER | IFM_10_T | IFM_HDX};

// Decides both which address block is shown and whether keys 2, 3, 4, 6 and 7 are accepted.
bool automatic(const CnipConfigRecord& w) { return (w.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP)) != 0; }

// Expects host byte order: 0xC0A80101 prints as 192.168.1.1. Values taken from the stack must be
// converted before the call.
void print_dotted(const char* label, uint32_t ip_host) {
  std::printf("%s%u.%u.%u.%u\n", label, unsigned(ip_host >> 24), unsigned((ip_host >> 16) & 0xFF),
              unsigned((ip_host >> 8) & 0xFF), unsigned(ip_host & 0xFF));
}

// Shows the edited copy, so new values appear here before they are saved.
void show_static(const CnipConfigRecord& w) {
  std::printf("[2]  IP Address               : %s\n", UiIpText(w.ip));
  std::printf("[3]  IP Netmask               : %s\n", UiIpText(w.netmask));
  std::printf("[4]  IP Gateway               : %s\n", UiIpText(w.gateway));
  std::printf("[5]  Hostname                 : %s\n", w.host_name);
  std::printf("[6]  Domainname               : %s\n", w.domain_name);
  std::printf("[7]  DNS Servers              :");
  bool any = false;
  for (uint32_t d : w.dns) {
    // Empty server slots are skipped wherever they are, so the list has no gaps; "none" appears
    // only when all are 0.
    if (d == 0) continue;
    std::printf(" %s", UiIpText(d));
    any = true;
  }
  std::printf("%s\n", any ? "" : " none");
}

// What the stack runs with in an automatic mode.
void show_running(const CnipConfigRecord& w) {
  // The system runs in an automatic mode but has got no address yet, so there is nothing to ask
  // the stack for. The host name still comes from the copy, because key 5 works in this mode too;
  // the lines without a key number cannot be edited.
  if (bDHCP && !bDhcpSuccess) {
    std::printf(
        "     IP Address               : 0.0.0.0\n     IP Netmask               : 0.0.0.0\n     IP Gateway        "
        "       : 0.0.0.0\n[5]  Hostname                 : %s\n     Domainname               : \n     DNS Servers  "
        "            : none\n",
        w.host_name);
    return;
  }
  const CnipConfigRecord& stored = CnipConfig;
  // Started static with the gateway at the own address: the interface runs
  // without a subnet, the stored values tell what was meant.
  const bool no_subnet = !bDHCP && stored.gateway == stored.ip;
  print_dotted("     IP Address               : ", CnipEth0Address());
  if (no_subnet) {
    std::printf("     IP Netmask               : %s\n", UiIpText(stored.netmask));
  } else {
    uint32_t m = 0;
    // The interface delivers the mask in network order, hence the conversion below; a failed query
    // is shown as 0.0.0.0.
    if (rtems_bsdnet_ifconfig("eth0", BSD_SIOCGIFNETMASK, &m) != 0) m = 0;
    print_dotted("     IP Netmask               : ", bsd_ntohl(m));
  }
  uint32_t gw = bsd_ntohl(rtems_bsdnet_default_gateway.s_addr);
  // Without a subnet the stack may have no default gateway, so the stored one is shown in place of
  // 0.
  if (gw == 0 && no_subnet && stored.gateway != 0) gw = stored.gateway;
  std::printf("     IP Gateway               : %s\n", UiIpText(gw));
  std::printf("[5]  Hostname                 : %s\n", w.host_name);
  std::printf("     Domainname               : %s",
              rtems_bsdnet_domain_name != nullptr ? rtems_bsdnet_domain_name : "");
  std::printf("\n     DNS Servers              :");
  bool any = false;
  // The count is also held to the array size, so a larger count cannot read past the end.
  for (int i = 0; i < rtems_bsdnet_nameserver_count && i < BSDNET_NAMESERVERS_MAX; ++i) {
    const uint32_t d = bsd_ntohl(rtems_bsdnet_nameserver[i].s_addr);
    if (d == 0) continue;
    std::printf(" %s", UiIpText(d));
    any = true;
  }
  std::printf("%s\n", any ? "" : " none");
}

// A fixed address comes from the copy. With automatic discovery the result can only come from the
// running back-end, and only if the running configuration has discovery on as well: just after the
// user enables it in the menu, the line reads "Auto (unknown)". A successful query with address 0
// reads "no NAT", otherwise address and port are shown.
void show_nat(const CnipConfigRecord& w) {
  if (!(w.flags & CNIPCFG_AUTO_NAT)) {
    std::printf("[8]  NAT Address              : %s\n", UiIpOrNone(w.nat_ip));
    return;
  }
  char text[32] = "unknown";
  cnip_ccrtr_nat nat{};
  if ((CnipConfig.flags & CNIPCFG_AUTO_NAT) && pCnipCtx != nullptr && cnip_ccrtr_nat_get(pCnipCtx, &nat) == 0) {
    if (nat.ip != 0) {
      std::snprintf(text, sizeof text, "%s:%u", UiIpText(nat.ip), unsigned(nat.port));
    } else {
      std::snprintf(text, sizeof text, "no NAT");
    }
  }
  std::printf("[8]  NAT Address              : Auto (%s)\n", text);
}

void show_link(uint32_t link) {
  // A record without a link word is shown as automatic detection.
  if (link == 0) link = CNIP_LINK_AUTO;
  const char* speed = "unknown";
  // The mask leaves only the medium; the duplex bits are tested separately. The word for key 3 of
  // the link menu thus prints "100Mbps/Half-Duplex", and the automatic one prints no duplex.
  switch (link & IFM_TMASK) {
    case IFM_AUTO: speed = "Auto Detect"; break;
    case IFM_10_T: speed = "10Mbps"; break;
    case IFM_100_TX: speed = "100Mbps"; break;
    default: break;
  }
  std::printf("[b]  Link Speed & Duplex      : %s%s%s\n", speed, (link & IFM_HDX) ? "/Half-Duplex" : "",
              (link & IFM_FDX) ? "/Full-Duplex" : "");
}

void show(const CnipConfigRecord& w) {
  std::printf("\nIP Configuration Menu\n=====================\n");
  // BOOTP takes precedence in the display if both bits are set.
  const char* mode = (w.flags & CNIPCFG_BOOTP) ? "BOOTP" : (w.flags & CNIPCFG_DHCP) ? "DHCP" : "disabled";
  std::printf("[1]  DHCP/BOOTP               : %s\n", mode);
  if (automatic(w)) {
    show_running(w);
  } else {
    show_static(w);
  }
  show_nat(w);
  std::printf("[9]  MAC Address              :");
  for (uint8_t b : w.mac) std::printf(" %02X", b);
  std::printf("%s\n", (w.flags & CNIPCFG_OWN_MAC) ? "" : " (factory default)");
  std::printf("\n[0]  Multicast Address        : %s\n",
              w.mcast_cnt == 1 && w.mcast_ip != 0 ? UiIpText(w.mcast_ip) : "none");
  std::printf("[a]  Connection Keep Alive    : ");
  if (w.flags & CNIPCFG_KEEPALIVE) {
    // A keep-alive address of 0 stands for the automatic one.
    std::printf("enabled (IP %s, interval %u s)\n", w.keepalive_ip != 0 ? UiIpText(w.keepalive_ip) : "auto",
                unsigned(w.keepalive_interval));
  } else {
    std::printf("disabled\n");
  }
  show_link(w.link);
  std::printf("\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: ");
}

// An address typed at the prompt into *ip (kept on an empty line): false
// for one that cannot be read.
bool scan_ip(const char* prompt, uint32_t* ip) {
  std::printf("%s", prompt);
  return ui_scan_ip_addr(ip) == 0;
}

void invalid_ip() { std::printf("\nInvalid IP address!\n"); }

// A copy with one value changed, for the record's rules.
template <typename Edit>
bool breaks(const CnipConfigRecord& w, uint32_t rules, Edit edit) {
  // The edit touches only this temporary copy, so a refused value leaves the caller's record as it
  // was. The rules mask limits the check to the fields in question; otherwise a fault elsewhere in
  // the record would block this entry.
  CnipConfigRecord t = w;
  edit(t);
  return CnipCfgCheck(t, rules) != 0;
}

// The netmask rule: none gets the guess; one that does not fit the address
// gets it with the warning.
void fit_netmask(CnipConfigRecord* w) {
  if (CnipCfgFitNetmask(w)) {
    std::printf(
        "\nWARNING: IP netmask is not valid for this IP address!\n         The IP netmask was reset to a default value "
        "...\n");
  }
}

// A gateway is valid only relative to address and netmask, so this runs after a change to any of
// the three. It is silent when nothing had to be replaced.
void check_gateway(CnipConfigRecord* w) {
  if (!CnipCfgFitGateway(w, false)) return;
  std::printf(
      "\nWARNING: IP gateway address is not valid for this IP address/netmask combination!\n         The IP gateway "
      "address was reset to a default value ...\n");
}

void key_auto_mode(CnipConfigRecord* w) {
  std::printf("Select auto IP mode (0 - disabled, 1 - BOOTP, 2 - DHCP): ");
  // Both mode bits are cleared first, so BOOTP and DHCP are never set together here, while the
  // other flags survive. The static address fields are not touched and are back in the menu once
  // the mode is disabled again.
  const uint8_t off = uint8_t(w->flags & ~(CNIPCFG_BOOTP | CNIPCFG_DHCP));
  switch (UiMenuChoice()) {
    case '0':
      w->flags = off;
      std::printf("Auto IP mode disabled...\n");
      break;
    case '1':
      w->flags = uint8_t(off | CNIPCFG_BOOTP);
      std::printf("BOOTP enabled...\n");
      break;
    case '2':
      w->flags = uint8_t(off | CNIPCFG_DHCP);
      std::printf("DHCP enabled...\n");
      break;
    default:
      UiInvalidChoice();
      break;
  }
}

// The order matters: the address is accepted first, then the netmask is fitted to it, and only
// then can a missing gateway be guessed, because the guess uses both. A refused address changes
// nothing.
void key_address(CnipConfigRecord* w) {
  uint32_t ip = w->ip;
  if (!scan_ip("Enter new IP address: ", &ip) ||
      breaks(*w, CNIPCFG_BAD_IP | CNIPCFG_BAD_BROADCAST, [ip](CnipConfigRecord& t) { t.ip = ip; })) {
    invalid_ip();
    return;
  }
  w->ip = ip;
  fit_netmask(w);
  if (w->gateway == 0) w->gateway = iph_guess_gateway(w->ip, w->netmask);
  check_gateway(w);
}

void key_netmask(CnipConfigRecord* w) {
  uint32_t m = w->netmask;
  if (!scan_ip("Enter new IP netmask: ", &m)) return;
  // Taken over without a trial, unlike the address: fit_netmask replaces a mask that does not fit,
  // and the gateway is then checked against the mask that remains.
  w->netmask = m;
  fit_netmask(w);
  check_gateway(w);
}

void key_gateway(CnipConfigRecord* w) {
  uint32_t g = w->gateway;
  if (!scan_ip("Enter new gateway address: ", &g)) return;
  w->gateway = g;
  check_gateway(w);
}

void key_name(const char* prompt, char* field) {
  std::printf("%s", prompt);
  char line[kNameMax + 1];
  // The text is read into a local line first, so a failed read keeps the old name.
  if (ui_scan_str(line, sizeof line) != 0) return;
  UiCopyText(field, kNameMax, line);
}

// Asks for the three servers in turn and repeats the question for one until its address is
// accepted. Each accepted address is kept, even when the input ends before the next.
void key_dns(CnipConfigRecord* w) {
  for (int i = 0; i < 3; ++i) {
    for (;;) {
      uint32_t d = w->dns[i];
      std::printf("Enter new address of DNS server %i: ", i + 1);
      const bool read = ui_scan_ip_addr(&d) == 0;
      // The rule bits of the three servers follow one another, so shifting by i picks the bit of
      // the server being asked for.
      if (read && !breaks(*w, CNIPCFG_BAD_DNS1 << i, [i, d](CnipConfigRecord& t) { t.dns[i] = d; })) {
        w->dns[i] = d;
        break;
      }
      invalid_ip();
      // At the end of the input every further read would fail, and the loop would repeat the
      // prompt forever.
      if (std::feof(stdin)) return;
    }
  }
}

void key_nat(CnipConfigRecord* w) {
  // The running configuration is asked here, not the copy: with CNIPCFG_CS set there, the question
  // about discovery is skipped and only an address can be entered.
  if (!(CnipConfig.flags & CNIPCFG_CS)) {
    std::printf("Enable automatic NAT router discovery (y/n): ");
    const int a = UiYesNo();
    if (a == 'y') {
      w->flags |= CNIPCFG_AUTO_NAT;
      // Discovery and a fixed address exclude each other, so the fixed one is dropped.
      w->nat_ip = 0;
      return;
    }
    if (a != 'n') {
      if (a != UI_END) UiInvalidChoice();
      return;
    }
    // Discovery is off from here on, even if the address that follows is refused and the earlier
    // nat_ip stays.
    w->flags = uint8_t(w->flags & ~CNIPCFG_AUTO_NAT);
  }
  uint32_t nat = w->nat_ip;
  if (!scan_ip("Enter new NAT address: ", &nat) || breaks(*w, CNIPCFG_BAD_NAT, [nat](CnipConfigRecord& t) { t.nat_ip = nat; })) {
    invalid_ip();
    return;
  }
  w->nat_ip = nat;
}

// Clears the override and restores the address from the tag. Only a full six-byte tag is copied;
// after a missing or short one the bytes in the record stay as they are.
void factory_mac(CnipConfigRecord* w) {
  w->flags = uint8_t(w->flags & ~CNIPCFG_OWN_MAC);
  uint8_t tag[6] = {};
  if (_systag_read(kMacTag, tag, sizeof tag) == int(sizeof tag)) std::memcpy(w->mac, tag, sizeof tag);
}

void key_mac(CnipConfigRecord* w) {
  std::printf("Override factory MAC address (y/n): ");
  const int a = UiYesNo();
  if (a == 'y') {
    w->flags |= CNIPCFG_OWN_MAC;
    std::printf("Enter new 6-byte MAC address (hex): ");
    // The bytes are read straight into the record, so a failed read is undone through factory_mac,
    // which also takes back the flag set above.
    if (ui_scan_hex_addr(w->mac, sizeof w->mac) != 0) factory_mac(w);
  } else if (a == 'n') {
    factory_mac(w);
  } else if (a != UI_END) {
    UiInvalidChoice();
  }
}

// Entering 0 removes the multicast address. Any other address is tried together with a count of 1,
// since the menu manages a single one, and both fields are set only when it passes.
void key_multicast(CnipConfigRecord* w) {
  uint32_t m = w->mcast_ip;
  std::printf("Enter new multicast address: ");
  if (ui_scan_ip_addr(&m) != 0) return;
  if (m == 0) {
    w->mcast_cnt = 0;
    w->mcast_ip = 0;
    return;
  }
  if (breaks(*w, CNIPCFG_BAD_MCAST, [m](CnipConfigRecord& t) {
        t.mcast_cnt = 1;
        t.mcast_ip = m;
      })) {
    std::printf("\nInvalid multicast address!\n");
    return;
  }
  w->mcast_ip = m;
  w->mcast_cnt = 1;
}

// The interval of the keep-alive into *w: false when out of range (said).
bool scan_interval(CnipConfigRecord* w) {
  // The trial switches keep-alive on, because the interval has to be valid for that state even
  // while the record still has it off. An interval of 0 is refused.
  unsigned v = w->keepalive_interval;
  std::printf("Enter keep alive interval (seconds): ");
  if (ui_scan_int(&v) != 0 || breaks(*w, CNIPCFG_BAD_INTERVAL, [v](CnipConfigRecord& t) {
        t.flags |= CNIPCFG_KEEPALIVE;
        t.keepalive_interval = v;
      })) {
    std::printf("Valid range is 1 to 86400!\n");
    return false;
  }
  w->keepalive_interval = v;
  return true;
}

void key_keepalive(CnipConfigRecord* w) {
  std::printf("Select connection keep alive mode\n(0 - disabled, 1 - auto IP, 2 - custom IP): ");
  switch (UiMenuChoice()) {
    case '0':
      // Only the flag and the address are reset; the interval stays and is the starting value when
      // keep-alive is enabled again.
      w->flags = uint8_t(w->flags & ~CNIPCFG_KEEPALIVE);
      w->keepalive_ip = 0;
      std::printf("Connection keep alive disabled...\n");
      break;
    case '1':
      // The interval comes first, so a refused one leaves the previous mode in force.
      if (!scan_interval(w)) break;
      w->flags |= CNIPCFG_KEEPALIVE;
      w->keepalive_ip = 0;
      std::printf("Connection keep alive set to auto IP...\n");
      break;
    case '2': {
      uint32_t ip = w->keepalive_ip;
      // A custom address is one: 0 stands for the automatic one.
      if (!scan_ip("Please enter IP address (for PING): ", &ip) || ip == 0 ||
          breaks(*w, CNIPCFG_BAD_KEEPALIVE_IP, [ip](CnipConfigRecord& t) {
            t.flags |= CNIPCFG_KEEPALIVE;
            t.keepalive_ip = ip;
          })) {
        invalid_ip();
        break;
      }
      w->keepalive_ip = ip;
      if (!scan_interval(w)) break;
      w->flags |= CNIPCFG_KEEPALIVE;
      std::printf("Connection keep alive set to custom IP...\n");
      break;
    }
    default:
      UiInvalidChoice();
      break;
  }
}

void key_link(CnipConfigRecord* w) {
  std::printf(
      "Change Link Speed & Duplex\n==========================\n\n[1]  Auto Detect (default)\n[2]  "
      "100Mbps/Full-Duplex\n[3]  100Mbps/Half-Duplex\n[4]  10Mbps/Full-Duplex\n[5]  10Mbps/Half-Duplex\n\nPlease "
      "choose: ");
  const int c = UiMenuChoice();
  if (c >= '1' && c <= '5') {
    // Key '3' gives index 2, the word for 100 Mbit/s half duplex. The range check above keeps the
    // index within the five entries.
    w->link = kLinkWords[c - '1'];
  } else {
    UiInvalidChoice();
  }
}

// "x": the menu's copy applied and stored, when it changed anything.
void save(CfgChange& change) {
  // An unchanged copy is neither applied nor stored, and the user gets no reset notice.
  if (!change.changed(kCnipConfigRecord)) return;
  // A set of bits, one for each setting that is applied at once, so several messages can appear
  // after one save.
  uint32_t failed = 0;
  CnipCfgApply(change, 0, &failed);
  if (failed & CNIPAPPLY_LINK) std::printf("Could not set link speed & duplex!\n");
  if (failed & CNIPAPPLY_HOSTNAME) std::printf("Could not set hostname!\n");
  if (failed & CNIPAPPLY_AUTO_NAT) std::printf("Could not enable/disable automatic NAT discovery!\n");
  ui_confirm("Changes will take effect after a reset!");
}

}  // namespace

void UiIPConfigMenu() {
  // The menu edits a copy of the record as one change.
  CfgChange change;
  // The copy belongs to the change, so edits through w are what save later finds in it. The change
  // must therefore live as long as the loop; without a copy the menu does not open.
  CnipConfigRecord* copy = CnipCfgEdit(change);
  if (copy == nullptr) return;
  CnipConfigRecord& w = *copy;
  for (;;) {
    show(w);
    const int c = UiMenuChoice();
    // Worked out anew in each round, so a mode chosen with key 1 opens or closes the static keys
    // from the next key on.
    const bool fixed = !automatic(w);
    switch (c) {
      case '1': key_auto_mode(&w); break;
      case '2': if (fixed) key_address(&w); else UiInvalidChoice(); break;
      case '3': if (fixed) key_netmask(&w); else UiInvalidChoice(); break;
      case '4': if (fixed) key_gateway(&w); else UiInvalidChoice(); break;
      case '5': key_name("Enter new hostname: ", w.host_name); break;
      case '6': if (fixed) key_name("Enter new domainname: ", w.domain_name); else UiInvalidChoice(); break;
      case '7': if (fixed) key_dns(&w); else UiInvalidChoice(); break;
      case '8': key_nat(&w); break;
      case '9': key_mac(&w); break;
      case '0': key_multicast(&w); break;
      case 'a': key_keepalive(&w); break;
      case 'b': key_link(&w); break;
      case 'x': save(change); return;
      case 'q':
      // The end of the input counts as "q"; treated as an invalid key it would keep the loop
      // running without a reader.
      case UI_END: return;
      default: UiInvalidChoice(); break;
    }
  }
}
