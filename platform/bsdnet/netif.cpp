// The interface side of the board's network stack: driver names, Ethernet
// input (with ARP's look for a station that uses the interface's address)
// and output, address conflicts, the stack's start and stop, and I/O
// control by interface name.
#include "platform/bsdnet/netif.h"

#include "platform/bsdnet/netif_model.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "platform/bsdnet/dhcp.h"
#include "platform/bsdnet/netconf.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/media/landir.h"

namespace {

// The input hook of the platform and tests.
struct Input {
  bsdnet_input_hook hook = nullptr;
  void* hook_ctx = nullptr;
};
// Shared by bsdnet_set_input_hook, ether_input and bsdnet_shutdown; a null hook means that input
// frames are not copied for anyone.
Input g;

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Keeps one conflict per interface, so a later one overwrites an earlier one that nobody has
// collected. A nonzero if_conflict.addr is what marks the record as filled, which is why callers
// make sure the address is not 0 first.
void record_conflict(ifnet* ifp, uint32_t addr, const uint8_t* mac) {
  char text[INET_ADDRSTRLEN];
  in_addr ia{};
  ia.s_addr = addr;
  inet_ntop(AF_INET, &ia, text, sizeof text);
  std::printf("arp: %02x:%02x:%02x:%02x:%02x:%02x is using my IP address %s!\n", mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5], text);
  ifp->if_conflict.addr = addr;
  std::memcpy(ifp->if_conflict.mac, mac, 6);
}

// ARP: a reply or request whose sender claims our address, from a station
// that is not us, is recorded.
void arp_check(ifnet* ifp, const bsd_ether_header* eh, const mbuf* m) {
  // The ARP body may be spread over several mbufs, so it is copied into one flat buffer; a shorter
  // payload is ignored.
  uint8_t arp[28];
  if (m_copydata(m, arp, sizeof arp) < sizeof arp) return;
  // The fixed offsets below (sender MAC at 8, sender IP at 14) hold only for Ethernet with IPv4,
  // that is, for address lengths 6 and 4. Other ARP kinds must be turned away before those bytes
  // are read.
  if (be16(arp) != 1 || be16(arp + 2) != 0x0800 || arp[4] != 6 || arp[5] != 4) return;
  uint32_t spa;
  std::memcpy(&spa, arp + 14, 4);
  const uint8_t* sha = arp + 8;
  const arpcom* ac = reinterpret_cast<const arpcom*>(ifp);
  // Both sides are in network order, so they compare without conversion. The test for 0 matters:
  // an ARP probe carries sender address 0 and would otherwise match an interface that has no
  // address yet.
  if (ifp->if_addr == 0 || spa != ifp->if_addr) return;
  if (std::memcmp(sha, ac->ac_enaddr, 6) == 0) return;
  (void)eh;
  record_conflict(ifp, spa, sha);
}

// Takes dotted-decimal text and gives network order. On failure *out is left alone, so the start
// can skip a missing or malformed address or mask and keep what the interface had.
bool parse_addr(const char* text, uint32_t* out) {
  if (text == nullptr) return false;
  in_addr ia{};
  if (inet_pton(AF_INET, text, &ia) != 1) return false;
  *out = ia.s_addr;
  return true;
}

// What follows the board's interface address: the socket side maps it on
// the simulated LAN, the host name's entry stands for it.
void socket_side_follows(void*, const ifnet* ifp) { bsdnet_interface_address(ifp->if_addr); }
void host_name_follows(void*, const ifnet*) { bsdnet_conf_address_changed(); }

}  // namespace

// ---- interfaces -------------------------------------------------------------------------

int rtems_bsdnet_parse_driver_name(const bsdnet_ifconfig* config, char** name_out) {
  if (config == nullptr || config->name == nullptr) return -1;
  const char* s = config->name;
  size_t len = std::strlen(s);
  // Walks back over the trailing digits: for "eth12" i stops at 3, the name part is "eth" and the
  // unit becomes 1 * 10 + 2 = 12.
  size_t i = len;
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  // Refuses a name without a number, one made of digits alone, and more than four digits, so the
  // unit stays within 0 to 9999 and cannot overflow.
  if (i == len || i == 0 || len - i > 4) return -1;
  if (name_out != nullptr) {
    char* n = static_cast<char*>(bsdnet_malloc(i + 1, M_NOWAIT));
    if (n == nullptr) return -1;
    std::memcpy(n, s, i);
    *name_out = n;
  }
  int unit = 0;
  for (size_t k = i; k < len; ++k) unit = unit * 10 + (s[k] - '0');
  return unit;
}

void ether_ifattach(ifnet* ifp) {
  // A driver that chose its own MTU before attaching keeps it.
  if (ifp != nullptr && ifp->if_mtu == 0) ifp->if_mtu = 1500;
}

int ether_ioctl(ifnet* ifp, uint32_t command, void* data) {
  if (ifp == nullptr || data == nullptr) return 22;
  bsd_ifreq* ifr = static_cast<bsd_ifreq*>(data);
  switch (command) {
    case BSD_SIOCSIFADDR:
      ifp->if_addr = bsd_sockaddr_in_addr(ifr->addr);
      bsdnet_note_address(ifp);
      // Only the first address starts the driver. The flag is set before if_init, so the init
      // routine already sees the interface as up and a later address change does not run it again.
      if (!(ifp->if_flags & BSD_IFF_UP)) {
        ifp->if_flags |= BSD_IFF_UP;
        if (ifp->if_init != nullptr) ifp->if_init(ifp->if_softc);
      }
      return 0;
    // Answers with the station's MAC, whereas rtems_bsdnet_ifconfig answers the same command
    // itself with the IP address and does not come here.
    case BSD_SIOCGIFADDR: {
      const arpcom* ac = reinterpret_cast<const arpcom*>(ifp);
      std::memset(&ifr->addr, 0, sizeof ifr->addr);
      ifr->addr.sa_len = 6;
      std::memcpy(ifr->addr.sa_data, ac->ac_enaddr, 6);
      return 0;
    }
    default:
      return 22;
  }
}

// Consumes m on every path, so the driver must not touch it after the call. The ARP check runs
// before the hook, so a conflict is already recorded when the hook sees the frame.
void ether_input(ifnet* ifp, bsd_ether_header* eh, mbuf* m) {
  if (ifp == nullptr || eh == nullptr) {
    m_freem(m);
    return;
  }
  ++ifp->if_ipackets;
  // The payload length is known only from a packet header; without one the frame counts as the 14
  // header bytes alone.
  size_t len = m != nullptr && (m->m_flags & M_PKTHDR) ? size_t(m->m_pkthdr.len) : 0;
  ifp->if_ibytes += uint32_t(len + BSD_ETHER_HDR_LEN);
  uint16_t type = be16(eh->ether_type);
  if (type == 0x0806 && m != nullptr) arp_check(ifp, eh, m);
  if (g.hook != nullptr) {
    // The hook gets one contiguous copy, valid only during the call; it is built only when a hook
    // is set.
    std::vector<uint8_t> frame(BSD_ETHER_HDR_LEN + len);
    std::memcpy(frame.data(), eh, BSD_ETHER_HDR_LEN);
    if (m != nullptr) m_copydata(m, frame.data() + BSD_ETHER_HDR_LEN, len);
    g.hook(g.hook_ctx, ifp, frame);
  }
  m_freem(m);
}

mbuf* if_dequeue(ifqueue* q) {
  mbuf* m = q->ifq_head;
  if (m == nullptr) return nullptr;
  q->ifq_head = m->m_nextpkt;
  // When the last frame leaves, the tail must go too, or the next ether_output_frame would link
  // its frame behind one the driver already owns.
  if (q->ifq_head == nullptr) q->ifq_tail = nullptr;
  m->m_nextpkt = nullptr;
  --q->ifq_len;
  return m;
}

bool if_queue_empty(const ifqueue* q) { return q->ifq_head == nullptr; }

// Takes ownership of m whatever the result. True means queued, not sent. The first mbuf must carry
// the packet header, because the byte count is read from it.
bool ether_output_frame(ifnet* ifp, mbuf* m) {
  if (ifp == nullptr || m == nullptr) {
    m_freem(m);
    return false;
  }
  ifqueue* q = &ifp->if_snd;
  // A maximum of 0 means no limit.
  if (q->ifq_maxlen != 0 && q->ifq_len >= q->ifq_maxlen) {
    ++q->ifq_drops;
    m_freem(m);
    return false;
  }
  m->m_nextpkt = nullptr;
  if (q->ifq_tail != nullptr) {
    q->ifq_tail->m_nextpkt = m;
  } else {
    q->ifq_head = m;
  }
  q->ifq_tail = m;
  ++q->ifq_len;
  ++ifp->if_opackets;
  ifp->if_obytes += uint32_t(m->m_pkthdr.len);
  // While the driver is marked busy it is not started again; the frame just stays in the queue.
  if (!(ifp->if_flags & BSD_IFF_OACTIVE) && ifp->if_start != nullptr) ifp->if_start(ifp);
  return true;
}

bool bsdnet_send_frame(ifnet* ifp, std::span<const uint8_t> frame) {
  if (frame.empty()) return false;
  mbuf* m = m_devget(frame.data(), frame.size(), ifp);
  if (m == nullptr) return false;
  return ether_output_frame(ifp, m);
}

void bsdnet_set_input_hook(bsdnet_input_hook fn, void* ctx) {
  g.hook = fn;
  g.hook_ctx = ctx;
}

int rtems_bsdnet_ip_conflict(const char* ifname, uint32_t* addr, uint8_t* mac, uint32_t flags) {
  // The lock keeps address and MAC of the record consistent with each other while they are copied
  // out.
  rtems_bsdnet_semaphore_obtain();
  int result = 0;
  ifnet* ifp = ifunit(ifname);
  // A board of the simulated LAN that took this interface's address left
  // its notice: recorded as ARP records a station that uses the address.
  uint8_t other[6];
  if (ifp != nullptr && ifp->if_addr != 0 && media::landir::take_conflict(ifp->if_addr, other)) {
    record_conflict(ifp, ifp->if_addr, other);
  }
  if (ifp != nullptr && ifp->if_conflict.addr != 0) {
    if (addr != nullptr) *addr = ifp->if_conflict.addr;
    if (mac != nullptr) std::memcpy(mac, ifp->if_conflict.mac, 6);
    // Without bit 0 the record stays, and the next call reports the same conflict again.
    if (flags & 1) ifp->if_conflict = ip_conflict{};
    result = 1;
  }
  rtems_bsdnet_semaphore_release();
  return result;
}

// ---- the stack's start ---------------------------------------------------------------

int rtems_bsdnet_initialize_network(const rtems_bsdnet_config* config) {
  if (config == nullptr || !bsdnet_lock_ready()) {
    std::printf("Can't initialize network stack\n");
    return -1;
  }
  bsdnet_set_task_priority(config->network_task_priority);
  // Both listeners are registered before the loop below notes the first address.
  bsdnet_address_listen(socket_side_follows, nullptr);
  bsdnet_address_listen(host_name_follows, nullptr);
  // The pools before the drivers: their receive reserve takes clusters
  // only while enough are free.
  if (!mbuf_pools_ensure(config->mbuf_bytecount / sizeof(mbuf), config->mbuf_cluster_bytecount / MCLBYTES)) {
    std::printf("Can't initialize network stack\n");
    return -1;
  }
  int result = 0;
  rtems_bsdnet_semaphore_obtain();
  for (bsdnet_ifconfig* ifc = config->ifconfig; ifc != nullptr; ifc = ifc->next) {
    // An attach result of 0 means failure. The remaining interfaces are still tried, so a return
    // of -1 does not mean that none is running.
    if (ifc->attach == nullptr || ifc->attach(ifc, 1) == 0) {
      std::printf("Can't attach interface %s\n", ifc->name != nullptr ? ifc->name : "?");
      result = -1;
      continue;
    }
    ifnet* ifp = ifunit(ifc->name);
    if (ifp == nullptr) continue;
    uint32_t a = 0, mask = 0;
    // With no usable address text the interface is still brought up, which lets DHCP supply the
    // address later. A multicast or broadcast address instead skips the rest, leaving the
    // interface attached but not brought up here.
    if (parse_addr(ifc->ip_address, &a)) {
      // A multicast or broadcast address cannot be an interface's own.
      if (ntohl(a) >= 0xE0000000u) {
        std::printf("Can't set %s address\n", ifc->name);
        result = -1;
        continue;
      }
      ifp->if_addr = a;
    }
    if (parse_addr(ifc->ip_netmask, &mask)) ifp->if_netmask = mask;
    bsdnet_note_address(ifp);
    // Bring it up: the driver's set-flags command starts it.
    ifp->if_flags |= BSD_IFF_UP;
    bsd_ifreq ifr{};
    std::snprintf(ifr.name, sizeof ifr.name, "%s", ifc->name);
    ifr.flags = uint16_t(ifp->if_flags);
    if (ifp->if_ioctl != nullptr) ifp->if_ioctl(ifp, BSD_SIOCSIFFLAGS, &ifr);
  }
  rtems_bsdnet_semaphore_release();
  bsdnet_conf_apply(config);
  // DHCP starts last, when the interfaces have been brought up; its failure changes the result but
  // undoes nothing.
  if (config->bootp != nullptr && bsdnet_dhcp_start() != 0) result = -1;
  return result;
}

int rtems_bsdnet_initialize_wait(uint32_t ms) {
  // The time is checked after the interfaces, so ms = 0 still gives one look. With ms = 250 the
  // looks come at 0, 100, 200 and 300, and the wait fails only after the last.
  for (uint32_t waited = 0;; waited += 100) {
    // With no interface attached the answer is not ready, rather than trivially ready.
    bool all = bsdnet_interfaces() != nullptr;
    rtems_bsdnet_semaphore_obtain();
    for (ifnet* ifp = bsdnet_interfaces(); ifp != nullptr; ifp = ifp->if_next) {
      if ((ifp->if_flags & (BSD_IFF_UP | BSD_IFF_RUNNING)) != (BSD_IFF_UP | BSD_IFF_RUNNING)) all = false;
    }
    // Released before sleeping, so that driver tasks needing the lock can finish coming up.
    rtems_bsdnet_semaphore_release();
    if (all) return 0;
    if (waited >= ms) return -1;
    rtems_task_wake_after(100);
  }
}

int rtems_bsdnet_ifconfig(const char* name, uint32_t command, void* param) {
  rtems_bsdnet_semaphore_obtain();
  // Stands for an unknown name, a null parameter and a missing driver entry point alike.
  int result = -1;
  ifnet* ifp = ifunit(name);
  if (ifp != nullptr) {
    bsd_ifreq ifr{};
    std::snprintf(ifr.name, sizeof ifr.name, "%s", name);
    switch (command) {
      case BSD_SIOCGIFADDR:
        if (param != nullptr) {
          std::memcpy(param, &ifp->if_addr, 4);
          result = 0;
        }
        break;
      case BSD_SIOCGIFNETMASK:
        if (param != nullptr) {
          std::memcpy(param, &ifp->if_netmask, 4);
          result = 0;
        }
        break;
      case BSD_SIOCSIFADDR:
        if (param != nullptr) {
          // Stores the address and notes it, but unlike ether_ioctl neither raises the up flag nor
          // starts the driver.
          std::memcpy(&ifp->if_addr, param, 4);
          bsdnet_note_address(ifp);
          result = 0;
        }
        break;
      case BSD_SIOCSIFNETMASK:
        if (param != nullptr) {
          std::memcpy(&ifp->if_netmask, param, 4);
          result = 0;
        }
        break;
      case BSD_SIOCGIFFLAGS:
        if (param != nullptr) {
          std::memcpy(param, &ifp->if_flags, 4);
          result = 0;
        }
        break;
      case BSD_SIOCSIFFLAGS:
        if (param != nullptr && ifp->if_ioctl != nullptr) {
          uint32_t flags;
          std::memcpy(&flags, param, 4);
          // RUNNING and OACTIVE belong to the driver and keep their present state; the other bits
          // come from the caller. With UP and RUNNING set, a parameter of 0 leaves RUNNING, and
          // the driver sees from the missing UP that it should stop.
          ifp->if_flags = (ifp->if_flags & (BSD_IFF_RUNNING | BSD_IFF_OACTIVE)) | (flags & ~(BSD_IFF_RUNNING | BSD_IFF_OACTIVE));
          ifr.flags = uint16_t(ifp->if_flags);
          result = ifp->if_ioctl(ifp, BSD_SIOCSIFFLAGS, &ifr) == 0 ? 0 : -1;
        }
        break;
      case BSD_SIOCSIFMEDIA:
        if (param != nullptr && ifp->if_ioctl != nullptr) {
          std::memcpy(&ifr.media, param, 4);
          result = ifp->if_ioctl(ifp, BSD_SIOCSIFMEDIA, &ifr) == 0 ? 0 : -1;
        }
        break;
      default:
        // The parameter goes to the driver unchecked, null included, and in the driver's own
        // layout instead of a bsd_ifreq built here.
        if (ifp->if_ioctl != nullptr) result = ifp->if_ioctl(ifp, command, param) == 0 ? 0 : -1;
        break;
    }
  }
  rtems_bsdnet_semaphore_release();
  return result;
}

void bsdnet_shutdown() {
  // DHCP stops first, so that no lease can set an address or name servers again after they are
  // cleared below.
  bsdnet_dhcp_stop();
  // Address 0 takes this board's entry out of the LAN directory if it had registered one.
  bsdnet_interface_address(0);
  bsdnet_conf_reset();
  g = Input{};
  bsdnet_ifnet_reset();
}
