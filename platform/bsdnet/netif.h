// The network stack as its interface drivers see it: the interface record
// with its unit and its start, I/O-control and init entry points, the
// interface configuration that the application hands to the stack at start,
// the stack's lock, and the stack's task creation and event wait (all of
// them the stack's bottom, ifnet.h); Ethernet input and output, and the
// stack's start and its I/O control by interface name.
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

#include "platform/bsdnet/ifnet.h"
#include "platform/bsdnet/mbuf.h"
#include "platform/executive/executive.h"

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

constexpr int BSD_ETHER_ADDR_LEN = 6;
constexpr int BSD_ETHER_HDR_LEN = 14;
struct bsd_ether_header {
  uint8_t ether_dhost[6];
  uint8_t ether_shost[6];
  uint8_t ether_type[2];  // big-endian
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

// ---- driver names, input and output (stack's lock held) -- ------------------------
// Splits "eth0" into name and unit; the unit, or -1 for a name without one.
int rtems_bsdnet_parse_driver_name(const bsdnet_ifconfig* config, char** name_out);
void ether_ifattach(ifnet* ifp);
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
