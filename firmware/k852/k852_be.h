// The K852 back-end: the router's end of the maker's K852 protocol on its
// own CN/IP device.  Every packet that reaches the device's endpoint under
// `k852_vendor_code` is queued for the back-end's owner thread, which
// answers the core requests itself (reboot, NAT probe, device signal, DC
// request, DC, the non-authenticated diagnostics requests) and offers
// everything else to its plug-in modules (NAT probe, firmware push,
// diagnostics, remote network interfaces), in the order they registered.
// It also keeps the router's extended device configuration, the own K852 DC
// with its location string, stored in an NV area of the device.
//
// One context and one owner thread; other threads reach it only through
// synchronous configuration events (15 s, shutdown 20 s, -62 on time-out).
// A request record is held by the caller and the owner alike and freed by
// the one that lets go last, so a caller that timed out never has its
// memory written by a late answer.
//
// Received requests are trusted as CEA-852 peers speak them: without the
// channel's MD5 any host that reaches the device's port can ask for the DC,
// probe, and send a reboot or a DC from the configuration server's address.
// While the application says the configuration is locked (a configuration
// password is set) and the channel has no MD5, reboots and DCs are refused
// (ACK 3); NAT diagnostics are answered only to the sender's address.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_module.h"
#include "firmware/cnip/cnip_nvmem.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/include/k852_records.h"
#include "firmware/k852/k852.h"
#include "firmware/ossi/ossi.h"

struct cnip_ccrtr_inst;

// ---------------------------------------------------------------- records

// The start record, fields in order.
struct k852_be_init_cfg {
  uint32_t flags;  // initial back-end flags (K852_BEF_*)
  uint32_t ip;     // own address, host order
  uint16_t port;
  uint16_t device_id;
  uint16_t platform_id;
  uint8_t fmw_version[4];
  uint8_t feature_flags1;
  uint8_t feature_flags2;
  uint8_t serial[9];
  uint16_t vendor_id;
  uint32_t max_log_peers;  // per interface, for the remote interface server
};

// Back-end flags.
constexpr uint32_t K852_BEF_PROBING = 0x0001;    // NAT probe running (the probe module's)
constexpr uint32_t K852_BEF_VOLATILE = 0x0002;   // nothing is stored
constexpr uint32_t K852_BEF_NAT_IP_ONLY = 0x0004; // the probe takes the public address only
constexpr uint32_t K852_BEF_FAST_PROBE = 0x1000;  // probe every second, give up after 6 retries

// The options record.
struct k852_be_options {
  uint32_t flags;     // back-end flags
  uint32_t probe[2];  // NAT probe destination: IPv4 address, port (0: none)
};

// The NAT probe's destination as the application gives it (8 bytes).
struct k852_probe_dest {
  uint32_t ip;
  uint16_t port;
  uint16_t spare;
};

struct k852_bectx;
using k852_be_cfgupd_cb = void (*)(k852_bectx* be, const k852_dc* dc, void* user);
using k852_be_devsignal_cb = int32_t (*)(k852_bectx* be, const k852_devsignal* signal, void* user);
// Non-zero: the application takes care of the reboot.
using k852_be_reboot_cb = int32_t (*)(k852_bectx* be, void* user);
// Non-zero while the application's configuration is locked.
using k852_be_lock_fn = int (*)();

// One synchronous request.  `data` points at the request's own copy of the
// caller's record (`size` bytes), or carries a callback.
struct k852_be_cfg_event {
  uint32_t code;
  OssiSemId sem;
  int32_t result;
  uintptr_t user;
  void* data;
  uint32_t size;
  uint32_t refs;  // the caller's and the owner's hold
};

// What a callback registration carries as its data.
struct k852_be_cb_reg {
  void* fn;
  void* user;
};

// Configuration event codes.
constexpr uint32_t K852_CFG_DC_SET = 0;
constexpr uint32_t K852_CFG_DC_GET = 1;
constexpr uint32_t K852_CFG_CFGUPD_CB = 2;
constexpr uint32_t K852_CFG_PROBE_START = 3;
constexpr uint32_t K852_CFG_NATUPD_CB = 4;
constexpr uint32_t K852_CFG_PROBE_SHUTDOWN = 5;
constexpr uint32_t K852_CFG_DOWNLOAD_CB = 6;
constexpr uint32_t K852_CFG_DOWNLOAD_RESUME = 7;
constexpr uint32_t K852_CFG_DOWNLOAD_SHUTDOWN = 8;
constexpr uint32_t K852_CFG_NIC_SHUTDOWN = 10;
constexpr uint32_t K852_CFG_NIC_SET_IFACE = 11;
constexpr uint32_t K852_CFG_NIC_BUTTON = 12;
constexpr uint32_t K852_CFG_DEVSIGNAL_CB = 13;
constexpr uint32_t K852_CFG_REBOOT_CB = 14;
constexpr uint32_t K852_CFG_OPTIONS_SET = 15;
constexpr uint32_t K852_CFG_OPTIONS_GET = 16;
constexpr uint32_t K852_CFG_DIAG_SHUTDOWN = 17;
constexpr uint32_t K852_CFG_DIAG_LOCK = 18;
constexpr uint32_t K852_CFG_DIAG_UNLOCK = 19;
constexpr uint32_t K852_CFG_DIAG_NAT_EXEC = 20;

// Event types of the back-end's queue.
constexpr uint8_t K852_EV_RCV = 1;
constexpr uint8_t K852_EV_NIC_DATA = 2;
constexpr uint8_t K852_EV_NIC_SNAPSHOT = 3;
constexpr uint8_t K852_EV_CONFIG = 4;
constexpr uint8_t K852_EV_NATPOLL = 5;
constexpr uint8_t K852_EV_PROBE_STOP = 6;
constexpr uint8_t K852_EV_PROBE_START = 7;
constexpr uint8_t K852_EV_NIC_LOGPOLL = 8;
constexpr uint8_t K852_EV_CHNL_LEFT = 9;
constexpr uint8_t K852_EV_DOWNLOAD_TMR = 12;
constexpr uint8_t K852_EV_DIAG_TMR = 13;
constexpr uint8_t K852_EV_MOD_SHUTDOWN = 14;
constexpr uint8_t K852_EV_SHUTDOWN = 15;

constexpr uint32_t K852_BECTX_TAG = 0x43350054;
constexpr int K852_BE_PRIORITY = 128;
constexpr uint32_t K852_BE_STACK = 8192;
constexpr int K852_BE_QUEUE_ORDER = 5;  // 32 entries
constexpr int K852_BE_YIELD_FREE = 7;   // the receiver yields at this many free entries
constexpr uint32_t K852_BE_CONFIG_MS = 15000;
constexpr uint32_t K852_BE_SHUTDOWN_MS = 20000;
constexpr uint32_t K852_BE_REBOOT_DELAY_MS = 100;

// Back-end states.
constexpr uint32_t K852_BE_READY = 0;
constexpr uint32_t K852_BE_FAILED = 1;
constexpr uint32_t K852_BE_SHUTTING_DOWN = 2;

// The stored extended configuration: the area 4 x instance + 258, block 1
// a directory of vendors {u32 count, {u32 vendor code, u32 block}...}, the
// K852 block a 276-byte record, all little-endian.
constexpr int32_t K852_NV_BASE = 258;
constexpr uint16_t K852_NV_DIR_BLOCK = 1;
constexpr int K852_NV_RECORD_SIZE = 276;
constexpr int K852_NV_LOCATION_OFS = 20;
constexpr uint8_t K852_CFG_BYTE_DEFAULT = 20;
constexpr const char* K852_LOCATION_DEFAULT = "unknown";

// The back-end context.  Its fields belong to the owner thread and the
// module handlers that run in it.
struct k852_bectx {
  uint32_t state;
  int32_t instance;
  cnip_ccrtr_inst* device;
  uint32_t flags;
  uint32_t session_id;
  uint16_t req_id;
  evqueue* queue;
  uint32_t tag;
  k852_dc own_dc;
  k852_be_cfgupd_cb cfgupd_cb;
  void* cfgupd_user;
  cnip_nvm* nv;
  uint16_t nv_block;
  k852_be_devsignal_cb devsignal_cb;
  void* devsignal_user;
  k852_be_reboot_cb reboot_cb;
  void* reboot_user;
  uint32_t nat_ip;  // sent in the answers to NAT probes
  cnip_mod_registry* modules;
  // The remote interface server's: its interface count and each
  // interface's number of log peers, read by the port side without a lock.
  uint32_t nic_count;
  uint8_t nic_logs[4];
  uint32_t probe[2];  // NAT probe destination {IPv4, port}
  uint32_t max_log_peers;
  // Start record fields kept for the modules.
  uint32_t own_ip;
  uint16_t own_port;
  OssiThreadId tid;
  k852_be_cfg_event* shutdown;  // the request that ended the thread
};

// ---------------------------------------------------------------- the application's calls

// 0 and the handle; -22 for a missing argument; -1 on any failure.
int32_t k852_be_init(cnip_ccrtr_inst* device, const k852_be_init_cfg* cfg, k852_bectx** out);
// 0 once the thread has ended (also for an invalid handle); -62 after 20 s;
// -1 when no request could be made.
int32_t k852_be_shutdown(k852_bectx* be);
int32_t k852_be_config_get(k852_bectx* be, k852_dc* dc);
// Takes the DC flags, device flags, configuration byte and location and
// stores them: 0, or -1 when they could not be stored (they stay in memory).
int32_t k852_be_config_set(k852_bectx* be, const k852_dc* dc);
int32_t k852_be_options_get(k852_bectx* be, k852_be_options* options);
int32_t k852_be_options_set(k852_bectx* be, const k852_be_options* options);
// A second callback is refused (-1); none clears it.
int32_t k852_be_register_cfgupd_cb(k852_bectx* be, k852_be_cfgupd_cb cb, void* user);
int32_t k852_be_register_devsignal_cb(k852_bectx* be, k852_be_devsignal_cb cb, void* user);
int32_t k852_be_register_reboot_cb(k852_bectx* be, k852_be_reboot_cb cb, void* user);
// The application's lock: while it says locked, reboots and DCs from a
// channel without MD5 are refused.  Null: never locked.
void k852_be_set_config_lock(k852_be_lock_fn fn);

// ---------------------------------------------------------------- requests and modules

// A request with its own copy of `size` bytes (from `in` when given), held
// by the caller and the owner; null without memory.
k852_be_cfg_event* k852_be_cfg_event_alloc(uint32_t code, uintptr_t user, const void* in, uint32_t size);
// Drops the caller's hold (null is ignored).
void k852_be_cfg_event_release(k852_be_cfg_event* ev);
// Posts the request and waits 15 s: its result; -1 for an invalid handle,
// no semaphore or a full queue; -62 on time-out.  The caller then reads the
// request's data (after a result) and releases it.
int32_t k852_be_config_event_sync(k852_bectx* be, k852_be_cfg_event* ev);
// The owner thread's completion (the core's or a module's, now or later):
// writes the result, wakes the caller and drops the owner's hold.
void k852_be_config_event_done(k852_be_cfg_event* ev, int32_t result);

// The vendor handler on the device's endpoint: queues the packet.
void k852_be_rcv_msg(cnip_msg* msg, void* be);
// Posts an event to a running back-end: the free queue entries left, or -1
// (not running, queue full).  Any thread.
int k852_be_post(k852_bectx* be, uint8_t type, void* ptr, uint16_t aux);
cnip_mod_registry* k852_be_module_ctx(k852_bectx* be);
evqueue* k852_be_module_evq(k852_bectx* be);
// True while the handle names a running back-end.
bool k852_be_valid(const k852_bectx* be);

// ---------------------------------------------------------------- for the owner thread and its modules

// Sends through the device (the message carries its destination); consumed.
int32_t k852_bectx_xmt_msg(k852_bectx* be, cnip_msg* msg);
// An answer: session id, sequence 0, the request's id, flags and segment,
// to the destination, cut into segments above 532 bytes; 0, or -1.
int32_t k852_bectx_xmt_response_msg(k852_bectx* be, const cnip_req* req, const cnip_addr* dest, uint32_t datetime,
                                    cnip_msg* msg);
cnip_msg* k852_bectx_alloc_ack(k852_bectx* be, const cnip_addr* dest, uint8_t status, const cnip_req* req);
int32_t k852_bectx_send_ack(k852_bectx* be, const cnip_addr* dest, uint8_t status, const cnip_req* req);
// 1 to 65535, counting on from a random start.
uint16_t k852_bectx_new_request_id(k852_bectx* be);
// True while the application's configuration is locked and the channel
// has no MD5 to tell who sends: requests that change the router or read
// what it does not show anyone are then refused.
bool k852_bectx_config_locked(k852_bectx* be);
// The device leaves its channel (its server address cleared); event 9.
int32_t k852_bectx_leave_chnl(k852_bectx* be);
// Posts a NAT poll (event 5): the result of the post.
int32_t k852_bectx_trigger_natpoll(k852_bectx* be);
// Hands an event to the modules at once, in order, until one takes it.
int k852_bectx_offer_modules(k852_bectx* be, evqueue_event* ev);
