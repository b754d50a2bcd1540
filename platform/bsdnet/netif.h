// The network stack as its interface drivers see it: the interface record
// with its unit and its start, I/O-control and init entry points, Ethernet
// input and output, the interface configuration that the application hands
// to the stack at start, the stack's lock, and the stack's task creation
// and event wait.
//
// The image's own IP traffic runs over host sockets; frames that reach
// Ethernet input are counted, looked at by ARP (which records a station
// that uses the interface's address) and offered to an input hook.
//
// Names and numbers are the board stack's own.  A name the host's C library
// also has (IFF_UP, SIOCSIFADDR, ifreq, ether_header; for sockets socket,
// sockaddr_in, AF_INET, MSG_DONTWAIT, IP_ADD_MEMBERSHIP, EINPROGRESS ...)
// carries the prefix bsd_ (functions, types) or BSD_ (constants) and the
// board stack's number, so that the stack's headers compile beside the
// host's and the platform translates between the two where it calls the
// host.  Names of the stack alone (ifnet, mbuf, rtems_bsdnet_*) keep theirs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "platform/bsdnet/mbuf.h"
#include "platform/executive/executive.h"

// ---- interface flags ---------------------------------------------------------
constexpr uint32_t BSD_IFF_UP = 0x0001;
constexpr uint32_t BSD_IFF_BROADCAST = 0x0002;
constexpr uint32_t BSD_IFF_RUNNING = 0x0040;
constexpr uint32_t BSD_IFF_OACTIVE = 0x0400;
constexpr uint32_t BSD_IFF_SIMPLEX = 0x0800;
constexpr uint32_t BSD_IFF_MULTICAST = 0x8000;

// ---- I/O-control commands ----------------------------------------------------
constexpr uint32_t BSD_SIOCSIFADDR = 0x8020690C;
constexpr uint32_t BSD_SIOCGIFADDR = 0xC0206921;
constexpr uint32_t BSD_SIOCSIFFLAGS = 0x80206910;
constexpr uint32_t BSD_SIOCGIFFLAGS = 0xC0206911;
constexpr uint32_t BSD_SIOCSIFNETMASK = 0x80206916;
constexpr uint32_t BSD_SIOCGIFNETMASK = 0xC0206925;
constexpr uint32_t BSD_SIOCADDMULTI = 0x80206931;
constexpr uint32_t BSD_SIOCDELMULTI = 0x80206932;
constexpr uint32_t BSD_SIOCSIFMEDIA = 0xC0206937;
constexpr uint32_t BSD_SIOCGIFMEDIA = 0xC0286938;
constexpr uint32_t SIO_RTEMS_SHOW_STATS = 0x200069FA;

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

struct bsd_ifreq {
  char name[16];
  union {
    bsd_sockaddr addr;
    uint16_t flags;
    int32_t media;
    void* data;
  };
};

struct ifmediareq {
  char ifm_name[16];
  int32_t ifm_current;  // the media word asked for
  int32_t ifm_mask;
  int32_t ifm_status;   // IFM_AVALID, IFM_ACTIVE
  int32_t ifm_active;   // the media word in use
  int32_t ifm_count;
  int32_t* ifm_ulist;
};

// Media words.
constexpr uint32_t IFM_ETHER = 0x20;
constexpr uint32_t IFM_NMASK = 0xE0;
constexpr uint32_t IFM_TMASK = 0x1F;
constexpr uint32_t IFM_AUTO = 0;
constexpr uint32_t IFM_10_T = 3;
constexpr uint32_t IFM_100_TX = 6;
constexpr uint32_t IFM_10_2 = 4;
constexpr uint32_t IFM_FDX = 0x100000;
constexpr uint32_t IFM_HDX = 0x200000;
constexpr uint32_t IFM_AVALID = 1;
constexpr uint32_t IFM_ACTIVE = 2;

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

constexpr int BSD_ETHER_ADDR_LEN = 6;
constexpr int BSD_ETHER_HDR_LEN = 14;
struct bsd_ether_header {
  uint8_t ether_dhost[6];
  uint8_t ether_shost[6];
  uint8_t ether_type[2];  // big-endian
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

// Attaches the interfaces of the configuration, sets their addresses,
// brings them up and starts the DHCP client when asked; keeps the host
// name, domain name, gateway and name servers (socket.h).  0, or -1 (and a
// line on the console) when the stack or an interface cannot be started.
int rtems_bsdnet_initialize_network(const rtems_bsdnet_config* config);
// Waits up to the given milliseconds, checking every 100 ms, until every
// attached interface is up and running; 0, or -1 when one is not.
int rtems_bsdnet_initialize_wait(uint32_t ms);
// I/O control on an interface by name (BSD_SIOCGIFADDR, BSD_SIOCGIFNETMASK and
// BSD_SIOCSIFADDR, BSD_SIOCSIFNETMASK take and give a uint32_t in network order,
// BSD_SIOCSIFFLAGS a uint32_t of flags, BSD_SIOCSIFMEDIA an int32_t media word,
// other commands the driver's record).  0 or -1.
int rtems_bsdnet_ifconfig(const char* name, uint32_t command, void* param);
// The network priority of the stack's tasks.
rtems_task_priority bsdnet_task_priority();

// ---- the stack's lock and tasks ---------------------------------------------------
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

// ---- interface attach, input and output (stack's lock held) ------------------------
// Splits "eth0" into name and unit; the unit, or -1 for a name without one.
int rtems_bsdnet_parse_driver_name(const bsdnet_ifconfig* config, char** name_out);
void if_attach(ifnet* ifp);
void ether_ifattach(ifnet* ifp);
// Detaches an interface (a driver whose attach failed after if_attach).
void if_detach(ifnet* ifp);
ifnet* ifunit(const char* name);
// The stack's handling of the address and flag commands.
int ether_ioctl(ifnet* ifp, uint32_t command, void* data);

// A received frame: header and the mbuf holding the payload.  The stack
// owns the mbuf from here on.
void ether_input(ifnet* ifp, bsd_ether_header* eh, mbuf* m);
// Queues a whole frame (header included) for sending and starts the
// interface; false (frame freed) when the send queue is full.
bool ether_output_frame(ifnet* ifp, mbuf* m);
// Send-queue helpers for drivers.
mbuf* if_dequeue(ifqueue* q);
bool if_queue_empty(const ifqueue* q);

// ---- IP address conflicts ------------------------------------------------------------
// Under the stack's lock: when the interface's conflict record holds an
// address (a station that ARP saw use it, or a board of the simulated LAN
// that found it taken), stores address (network order) and MAC where pointers are
// given, clears the record when flags bit 0 is set, and returns 1;
// otherwise 0.
int rtems_bsdnet_ip_conflict(const char* ifname, uint32_t* addr, uint8_t* mac, uint32_t flags);
