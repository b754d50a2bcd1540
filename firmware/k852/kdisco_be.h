// The KDISCO back-end: makes the router discoverable and configurable on
// its local network before, and independently of, any CEA-852 channel.  It
// listens on UDP port 1630 for KDISCO packets, answers queries that match
// its device address with the item asked for, and hands items addressed
// exactly to it to the application, acknowledging those the application
// takes.  Answers, acknowledgements and announcements are broadcast to
// 255.255.255.255 at the sender's port, so that a tool on the segment
// hears them even when the router's address does not fit its network.
//
// One context and one owner thread, under watchdog supervision (10 s,
// tickled every 3 s); the application's calls are synchronous requests
// (15 s; shutdown 20 s), held by caller and owner alike.
//
// A configuration set carries no credential (the protocol has none and
// counts nothing, so a replayed set acts again): any host on the LAN that
// knows the router's device address, which the router broadcasts itself,
// can set its IP configuration or its clock.  The application refuses both
// while a configuration password is set.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_demux.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/k852/kdisco.h"
#include "firmware/ossi/ossi.h"

struct kdisco_bectx;

// The application's callbacks, in the back-end's thread.  A set item: 0
// when the application takes it (it is acknowledged), else refused.  A
// query for kinds 2 and 0xFE: 0 when the item is filled (it is sent).
using kdisco_cfg_fn = int (*)(kdisco_bectx* be, const kdisco_cfg* cfg, void* user);
using kdisco_qry_fn = int (*)(kdisco_bectx* be, kdisco_cfg* cfg, void* user);

// The start record.
struct kdisco_be_init_cfg {
  kdisco_addr own;
  kdisco_cfg_ip ip;  // the current IP configuration (flags 0xE800 set)
  kdisco_cfg_fn cfg_cb;
  kdisco_qry_fn qry_cb;
  void* user;
};

// A synchronous request.
struct kdisco_be_request {
  uint32_t code;
  OssiSemId sem;
  int32_t result;
  uintptr_t user;
  kdisco_cfg cfg;  // the request's own copy
  uint32_t refs;   // the caller's and the owner's hold
};

constexpr uint32_t KDISCO_REQ_CONFIG = 0;    // cache a new IP configuration
constexpr uint32_t KDISCO_REQ_ANNOUNCE = 1;  // send an announcement (user value: the kind, 1)

// Event types of the back-end's queue.
constexpr uint8_t KDISCO_EV_RCV = 1;
constexpr uint8_t KDISCO_EV_TICK = 2;
constexpr uint8_t KDISCO_EV_CONFIG = 3;
constexpr uint8_t KDISCO_EV_SHUTDOWN = 4;

constexpr uint32_t KDISCO_BECTX_TAG = 0x43350154;
constexpr int KDISCO_BE_PRIORITY = 128;
constexpr uint32_t KDISCO_BE_STACK = 1024;
constexpr int KDISCO_BE_QUEUE_ORDER = 4;  // 16 entries
constexpr int KDISCO_BE_YIELD_FREE = 3;
constexpr uint32_t KDISCO_BE_TICK_MS = 3000;
constexpr uint32_t KDISCO_BE_WDT_MS = 10000;
constexpr uint32_t KDISCO_BE_CONFIG_MS = 15000;
constexpr uint32_t KDISCO_BE_SHUTDOWN_MS = 20000;

struct kdisco_bectx {
  uint32_t state;  // 0 ready, 1 start failed, 2 shutting down
  evqueue* queue;
  cnip_demux* endpoint;
  uint32_t tag;
  int timer;
  kdisco_cfg_fn cfg_cb;
  kdisco_qry_fn qry_cb;
  void* user;
  kdisco_addr own;
  kdisco_cfg_ip ip;     // the cached IP configuration
  uint16_t query_port;  // source port of the last matching query, 0 until one
  OssiThreadId tid;
};

// 0 and the handle; -1 on any failure.
int32_t kdisco_be_init(const kdisco_be_init_cfg* cfg, kdisco_bectx** out);
// Refreshes the IP configuration the answers carry (kind 1 only): 0; -1
// for another kind, no record or an invalid handle; -62 on time-out.
int32_t kdisco_be_config_set(kdisco_bectx* be, const kdisco_cfg* cfg);
// An announcement of the IP configuration (kind 1) to the port of the last
// query: 0 when sent or no query was seen yet; -1; -62.
int32_t kdisco_be_announce(kdisco_bectx* be, uint8_t kind);
// 0 when the thread has ended; -62 after 20 s; -1 for an invalid handle.
int32_t kdisco_be_shutdown(kdisco_bectx* be);
// The request's result; -1 for an invalid handle or no semaphore; -62.
int32_t kdisco_be_config_event_sync(kdisco_bectx* be, kdisco_be_request* req);
// The endpoint's handlers: KDISCO packets are queued, others dropped.
void kdisco_be_rcv_msg(cnip_msg* msg, void* be);
void kdisco_drop_rcv_msg(cnip_msg* msg, void* user);
// Broadcasts the message to 255.255.255.255 at the port (not 0).
int32_t kdisco_bectx_xmt_bcast_msg(kdisco_bectx* be, uint16_t port, cnip_msg* msg);
bool kdisco_be_valid(const kdisco_bectx* be);
