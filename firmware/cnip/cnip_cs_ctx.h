// The configuration server's records and what every part of the server
// shares: the server, its channels and their members, the lookups by
// index, UID and address, the work buffer, the DC buffers of a channel,
// the datetimes, and the small tests on members and packets.  The owner
// thread alone changes the records.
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

// ---------------------------------------------------------------- the server and its lookups

// 0 for a valid handle, -1 otherwise.
int cnip_cs_check_ctx(const cnip_cs_ctx* cs);
const char* cnip_cs_str_devcfgstate(uint32_t state);
// The configuration state shown to the user of a member (CNIP_CS_CFG_*).
uint32_t cnip_cs_devctx_cfg_state(const cnip_cs_ctx* cs, const cnip_devctx* dev);

// A CEA-852 datetime: seconds since 1900 of the board's clock.
uint32_t cnip_cs_now();
// The old datetime + 1, or the current time when that is later.
uint32_t cnip_cs_update_datetime(uint32_t old);

cnip_chnl* cnip_cs_access_chnl(cnip_cs_ctx* cs, uint32_t index);
cnip_chnl* cnip_cs_access_chnl_uid(cnip_cs_ctx* cs, uint32_t uid);
cnip_devctx* cnip_cs_access_devctx_uid(cnip_cs_ctx* cs, uint32_t uid, cnip_chnl** chnl);
cnip_devctx* cnip_cs_find_devctx(cnip_cs_ctx* cs, const cnip_addr* addr, uint32_t compat_ip, cnip_chnl** chnl);
cnip_devctx* cnip_cs_find_devctx_for_msg(cnip_cs_ctx* cs, const cnip_msg* msg, cnip_chnl** chnl);
int cnip_chnl_find_devctx(cnip_chnl* chnl, const cnip_addr* addr, uint32_t compat_ip, cnip_devctx** out);
uint8_t* cnip_cs_workbuf_alloc(cnip_cs_ctx* cs, uint32_t size);
void cnip_cs_workbuf_free(cnip_cs_ctx* cs, uint8_t* p);

// A line on standard output, at once.
void cnip_cs_say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A name of at most 15 characters, taken up to its first NUL, the rest of
// the 16 bytes zero.
void cnip_cs_take_name(char* dst, const char* src);
// Zeroes a 16-byte name from its first NUL on (at most 15 characters stay).
void cnip_cs_clean_name(char* name);
// Binary search of a channel's members by UID; the index or -1.
int cnip_cs_find_uid(const cnip_chnl* chnl, uint32_t uid);

// A DC buffer of the channel's pool for the member (true when it has one);
// the buffer back to the pool of the channel it came from.
bool cnip_cs_dcbuf_take(cnip_chnl* chnl, cnip_devctx* dev);
void cnip_cs_dcbuf_put(cnip_cs_ctx* cs, cnip_devctx* dev);
// Frees the member's request or unsolicited CR in progress.
void cnip_cs_pending_free(cnip_devctx* dev);
// Frees the segmented answer the member was fetching.
void cnip_cs_snapshot_drop(cnip_cs_ctx* cs, cnip_devctx* dev);

inline bool cnip_cs_is_special(const cnip_chnl* c) { return (c->uid & CNIP_CS_DEL_CHNL_UID) != 0; }
inline uint32_t cnip_cs_pub_ip(const cnip_devctx* d) { return d->nat_ip != 0 ? d->nat_ip : d->ip; }
inline uint16_t cnip_cs_pub_port(const cnip_devctx* d) { return d->nat_ip != 0 ? d->nat_port : d->port; }
inline uint32_t cnip_cs_dev_key(const cnip_devctx* d) { return d->nat_ip != 0 ? d->nat_ip : d->ip; }
inline bool cnip_cs_dev_listed(const cnip_devctx* d) {
  return d->dc_datetime != 0 && d->state != CNIP_CSDEV_DONE && (d->flags & CNIP_CSDEV_DISABLED) == 0;
}
inline uint8_t cnip_cs_msg_type(const cnip_msg* m) { return m->pkt[CNIP_HDR_TYPE_OFS]; }
inline uint16_t cnip_cs_msg_vendor(const cnip_msg* m) { return cnip_rd16(m->pkt + CNIP_HDR_VENDOR_OFS); }
inline uint32_t cnip_cs_chnl_index_of(const cnip_cs_ctx* cs, const cnip_chnl* chnl) {
  return uint32_t(chnl - cs->chnls);
}
// Position of a member in its channel's array, or -1.
inline int cnip_cs_dev_index(const cnip_chnl* chnl, const cnip_devctx* dev) {
  if (dev < chnl->devs || dev >= chnl->devs + chnl->members) return -1;
  return int(dev - chnl->devs);
}
inline uint32_t cnip_cs_num_all_chnls(const cnip_cs_ctx* cs) { return cs->num_chnls + cs->num_spchnls; }
