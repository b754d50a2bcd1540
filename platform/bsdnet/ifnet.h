// The bottom of the board's network stack, shared by all its parts: the
// interface record with its addresses and send queue, the interface
// configuration the application hands to the stack at start, the list of
// attached interfaces, the stack's lock and task creation, and the hook
// that tells the parts above of an address change of the board's
// interface.  The image sees these through netif.h.
#pragma once

#include <cstdint>

#include "platform/bsdnet/mbuf.h"
#include "platform/executive/executive.h"

// ---- interface flags ---------------------------------------------------------
constexpr uint32_t BSD_IFF_UP = 0x0001;
constexpr uint32_t BSD_IFF_BROADCAST = 0x0002;
constexpr uint32_t BSD_IFF_RUNNING = 0x0040;
constexpr uint32_t BSD_IFF_OACTIVE = 0x0400;
constexpr uint32_t BSD_IFF_SIMPLEX = 0x0800;
constexpr uint32_t BSD_IFF_MULTICAST = 0x8000;

constexpr int BSD_AF_INET = 2;

// A BSD socket address: length byte, family, then the family's bytes; for
// IPv4 the port (2 bytes) and the address (4 bytes, network order).
struct bsd_sockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  uint8_t sa_data[14];
};
// The IPv4 address of a socket address (network byte order).
uint32_t bsd_sockaddr_in_addr(const bsd_sockaddr& sa);
void bsd_sockaddr_in_set(bsd_sockaddr* sa, uint32_t addr_net);

// ---- the interface record -----------------------------------------------------
struct ifqueue {
  mbuf* ifq_head = nullptr;
  mbuf* ifq_tail = nullptr;
  int ifq_len = 0;
  int ifq_maxlen = 0;
  int ifq_drops = 0;
};
constexpr int IFQ_MAXLEN = 50;

// The address record ARP keeps of a station that used the interface's own
// IPv4 address.
struct ip_conflict {
  uint32_t addr = 0;  // network order; 0 = none
  uint8_t mac[6] = {};
};

struct ifnet {
  void* if_softc = nullptr;  // the driver's unit
  const char* if_name = nullptr;
  int if_unit = 0;
  uint32_t if_flags = 0;
  uint32_t if_mtu = 0;
  void (*if_init)(void* softc) = nullptr;
  void (*if_start)(ifnet* ifp) = nullptr;
  int (*if_ioctl)(ifnet* ifp, uint32_t command, void* data) = nullptr;
  ifqueue if_snd;
  // Counters of the stack.
  uint32_t if_ipackets = 0, if_ibytes = 0, if_opackets = 0, if_obytes = 0, if_iqdrops = 0;
  // Addresses (network order).
  uint32_t if_addr = 0;
  uint32_t if_netmask = 0;
  ip_conflict if_conflict;
  ifnet* if_next = nullptr;
};

// An Ethernet interface: the interface record and its station address.
struct arpcom {
  ifnet ac_if;
  uint8_t ac_enaddr[6] = {};
};

// ---- the application's network configuration ---------------------------------
struct bsdnet_ifconfig {
  const char* name = nullptr;  // "eth0"
  int (*attach)(bsdnet_ifconfig* config, int attaching) = nullptr;
  bsdnet_ifconfig* next = nullptr;
  const char* ip_address = nullptr;  // dotted text or null
  const char* ip_netmask = nullptr;
  const uint8_t* hardware_address = nullptr;
  int ignore_broadcast = 0;
  int mtu = 0;
  int rbuf_count = 0;
  int xbuf_count = 0;
  uint32_t port = 0;   // the controller's register block
  uint32_t irno = 0;   // its interrupt vector
  uint32_t bpar = 0;
  void* drv_ctrl = nullptr;
};

struct rtems_bsdnet_config {
  bsdnet_ifconfig* ifconfig = nullptr;
  // Non-null: run the DHCP client (the stand-in of dhcp.h) on the first
  // interface.
  void (*bootp)() = nullptr;
  rtems_task_priority network_task_priority = 0;  // 0: 100
  uint32_t mbuf_bytecount = 0;
  uint32_t mbuf_cluster_bytecount = 0;
  const char* hostname = nullptr;
  const char* domainname = nullptr;
  const char* gateway = nullptr;  // dotted text or null
  const char* name_server[3] = {};  // dotted text or null
};

// ---- the stack's lock and tasks ---------------------------------------------------
// The network priority of the stack's tasks.
rtems_task_priority bsdnet_task_priority();
// The stack's lock may be taken again by its holder.
void rtems_bsdnet_semaphore_obtain();
void rtems_bsdnet_semaphore_release();
bool bsdnet_lock_held();
// Creates and starts a task of the stack: the entry runs with the stack's
// lock held.  The name is four characters.  Returns the task id, 0 when it
// cannot be made.
rtems_id rtems_bsdnet_newproc(const char* name, uint32_t stack_size, void (*entry)(void*), void* arg);
// Event wait that gives the stack's lock back while waiting.
rtems_status_code rtems_bsdnet_event_receive(rtems_event_set wanted, rtems_option options, rtems_interval ticks,
                                             rtems_event_set* received);

// ---- the attached interfaces (stack's lock held) ----------------------------------
void if_attach(ifnet* ifp);
// Detaches an interface (a driver whose attach failed after if_attach).
void if_detach(ifnet* ifp);
// The interface of a name ("eth0"), or null.
ifnet* ifunit(const char* name);
// The first attached interface (the board's own), or null.
ifnet* bsdnet_interfaces();

// ---- between the parts of the stack -------------------------------------------------
// The stack's lock, made at the first use; false when it cannot be made.
bool bsdnet_lock_ready();
// The network priority the stack's tasks are made with (0: 100).
void bsdnet_set_task_priority(rtems_task_priority priority);

// The board's interface (the first attached) changed its address (stack's
// lock held): every hook registered is called, in the order registered,
// with its user value.  The parts above that follow the address (the
// socket side, the host name's entry) register at the stack's start.
using bsdnet_address_hook = void (*)(void* user, const ifnet* ifp);
// Adds a hook; a function already registered with the same user value is
// not added again.  False when the table is full.
bool bsdnet_address_listen(bsdnet_address_hook fn, void* user);
void bsdnet_note_address(ifnet* ifp);

// Forgets the interfaces, the hooks and the lock (bsdnet_shutdown: the
// executive that held the lock has gone).
void bsdnet_ifnet_reset();
