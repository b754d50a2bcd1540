// The CEA-852 configuration server: the channels of an IP network and, in
// each channel, the member devices.  The server registers devices, sends
// each one its device configuration (DC), collects each one's channel
// routing (CR), and pushes the channel membership list (CM) and the send
// list (SL) to all of them; it keeps its state in an NV area and one NV
// block file per channel (cnip_cs_nvctx).
//
// All server state belongs to one owner thread, `cnip_cs_process`.  Other
// threads reach it only through its three event queues: the endpoint's
// receive thread posts received packets, the timer service posts timer
// expiries, and the synchronous API below posts set and query requests and
// waits for them (15 s; the stop 20 s).  A request travels in a record
// allocated for the call, holding copies of the caller's records, which the
// side that finishes last (the caller or the owner thread) frees; a caller
// that timed out therefore never has its own records written later.
//
// Members are told apart by their addresses: the sender address of a
// packet, the private address a packet claims in its NAT extension header,
// and, with roaming, the node ids a registration lists.  None of it is
// authenticated unless the channel uses MD5; CEA-852 peers speak it so.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/cnip/cnip_nvblm.h"
#include "firmware/cnip/cnip_nvmem.h"
#include "firmware/cnip/cnip_sar.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_buffer.h"

// ---------------------------------------------------------------- records

// Server flags.
constexpr uint16_t CNIP_CS_AUTO_ADD = 0x0001;     // unknown devices that register become members
constexpr uint16_t CNIP_CS_ROAMING = 0x0002;      // known members may register from a new address
constexpr uint16_t CNIP_CS_VOLATILE = 0x0004;     // nothing is stored
constexpr uint16_t CNIP_CS_EXACT_PORT = 0x8000;   // a packet must match a member's port too
constexpr uint16_t CNIP_CS_API_FLAGS = CNIP_CS_AUTO_ADD | CNIP_CS_ROAMING;

// The start record; a field left 0 takes its default.
struct cnip_cs_init_cfg {
  uint32_t ip;             // own address of the server
  uint16_t port;           // 0: the endpoint chooses
  uint16_t flags;          // only CNIP_CS_VOLATILE and CNIP_CS_EXACT_PORT are kept
  uint32_t nat_ip;         // public address of the NAT router in front of the server, 0 = none
  uint16_t nat_port;       // default: the server's port
  uint16_t member_port;    // port of the router's own CEA-852 device; default 1628
  uint32_t max_chnls;      // default 1
  uint32_t max_members;    // member capacity of each channel; default 256
  uint32_t max_dcbufs;     // members of one channel in a DC exchange at once; default max_members
  uint32_t max_sar;        // segmentation contexts in use at once; default 260
};

constexpr uint32_t CNIP_CS_TAG = 0xc5c00c1e;
constexpr uint32_t CNIP_CS_DEL_CHNL_UID = 0x80000000;  // the deletion channel, never stored
constexpr uint32_t CNIP_CS_FIRST_CHNL_UID = 257;        // ordinary channels: 257, 261, 265, ...
constexpr uint32_t CNIP_CS_CHNL_UID_STEP = 4;
constexpr uint32_t CNIP_CS_CHNL_UID_END = 511;          // storing server: 64 UIDs
constexpr uint32_t CNIP_CS_CHNL_UID_END_VOLATILE = 8192;
constexpr uint32_t CNIP_CS_DEL_CHNL_MAX = 32;
constexpr uint32_t CNIP_CS_API_TIMEOUT_S = 15;
constexpr uint32_t CNIP_CS_SHUTDOWN_TIMEOUT_S = 20;
constexpr uint32_t CNIP_CS_WATCHDOG_S = 30;
constexpr uint32_t CNIP_CS_EVENTS_PER_PASS = 10;
constexpr int CNIP_CS_PRIORITY = 128;
constexpr uint32_t CNIP_CS_STACK = 8192;

// Event types.
constexpr uint8_t CNIP_CS_EV_RCV = 1;
constexpr uint8_t CNIP_CS_EV_SET = 2;
constexpr uint8_t CNIP_CS_EV_QRY = 3;
constexpr uint8_t CNIP_CS_EV_RTO = 4;
constexpr uint8_t CNIP_CS_EV_CFGTO = 5;
constexpr uint8_t CNIP_CS_EV_UPD_DC = 6;
constexpr uint8_t CNIP_CS_EV_QRY_CR = 7;
constexpr uint8_t CNIP_CS_EV_UPD_LISTS = 8;
constexpr uint8_t CNIP_CS_EV_ENABLE_DEV = 9;
constexpr uint8_t CNIP_CS_EV_DISABLE_DEV = 10;
constexpr uint8_t CNIP_CS_EV_SHDN = 11;

// Member device states.
constexpr uint32_t CNIP_CSDEV_WAIT_DC = 0;
constexpr uint32_t CNIP_CSDEV_WAIT_DCACK = 1;
constexpr uint32_t CNIP_CSDEV_WAIT_CR = 2;
constexpr uint32_t CNIP_CSDEV_READY = 3;
constexpr uint32_t CNIP_CSDEV_DEL_WAIT = 4;
constexpr uint32_t CNIP_CSDEV_ERROR = 5;
constexpr uint32_t CNIP_CSDEV_DONE = 6;

// Member flags (stored).
constexpr uint16_t CNIP_CSDEV_AUTO = 0x0001;      // added automatically
constexpr uint16_t CNIP_CSDEV_LOCAL = 0x0002;     // the router's own CEA-852 device
constexpr uint16_t CNIP_CSDEV_NO_EXTNAT = 0x0004; // refused the extended NAT header
constexpr uint16_t CNIP_CSDEV_DISABLED = 0x0008;  // disabled by the user
constexpr uint16_t CNIP_CSDEV_MARK = 0x8000;      // transient, while deleting by mask
// Member state flags.
constexpr uint8_t CNIP_CSDEV_NID_KNOWN = 0x01;
constexpr uint8_t CNIP_CSDEV_UCR_PENDING = 0x02;  // an unsolicited CR is being collected
constexpr uint8_t CNIP_CSDEV_DC_UPDATE = 0x04;    // a DC update is needed

// Configuration states shown to the user.
constexpr uint32_t CNIP_CS_CFG_UNREGISTERED = 0;
constexpr uint32_t CNIP_CS_CFG_NOT_CONTACTED = 1;
constexpr uint32_t CNIP_CS_CFG_REGISTERED = 2;
constexpr uint32_t CNIP_CS_CFG_NOT_RESPONDING = 3;
constexpr uint32_t CNIP_CS_CFG_DISABLED = 4;
constexpr uint32_t CNIP_CS_CFG_INTERNAL_ERROR = 5;

struct cnip_cs_ctx;
struct cnip_chnl;

// A segmented answer as it was first served to a member: the segments of
// later requests of the same fetch are cut from these bytes.
struct cnip_cs_snapshot {
  uint8_t type;            // 0x04 CM or 0x06 SL
  uint32_t req_datetime;   // of the request that started the fetch
  uint32_t list_datetime;  // of the list served
  uint32_t last_use;       // tick count of the last segment served
  cnip_msg* answer;        // the whole answer, unsegmented
};

// One member device.
struct cnip_devctx {
  uint32_t state;
  uint32_t ip;
  uint16_t port;
  uint32_t nat_ip;
  uint16_t nat_port;
  uint32_t chnl_uid;
  uint32_t uid;
  cnip_sar_ctx* pending;  // request or unsolicited CR in progress
  int rto;                // retry timer, RTO events with the member UID
  uint32_t dc_datetime;   // of the member's own DC as last received, 0 = none
  uint32_t cm_datetime;   // committed: in the last DC the member acknowledged
  uint32_t sl_datetime;
  uint32_t cr_datetime;   // registered: of the last CR stored, 0 = never
  uint32_t cr_listed;     // as listed in the CM; 0 forces a new CR
  uint16_t cr_rec;        // block file record of the stored CR, 0 = none
  uint16_t rec;           // block file record of the member, 0 = not stored
  uint16_t flags;
  uint8_t state_flags;
  uint8_t nat_share;      // other members with the same key
  char name[16];
  uint8_t nid[6];
  uint16_t mcast_port;
  uint32_t mcast_ip;
  cnip_dc* dcbuf;         // while a DC exchange is under way
  uint32_t dcbuf_uid;     // the channel whose pool the buffer came from
  uint16_t retries;
  uint16_t dc_upd;        // DCs acknowledged
  uint16_t dc_rsp;        // DC responses received
  uint16_t regs;          // registrations received
  uint16_t crs;           // CRs stored
  cnip_cs_snapshot* snap; // segmented answer being fetched, or null
};

// A channel's list callback: (server, channel index, user value), after each
// CM list with a new datetime.
using cnip_cs_chnl_cb = void (*)(cnip_cs_ctx* cs, uint32_t chnl_idx, uint32_t user);
// The plug-in: (server, message, user value); the callee owns the message.
// When the server stops it is called once more with no message.
using cnip_cs_vendor_cb = void (*)(cnip_cs_ctx* cs, cnip_msg* msg, uint32_t user);

// One channel.
struct cnip_chnl {
  uint32_t uid;
  uint16_t rec;           // channel record in the block file
  uint32_t capacity;
  uint16_t members;
  uint8_t md5;
  uint8_t mode;           // 0 standard, 1 extended NAT
  uint32_t cto;           // ms
  uint32_t ts_ip[2];      // primary and secondary SNTP server
  uint32_t ts_port[2];
  uint8_t secret[16];
  char name[16];
  uint32_t dcbufs;        // DC buffers of the channel
  uint32_t prop_pos;      // where the next update pass starts
  uint32_t dcbufs_free;
  OssiBufPool* dcbuf_pool;
  cnip_cm* cm;
  cnip_sl* sl;            // null: no separate send list
  uint32_t stored_cm_datetime;
  uint32_t stored_sl_datetime;
  cnip_devctx* devs;      // sorted by UID
  uint32_t dev_slots;
  cnip_nvblm* nvblm;
  cnip_cs_chnl_cb cb;
  uint32_t cb_user;
  uint32_t static_alloc;
};

// Counters of what the server dropped or refused, for diagnostics.
struct cnip_cs_counters {
  uint32_t ip_queue_full;    // received packets dropped: IP queue full
  uint32_t unknown;          // packets of types or vendor codes the server does not serve
  uint32_t undecodable;      // registrations, DCs, requests, CRs and segments that do not decode
  uint32_t foreign;          // packets from no member, DEVREGs naming another address
  uint32_t ack_refused;      // ACKs refusing a DC with a reason outside 1 and 3
};

// The server handle.
struct cnip_cs_ctx {
  uint32_t ip;
  uint16_t port;
  uint32_t nat_ip;
  uint16_t nat_port;
  uint16_t member_port;
  uint16_t req_id;
  uint32_t run_state;      // 0 running, 1 start failed, 2 stopping
  evqueue* api_queue;      // bit 1
  evqueue* ip_queue;       // bit 4
  evqueue* tmr_queue;      // bit 2
  cnip_demux* demux;
  int tick;
  uint32_t num_chnls;
  uint32_t num_spchnls;
  cnip_chnl* chnls;        // ordinary channels, then the special ones
  cnip_nvm* nvctx;
  uint32_t tag;
  uint32_t max_chnls;
  uint32_t max_members;
  uint32_t max_dcbufs;
  uint16_t flags;
  uint32_t last_uid;
  uint32_t max_sar;
  OssiBufPool* sar_pool;
  uint32_t workbuf_size;
  uint8_t* workbuf;        // a 4-byte head, then the usable bytes
  uint32_t workbuf_used;
  uint32_t static_alloc;
  uint16_t vendor;         // plug-in vendor code, 0 = none
  cnip_cs_vendor_cb vendor_cb;
  uint32_t vendor_user;
  // Stored state the server keeps but does not load.
  uint16_t list_rec;       // record of the stored channel list
  uint32_t kept_cnt;       // stored channels beyond the maximum
  uint32_t* kept_uids;
  OssiThreadId thread;
  uint32_t snapshots;      // segmented answers held by members
  void* shdn;              // the stop request being carried out
  cnip_cs_counters cnt;
};

// ---------------------------------------------------------------- the API records

// Operation codes.
constexpr uint32_t CNIP_CS_OP_CS = 0;
constexpr uint32_t CNIP_CS_OP_CHNL = 1;
constexpr uint32_t CNIP_CS_OP_CHNL_ADD = 2;
constexpr uint32_t CNIP_CS_OP_CHNL_DEL = 3;
constexpr uint32_t CNIP_CS_OP_CHNL_INDEX = 4;
constexpr uint32_t CNIP_CS_OP_CHNL_REG_CB = 5;
constexpr uint32_t CNIP_CS_OP_MEMBER_ADD = 6;
constexpr uint32_t CNIP_CS_OP_MEMBER_GET = 7;
constexpr uint32_t CNIP_CS_OP_MEMBER_SET = 8;
constexpr uint32_t CNIP_CS_OP_MEMBER_DEL = 9;
constexpr uint32_t CNIP_CS_OP_MEMBER_MOVE = 10;
constexpr uint32_t CNIP_CS_OP_MEMBER_ENABLE = 11;
constexpr uint32_t CNIP_CS_OP_MEMBER_DISABLE = 12;
constexpr uint32_t CNIP_CS_OP_MEMBER_RESTART = 13;
constexpr uint32_t CNIP_CS_OP_PROPAGATE = 14;
constexpr uint32_t CNIP_CS_OP_ACC_DCUPD = 15;
constexpr uint32_t CNIP_CS_OP_VNDR_CB = 16;
constexpr uint32_t CNIP_CS_OP_NONAUTH_MSG = 17;

// One request.  `data` points at the copies the call record holds.
struct cnip_cs_api_req {
  uint32_t op;
  OssiSemId sem;
  int32_t result;
  uint32_t arg1;   // channel index, member UID, vendor code (and packet type in bits 16-23)
  uint32_t arg2;   // user value of a callback
  int32_t arg3;    // position offset of MEMBER_GET; target channel index of MEMBER_MOVE
  void* data;
};

// The server settings and status (36 bytes).
struct cnip_cs_config {
  uint32_t ip;
  uint32_t nat_ip;
  uint16_t port;
  uint16_t nat_port;
  uint16_t flags;
  uint16_t spare;
  uint32_t run_state;
  uint32_t max_chnls;
  uint32_t max_members;
  uint32_t num_chnls;
  uint32_t static_alloc;
};
static_assert(sizeof(cnip_cs_config) == 36);

// One channel (80 bytes).
struct cnip_cs_chnl_info {
  uint16_t members;
  uint8_t md5;
  uint8_t mode;
  uint32_t capacity;
  uint32_t cto;
  uint32_t ts_ip[2];
  uint32_t ts_port[2];
  uint8_t secret[16];
  char name[16];
  uint32_t cm_datetime;
  uint32_t index;
  uint32_t uid;
  uint32_t first_uid;
  uint32_t static_alloc;
};
static_assert(sizeof(cnip_cs_chnl_info) == 80);

// One member device.
struct cnip_cs_member_info {
  uint32_t uid;
  uint32_t cfg_state;
  uint32_t ip;
  uint16_t port;
  uint16_t nat_port;   // 0 on a get when it equals the port
  uint32_t nat_ip;
  uint32_t chnl_uid;
  uint32_t dc_datetime;
  uint32_t cr_datetime;
  uint32_t cr_listed;
  uint16_t cr_rec;
  uint16_t flags;
  char name[16];
  uint32_t dc_upd;
  uint32_t crs;
  cnip_cr* cr;         // in: a decoded CR record to fill, or null
  uint32_t dest_ip;
  uint16_t dest_port;
  uint16_t spare;
};

struct cnip_cs_member_index_entry {
  uint32_t ip;
  uint16_t port;
  uint32_t nat_ip;
  uint16_t nat_port;
  uint32_t uid;
};
static_assert(sizeof(cnip_cs_member_index_entry) == 20);

struct cnip_cs_member_index {
  uint16_t count;
  uint16_t capacity;
  cnip_cs_member_index_entry* entries;
};

// ---------------------------------------------------------------- called from other threads

// 0 and the handle once the owner thread runs, or -1.
int cnip_cs_init(const cnip_cs_init_cfg* cfg, cnip_cs_ctx** out);
// 0 once the owner thread has stopped and released everything (0 at once
// for a null or invalid handle); -62 when it did not confirm within 20 s.
int cnip_cs_shutdown(cnip_cs_ctx* cs);
// 0 for a valid handle, -1 otherwise.
int cnip_cs_check_ctx(const cnip_cs_ctx* cs);
// The endpoint's receive callback: posts the packet to the IP queue.
void cnip_cs_rcv_msg(cnip_msg* msg, void* cs);

int cnip_cs_config_get(cnip_cs_ctx* cs, cnip_cs_config* cfg);
int cnip_cs_config_set(cnip_cs_ctx* cs, const cnip_cs_config* cfg);
int cnip_cs_chnl_add(cnip_cs_ctx* cs, const char* name);
int cnip_cs_chnl_del(cnip_cs_ctx* cs, uint32_t index);
int cnip_cs_chnl_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_info* info);
int cnip_cs_chnl_set(cnip_cs_ctx* cs, uint32_t index, const cnip_cs_chnl_info* info);
int cnip_cs_chnl_index_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_index** list);
int cnip_cs_chnl_index_free(cnip_cs_member_index* list);
int cnip_cs_chnl_register_cb(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_cb cb, uint32_t user);
int cnip_cs_chnl_refresh(cnip_cs_ctx* cs, uint32_t index);
int cnip_cs_member_add(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* member);
int cnip_cs_member_get(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member);
int cnip_cs_member_get_cri(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member, cnip_cr* cr);
int cnip_cs_member_get_next(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member);
int cnip_cs_member_get_ex(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member, cnip_cr* cr);
int cnip_cs_member_set(cnip_cs_ctx* cs, const cnip_cs_member_info* member);
int cnip_cs_member_del(cnip_cs_ctx* cs, uint32_t uid);
int cnip_cs_member_move(cnip_cs_ctx* cs, uint32_t uid, uint32_t index);
int cnip_cs_member_enable(cnip_cs_ctx* cs, uint32_t uid, int on);
int cnip_cs_member_restart(cnip_cs_ctx* cs, uint32_t uid);
int cnip_cs_propagate_now(cnip_cs_ctx* cs);
// One plug-in: -1 while another is registered; no callback withdraws the
// plug-in of that vendor code (-1 when there is none).
int cnip_cs_register_vendor(cnip_cs_ctx* cs, uint16_t vendor, cnip_cs_vendor_cb cb, uint32_t user);
int cnip_cs_register_nonauth_msg(cnip_cs_ctx* cs, uint16_t vendor, uint8_t type);
// Sends through the server's endpoint; no check, no queueing (plug-ins and
// list callbacks call it inside the owner thread).
int cnip_cs_xmt_vendor_msg(cnip_cs_ctx* cs, cnip_msg* msg);
// The request path of every queued operation: posts the request as a set
// (CNIP_CS_EV_SET) or query (CNIP_CS_EV_QRY) and waits 15 s for it.
int cnip_cs_config_event_sync(cnip_cs_ctx* cs, cnip_cs_api_req* req, uint8_t kind);

const char* cnip_cs_str_devcfgstate(uint32_t state);
// A copy of the drop counters (a snapshot; no queueing).
int cnip_cs_counters_get(const cnip_cs_ctx* cs, cnip_cs_counters* out);

// ---------------------------------------------------------------- inside the owner thread

// A CEA-852 datetime: seconds since 1900 of the board's clock.
uint32_t cnip_cs_now();
// The old datetime + 1, or the current time when that is later.
uint32_t cnip_cs_update_datetime(uint32_t old);

uint32_t cnip_cs_process_event(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_internal_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t type);
cnip_chnl* cnip_cs_access_chnl(cnip_cs_ctx* cs, uint32_t index);
cnip_chnl* cnip_cs_access_chnl_uid(cnip_cs_ctx* cs, uint32_t uid);
cnip_devctx* cnip_cs_access_devctx_uid(cnip_cs_ctx* cs, uint32_t uid, cnip_chnl** chnl);
cnip_devctx* cnip_cs_find_devctx(cnip_cs_ctx* cs, const cnip_addr* addr, uint32_t compat_ip, cnip_chnl** chnl);
cnip_devctx* cnip_cs_find_devctx_for_msg(cnip_cs_ctx* cs, const cnip_msg* msg, cnip_chnl** chnl);
int cnip_chnl_find_devctx(cnip_chnl* chnl, const cnip_addr* addr, uint32_t compat_ip, cnip_devctx** out);
uint8_t* cnip_cs_workbuf_alloc(cnip_cs_ctx* cs, uint32_t size);
void cnip_cs_workbuf_free(cnip_cs_ctx* cs, uint8_t* p);

// Channels and lists.
int cnip_cs_chnl_init(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit);
void cnip_cs_chnl_shutdown(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_chnl_elem_ins(cnip_cs_ctx* cs, uint32_t uid);
int cnip_cs_chnl_member_elem_ins(cnip_chnl* chnl, const cnip_devctx* dev);
void cnip_cs_chnl_member_elem_del(cnip_chnl* chnl, cnip_devctx* dev);
void cnip_chnl_mode_calc_incremental_add(cnip_chnl* chnl, cnip_devctx* dev);
void cnip_chnl_mode_calc_incremental_del(cnip_chnl* chnl, cnip_devctx* dev);
int cnip_cs_fill_cm_list(cnip_cm_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest);
int cnip_cs_fill_sl(cnip_sl_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest);
int cnip_cs_update_cm(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_update_sl(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_post_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl);

// Messages.
cnip_addr cnip_csdev_cc_dest_from_cs(const cnip_cs_ctx* cs, const cnip_devctx* dev);
cnip_addr cnip_csdev_cs_dest_from_cc(const cnip_cs_ctx* cs, const cnip_devctx* dev);
int cnip_cs_xmt_msg(cnip_cs_ctx* cs, uint8_t mode, cnip_msg* msg);
int cnip_cs_send_ack(cnip_cs_ctx* cs, uint8_t mode, const cnip_addr* addr, uint8_t reason);
int cnip_cs_send_dev_config(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);

// Member state machine.
void cnip_csdev_process_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev);
uint32_t cnip_csdev_start(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint32_t chnl_uid, uint32_t uid);
int cnip_cs_devctx_restart(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
uint32_t cnip_cs_devctx_cfg_state(const cnip_cs_ctx* cs, const cnip_devctx* dev);

// Membership.
int cnip_cs_devctx_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
int cnip_cs_propagate_updates(cnip_cs_ctx* cs);
int cnip_cs_send_response(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* req);
