// What the stack keeps of the network configuration (host name, domain
// name, gateway, name servers, routes) and its statistics printers, in the
// board stack's own terms.  The simulated LAN has no router and no name
// server: the stack keeps what it is given, shows it, and says on standard
// error (board_note) what the host does not apply.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bsdnet/mbuf.h"
#include "platform/bsdnet/netconf.h"
#include "platform/bsdnet/socket.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/board_note.h"
#include "platform/media/landir.h"

bsd_in_addr rtems_bsdnet_default_gateway = {0};
// Valid entries are packed from index 0, and rtems_bsdnet_nameserver_count tells how many count.
// Slots beyond it may hold old values.
bsd_in_addr rtems_bsdnet_nameserver[BSDNET_NAMESERVERS_MAX] = {};
int rtems_bsdnet_nameserver_count = 0;
// Heap copy owned here, null when no domain name is set. It is replaced by freeing the old string
// first.
char* rtems_bsdnet_domain_name = nullptr;

namespace {

struct Route {
  uint32_t dst = 0;  // network order
  uint32_t gateway = 0;
  uint32_t netmask = 0;
  int flags = 0;
};

// While name_registered is true, the LAN directory holds an entry under hostname. The entry must
// be removed before hostname changes, as the old name is needed to find it.
struct Conf {
  std::string hostname;
  bool name_registered = false;
  std::vector<Route> routes;
};
Conf g;

// The longest dotted address takes 16 bytes with its terminator. Returning a string gives each
// call its own storage, so several can appear in one printf.
std::string text(uint32_t addr_net) {
  char b[20];
  bsd_inet_ntoa_r(bsd_in_addr{addr_net}, b, sizeof b);
  return b;
}

// A null address reads as 0, so a default route may be given with null destination and mask.
uint32_t addr_of(const bsd_sockaddr* sa) { return sa != nullptr ? bsd_sockaddr_in_addr(*sa) : 0; }

// The address the host name stands for: the interface's on the LAN, else
// the host address.
uint32_t named_address() {
  ifnet* ifp = ifunit("eth0");
  uint32_t a = ifp != nullptr ? ifp->if_addr : 0;
  return a != 0 ? a : bsdnet_host_address();
}

// Removes the entry and adds it anew, so that it carries the current address. If adding fails, the
// flag stays false and the next address change tries again.
void register_name() {
  if (g.name_registered) media::landir::remove_name(g.hostname);
  g.name_registered = false;
  if (g.hostname.empty()) return;
  g.name_registered = media::landir::add_name(g.hostname, named_address());
}

}  // namespace

// Fields that are null leave the present settings alone. The host and domain names are copied, so
// their strings need not outlive the call.
void bsdnet_conf_apply(const rtems_bsdnet_config* config) {
  if (config == nullptr) return;
  if (config->hostname != nullptr) bsd_sethostname(config->hostname, std::strlen(config->hostname));
  if (config->domainname != nullptr) {
    std::free(rtems_bsdnet_domain_name);
    rtems_bsdnet_domain_name = strdup(config->domainname);
  }
  if (config->gateway != nullptr) {
    bsd_in_addr gw{};
    if (bsd_inet_aton(config->gateway, &gw) == 1 && gw.s_addr != 0) {
      rtems_bsdnet_default_gateway = gw;
      board_note::line("bsdnet: default gateway %s kept; the simulated LAN has no router", config->gateway);
    }
  }
  int n = 0;
  for (const char* ns : config->name_server) {
    bsd_in_addr a{};
    // Null, unreadable and zero entries are skipped without leaving a gap: if only the second of
    // three is usable, it lands in slot 0 and the count becomes 1. If none is usable, the previous
    // list stays.
    if (ns != nullptr && bsd_inet_aton(ns, &a) == 1 && a.s_addr != 0 && n < BSDNET_NAMESERVERS_MAX) {
      rtems_bsdnet_nameserver[n++] = a;
    }
  }
  if (n > 0) {
    rtems_bsdnet_nameserver_count = n;
    board_note::line("bsdnet: %d name server(s) kept; names resolve only among the boards of the simulated LAN", n);
  }
}

// Unlike bsdnet_conf_apply, this replaces everything: a gateway of 0 clears the old one, and a
// count of 0 empties the server list. Zero servers are skipped, so 0, A, B is kept as A, B with a
// count of 2.
void bsdnet_conf_lease(uint32_t gateway, const uint32_t* dns, int count) {
  rtems_bsdnet_default_gateway = bsd_in_addr{gateway};
  std::memset(rtems_bsdnet_nameserver, 0, sizeof rtems_bsdnet_nameserver);
  int n = 0;
  for (int i = 0; i < count && n < BSDNET_NAMESERVERS_MAX; ++i) {
    if (dns[i] != 0) rtems_bsdnet_nameserver[n++] = bsd_in_addr{dns[i]};
  }
  rtems_bsdnet_nameserver_count = n;
}

void bsdnet_conf_address_changed() {
  if (!g.hostname.empty()) register_name();
}

void bsdnet_conf_reset() {
  // Must come before the record is cleared, because the directory entry is removed by its name.
  if (g.name_registered) media::landir::remove_name(g.hostname);
  g = Conf{};
  rtems_bsdnet_default_gateway = bsd_in_addr{0};
  std::memset(rtems_bsdnet_nameserver, 0, sizeof rtems_bsdnet_nameserver);
  rtems_bsdnet_nameserver_count = 0;
  std::free(rtems_bsdnet_domain_name);
  rtems_bsdnet_domain_name = nullptr;
}

// ---- host name ------------------------------------------------------------------------

int bsd_gethostname(char* name, size_t len) {
  if (name == nullptr) {
    errno = BSD_EFAULT;
    return -1;
  }
  if (len == 0) {
    errno = BSD_EINVAL;
    return -1;
  }
  // A name that does not fit is cut, still terminated, and reported as success: "board12" with a
  // len of 6 gives "board".
  std::snprintf(name, len, "%s", g.hostname.c_str());
  return 0;
}

int bsd_sethostname(const char* name, size_t len) {
  if (name == nullptr || len > 255) {
    errno = name == nullptr ? BSD_EFAULT : BSD_EINVAL;
    return -1;
  }
  // Stops at len or at a terminator, whichever comes first, so the name need not be terminated. An
  // empty name is accepted and just withdraws the directory entry.
  std::string n(name, strnlen(name, len));
  // The old entry goes while g.hostname still holds its name; register_name would otherwise look
  // for the new one.
  if (g.name_registered) media::landir::remove_name(g.hostname);
  g.name_registered = false;
  g.hostname = n;
  register_name();
  return 0;
}

// ---- routes ---------------------------------------------------------------------------

int rtems_bsdnet_rtrequest(int req, const bsd_sockaddr* dst, const bsd_sockaddr* gateway,
                           const bsd_sockaddr* netmask, int flags, void** ret) {
  if (ret != nullptr) *ret = nullptr;
  Route r;
  r.dst = addr_of(dst);
  r.gateway = addr_of(gateway);
  r.netmask = addr_of(netmask);
  r.flags = flags;
  // A route is known by destination and mask alone. Adding the same network through another
  // gateway fails with BSD_EEXIST, and a delete need not name the right gateway.
  auto same = [&](const Route& o) { return o.dst == r.dst && o.netmask == r.netmask; };
  if (req == BSD_RTM_ADD) {
    for (Route& o : g.routes) {
      if (same(o)) {
        errno = BSD_EEXIST;
        return -1;
      }
    }
    g.routes.push_back(r);
    // Destination and mask both 0 mean the default route, so its gateway also becomes the stack's
    // default gateway.
    if (r.dst == 0 && r.netmask == 0 && r.gateway != 0) rtems_bsdnet_default_gateway = bsd_in_addr{r.gateway};
    // A route via the interface's own address keeps every destination on
    // the link: nothing a router would be needed for.
    ifnet* ifp = ifunit("eth0");
    if (ifp == nullptr || r.gateway != ifp->if_addr) {
      board_note::line("bsdnet: route to %s mask %s via %s kept; the simulated LAN has no router", text(r.dst).c_str(),
                       text(r.netmask).c_str(), text(r.gateway).c_str());
    }
    return 0;
  }
  if (req == BSD_RTM_DELETE) {
    for (auto it = g.routes.begin(); it != g.routes.end(); ++it) {
      if (same(*it)) {
        // The entry is examined before the erase, which invalidates the iterator.
        if (it->dst == 0 && it->netmask == 0) rtems_bsdnet_default_gateway = bsd_in_addr{0};
        g.routes.erase(it);
        return 0;
      }
    }
    errno = BSD_ESRCH;
    return -1;
  }
  errno = BSD_EINVAL;
  return -1;
}

// ---- statistics -------------------------------------------------------------------------

void rtems_bsdnet_show_if_stats() {
  for (const char* name : {"eth0"}) {
    ifnet* ifp = ifunit(name);
    if (ifp == nullptr) continue;
    std::printf("************ INTERFACE %s ************\n", name);
    std::printf("  Address:%-15s  Net mask:%-15s  Flags:%s%s\n", text(ifp->if_addr).c_str(),
                text(ifp->if_netmask).c_str(), (ifp->if_flags & BSD_IFF_UP) ? " Up" : " Down",
                (ifp->if_flags & BSD_IFF_RUNNING) ? " Running" : "");
    std::printf("  Host address:%s\n", text(bsdnet_host_address()).c_str());
    std::printf("  Rx packets:%10u  Rx bytes:%10u  Tx packets:%10u  Tx bytes:%10u\n", ifp->if_ipackets,
                ifp->if_ibytes, ifp->if_opackets, ifp->if_obytes);
  }
}

void rtems_bsdnet_show_mbuf_stats() {
  std::printf("************ MBUF STATISTICS ************\n");
  std::printf("  mbufs:%u (%u free)  clusters:%u (%u free)  drops:%u\n", mbstat.m_mbufs, mbstat.m_mbfree,
              mbstat.m_clusters, mbstat.m_clfree, mbstat.m_drops);
}

void rtems_bsdnet_show_ip_stats() {
  const bsdnet_stats& s = bsdnet_stats_get();
  std::printf("************ IP Statistics ************\n");
  // These totals add UDP and ICMP echo counts: 10 UDP datagrams and 2 echo requests show as 12
  // sent. TCP traffic is not part of them.
  std::printf("  Datagrams sent:%10u  Datagrams received:%10u\n", s.udp_sent + s.icmp_echo_sent,
              s.udp_received + s.icmp_echo_replies);
  std::printf("  Datagrams sent to an unreachable address:%10u\n", s.ip_unreachable);
  std::printf("  Multicast datagrams sent:%10u\n", s.ip_multicast_sent);
}

void rtems_bsdnet_show_inet_routes() {
  std::printf("Destination     Gateway/Mask    Flags\n");
  for (const Route& r : g.routes) {
    // The second column shows the mask when the route has no gateway. The temporary strings live
    // until printf returns, so their c_str pointers stay valid.
    std::printf("%-15s %-15s %s%s%s\n", r.dst == 0 && r.netmask == 0 ? "default" : text(r.dst).c_str(),
                text(r.gateway != 0 ? r.gateway : r.netmask).c_str(), (r.flags & BSD_RTF_UP) ? "U" : "",
                (r.flags & BSD_RTF_GATEWAY) ? "G" : "", (r.flags & BSD_RTF_HOST) ? "H" : "");
  }
}

void rtems_bsdnet_show_tcp_stats() {
  const bsdnet_stats& s = bsdnet_stats_get();
  std::printf("************ TCP Statistics ************\n");
  std::printf("  Connections initiated:%10u  Connections accepted:%10u  Reset by peer:%10u\n", s.tcp_connects,
              s.tcp_accepts, s.tcp_resets);
  std::printf("  Bytes sent:%10u  Bytes received:%10u\n", s.tcp_sent, s.tcp_received);
}

void rtems_bsdnet_show_udp_stats() {
  const bsdnet_stats& s = bsdnet_stats_get();
  std::printf("************ UDP Statistics ************\n");
  std::printf("  Datagrams sent:%10u  Datagrams received:%10u  Send errors:%10u\n", s.udp_sent, s.udp_received,
              s.udp_send_errors);
}

void rtems_bsdnet_show_icmp_stats() {
  std::printf("************ ICMP Statistics ************\n");
  const bsdnet_stats& s = bsdnet_stats_get();
  // The same two counters also go into the totals of rtems_bsdnet_show_ip_stats.
  std::printf("  Echo requests sent:%10u  Echo replies received:%10u\n", s.icmp_echo_sent, s.icmp_echo_replies);
}
