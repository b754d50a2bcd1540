// The CN/IP device's instance record and what every part of the device
// shares: its constants, the table of running instances, the work buffer,
// the member CR table, and the small tests on addresses and datetimes.
// The owner thread alone changes the record, except for the fields of the
// data path, of the stored context and those the CRI semaphore guards.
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
#include "firmware/util/timeh.h"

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

// ---------------------------------------------------------------- the record

using cnip_ccrtr_opstate_cb = void (*)(cnip_ccrtr_inst* inst, uint32_t opstate, void* user);
using cnip_ccrtr_dc_cb = void (*)(cnip_ccrtr_inst* inst, const cnip_dc* dc, void* user);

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
  uint32_t cn_alloc_fail;  // frames from the port dropped: no message
  uint32_t ip_queue_fail;  // packets from the channel dropped: IP queue full
  // The owner thread.
  OssiThreadId tid;
  uint8_t wait_failed;  // its event wait failed: it polls until shut down
};

// ---------------------------------------------------------------- the table of running instances

// Places the instance under its number: 1 when placed, 0 when a device of
// that number runs already, -1 when the table is full.
int cnip_ccrtr_table_place(cnip_ccrtr_inst* inst);
// Takes the instance out of the table (nothing when it is not in it).
void cnip_ccrtr_table_remove(const cnip_ccrtr_inst* inst);
// The running device of that number, or null.
cnip_ccrtr_inst* cnip_ccrtr_table_find(int32_t number);
// Forgets every instance (between test runs in one process).
void cnip_ccrtr_table_reset();

// ---------------------------------------------------------------- what the instance holds

// The work buffer when it is free and large enough, else null.
uint8_t* cnip_ccrtr_workbuf_alloc(cnip_ccrtr_inst* inst, int32_t size);
void cnip_ccrtr_workbuf_free(cnip_ccrtr_inst* inst, uint8_t* p);
// The CR held for the device (the own CR for IP 0 or the own address).
cnip_cr* cnip_ccrtr_cr_members_find(cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port);
// A new zeroed member record at the end: its index, or -12.
int cnip_ccrtr_cr_members_add_item(cnip_ccrtr_inst* inst);
// Removes the member record (its routing freed); the rest move up.
void cnip_ccrtr_cr_members_del(cnip_ccrtr_inst* inst, int index);
// Frees the request outstanding at the CS, and the DC of another CS held
// back.
void cnip_ccrtr_drop_pending_request(cnip_ccrtr_inst* inst);
void cnip_ccrtr_drop_pending_dc(cnip_ccrtr_inst* inst);

// ---------------------------------------------------------------- small helpers

inline bool cnip_ccrtr_valid(const cnip_ccrtr_inst* inst) { return inst != nullptr && inst->tag == CNIP_CCRTR_TAG; }
inline uint32_t cnip_ccrtr_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// The CRI semaphore of an instance, held for a scope.
struct CnipCriLock {
  OssiSemId sem;
  explicit CnipCriLock(const cnip_ccrtr_inst* inst) : sem(inst->cri_sem) { _OssiSemObtain(sem, OSSI_WAIT_FOREVER); }
  ~CnipCriLock() { _OssiSemRelease(sem); }
  CnipCriLock(const CnipCriLock&) = delete;
  CnipCriLock& operator=(const CnipCriLock&) = delete;
};

// Posts an event to the control queue; evqueue_add's result.
int cnip_ccrtr_post(cnip_ccrtr_inst* inst, uint8_t type, void* ptr);
// A line on standard output, at once.
void cnip_ccrtr_say(const char* text);

inline bool cnip_ccrtr_newer(uint32_t a, uint32_t b) { return a > b; }
// A datetime after the old one: the clock, or the old one + 1.
uint32_t cnip_ccrtr_next_datetime(uint32_t old);

// The CS named by the DC in use, when there is one, is the sender.
inline bool cnip_ccrtr_from_cs(const cnip_ccrtr_inst* inst, const cnip_addr& peer) {
  return inst->dc.cs_ip != 0 && peer.ip == inst->dc.cs_ip && peer.port == inst->dc.cs_port;
}
inline bool cnip_ccrtr_is_own_addr(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  return ip == inst->dc.ip && (port == 0 || port == inst->dc.port);
}
// Whether the CM in use lists the address.
bool cnip_ccrtr_in_cm(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port);
