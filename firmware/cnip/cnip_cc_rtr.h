// The CN/IP device: the router's member of a CEA-852 IP channel.  One
// instance joins one channel: it registers with the channel's
// configuration server (CS), keeps the channel's device configuration
// (DC), membership list (CM), send list (SL) and the channel routing (CR)
// of every other member, publishes its own CR merged from the channel
// routing information (CRI) that the CEA-709 sides register in its eleven
// slots, answers the requests of the CS and the members, and carries
// CEA-709 frames as data packets (cnip_core).
//
// Each instance has an owner thread that alone changes its state; the
// API calls post an event to it and wait for its answer (15 s; shutdown
// 20 s).  A request that outlives its caller's wait has storage of its
// own, so the owner never writes into a caller that has gone.  The CRI
// slots are changed by the callers' threads under the instance's CRI
// semaphore; statistics are read, refreshed and cleared in one section
// with task dispatching disabled.
//
// The device takes the CM, SL, member CRs, segments and refusing ACKs only
// from the CS named by the DC in use (a DC follows its own rules, so a new
// CS can take over the device), answers requests only to that CS and the
// members of the CM, and clears its counters for the CS only.  The
// channel's secret is never printed.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/cnip/cnip_nvblm.h"
#include "firmware/cnip/cnip_sar.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/cnip/sntp.h"
#include "firmware/include/cnip_records.h"
#include "firmware/ossi/ossi.h"

// ---------------------------------------------------------------- constants

constexpr uint32_t CNIP_CCRTR_TAG = 0xccc00c1e;
constexpr int CNIP_CCRTR_INSTANCES = 9;
constexpr int CNIP_CCRTR_CRI_SLOTS = 11;
constexpr uint8_t CNIP_CRI_SLOT_FREE = 255;  // node-id count of a free slot
constexpr int CNIP_CCRTR_PRIORITY = 128;
constexpr uint32_t CNIP_CCRTR_STACK = 8192;
constexpr int32_t CNIP_CCRTR_WORKBUF = 4096;
constexpr uint16_t CNIP_CS_PORT = 1629;
constexpr uint16_t CNIP_OWN_CR_REQ_ID = 123;  // a segmented own CR answers this request id
constexpr int CNIP_CCRTR_CR_PKT_MAX = 548;    // an own CR above this goes as segments
constexpr uint32_t CNIP_CCRTR_API_MS = 15000;
constexpr uint32_t CNIP_CCRTR_SHDN_MS = 20000;
constexpr uint32_t CNIP_CCRTR_WDT_MS = 20000;
constexpr uint32_t CNIP_CCRTR_WDT_SUPERVISION_MS = 360000;
constexpr uint32_t CNIP_CCRTR_SYNCTO_FIRST_MS = 1000;
constexpr uint32_t CNIP_CCRTR_SYNCTO_S = 4096;
constexpr uint32_t CNIP_CCRTR_CRI_DEFER_MS = 500;
constexpr uint32_t CNIP_CCRTR_FOREIGN_DC_MS = 250;  // RTO while a foreign DC is held
constexpr int CNIP_CCRTR_PASS_MAX = 10;             // events per queue and pass
// Retransmissions to a server taken on a foreign DC that has never
// answered before the device goes back to the server it left: the whole
// back-off (1, 2, 4, 8, 16 and 32 s).
constexpr uint32_t CNIP_CCRTR_ROAM_RETRIES = 6;
// The same request is never made again sooner than this after the last
// (the request time-out, the first step of the back-off).
constexpr uint32_t CNIP_CCRTR_REQ_GAP_MS = 1000;

// Registration states.
constexpr uint32_t CNIP_ST_WAIT_DC = 0;
constexpr uint32_t CNIP_ST_IDLE = 1;
constexpr uint32_t CNIP_ST_WAIT_RES = 2;
constexpr uint32_t CNIP_ST_CR_ACK = 3;
constexpr uint32_t CNIP_ST_OFFNET = 4;
constexpr uint32_t CNIP_ST_ERROR = 5;
constexpr uint32_t CNIP_ST_DONE = 6;

// Operational state values.
constexpr uint32_t CNIP_OPSTATE_REGISTERED = 0;
constexpr uint32_t CNIP_OPSTATE_REGISTERING = 1;
constexpr uint32_t CNIP_OPSTATE_NO_CHANNEL = 2;
constexpr uint32_t CNIP_OPSTATE_DOWN = 3;

// Event types of the device's queues.
constexpr uint8_t CNIP_EV_NONE = 0;
constexpr uint8_t CNIP_EV_CNIP_RCV = 1;
constexpr uint8_t CNIP_EV_KDI_RCV = 2;
constexpr uint8_t CNIP_EV_CC_SET = 3;
constexpr uint8_t CNIP_EV_CC_QRY = 4;
constexpr uint8_t CNIP_EV_CRI_UPD = 5;
constexpr uint8_t CNIP_EV_RTO = 6;
constexpr uint8_t CNIP_EV_ETO = 7;
constexpr uint8_t CNIP_EV_WDT = 8;
constexpr uint8_t CNIP_EV_SYNCTO = 9;
constexpr uint8_t CNIP_EV_REGISTER = 10;
constexpr uint8_t CNIP_EV_SHDN = 11;

// Owner thread event bits of the three queues.
constexpr uint32_t CNIP_CCRTR_EV_CTL = 0x1;
constexpr uint32_t CNIP_CCRTR_EV_CN = 0x2;
constexpr uint32_t CNIP_CCRTR_EV_IP = 0x4;

// Instance flags.
constexpr uint32_t CNIP_IF_SNTP_SET_CLOCK = 0x01;
constexpr uint32_t CNIP_IF_AUTO_CRI = 0x02;
constexpr uint32_t CNIP_IF_AUTO_CRI_SN = 0x04;
constexpr uint32_t CNIP_IF_FIXED_CS = 0x08;
constexpr uint32_t CNIP_IF_TCP = 0x10;
constexpr uint32_t CNIP_IF_VOLATILE = 0x20;
constexpr uint32_t CNIP_IF_NAT = 0x40;
constexpr uint32_t CNIP_IF_CR_FILE = 0x80;
constexpr uint32_t CNIP_IF_KEEP_CS = 0x100;
constexpr uint32_t CNIP_IF_NV_NOW = 0x200;
constexpr uint32_t CNIP_IF_DEVREG_NO_NAT = 0x400;
constexpr uint32_t CNIP_IF_NO_SHDN_CR = 0x800;
constexpr uint32_t CNIP_IF_OPTIONS = 0x18E;  // what an options record sets

// CN/IP flags the device sets in its DC at start.
constexpr uint8_t CNIP_CF_START = 0x01;
constexpr uint8_t CNIP_CF_DEFINED = CNIP_CF_TCP | CNIP_CF_MCAST;  // what a peer's DC or CR can tell

// CRI flags.
constexpr uint8_t CNIP_CRI_REBUILD_POSTED = 0x01;
constexpr uint8_t CNIP_CRI_LOCKED = 0x02;

// CEA-709 flag of a CR: its device wants its CR first in the members' tables.
constexpr uint8_t CNIP_CR_PRIORITY = 0x40;

// Item bits of a configuration request.
constexpr uint16_t CNIP_CFG_DC = 0x001;
constexpr uint16_t CNIP_CFG_OPTIONS = 0x002;
constexpr uint16_t CNIP_CFG_OPSTATE_CB = 0x004;
constexpr uint16_t CNIP_CFG_CFGUPD_CB = 0x008;
constexpr uint16_t CNIP_CFG_CN_CB = 0x010;
constexpr uint16_t CNIP_CFG_CM = 0x020;
constexpr uint16_t CNIP_CFG_SL = 0x040;
constexpr uint16_t CNIP_CFG_NAT = 0x080;
constexpr uint16_t CNIP_CFG_NEWCS_CB = 0x100;
constexpr uint16_t CNIP_CFG_CR = 0x200;

// Flags of cnip_ccrtr_stat_get.
constexpr uint32_t CNIP_STAT_CLEAR = 0x08;

// Words of the statistics body.
constexpr int CNIP_STW_SECS_CLEARED = 0;
constexpr int CNIP_STW_CLEAR_TIME = 1;
constexpr int CNIP_STW_MEMBERS = 2;
constexpr int CNIP_STW_LT_RCVD = 4;
constexpr int CNIP_STW_LT_SENT = 7;
constexpr int CNIP_STW_IP_SENT = 9;
constexpr int CNIP_STW_IP_BYTES_SENT = 10;
constexpr int CNIP_STW_IP_RCVD = 11;
constexpr int CNIP_STW_IP_BYTES_RCVD = 12;
constexpr int CNIP_STW_IP_DATA_SENT = 13;
constexpr int CNIP_STW_IP_DATA_RCVD = 14;
constexpr int CNIP_STW_AGG_TO_IP = 15;
constexpr int CNIP_STW_AGG_FROM_IP = 16;
constexpr int CNIP_STW_UDP_SENT = 17;
constexpr int CNIP_STW_TCP_SENT = 18;
constexpr int CNIP_STW_MCAST_SENT = 19;
constexpr int CNIP_STW_LT_STALE = 20;
constexpr int CNIP_STW_RFC_SENT = 23;
constexpr int CNIP_STW_RFC_RCVD = 24;

// The console's label of a statistics word ("" for one that is not kept).
const char* cnip_ccrtr_stat_label(int word);

// ---------------------------------------------------------------- records

// Public address of the device behind a NAT router.
struct cnip_ccrtr_nat {
  uint32_t ip;  // 0 = no NAT
  uint16_t port;
  uint16_t spare;
};

// A device named by IP and port (port 0: any), as cnip_ccrtr_cr_get asks.
struct cnip_ccrtr_dev_addr {
  uint32_t ip;
  uint16_t port;
};

using cnip_ccrtr_opstate_cb = void (*)(cnip_ccrtr_inst* inst, uint32_t opstate, void* user);
using cnip_ccrtr_dc_cb = void (*)(cnip_ccrtr_inst* inst, const cnip_dc* dc, void* user);

// The start record of cnip_ccrtr_init.
struct cnip_ccrtr_init_cfg {
  uint32_t ip;        // own IP address
  uint16_t port;      // own UDP port; 0: the transport chooses
  uint8_t node_type;  // 0 is taken as 1
  uint8_t spare;
  uint32_t flags;     // start flags (CNIP_IF_*)
  uint32_t nat_ip;    // 0 = no NAT
  uint16_t nat_port;  // 0: the own port
  uint16_t spare2;
  uint32_t cs_ip;  // fixed CS
  uint16_t cs_port;
  uint8_t spare3;
  uint8_t mcast_cnt;      // 0 or 1
  cnip_addr mcast;        // port 0: the own port
  uint32_t member_limit;  // 0 = none
  sntp_clock_discipline_cb clock_cb;
  void* clock_user;
  // The channel's authentication when the starter knows it (a router that
  // is its own channel's server): with `auth_known` set, the device signs
  // and checks from its first packet on with `auth_md5` and the secret,
  // whatever its stored context says.
  uint8_t auth_known;
  uint8_t auth_md5;
  uint8_t auth_secret[16];
};

// Statistics of cnip_ccrtr_stat_get.
struct cnip_stat {
  uint32_t body[CNIP_STAT_WORDS];
  uint32_t session_id;
  uint32_t cr_members;
  uint32_t routing_mode;
  uint32_t sntp_synchronized;
  uint32_t msg_pool_usage;
  uint32_t msg_alloc_max;
  uint32_t drop_auth;
  uint32_t drop_invalid;
  uint32_t drop_out_of_seq;
  uint32_t drop_no_tstamp;
  uint32_t drop_dup;
  uint32_t dc_datetime;
  uint32_t cm_datetime;
  uint32_t sl_datetime;
  uint32_t stale_dc;
  uint32_t stale_cm;
  uint32_t stale_sl;
  uint32_t stale_cr;
  uint32_t upd_dc;
  uint32_t upd_cm;
  uint32_t upd_sl;
  uint32_t upd_cr;
  uint32_t cr_acked;
  uint32_t rejected;
};

// The instance.  Fields of the data path and of the stored context are
// theirs to keep; everything else belongs to the owner thread, except
// what the CRI semaphore guards.
struct cnip_ccrtr_inst {
  int32_t number;
  uint32_t state;
  uint32_t flags;
  evqueue* ctl_queue;  // 16 entries, bit 0x1
  evqueue* cn_queue;   // 64 entries, bit 0x2: frames from the CEA-709 side
  evqueue* ip_queue;   // 64 entries, bit 0x4: packets from the channel
  cnip_demux* demux;
  int rto_timer;
  int eto_timer;
  int wdt_timer;
  cnip_sar_ctx* pending_req;  // the request outstanding at the CS
  uint16_t req_id;            // id of the last request
  cnip_dc dc;
  cnip_sl sl;
  cnip_cm cm;
  cnip_cr own_cr;
  uint32_t own_ip;
  uint32_t nat_ip;
  uint16_t nat_port;
  uint16_t own_port;
  uint32_t fixed_cs_ip;
  uint16_t fixed_cs_port;
  cnip_cr_member* cr_members;
  int32_t cr_members_cap;
  int32_t cr_members_cnt;
  uint8_t cr_pending;  // send the own CR at the next check even if unchanged
  void* nv_image;
  int32_t nv_image_size;
  cnip_nvblm* cr_file;
  uint32_t stat[CNIP_STAT_WORDS];
  uint32_t tag;
  uint32_t member_limit;
  uint32_t retry_cnt;    // retransmissions since the CS last answered
  cnip_msg* pending_dc;  // a DC of another CS held back
  // The last request made: asked again right after its answer, under the
  // same DC, it is paced (CNIP_CCRTR_REQ_GAP_MS).
  uint8_t last_req_type;      // 0: none yet
  uint8_t last_req_answered;  // an answer was applied since it was made
  uint16_t last_req_port;
  uint32_t last_req_ip;
  uint32_t last_req_tick;
  uint32_t last_req_cm;   // the CM datetime held when it was made
  uint32_t last_req_gen;  // dc_gen when it was made
  uint32_t dc_gen;        // counts the DCs applied or held
  uint32_t roam_from_ip;  // the server left for one that has not answered yet (0: none)
  uint16_t roam_from_port;
  uint8_t auth_known;    // the start record's authentication, applied at start
  uint8_t auth_md5;
  uint8_t auth_secret[16];
  int syncto_timer;
  uint8_t nv_write_open;
  uint8_t nv_write_postponed;
  int32_t workbuf_size;
  uint8_t* workbuf;
  int32_t workbuf_used;
  uint8_t cri_flags;  // CNIP_CRI_*, under the CRI semaphore
  OssiSemId cri_sem;
  cnip_cri cri[CNIP_CCRTR_CRI_SLOTS];
  int cri_upd_timer;
  int32_t defer_cnt;  // under the CRI semaphore
  int32_t auto_cri;   // slot of the learned CRI, 0 = none
  cnip_ccrtr_opstate_cb opstate_cb;
  void* opstate_user;
  cnip_ccrtr_dc_cb cfgupd_cb;
  void* cfgupd_user;
  cnip_ccrtr_dc_cb newcs_cb;
  void* newcs_user;
  sntp_clock_discipline_cb clock_cb;
  void* clock_user;
  // The data path.
  uint32_t session_id;
  uint32_t routing_mode;
  cnip_cn_cb cn_cb;
  void* cn_user;
  void* escrow;
  uint32_t next_seq;
  uint32_t drop_seq;
  uint32_t drop_tstamp;
  uint32_t drop_dup;
  // Counters of the channel structures.
  uint32_t stale_dc, stale_cm, stale_sl, stale_cr;
  uint32_t upd_dc, upd_cm, upd_sl, upd_cr;
  uint32_t cr_acked;
  uint32_t rejected;  // DCs the device refused, and refusals of its CS
  uint32_t cn_queued, cn_queue_fail, cn_yields;
  // The owner thread.
  OssiThreadId tid;
  uint8_t wait_failed;  // its event wait failed: it polls until shut down
};

// ---------------------------------------------------------------- creation and lookup

// Creates and starts instance `number`: 0 and the handle; -1 for a null
// record or handle, a negative number without CNIP_IF_VOLATILE, a number
// that runs already, a full table, or anything that cannot be made;
// otherwise the owner thread's start result (-1, -12).
int32_t cnip_ccrtr_init(int32_t number, const cnip_ccrtr_init_cfg* start, cnip_ccrtr_inst** handle);
// 0 and the running device of that number, or -22 and none.
int32_t cnip_ccrtr_open(int32_t number, cnip_ccrtr_inst** handle);
// Returns its argument.
int32_t cnip_ccrtr_close(int32_t value);
// Stops the device: 0 when it has ended (also for a handle that is not a
// device), -62 after 20 s.
int32_t cnip_ccrtr_shutdown(cnip_ccrtr_inst* handle);

// ---------------------------------------------------------------- synchronous configuration

// Each is -1 for a wrong handle or a null record and -62 after 15 s.
int32_t cnip_ccrtr_config_get(cnip_ccrtr_inst* handle, cnip_dc* dc);
// Takes the CS address, name, device flags, time-outs and secret;
// re-registers when the CS address or the name changed.
int32_t cnip_ccrtr_config_set(cnip_ccrtr_inst* handle, const cnip_dc* dc);
int32_t cnip_ccrtr_options_get(cnip_ccrtr_inst* handle, cnip_ccrtr_options* options);
// Only the option bits are taken; -5 when the member CR file cannot be read.
int32_t cnip_ccrtr_options_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_options* options);
// Copies the CM; the caller's entry array (malloc'd or null with capacity
// 0) is grown to the device's capacity when smaller; -1 and count 0 when
// that fails.
int32_t cnip_ccrtr_cm_get(cnip_ccrtr_inst* handle, cnip_cm* cm);
int32_t cnip_ccrtr_sl_get(cnip_ccrtr_inst* handle, cnip_sl* sl);
int32_t cnip_ccrtr_nat_get(cnip_ccrtr_inst* handle, cnip_ccrtr_nat* nat);
int32_t cnip_ccrtr_nat_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_nat* nat);
// The CR of the device (null or IP 0: the own CR): 1 and the record
// copied (its arrays the caller's), or 0 and the caller's routing
// information cleared.
int32_t cnip_ccrtr_cr_get(cnip_ccrtr_inst* handle, const cnip_ccrtr_dev_addr* device, cnip_cr* cr);
// Registered callbacks run on the owner thread.  The opstate callback is
// called at once with the current value, the cfgupd callback with the DC.
int32_t cnip_cc_register_opstate_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_opstate_cb cb, void* user);
int32_t cnip_cc_register_cfgupd_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user);
int32_t cnip_cc_register_newcs_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user);
// The CEA-709 receive callback (cnip_core_register_cn_cb).
int32_t cnip_ccrtr_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb cb, void* user);

// ---------------------------------------------------------------- direct calls

// Fills the record when given, then clears every counter with
// CNIP_STAT_CLEAR; 0, or -1.
int32_t cnip_ccrtr_stat_get(cnip_ccrtr_inst* handle, cnip_stat* st, uint32_t flags);
// The operational state value (CNIP_OPSTATE_*); 3 for a wrong handle.
uint32_t cnip_cc_get_opstate(cnip_ccrtr_inst* handle);
// The operational state value of a registration state with the DC.
uint32_t cnip_ccrtr_xlate_opstate(uint32_t state, const cnip_dc* dc);
const char* cnip_ccrtr_state_name(uint32_t state);
int32_t cnip_cc_register_vendor(cnip_ccrtr_inst* handle, uint16_t vendor, cnip_demux_rcv_cb cb, void* user);
int32_t cnip_cc_register_nonauth_msg(cnip_ccrtr_inst* handle, uint16_t vendor, uint8_t type);
// The message is consumed.
int32_t cnip_cc_xmt_vendor_msg(cnip_ccrtr_inst* handle, cnip_msg* msg);
void cnip_ccrtr_set_clock_change(cnip_ccrtr_inst* handle, int32_t step_ms);

// ---------------------------------------------------------------- channel routing information

// A free slot (1-11), zeroed and marked used; -1.
int32_t cnip_cc_cri_register(cnip_ccrtr_inst* handle);
// Copies the CRI into the used slot and schedules a rebuild of the own CR;
// 0, or -1.
int32_t cnip_cc_cri_set(cnip_ccrtr_inst* handle, int32_t slot, const cnip_cri* cri);
void cnip_cc_cri_release(cnip_ccrtr_inst* handle, int32_t slot);
int32_t cnip_cc_cri_lock(cnip_ccrtr_inst* handle);
int32_t cnip_cc_cri_unlock(cnip_ccrtr_inst* handle);
// Prints a CRI on the debug stream (debug bit 0x1).
void dump_cri(const cnip_cri* cri, const char* name);

// ---------------------------------------------------------------- for the owner thread's helpers

// The work buffer when it is free and large enough, else null.
uint8_t* cnip_ccrtr_workbuf_alloc(cnip_ccrtr_inst* inst, int32_t size);
void cnip_ccrtr_workbuf_free(cnip_ccrtr_inst* inst, uint8_t* p);
// The CR held for the device (the own CR for IP 0 or the own address).
cnip_cr* cnip_ccrtr_cr_members_find(cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port);
// A new zeroed member record at the end: its index, or -12.
int cnip_ccrtr_cr_members_add_item(cnip_ccrtr_inst* inst);
// Removes the member record (its routing freed); the rest move up.
void cnip_ccrtr_cr_members_del(cnip_ccrtr_inst* inst, int index);
// Counts and sends a packet of the device (with the NAT header in NAT mode
// or when asked); the message is consumed.
int cnip_ccrtr_xmt_msg(cnip_ccrtr_inst* inst, cnip_msg* msg, int add_nat);

// The start-up constructor: registers the device's services with the chip
// interface's CN/IP port.
void cnip_cc_rtr_startup();
