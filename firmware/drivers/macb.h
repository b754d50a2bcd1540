// Ethernet driver of the chip's MACB controller: the network interface
// "eth0" of the network stack (attach, init, start, I/O control), the
// driver task MCB0 that does all receive and transmit work, the interrupt
// handler, the statistics block and the unit's media (speed and duplex
// from the PHY, the media selection).  PHY access, detection and reset,
// the link wait and the loopback self-test are in macb_io, the
// controller's registers and descriptors in macb_regs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/drivers/macb_io.h"
#include "firmware/drivers/macb_regs.h"
#include "platform/bsdnet/netif.h"
#include "platform/executive/executive.h"

constexpr uint32_t MACB_BASE = 0x54006000;
constexpr unsigned MACB_VECTOR = 28;

// Task events besides the interrupt causes.
constexpr rtems_event_set MACB_EVENT_START = 0x40000000;
constexpr rtems_event_set MACB_EVENT_STOP = 0x80000000;

// ---- statistics --------------------------------------------------------------------
// 47 counters; the hardware counters advance only when the statistics
// command runs.
struct MacbStats {
  uint32_t interrupts;       // 0
  uint32_t rx_no_mbufs;      // 1
  uint32_t rx_no_clusters;   // 2
  uint32_t rx_latency;       // 3  receive passes ended by the frame limit
  uint32_t tx_latency;       // 4  transmit passes ended by the frame limit
  uint32_t tx_bytes;         // 5
  uint32_t rx_bytes;         // 6
  uint32_t spare;            // 7
  uint32_t hw[20];           // 8-27: registers 0x40-0x8C (hw[0] frames sent, hw[3] frames received)
  uint32_t int_cause[13];    // 28-40: causes 0-7, 9-13
  uint32_t rx_delivered;     // 41
  uint32_t tx_no_buffers;    // 42
  uint32_t tx_enqueue_err;   // 43
  uint32_t rx_io_err;        // 44
  uint32_t rx_dropped;       // 45
  uint32_t rx_overload;      // 46
};
constexpr unsigned MACB_STATS_COUNT = 47;
// Counter i in the order above.
uint32_t macb_stat(const MacbStats& s, unsigned i);
extern const char* const macb_stat_labels[MACB_STATS_COUNT];

// ---- the unit record ---------------------------------------------------------------
struct MacbRxRing {
  uint32_t count = 0;
  uint32_t read = 0;
  void* desc_mem = nullptr;
  uint32_t* descs = nullptr;  // two words per descriptor
  void* buf_mem = nullptr;
  uint8_t* bufs = nullptr;
};

struct MacbTxList {
  uint32_t count = 0;
  void* desc_mem = nullptr;
  uint32_t* base = nullptr;  // two words per descriptor
  uint32_t fill = 0;         // next free descriptor
  uint32_t end = 0;          // count - 2
  mbuf* head = nullptr;      // the frames it carries
  mbuf* tail = nullptr;
  uint32_t frames = 0;
};

struct MacbTxSet {
  MacbTxList* lists = nullptr;
  uint32_t count = 0;
  uint32_t fill = 0;
  uint32_t busy = 0;
  uint32_t in_use = 0;
};

struct MacbParams {
  uint32_t rx_descs = 0;          // 256 (2-2048)
  uint32_t tx_lists = 0;          // 32
  uint32_t tx_descs = 0;          // per list, 32 (2-1024)
  uint32_t irq_level = 0;         // 7
  uint32_t rx_per_pass = 0;       // 16
  uint32_t tx_per_pass = 0;       // 16
  uint32_t rx_reserve = 0;        // 16
  uint32_t overload_limit = 0;    // 10
  uint32_t overload_ticks = 0;    // 100 ms
};

constexpr uint32_t MACB_WORK_RX = 1;
constexpr uint32_t MACB_WORK_TX = 2;

struct MacbUnit {
  arpcom ac;
  uint32_t unit = 0;
  uint32_t regs = 0;
  uint32_t vector = 0;
  rtems_id task = 0;
  uint32_t ticks_per_second = 0;
  rtems_id overload_timer = 0;
  MacbPhyAccess phy;
  mbuf* reserve = nullptr;
  uint32_t reserve_len = 0;
  uint32_t work = 0;
  uint32_t media = 0;
  uint32_t media_status = 0;
  MacbRxRing rx;
  MacbTxSet tx;
  MacbParams params;
  MacbStats stats{};
  rtems_isr_entry old_isr = nullptr;
  uint8_t old_vector_cfg = 0;
  bool isr_installed = false;
  int32_t test_result = 0;
  uint32_t overload = 0;
  uint32_t mcast_refs[64] = {};
  bool stop = false;
};

extern MacbUnit macb_devs[1];
extern MacbUnit* macb_dev_by_vector[32];

// The interface record of the application's network configuration.
extern bsdnet_ifconfig ethmac_ifconfig;

// ---- network-stack entry points ----------------------------------------------------------
int macb_driver_attach(bsdnet_ifconfig* config, int attaching);
int macb_driver_attach_ignorephy(bsdnet_ifconfig* config, int attaching);
int macb_driver_attach_core(bsdnet_ifconfig* config, int attaching, bool no_phy);
void macb_init(void* unit);
void macb_start(ifnet* ifp);
int macb_ioctl(ifnet* ifp, uint32_t command, void* data);

// The record of the PHY register commands.
struct MacbPhyRegReq {
  uint8_t reg;
  uint8_t spare;
  uint16_t value;
  uint16_t result;
};
constexpr uint32_t MACB_IOCTL_PHY_WRITE = 0x80086980;
constexpr uint32_t MACB_IOCTL_PHY_READ = 0x40086981;

// ---- for the application ------------------------------------------------------------------
MacbStats* macb_get_stats(uint32_t unit);
int32_t macb_test_result(uint32_t unit);

// ---- internals -------------------------------------------------------------------------------
void macb_task(void* unit);
void macb_isr(rtems_vector_number vector);
void macb_timer(rtems_id timer, void* unit);
int macb_rxbuf_read(MacbRxRing* ring, uint32_t stop, uint8_t* dst);
void macb_rx_reserve_mbufs(MacbUnit* sc);
void macb_rxd_reclaim(uint32_t* desc, uint32_t count);
void macb_rxcpy(uint8_t* dst, const uint8_t* src, uint32_t len);
int macb_driver_free(MacbUnit* sc);
void macb_show_stats(MacbUnit* sc, FILE* out);
uint32_t macb_mcast_hash(const uint8_t mac[6]);
// The station address from system tag 80 + unit; false when the tag does
// not give 6 bytes.
bool macb_tag_mac(uint32_t unit, uint8_t mac[6]);
extern const uint8_t macb_default_mac[6];

// The negotiated or forced speed and duplex into the unit and the
// controller.
void macb_update_media(MacbUnit* sc);
// The set-media I/O control: 0 or -1.
int macb_io_set_media(MacbUnit* sc, uint32_t media);

// Register access of a unit.
uint32_t macb_rd(const MacbUnit* sc, uint32_t off);
void macb_wr(const MacbUnit* sc, uint32_t off, uint32_t value);
