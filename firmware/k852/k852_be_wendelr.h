// The K852 back-end's remote network interface server (the Wendel-R
// protocol): a PC tool uses up to four of the router's chip ports as its
// own network interfaces over the channel's IP transport.
//
// The chip interface's remote back-end exports the ports: it gives the
// module the interface list and six port operations once, then one record
// per interface; it mirrors every frame read from or written to an
// exported port into `k852_be_nic_rcv`, and it answers the operations
// (counters, configuration, LED mode, register and memory access).  A tool
// attaches to an interface as a log peer (at most four per interface) and
// from then on gets every frame of it as a data message, over its TCP
// connection only, numbered per interface; a peer whose send fails is
// detached.  The peers are polled every 10 s.
//
// A module of the back-end: all runs in the back-end's thread except
// `k852_be_nic_rcv`, which the port side calls from its own; it reads only
// the back-end's interface count and log counters, allocates and posts.
//
// Who may use a port is what CEA-852 can tell: the channel's MD5.  While a
// configuration password is set on the router and the channel has no MD5,
// nobody attaches, sets the configuration, the LED or the button
// subscription, or reads or writes the chip (ACK 3); the interface list,
// fixed information, transceivers and counters stay readable.
//
// A register or RAM read of more than a CEA-852 packet can answer is
// refused (ACK 2) before it reaches the port or the snapshot.
#pragma once

#include <cstdint>

#include "firmware/include/k852_records.h"
#include "firmware/k852/k852_be.h"
#include "firmware/k852/k852_nic.h"

constexpr uint32_t K852_NIC_MAX_IFACES = 4;  // the back-end keeps log counters for four
constexpr uint32_t K852_NIC_MAX_LOGS = 4;
constexpr uint32_t K852_NIC_LOG_POLL_S = 10;
constexpr uint32_t K852_NIC_SNAPSHOT_MS = 3000;

struct k852_nic_peer {
  uint32_t ip;
  uint16_t port;
};

struct k852_nic_iface {
  k852_nic_fixed fixed;
  k852_nic_xcvr xcvr;  // the entries are the module's
  uint32_t num_logs;
  k852_nic_peer logs[K852_NIC_MAX_LOGS];
  uint32_t seq;  // of the next data message
};

// The one RAM snapshot: taken by one peer for one request id, it answers
// that request again without a port access until it expires.
struct k852_nic_snapshot {
  k852_nic_peer owner;  // ip 0: none
  uint16_t req_id;
  uint8_t* buf;
  uint32_t size;      // bytes of the snapshot
  uint32_t capacity;  // of the buffer
  int timer;
  uint32_t stamp;  // NTP seconds, growing across snapshots
};

struct k852_nic_module {
  k852_nic_il il;  // the interfaces as the exporter described them
  k852_nic_iface* ifaces;
  uint32_t user;
  int32_t (*query_counters)(k852_bectx*, uint8_t, uint32_t*, uint32_t);
  int32_t (*set_config)(k852_bectx*, uint8_t, const k852_nic_config*, uint32_t);
  int32_t (*set_led_mode)(k852_bectx*, uint8_t, const uint32_t*, uint32_t);
  int32_t (*read_register)(k852_bectx*, uint8_t, uint32_t, uint8_t*, uint32_t, uint32_t);
  int32_t (*write_register)(k852_bectx*, uint8_t, uint32_t, const uint8_t*, uint32_t, uint32_t);
  int32_t (*read_ram)(k852_bectx*, uint8_t, uint32_t, uint8_t*, uint32_t, uint32_t);
  k852_nic_snapshot snapshot;
  k852_nic_peer button;  // ip 0: nobody subscribed
  int log_timer;
};

// 0; -22 for an invalid handle, no record, no descriptions, or a count of
// 0 or above four; -10000 without a registry, a timer or the registration;
// -12 without memory.
int32_t k852_be_nic_init(k852_bectx* be, const k852_be_nic_ops* ops);
// 0; -1 for an index not below the count, no memory, or no record; -62
// when the back-end did not answer in 15 s.  The record and its list stay
// the caller's.
int32_t k852_be_nic_set_iface(k852_bectx* be, uint8_t iface, const k852_nic_iface_rec* rec);
// 0 when the frame was queued or nobody listens on the interface; -1 for
// an invalid handle, no message or a full queue.  The port side's thread.
int32_t k852_be_nic_rcv(k852_bectx* be, uint8_t iface, const uint8_t* frame, uint32_t length, const uint8_t* trailer,
                        uint32_t trailer_length, const uint8_t* extra, uint32_t extra_length);
// 0 when nobody subscribed, -1 when no message could be built, else the
// send result.
int32_t k852_be_nic_send_button_msg(k852_bectx* be, uint8_t iface);
int32_t k852_be_nic_shutdown(k852_bectx* be);
// The module's handler.
int k852_be_nic_process_event(void* be, void* event, void* module);

// The start-up constructor: registers the module with the chip interface.
extern "C" void k852_be_wendelr_startup();
