// The CEA-852 configuration server: context, owner thread and dispatcher;
// channels and lists; messages to and from members; the member state
// machine; registration, roaming and membership changes; update
// propagation and answers to list requests; the configuration requests and
// the synchronous API.
#include "firmware/cnip/cnip_cs.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "cnip_cs";
constexpr uint32_t kSecondsFrom1900To1970 = 2208988800u;
constexpr uint32_t kEvApi = 0x1;
constexpr uint32_t kEvTimer = 0x2;
constexpr uint32_t kEvIp = 0x4;
constexpr uint32_t kSarCtxSize = 48;      // a segmentation context of the board
constexpr uint32_t kSarMade = 256;
constexpr uint32_t kChnlSlotSize = 124;   // a channel slot of the board
constexpr uint32_t kSnapshotsMax = 64;    // segmented answers held at once
constexpr uint32_t kSnapshotIdleS = 30;   // a fetch idle this long is forgotten

// ---- small helpers ----

struct DispatchOff {
  DispatchOff() { _Thread_Disable_dispatch(); }
  ~DispatchOff() { _Thread_Enable_dispatch(); }
  DispatchOff(const DispatchOff&) = delete;
  DispatchOff& operator=(const DispatchOff&) = delete;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
}

bool is_special(const cnip_chnl* c) { return (c->uid & CNIP_CS_DEL_CHNL_UID) != 0; }
uint32_t pub_ip(const cnip_devctx* d) { return d->nat_ip != 0 ? d->nat_ip : d->ip; }
uint16_t pub_port(const cnip_devctx* d) { return d->nat_ip != 0 ? d->nat_port : d->port; }
uint32_t dev_key(const cnip_devctx* d) { return d->nat_ip != 0 ? d->nat_ip : d->ip; }
bool dev_listed(const cnip_devctx* d) {
  return d->dc_datetime != 0 && d->state != CNIP_CSDEV_DONE && (d->flags & CNIP_CSDEV_DISABLED) == 0;
}
uint8_t msg_type(const cnip_msg* m) { return m->pkt[CNIP_HDR_TYPE_OFS]; }
uint16_t msg_vendor(const cnip_msg* m) { return cnip_rd16(m->pkt + CNIP_HDR_VENDOR_OFS); }

// A name of at most 15 characters, taken up to its first NUL, the rest of
// the 16 bytes zero.
void take_name(char* dst, const char* src) {
  std::memset(dst, 0, 16);
  if (src == nullptr) return;
  for (int i = 0; i < 15 && src[i] != '\0'; ++i) dst[i] = src[i];
}

// Zeroes a 16-byte name from its first NUL on (at most 15 characters stay).
void clean_name(char* name) {
  bool end = false;
  for (int i = 0; i < 16; ++i) {
    if (name[i] == '\0' || i == 15) end = true;
    if (end) name[i] = '\0';
  }
}

const char* state_name(uint32_t s) {
  static const char* const names[] = {"WAIT_DC", "WAIT_DCACK", "WAIT_CR", "READY", "DEL_WAIT", "ERROR", "DONE"};
  return s < 7 ? names[s] : "???";
}

const char* event_name(const evqueue_event* ev) {
  static const char* const names[] = {"???",     "CNIP_RCV",  "CS_SET",     "CS_QRY",      "RTO",  "CFGTO",
                                      "UPD_DC",  "QRY_CR",    "UPD_LISTS",  "ENABLE_DEV",  "DISABLE_DEV", "SHDN"};
  return ev->type < 12 ? names[ev->type] : names[0];
}

const char* op_name(uint32_t op) {
  static const char* const names[] = {"CS",         "CHNL",           "CHNL_ADD",       "CHNL_DEL",
                                      "CHNL_INDEX", "CHNL_REG_CB",    "MEMBER_ADD",     "MEMBER_GET",
                                      "MEMBER_SET", "MEMBER_DEL",     "MEMBER_MOVE",    "MEMBER_ENABLE",
                                      "MEMBER_DISABLE", "MEMBER_RESTART", "PROPAGATE",  "ACC_DCUPD",
                                      "VNDR_CB",    "NONAUTH_MSG"};
  return op < 18 ? names[op] : "???";
}

void msg_to(cnip_msg* m, const cnip_addr& a) {
  m->peer = a;
  m->dest_cnt = 1;
  m->dest_list = &m->peer;
}

// ---- the call record of a synchronous request ----
//
// Shared by the caller and the owner thread: each holds a reference, and
// the one that lets go last frees it with its semaphore.  The owner thread
// works only on the copies inside it.
struct cs_call {
  cnip_cs_api_req req;
  uint32_t refs;
  cnip_cs_config cfg;
  cnip_cs_chnl_info chnl;
  cnip_cs_member_info member;
  cnip_cr cr;                    // the decoded CR of a MEMBER_GET
  cnip_cs_member_index index;    // the member list of a CHNL_INDEX
  uint32_t acc;                  // ACC_DCUPD
  bool stop;                     // the stop request: the last side drops the
                                 // server's pool and timer references
};

void call_free(cs_call* c) {
  if (c->req.sem != 0) _OssiSemDelete(c->req.sem);
  std::free(c->index.entries);
  cri_clear(&c->cr.cri);
  bool stop = c->stop;
  std::free(c);
  if (stop) {
    cnip_rto_shutdown();
    cnip_msg_pool_free();
  }
}

// The owner thread is done with the call.
void call_done(cs_call* c) {
  bool last;
  {
    DispatchOff off;
    last = --c->refs == 0;
  }
  if (last) {
    call_free(c);
  } else if (_OssiSemRelease(c->req.sem) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: can't release semaphore.\n");
  }
}

cs_call* call_of(cnip_cs_api_req* req) { return reinterpret_cast<cs_call*>(req); }

// ---- forward declarations of the inner steps ----
void cnip_cs_process(uintptr_t arg, uintptr_t);
int cnip_cs_start(cnip_cs_ctx* cs);
void cnip_cs_exit(cnip_cs_ctx* cs);
void cnip_cs_sdl_dispatcher(cnip_cs_ctx* cs);
void cnip_cs_rcv_dispatch(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_process_cs_set(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_process_cs_qry(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_devreg(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_dc_response(cnip_cs_ctx* cs, evqueue_event* ev);
int cnip_cs_member_add_internal(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* info, uint32_t* uid_out);
int cnip_cs_devctx_move(cnip_cs_ctx* cs, cnip_chnl* from, cnip_chnl* to, cnip_devctx** dev);
int cnip_cs_devctx_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx** dev);
cnip_devctx* cnip_chnl_check_address_ambiguity(cnip_chnl* chnl, uint32_t ip, uint16_t port, uint32_t nat_ip,
                                               const cnip_devctx* self);
void cnip_chnl_devctx_set_ip(cnip_chnl* chnl, cnip_devctx* dev, uint32_t ip, uint16_t port, uint32_t nat_ip,
                             uint16_t nat_port);
int cnip_cs_devctx_enable(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool on);
int cnip_cs_chnl_enable_members(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t mask, bool on);
int cnip_cs_chnl_propagate_lists(cnip_cs_ctx* cs, cnip_chnl* chnl);
void snapshot_drop(cnip_cs_ctx* cs, cnip_devctx* dev);
int chnl_setup(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit);
int chnl_begin(cnip_cs_ctx* cs, cnip_chnl* chnl);

// Position of a member in its channel's array.
int dev_index(const cnip_chnl* chnl, const cnip_devctx* dev) {
  if (dev < chnl->devs || dev >= chnl->devs + chnl->members) return -1;
  return int(dev - chnl->devs);
}

// Binary search by UID; the index or -1.
int find_uid(const cnip_chnl* chnl, uint32_t uid) {
  int lo = 0;
  int hi = int(chnl->members) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    uint32_t u = chnl->devs[mid].uid;
    if (u == uid) return mid;
    if (u < uid) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

uint32_t chnl_index_of(const cnip_cs_ctx* cs, const cnip_chnl* chnl) { return uint32_t(chnl - cs->chnls); }
uint32_t num_all_chnls(const cnip_cs_ctx* cs) { return cs->num_chnls + cs->num_spchnls; }

cnip_chnl* chnl_of_uid(cnip_cs_ctx* cs, uint32_t uid) { return cnip_cs_access_chnl_uid(cs, uid); }

// ---- DC buffers ----

bool dcbuf_take(cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->dcbuf != nullptr) return true;
  if (chnl->dcbufs_free == 0 || chnl->dcbuf_pool == nullptr) return false;
  auto* b = static_cast<cnip_dc*>(OssiBufferPoolAlloc(chnl->dcbuf_pool, sizeof(cnip_dc)));
  if (b == nullptr) return false;
  std::memset(b, 0, sizeof *b);
  --chnl->dcbufs_free;
  dev->dcbuf = b;
  dev->dcbuf_uid = chnl->uid;
  return true;
}

// Returns the buffer to the pool of the channel it came from.
void dcbuf_put(cnip_cs_ctx* cs, cnip_devctx* dev) {
  if (dev->dcbuf == nullptr) return;
  cnip_chnl* owner = chnl_of_uid(cs, dev->dcbuf_uid);
  if (owner != nullptr) ++owner->dcbufs_free;
  OssiBufferPoolFree(dev->dcbuf);
  dev->dcbuf = nullptr;
  dev->dcbuf_uid = 0;
}

void pending_free(cnip_devctx* dev) {
  cnip_sar_free(dev->pending);
  dev->pending = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- time

uint32_t cnip_cs_now() {
  OssiTimeval tv{};
  if (_OssiClockGetTOD(&tv) != OSSI_OK) return 0;
  return tv.tv_sec + kSecondsFrom1900To1970;
}

uint32_t cnip_cs_update_datetime(uint32_t old) {
  uint32_t now = cnip_cs_now();
  uint32_t next = old + 1;
  return now > next ? now : next;
}

// ---------------------------------------------------------------- start and stop

namespace {

struct cs_start_rec {
  cnip_cs_ctx* cs;
  OssiSemId sem;
  int result;
};

}  // namespace

int cnip_cs_check_ctx(const cnip_cs_ctx* cs) {
  if (cs == nullptr || (reinterpret_cast<uintptr_t>(cs) & 3) != 0 || cs->tag != CNIP_CS_TAG) return -1;
  return 0;
}

int cnip_cs_init(const cnip_cs_init_cfg* cfg, cnip_cs_ctx** out) {
  if (!CNIP_CHECK(kSrc, cfg != nullptr && out != nullptr)) return -1;
  _OssiExec(nullptr, 0, 0, nullptr, 0);
  auto* cs = static_cast<cnip_cs_ctx*>(std::calloc(1, sizeof(cnip_cs_ctx)));
  if (cs == nullptr) return -1;
  cs->tag = CNIP_CS_TAG;
  cs->ip = cfg->ip;
  cs->port = cfg->port;
  cs->flags = uint16_t(cfg->flags & (CNIP_CS_VOLATILE | CNIP_CS_EXACT_PORT));
  cs->nat_ip = cfg->nat_ip;
  cs->nat_port = cfg->nat_port;
  cs->member_port = cfg->member_port != 0 ? cfg->member_port : 1628;
  cs->max_chnls = cfg->max_chnls != 0 ? cfg->max_chnls : 1;
  cs->max_members = cfg->max_members != 0 ? cfg->max_members : 256;
  cs->max_dcbufs = cfg->max_dcbufs != 0 ? cfg->max_dcbufs : cs->max_members;
  cs->max_sar = cfg->max_sar != 0 ? cfg->max_sar : 260;

  if (cnip_msg_pool_init() != 0) {
    std::free(cs);
    return -1;
  }
  if (cnip_rto_init() != 0) {
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  cs_start_rec rec{cs, 0, -1};
  if (_OssiSemCreate(&rec.sem, 0) != OSSI_OK) {
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_CS_PRIORITY, CNIP_CS_STACK, cnip_cs_process, reinterpret_cast<uintptr_t>(&rec),
                        0) != OSSI_OK) {
    _OssiSemDelete(rec.sem);
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    _OssiSemDelete(rec.sem);
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  _OssiSemObtain(rec.sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(rec.sem);
  if (rec.result < 0) {
    // The thread has freed the handle.
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    return rec.result;
  }
  *out = cs;
  return 0;
}

int cnip_cs_shutdown(cnip_cs_ctx* cs) {
  if (cnip_cs_check_ctx(cs) != 0) return 0;
  auto* c = static_cast<cs_call*>(std::calloc(1, sizeof(cs_call)));
  evqueue_event ev{0, CNIP_CS_EV_SHDN, 0, nullptr};
  if (c != nullptr && _OssiSemCreate(&c->req.sem, 0) == OSSI_OK) {
    c->refs = 2;
    c->stop = true;
    ev.ptr = c;
  } else {
    if (c != nullptr && c->req.sem != 0) _OssiSemDelete(c->req.sem);
    std::free(c);
    c = nullptr;
  }
  if (evqueue_add(cs->api_queue, &ev) < 0) {
    if (c != nullptr) {
      c->stop = false;
      call_free(c);
    }
    return -1;
  }
  if (c == nullptr) {
    // Without a semaphore nobody is told when the thread is done; its
    // references stay.
    return 0;
  }
  _OssiSemObtain(c->req.sem, CNIP_CS_SHUTDOWN_TIMEOUT_S * time_ticks_per_second());
  bool last;
  {
    DispatchOff off;
    last = --c->refs == 0;
  }
  if (!last) {
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: CS shutdown failed. Keeping sem!\n");
    return -62;
  }
  call_free(c);
  return 0;
}

namespace {

void cnip_cs_process(uintptr_t arg, uintptr_t) {
  auto* start = reinterpret_cast<cs_start_rec*>(arg);
  cnip_cs_ctx* cs = start->cs;
  cs->thread = rtems_task_self();
  if (cnip_cs_start(cs) != 0) {
    cs->run_state = 2;
    cnip_cs_exit(cs);
    start->result = -1;
    _OssiSemRelease(start->sem);
    _OssiThreadDelete(0);
    return;
  }
  start->result = 0;
  _OssiSemRelease(start->sem);
  OssiWdtStart(CNIP_CS_WATCHDOG_S * time_ticks_per_second(), nullptr);
  cnip_cs_sdl_dispatcher(cs);
  OssiWdtStop();
  cnip_cs_exit(cs);
  _OssiThreadDelete(0);
}

int cnip_cs_start(cnip_cs_ctx* cs) {
  cs->sar_pool = OssiBufferPoolCreate(uint32_t(std::max(sizeof(cnip_sar_ctx), sizeof(cnip_sar_node))), kSarMade,
                                      cs->max_sar);
  if (cs->sar_pool == nullptr) return -1;
  cs->static_alloc += kSarCtxSize * kSarMade;

  cs->chnls = static_cast<cnip_chnl*>(std::calloc(cs->max_chnls, sizeof(cnip_chnl)));
  if (cs->chnls == nullptr) return -1;
  cs->static_alloc += kChnlSlotSize * cs->max_chnls;

  uint32_t wb = std::max({12 * cs->max_members, 200u, 4 * cs->max_chnls, 2048u});
  cs->workbuf = static_cast<uint8_t*>(std::calloc(1, wb + 4));
  if (cs->workbuf == nullptr) return -1;
  cs->workbuf_size = wb;
  cs->static_alloc += wb + 4;
  CNIP_DBG(CNIP_DBG_CS, ": CS workbuffer allocated: %d bytes.\n", int(wb + 4));

  if (cnip_cs_nvctx_read(cs) < 0) return -1;

  cs->api_queue = evqueue_alloc(8, cs->thread, kEvApi);
  cs->ip_queue = evqueue_alloc(8, cs->thread, kEvIp);
  cs->tmr_queue = evqueue_alloc(3, cs->thread, kEvTimer);
  if (cs->api_queue == nullptr || cs->ip_queue == nullptr || cs->tmr_queue == nullptr) return -1;

  cs->tick = cnip_rto_add_context(cs, cs->tmr_queue, CNIP_CS_EV_CFGTO);
  if (cs->tick <= 0) {
    cs->tick = 0;
    return -1;
  }

  if (cnip_demux_init(cs->ip, cs->port, 0, cnip_cs_rcv_msg, cs, &cs->demux) != 0) {
    cs->demux = nullptr;
    say("ERR: cannot create DEMUX on port %d.\n", int(cs->port));
    return -1;
  }
  if (cs->port == 0) cs->port = cs->demux->port;
  if (cs->nat_port == 0) cs->nat_port = cs->port;

  for (uint32_t i = 0; i < cs->num_chnls; ++i) {
    cnip_chnl* c = &cs->chnls[i];
    if (chnl_setup(cs, c, c->uid, cs->max_members, cs->max_dcbufs) < 0) return -1;
  }
  for (uint32_t i = 0; i < cs->num_chnls; ++i) {
    if (chnl_begin(cs, &cs->chnls[i]) < 0) return -1;
  }

  if (cnip_cs_access_chnl_uid(cs, CNIP_CS_DEL_CHNL_UID) == nullptr) {
    int idx = cnip_cs_chnl_elem_ins(cs, CNIP_CS_DEL_CHNL_UID);
    uint32_t cap = std::min(cs->max_members, CNIP_CS_DEL_CHNL_MAX);
    if (idx < 0 || cnip_cs_chnl_init(cs, &cs->chnls[idx], CNIP_CS_DEL_CHNL_UID, cap, cap) < 0) {
      say("ERR: cannot allocate deletion channel.\n");
      if (idx >= 0) {
        cnip_cs_chnl_shutdown(cs, &cs->chnls[idx]);
        --cs->num_spchnls;
      }
    }
  }
  cnip_rto_after(cs->tick, time_ticks_per_second());
  return 0;
}

void cnip_cs_exit(cnip_cs_ctx* cs) {
  // From here on no call reaches the queues.
  cs->tag = 0;
  if (cs->chnls != nullptr) {
    for (uint32_t i = 0; i < num_all_chnls(cs); ++i) cnip_cs_chnl_shutdown(cs, &cs->chnls[i]);
  }
  if (cs->demux != nullptr) cnip_demux_shutdown(cs->demux);
  cs->demux = nullptr;
  // The plug-in hears that the server stops (it frees what it keeps).
  if (cs->vendor_cb != nullptr) cs->vendor_cb(cs, nullptr, cs->vendor_user);
  cs->vendor_cb = nullptr;
  if (cs->tick > 0) cnip_rto_del(cs->tick);
  cs->tick = 0;
  // What is still queued: packets are freed, waiting calls are answered
  // with -1 (the server is gone), the stop request is answered last.
  cs_call* shdn = nullptr;
  evqueue_event ev{};
  if (cs->ip_queue != nullptr) {
    while (evqueue_get(cs->ip_queue, &ev) > 0) {
      if (ev.type == CNIP_CS_EV_RCV) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
    }
  }
  if (cs->api_queue != nullptr) {
    evqueue_unsave_all(cs->api_queue);
    while (evqueue_get(cs->api_queue, &ev) > 0) {
      if ((ev.type == CNIP_CS_EV_SET || ev.type == CNIP_CS_EV_QRY) && ev.ptr != nullptr) {
        auto* c = static_cast<cs_call*>(ev.ptr);
        c->req.result = -1;
        call_done(c);
      } else if (ev.type == CNIP_CS_EV_SHDN && ev.ptr != nullptr) {
        if (shdn == nullptr) {
          shdn = static_cast<cs_call*>(ev.ptr);
        } else {
          call_done(static_cast<cs_call*>(ev.ptr));
        }
      }
    }
  }
  evqueue_free(cs->api_queue);
  evqueue_free(cs->ip_queue);
  evqueue_free(cs->tmr_queue);
  cnip_cs_nvctx_close(cs);
  std::free(cs->chnls);
  std::free(cs->workbuf);
  std::free(cs->kept_uids);
  OssiBufferPoolDestroy(cs->sar_pool);
  cs_call* requester = static_cast<cs_call*>(cs->shdn);
  if (requester == nullptr) {
    requester = shdn;
  } else if (shdn != nullptr) {
    call_done(shdn);
  }
  std::memset(cs, 0, sizeof *cs);
  std::free(cs);
  if (requester != nullptr) call_done(requester);
}

}  // namespace

// ---------------------------------------------------------------- the owner thread's loop

void cnip_cs_rcv_msg(cnip_msg* msg, void* user) {
  auto* cs = static_cast<cnip_cs_ctx*>(user);
  if (msg == nullptr) return;
  evqueue_event ev{0, CNIP_CS_EV_RCV, 0, msg};
  if (cs == nullptr || cs->ip_queue == nullptr || evqueue_add(cs->ip_queue, &ev) < 0) {
    if (cs != nullptr) {
      DispatchOff off;
      ++cs->cnt.ip_queue_full;
    }
    cnip_free_msg(msg);
  }
}

namespace {

// Up to ten events of one queue; true when the last read found one.
bool drain(cnip_cs_ctx* cs, evqueue* q) {
  bool found = false;
  for (uint32_t i = 0; i < CNIP_CS_EVENTS_PER_PASS && cs->run_state != 2; ++i) {
    evqueue_event ev{};
    if (evqueue_get(q, &ev) == 0) return false;
    found = true;
    cs->run_state = cnip_cs_process_event(cs, &ev);
    if (ev.type == CNIP_CS_EV_RCV && ev.ptr != nullptr) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
  }
  return found;
}

void cnip_cs_sdl_dispatcher(cnip_cs_ctx* cs) {
  for (;;) {
    uint32_t got = 0;
    if (_OssiEventWait(kEvApi | kEvTimer | kEvIp, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER) != OSSI_OK) return;
    bool again = true;
    while (again) {
      bool a = drain(cs, cs->api_queue);
      bool t = cs->run_state != 2 && drain(cs, cs->tmr_queue);
      bool i = cs->run_state != 2 && drain(cs, cs->ip_queue);
      evqueue_unsave_all(cs->api_queue);
      evqueue_unsave_all(cs->tmr_queue);
      if (cs->run_state == 2) return;
      again = a || t || i;
    }
  }
}

}  // namespace

uint32_t cnip_cs_process_event(cnip_cs_ctx* cs, evqueue_event* ev) {
  switch (ev->type) {
    case CNIP_CS_EV_RCV:
      cnip_cs_rcv_dispatch(cs, ev);
      break;
    case CNIP_CS_EV_SET:
      cnip_cs_process_cs_set(cs, ev);
      break;
    case CNIP_CS_EV_QRY:
      cnip_cs_process_cs_qry(cs, ev);
      break;
    case CNIP_CS_EV_RTO: {
      cnip_chnl* chnl = nullptr;
      cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, uint32_t(reinterpret_cast<uintptr_t>(ev->ptr)), &chnl);
      if (dev != nullptr) cnip_csdev_process_event(cs, chnl, dev, ev);
      break;
    }
    case CNIP_CS_EV_CFGTO:
      OssiWdtTickle();
      cnip_cs_propagate_updates(cs);
      cnip_rto_after(cs->tick, time_ticks_per_second());
      break;
    case CNIP_CS_EV_UPD_LISTS: {
      cnip_chnl* chnl = cnip_cs_access_chnl_uid(cs, uint32_t(reinterpret_cast<uintptr_t>(ev->ptr)));
      if (chnl != nullptr) cnip_cs_update_lists_sync(cs, chnl);
      break;
    }
    case CNIP_CS_EV_SHDN:
      if (cs->shdn == nullptr) {
        cs->shdn = ev->ptr;
      } else if (ev->ptr != nullptr) {
        call_done(static_cast<cs_call*>(ev->ptr));
      }
      return 2;
    default:
      break;
  }
  return cs->run_state;
}

void cnip_cs_internal_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t type) {
  evqueue_event ev{0, type, 0, dev};
  cnip_csdev_process_event(cs, chnl, dev, &ev);
}

namespace {

void cnip_cs_rcv_dispatch(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  if (!CNIP_CHECK(kSrc, msg != nullptr && msg->tag == CNIP_MSG_TAG)) {
    ev->ptr = nullptr;
    return;
  }
  uint16_t vendor = msg_vendor(msg);
  uint8_t type = msg_type(msg);
  if (vendor != 0 && !(vendor == 1 && type == CNIP_PKT_CR_REQ)) {
    if (cs->vendor_cb != nullptr && vendor == cs->vendor) {
      ev->ptr = nullptr;
      cs->vendor_cb(cs, msg, cs->vendor_user);
    } else {
      ++cs->cnt.unknown;
    }
    return;
  }
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = nullptr;
  switch (type) {
    case CNIP_PKT_DEVREG:
      cnip_cs_devreg(cs, ev);
      return;
    case CNIP_PKT_DC:
      cnip_cs_dc_response(cs, ev);
      return;
    case CNIP_PKT_ACK:
      dev = cnip_cs_find_devctx_for_msg(cs, msg, &chnl);
      if (dev == nullptr) {
        ++cs->cnt.foreign;
        return;
      }
      if (msg->payload_len < 8) {
        ++cs->cnt.undecodable;
        return;
      }
      cnip_csdev_process_event(cs, chnl, dev, ev);
      return;
    case CNIP_PKT_CM_REQ:
    case CNIP_PKT_SL_REQ:
    case CNIP_PKT_CR_REQ:
      dev = cnip_cs_find_devctx_for_msg(cs, msg, &chnl);
      if (dev == nullptr) {
        ++cs->cnt.foreign;
        return;
      }
      if (!is_special(chnl)) cnip_cs_send_response(cs, chnl, dev, msg);
      return;
    case CNIP_PKT_CR:
    case CNIP_PKT_SEGMENT:
      dev = cnip_cs_find_devctx_for_msg(cs, msg, &chnl);
      if (dev == nullptr) {
        ++cs->cnt.foreign;
        return;
      }
      if (!is_special(chnl)) cnip_csdev_process_event(cs, chnl, dev, ev);
      return;
    default:
      // Types the server does not serve (devices send vendor-private ones
      // such as 0xF7 under vendor code 0) never reach a member's machine:
      // its ERROR and DEL_WAIT states move on any event.
      ++cs->cnt.unknown;
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------- lookups

cnip_chnl* cnip_cs_access_chnl(cnip_cs_ctx* cs, uint32_t index) {
  if (cs == nullptr || cs->chnls == nullptr || index >= num_all_chnls(cs)) return nullptr;
  return &cs->chnls[index];
}

cnip_chnl* cnip_cs_access_chnl_uid(cnip_cs_ctx* cs, uint32_t uid) {
  if (cs == nullptr || cs->chnls == nullptr) return nullptr;
  for (uint32_t i = 0; i < num_all_chnls(cs); ++i) {
    if (cs->chnls[i].uid == uid) return &cs->chnls[i];
  }
  return nullptr;
}

cnip_devctx* cnip_cs_access_devctx_uid(cnip_cs_ctx* cs, uint32_t uid, cnip_chnl** chnl) {
  for (uint32_t i = 0; i < num_all_chnls(cs); ++i) {
    cnip_chnl* c = &cs->chnls[i];
    int at = find_uid(c, uid);
    if (at >= 0) {
      if (chnl != nullptr) *chnl = c;
      return &c->devs[at];
    }
  }
  return nullptr;
}

int cnip_chnl_find_devctx(cnip_chnl* chnl, const cnip_addr* addr, uint32_t compat_ip, cnip_devctx** out) {
  int hits = 0;
  cnip_devctx* first = nullptr;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    bool match;
    if (chnl->mode == 0) {
      // cnip_chnl_find_devctx_compatible: the port is not looked at.
      uint32_t ip = compat_ip != 0 ? compat_ip : addr->ip;
      match = d->ip == ip || (d->nat_ip != 0 && d->nat_ip == ip);
    } else if (addr->port != 0) {
      // cnip_chnl_find_devctx_extnat
      match = (d->nat_ip == 0 && d->ip == compat_ip && d->port == addr->port) ||
              (d->nat_ip != 0 && d->nat_ip == addr->ip && d->nat_port == addr->port) ||
              (d->ip == addr->ip && d->port == addr->port && (d->nat_ip == 0 || d->nat_ip == compat_ip));
    } else {
      match = (d->nat_ip == 0 && d->ip == compat_ip) || (d->nat_ip != 0 && d->nat_ip == addr->ip) ||
              (d->ip == addr->ip && (d->nat_ip == 0 || d->nat_ip == compat_ip));
    }
    if (match) {
      if (first == nullptr) first = d;
      ++hits;
    }
  }
  if (out != nullptr) *out = first;
  return hits;
}

cnip_devctx* cnip_cs_find_devctx(cnip_cs_ctx* cs, const cnip_addr* addr, uint32_t compat_ip, cnip_chnl** chnl) {
  cnip_devctx* kept = nullptr;
  cnip_chnl* kept_chnl = nullptr;
  for (uint32_t i = 0; i < num_all_chnls(cs); ++i) {
    cnip_devctx* d = nullptr;
    if (cnip_chnl_find_devctx(&cs->chnls[i], addr, compat_ip, &d) == 0) continue;
    kept = d;
    kept_chnl = &cs->chnls[i];
    if (d->port == addr->port) break;
  }
  if (kept != nullptr && kept->port != addr->port && (cs->flags & CNIP_CS_EXACT_PORT)) kept = nullptr;
  if (chnl != nullptr) *chnl = kept != nullptr ? kept_chnl : nullptr;
  return kept;
}

cnip_devctx* cnip_cs_find_devctx_for_msg(cnip_cs_ctx* cs, const cnip_msg* msg, cnip_chnl** chnl) {
  cnip_exthdr_nat nat{};
  if (cnip_msg_get_exthdr_nat(&nat, msg) == 0) {
    cnip_addr a{nat.priv_ip, nat.priv_port, 0};
    // The header's public address is the sender's claim; a packet that
    // comes neither from it nor from the private address is taken for the
    // address it really comes from, as registrations are.
    uint32_t pub = nat.pub_ip;
    if (msg->peer.ip != nat.pub_ip && msg->peer.ip != nat.priv_ip) pub = msg->peer.ip;
    return cnip_cs_find_devctx(cs, &a, pub, chnl);
  }
  return cnip_cs_find_devctx(cs, &msg->peer, 0, chnl);
}

// ---------------------------------------------------------------- work buffer

uint8_t* cnip_cs_workbuf_alloc(cnip_cs_ctx* cs, uint32_t size) {
  if (size <= cs->workbuf_size && cs->workbuf_used == 0) {
    cs->workbuf_used = 1;
    return cs->workbuf + 4;
  }
  say("*** workbuf alloc failed: sz=%d, used=%d\n", int(size), int(cs->workbuf_used));
  cnip_assert_failed(kSrc, __LINE__, __func__);
  return nullptr;
}

void cnip_cs_workbuf_free(cnip_cs_ctx* cs, uint8_t* p) {
  if (p == cs->workbuf + 4) cs->workbuf_used = 0;
}

// ---------------------------------------------------------------- channels

namespace {

// cnip_chnl_mode_calc: share counts and mode from scratch.
void cnip_chnl_mode_calc(cnip_chnl* chnl) {
  bool shared = false;
  for (uint32_t i = 0; i < chnl->members; ++i) chnl->devs[i].flags &= uint16_t(~CNIP_CSDEV_MARK);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->flags & CNIP_CSDEV_MARK) continue;
    uint32_t key = dev_key(d);
    uint32_t n = 0;
    for (uint32_t j = 0; j < chnl->members; ++j) {
      if (dev_key(&chnl->devs[j]) == key) ++n;
    }
    for (uint32_t j = 0; j < chnl->members; ++j) {
      cnip_devctx* p = &chnl->devs[j];
      if (dev_key(p) != key) continue;
      p->nat_share = uint8_t(std::min<uint32_t>(n - 1, 0xFF));
      p->flags |= CNIP_CSDEV_MARK;
    }
    if (n > 1) shared = true;
  }
  for (uint32_t i = 0; i < chnl->members; ++i) chnl->devs[i].flags &= uint16_t(~CNIP_CSDEV_MARK);
  chnl->mode = shared ? 1 : 0;
}

// Every local member takes the server's addresses; another member holding
// them is deleted.
void cnip_cs_chnl_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  bool any = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (!(d->flags & CNIP_CSDEV_LOCAL)) continue;
    any = true;
    cnip_chnl_devctx_set_ip(chnl, d, cs->ip, cs->member_port, cs->nat_ip, cs->nat_ip != 0 ? cs->member_port : 0);
  }
  if (!any) return;
  CNIP_DBG(CNIP_DBG_CS, ": check for conflicting members.\n");
  for (uint32_t i = 0; i < chnl->members;) {
    cnip_devctx* d = &chnl->devs[i];
    if (!(d->flags & CNIP_CSDEV_LOCAL) && d->ip == cs->ip && d->port == cs->member_port && d->nat_ip == cs->nat_ip) {
      cnip_cs_devctx_del(cs, chnl, d);
      continue;
    }
    ++i;
  }
}

}  // namespace

namespace {

// Channel set-up, first half: the channel's memory and its stored state.
int chnl_setup(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit) {
  chnl->capacity = capacity;
  chnl->uid = uid;
  chnl->dcbufs = std::min(dcbuf_limit, capacity);
  chnl->dcbuf_pool = OssiBufferPoolCreate(uint32_t(sizeof(cnip_dc)), chnl->dcbufs, chnl->dcbufs);
  if (chnl->dcbuf_pool == nullptr) return -12;
  chnl->dcbufs_free = chnl->dcbufs;
  chnl->devs = static_cast<cnip_devctx*>(std::calloc(capacity, sizeof(cnip_devctx)));
  if (chnl->devs == nullptr) return -12;
  chnl->dev_slots = capacity;
  chnl->cm = static_cast<cnip_cm*>(std::calloc(1, sizeof(cnip_cm)));
  if (chnl->cm == nullptr) return -12;
  chnl->cm->entries = static_cast<cnip_cm_entry*>(std::calloc(capacity, sizeof(cnip_cm_entry)));
  if (chnl->cm->entries == nullptr) {
    std::free(chnl->cm);
    chnl->cm = nullptr;
    return -1;
  }
  chnl->cm->capacity = uint16_t(std::min<uint32_t>(capacity, 0xFFFF));
  int r = cnip_cs_nvctx_chnl_read(cs, chnl, uid);
  return r < 0 ? r : 0;
}

// Second half, once every stored channel is loaded (so that new member
// UIDs meet none of theirs): mode, local members, authentication, the
// members' start and the lists.
int chnl_begin(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  uint32_t stored_cm = chnl->stored_cm_datetime;
  uint32_t stored_sl = chnl->stored_sl_datetime;
  cnip_chnl_mode_calc(chnl);
  cnip_cs_chnl_local_addr_update(cs, chnl);
  if (!is_special(chnl)) cnip_demux_set_security(cs->demux, chnl->md5 ? 1 : 0, chnl->secret, 16);
  bool new_uids = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->uid == 0) new_uids = true;
    cnip_csdev_start(cs, chnl, d, chnl->uid, d->uid);
  }
  if (new_uids) {
    // Members of an older store get their UIDs now; the array is sorted
    // again and the UIDs are stored.
    std::sort(chnl->devs, chnl->devs + chnl->members,
              [](const cnip_devctx& a, const cnip_devctx& b) { return a.uid < b.uid; });
  }
  // A restart keeps the datetimes the members know.
  chnl->cm->datetime = stored_cm;
  chnl->cm->count = 0;
  cnip_cs_update_cm(cs, chnl);
  chnl->cm->datetime = stored_cm;
  if (cnip_cs_update_sl(cs, chnl) > 0 && chnl->sl != nullptr) {
    if (stored_sl != 0) chnl->sl->datetime = stored_sl;
    chnl->cm->sl_datetime = chnl->sl->datetime;
  }
  chnl->stored_cm_datetime = stored_cm;
  chnl->stored_sl_datetime = chnl->sl != nullptr ? stored_sl : 0;
  if (new_uids) cnip_cs_nvctx_chnl_write(cs, chnl);
  chnl->static_alloc = 20 * chnl->dcbufs + 120 * chnl->capacity + 24;
  cs->static_alloc += chnl->static_alloc;
  return 0;
}

}  // namespace

int cnip_cs_chnl_init(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit) {
  int r = chnl_setup(cs, chnl, uid, capacity, dcbuf_limit);
  if (r < 0) return r;
  return chnl_begin(cs, chnl);
}

void cnip_cs_chnl_shutdown(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->rto > 0) cnip_rto_del(d->rto);
    d->rto = 0;
    pending_free(d);
    snapshot_drop(cs, d);
    if (d->dcbuf != nullptr) dcbuf_put(cs, d);
  }
  if (chnl->sl != nullptr) {
    std::free(chnl->sl->entries);
    std::free(chnl->sl);
    chnl->sl = nullptr;
  }
  chnl->stored_sl_datetime = 0;
  if (chnl->cm != nullptr) {
    std::free(chnl->cm->entries);
    std::free(chnl->cm);
    chnl->cm = nullptr;
  }
  chnl->stored_cm_datetime = 0;
  if (chnl->devs != nullptr) {
    std::memset(chnl->devs, 0, sizeof(cnip_devctx) * chnl->dev_slots);
    std::free(chnl->devs);
    chnl->devs = nullptr;
  }
  OssiBufferPoolDestroy(chnl->dcbuf_pool);
  chnl->dcbuf_pool = nullptr;
  chnl->dcbufs_free = 0;
  if (chnl->nvblm != nullptr) cnip_nvblm_close(chnl->nvblm);
  std::memset(chnl, 0, sizeof *chnl);
}

int cnip_cs_chnl_elem_ins(cnip_cs_ctx* cs, uint32_t uid) {
  uint32_t all = num_all_chnls(cs);
  // The table has room for the maximum of ordinary channels; a special
  // channel adds a slot.
  if (uid & CNIP_CS_DEL_CHNL_UID) {
    auto* t = static_cast<cnip_chnl*>(std::realloc(cs->chnls, sizeof(cnip_chnl) * (std::max(all, cs->max_chnls) + 1)));
    if (t == nullptr) return -1;
    cs->chnls = t;
    std::memset(&cs->chnls[all], 0, sizeof(cnip_chnl));
    ++cs->num_spchnls;
    return int(all);
  }
  uint32_t slots = cs->max_chnls + cs->num_spchnls;
  if (all + 1 > slots) {
    auto* t = static_cast<cnip_chnl*>(std::realloc(cs->chnls, sizeof(cnip_chnl) * (all + 1)));
    if (t == nullptr) return -1;
    cs->chnls = t;
  }
  uint32_t at = cs->num_chnls;
  std::memmove(&cs->chnls[at + 1], &cs->chnls[at], sizeof(cnip_chnl) * cs->num_spchnls);
  std::memset(&cs->chnls[at], 0, sizeof(cnip_chnl));
  ++cs->num_chnls;
  return int(at);
}

int cnip_cs_chnl_member_elem_ins(cnip_chnl* chnl, const cnip_devctx* dev) {
  if (chnl->members >= chnl->capacity) return -7;
  int lo = 0;
  int hi = int(chnl->members);
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (chnl->devs[mid].uid < dev->uid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (!CNIP_CHECK(kSrc, uint32_t(lo) >= chnl->members || chnl->devs[lo].uid != dev->uid)) return -1;
  if (chnl->members >= chnl->dev_slots) {
    uint32_t slots = chnl->dev_slots + 8;
    auto* grown = static_cast<cnip_devctx*>(std::realloc(chnl->devs, sizeof(cnip_devctx) * slots));
    if (grown == nullptr) return -12;
    std::memset(grown + chnl->dev_slots, 0, sizeof(cnip_devctx) * 8);
    chnl->devs = grown;
    chnl->dev_slots = slots;
  }
  std::memmove(&chnl->devs[lo + 1], &chnl->devs[lo], sizeof(cnip_devctx) * (chnl->members - uint32_t(lo)));
  chnl->devs[lo] = *dev;
  chnl->devs[lo].chnl_uid = chnl->uid;
  ++chnl->members;
  return lo;
}

void cnip_cs_chnl_member_elem_del(cnip_chnl* chnl, cnip_devctx* dev) {
  int at = dev_index(chnl, dev);
  if (!CNIP_CHECK(kSrc, at >= 0)) return;
  std::memmove(&chnl->devs[at], &chnl->devs[at + 1], sizeof(cnip_devctx) * (chnl->members - uint32_t(at) - 1));
  --chnl->members;
  std::memset(&chnl->devs[chnl->members], 0, sizeof(cnip_devctx));
}

void cnip_chnl_mode_calc_incremental_add(cnip_chnl* chnl, cnip_devctx* dev) {
  dev->nat_share = 0;
  uint32_t key = dev_key(dev);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* p = &chnl->devs[i];
    if (p == dev || dev_key(p) != key) continue;
    ++p->nat_share;
    dev->nat_share = p->nat_share;
  }
  bool shared = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    if (&chnl->devs[i] != dev && chnl->devs[i].nat_share > 0) shared = true;
  }
  if (shared) {
    if (chnl->mode == 0) {
      chnl->mode = 1;
      CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: switched to ext'd NAT mode (%d).\n", int(chnl->uid), chnl->mode);
    } else {
      CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: channel remains in ext'd NAT mode (%d).\n", int(chnl->uid),
               chnl->mode);
    }
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: channel remains in STD mode (%d).\n", int(chnl->uid), chnl->mode);
  }
}

void cnip_chnl_mode_calc_incremental_del(cnip_chnl* chnl, cnip_devctx* dev) {
  uint32_t key = dev_key(dev);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* p = &chnl->devs[i];
    if (p == dev || dev_key(p) != key) continue;
    if (CNIP_CHECK(kSrc, p->nat_share > 0)) --p->nat_share;
  }
  dev->nat_share = 0;
  bool shared = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    if (&chnl->devs[i] != dev && chnl->devs[i].nat_share > 0) shared = true;
  }
  if (!shared && chnl->mode == 1) {
    chnl->mode = 0;
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: switched to STD mode (%d).\n", int(chnl->uid), chnl->mode);
  }
}

// ---------------------------------------------------------------- lists

namespace {

// cnip_csdev_cm_dest: how a member is listed for a destination.
cnip_addr cnip_csdev_cm_dest(const cnip_devctx* d, const cnip_devctx* dest) {
  if (d->nat_ip == 0 || (dest != nullptr && d != dest && d->nat_ip == dest->nat_ip)) return {d->ip, d->port, 0};
  return {d->nat_ip, d->nat_port, 0};
}

}  // namespace

int cnip_cs_fill_cm_list(cnip_cm_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest) {
  if (!CNIP_CHECK(kSrc, capacity >= chnl->members)) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < chnl->members && n < capacity; ++i) {
    const cnip_devctx* d = &chnl->devs[i];
    if (!dev_listed(d)) continue;
    cnip_addr a = cnip_csdev_cm_dest(d, dest);
    entries[n++] = cnip_cm_entry{a.ip, a.port, 0, d->cr_listed};
  }
  return int(n);
}

int cnip_cs_fill_sl(cnip_sl_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest) {
  if (!CNIP_CHECK(kSrc, capacity >= chnl->members)) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < chnl->members && n < capacity; ++i) {
    const cnip_devctx* d = &chnl->devs[i];
    if (!dev_listed(d) || d->mcast_ip == 0) continue;
    bool dup = false;
    for (uint32_t j = 0; j < n && !dup; ++j) dup = entries[j].ip == d->mcast_ip && entries[j].port == d->mcast_port;
    if (!dup) entries[n++] = cnip_sl_entry{d->mcast_ip, d->mcast_port, 0};
  }
  for (uint32_t i = 0; i < chnl->members && n < capacity; ++i) {
    const cnip_devctx* d = &chnl->devs[i];
    if (!dev_listed(d) || d->mcast_ip != 0) continue;
    cnip_addr a = cnip_csdev_cm_dest(d, dest);
    entries[n++] = cnip_sl_entry{a.ip, a.port, 0};
  }
  return int(n);
}

int cnip_cs_update_cm(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  cnip_cm* cm = chnl->cm;
  if (!CNIP_CHECK(kSrc, cm != nullptr)) return 0;
  auto* wb = reinterpret_cast<cnip_cm_entry*>(cnip_cs_workbuf_alloc(cs, 12 * chnl->capacity));
  // Without the work buffer the list stays as it is: an empty list under a
  // new datetime would reach every member.
  if (wb == nullptr) return cm->count;
  int n = cnip_cs_fill_cm_list(wb, chnl->capacity, chnl, nullptr);
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  bool changed = uint32_t(n) != cm->count ||
                 (n > 0 && std::memcmp(wb, cm->entries, sizeof(cnip_cm_entry) * size_t(n)) != 0) ||
                 (chnl->sl != nullptr && cm->sl_datetime < sl_dt) || (chnl->sl == nullptr && cm->sl_datetime != 0);
  if (changed) {
    std::memcpy(cm->entries, wb, sizeof(cnip_cm_entry) * size_t(n));
    cm->sl_datetime = sl_dt;
    cm->count = uint16_t(n);
    cm->datetime = cnip_cs_update_datetime(cm->datetime);
  }
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  if (changed && chnl->cb != nullptr) chnl->cb(cs, chnl_index_of(cs, chnl), chnl->cb_user);
  return n;
}

int cnip_cs_update_sl(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  auto* wb = reinterpret_cast<cnip_sl_entry*>(cnip_cs_workbuf_alloc(cs, 8 * chnl->capacity));
  if (wb == nullptr) return chnl->sl != nullptr ? chnl->sl->count : -2;
  int n = cnip_cs_fill_sl(wb, chnl->capacity, chnl, nullptr);
  int result = n;
  if (uint32_t(n) == chnl->cm->count || n > 255) {
    if (chnl->sl != nullptr) {
      std::free(chnl->sl->entries);
      std::free(chnl->sl);
      chnl->sl = nullptr;
    }
    chnl->stored_sl_datetime = 0;
    result = -2;
  } else {
    bool fresh = false;
    if (chnl->sl == nullptr) {
      chnl->sl = static_cast<cnip_sl*>(std::calloc(1, sizeof(cnip_sl)));
      // A send list made anew counts on from the membership list's
      // datetime, which is never behind any send list the members saw.
      if (chnl->sl != nullptr) chnl->sl->datetime = chnl->cm->datetime;
      fresh = true;
    }
    if (chnl->sl == nullptr) {
      result = -1;
    } else if (chnl->sl->capacity < uint32_t(n)) {
      uint32_t cap = uint32_t(n) + 8;
      auto* e = static_cast<cnip_sl_entry*>(std::realloc(chnl->sl->entries, sizeof(cnip_sl_entry) * cap));
      if (e == nullptr) {
        result = -1;
      } else {
        chnl->sl->entries = e;
        chnl->sl->capacity = uint16_t(cap);
      }
    }
    if (result >= 0) {
      cnip_sl* sl = chnl->sl;
      if (fresh || uint32_t(n) != sl->count ||
          (n > 0 && std::memcmp(wb, sl->entries, sizeof(cnip_sl_entry) * size_t(n)) != 0)) {
        if (n > 0) std::memcpy(sl->entries, wb, sizeof(cnip_sl_entry) * size_t(n));
        sl->count = uint8_t(n);
        sl->datetime = cnip_cs_update_datetime(sl->datetime);
      }
    }
  }
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  return result;
}

int cnip_cs_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  int sl = cnip_cs_update_sl(cs, chnl);
  int cm = cnip_cs_update_cm(cs, chnl);
  if (!(cm == 0 && (sl == 0 || sl == -1))) cnip_cs_nvctx_chnl_write(cs, chnl);
  return cm;
}

int cnip_cs_post_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  CNIP_DBG(CNIP_DBG_CS, ": enqueue UPD_LISTS event\n");
  evqueue_event ev{0, CNIP_CS_EV_UPD_LISTS, 0, reinterpret_cast<void*>(uintptr_t(chnl->uid))};
  return evqueue_add(cs->api_queue, &ev);
}

// ---------------------------------------------------------------- messages to and from members

int cnip_cs_xmt_msg(cnip_cs_ctx* cs, uint8_t mode, cnip_msg* msg) {
  if (mode == 1) {
    cnip_exthdr_nat nat{cs->ip, cs->nat_ip, cs->port, 0};
    if (cnip_msg_add_exthdr_nat(&nat, msg) != 0) {
      cnip_free_msg(msg);
      return -1;
    }
  }
  cnip_demux_xmt_msg(cs->demux, msg);
  return 0;
}

cnip_addr cnip_csdev_cc_dest_from_cs(const cnip_cs_ctx* cs, const cnip_devctx* dev) {
  if (dev->nat_ip != 0 && (cs->nat_ip == 0 || cs->nat_ip != dev->nat_ip)) return {dev->nat_ip, dev->nat_port, 0};
  return {dev->ip, dev->port, 0};
}

cnip_addr cnip_csdev_cs_dest_from_cc(const cnip_cs_ctx* cs, const cnip_devctx* dev) {
  if (cs->nat_ip == 0 || dev->nat_ip == cs->nat_ip) return {cs->ip, cs->port, 0};
  return {cs->nat_ip, cs->nat_port, 0};
}

namespace {

cnip_sar_ctx* cnip_cs_alloc_request(cnip_cs_ctx* cs, cnip_devctx* dev, uint8_t type, uint32_t ip) {
  pending_free(dev);
  ++cs->req_id;
  cnip_addr dest = cnip_csdev_cc_dest_from_cs(cs, dev);
  dev->pending = cnip_sar_alloc(type, cs->req_id, &dest, 0, ip, 0, cs->sar_pool);
  return dev->pending;
}

int cnip_cs_send_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->pending == nullptr) return -1;
  cnip_msg* m = cnip_sar_build_req_msg(dev->pending);
  if (m == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_CS, ": send request 0x%02x, len=%d to '%s' (0x%08x:%d)\n", unsigned(dev->pending->req_type),
           int(cnip_rd16(m->pkt)), dev->name, unsigned(dev->ip), int(dev->port));
  return cnip_cs_xmt_msg(cs, chnl->mode, m);
}

}  // namespace

int cnip_cs_send_ack(cnip_cs_ctx* cs, uint8_t mode, const cnip_addr* addr, uint8_t reason) {
  cnip_ack ack{0, reason, 0, 0};
  cnip_msg* m = cnip_alloc_acknowledge(&ack);
  if (m == nullptr) return -1;
  msg_to(m, *addr);
  CNIP_DBG(CNIP_DBG_CS, ": send ACK(%d) to host 0x%08x:%d.\n", int(reason), unsigned(addr->ip), int(addr->port));
  return cnip_cs_xmt_msg(cs, mode, m);
}

int cnip_cs_send_dev_config(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->dcbuf == nullptr) return -1;
  cnip_msg* m = cnip_alloc_dc_devreg(dev->dcbuf, CNIP_PKT_DC);
  if (m == nullptr) return -1;
  msg_to(m, cnip_csdev_cc_dest_from_cs(cs, dev));
  CNIP_DBG(CNIP_DBG_CS, ": send DC: CS=0x%08x:%d, CTO=%d, name='%s'\n", unsigned(dev->dcbuf->cs_ip),
           int(dev->dcbuf->cs_port), int(dev->dcbuf->cto), dev->dcbuf->name);
  return cnip_cs_xmt_msg(cs, chnl->mode, m);
}

namespace {

bool mcast_agree(const cnip_devctx* d, const cnip_dc* dc) {
  uint32_t ip = dc->mcast_cnt != 0 ? dc->mcast.ip : 0;
  uint16_t port = dc->mcast_cnt != 0 ? dc->mcast.port : 0;
  return d->mcast_ip == ip && (ip == 0 || d->mcast_port == port);
}

uint32_t cnip_cs_update_dc(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* msg) {
  cnip_dc dc{};
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &dc) <= 0) return dev->state;
  clean_name(dc.name);
  if (dc.datetime == 0) dc.datetime = chnl->cm->datetime != 0 ? chnl->cm->datetime : cnip_cs_now();
  if (msg_type(msg) == CNIP_PKT_DEVREG) {
    ++dev->regs;
    if (cnip_cs_devctx_cfg_state(cs, dev) == CNIP_CS_CFG_REGISTERED && dc.name[0] != '\0') take_name(dev->name, dc.name);
  } else {
    ++dev->dc_rsp;
  }
  if (dev->dc_datetime != dc.datetime || !mcast_agree(dev, &dc)) {
    if (dev->dc_datetime == 0 && dc.datetime > chnl->cm->datetime) chnl->cm->datetime = dc.datetime;
    dev->dc_datetime = dc.datetime;
    dev->mcast_ip = dc.mcast_cnt != 0 ? dc.mcast.ip : 0;
    dev->mcast_port = dc.mcast_cnt != 0 ? dc.mcast.port : 0;
    cnip_cs_update_cm(cs, chnl);
    cnip_cs_update_sl(cs, chnl);
  }
  if (!dcbuf_take(chnl, dev)) return CNIP_CSDEV_READY;

  uint32_t next;
  dc.ip = pub_ip(dev);
  dc.port = pub_port(dev);
  take_name(dc.name, dev->name);
  if (is_special(chnl)) {
    dc.cm_datetime = 0;
    dc.sl_datetime = 0;
    dc.cs_ip = 0;
    next = CNIP_CSDEV_DEL_WAIT;
  } else {
    cnip_addr cs_addr = cnip_csdev_cs_dest_from_cc(cs, dev);
    dc.cs_ip = cs_addr.ip;
    dc.cs_port = cs_addr.port;
    dc.cto = uint16_t(chnl->cto);
    dc.ts_ip[0] = chnl->ts_ip[0];
    dc.ts_ip[1] = chnl->ts_ip[1];
    dc.ts_port[0] = uint16_t(chnl->ts_port[0]);
    dc.ts_port[1] = uint16_t(chnl->ts_port[1]);
    dc.cm_datetime = chnl->cm->datetime;
    dc.sl_datetime = chnl->sl != nullptr ? chnl->sl->datetime : 0;
    next = CNIP_CSDEV_WAIT_DCACK;
  }
  pending_free(dev);
  *dev->dcbuf = dc;
  cnip_cs_send_dev_config(cs, chnl, dev);
  cnip_rto_start(dev->rto);
  return next;
}

void cnip_cs_update_dc_commit(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  (void)chnl;
  if (dev->dcbuf != nullptr) {
    dev->cm_datetime = dev->dcbuf->cm_datetime;
    dev->sl_datetime = dev->dcbuf->sl_datetime;
    ++dev->dc_upd;
    dcbuf_put(cs, dev);
  }
  dev->state_flags &= uint8_t(~CNIP_CSDEV_DC_UPDATE);
}

uint32_t cnip_cs_update_cr(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* msg) {
  const uint8_t* body = msg->payload;
  int len = msg->payload_len;
  cnip_cr cr{};
  // A body shorter than its own counts is no CR.
  if (len < 28 || cnip_buffer_to_cr(body, len, &cr) <= 0) {
    cri_clear(&cr.cri);
    ++cs->cnt.undecodable;
    return dev->state;
  }
  uint32_t ip = cnip_rd32(body + 12);
  uint16_t port = cnip_rd16(body + 6);
  if (ip != pub_ip(dev) || port != pub_port(dev)) {
    CNIP_DBG(CNIP_DBG_CS, ": IGNORE CR for '%s' (0x%08x:%d): invalid address 0x%08x:%d\n", dev->name,
             unsigned(dev->ip), int(dev->port), unsigned(ip), int(port));
    cri_clear(&cr.cri);
    return dev->state;
  }
  uint32_t dt = cnip_rd32(body);
  if (dt > dev->cr_listed) {
    cnip_cs_nvctx_cr_write(cs, chnl, &dev->cr_rec, body, len);
    dev->cr_datetime = dt;
    dev->cr_listed = dt;
    ++dev->crs;
    if (!(dev->state_flags & CNIP_CSDEV_NID_KNOWN) && cr.cri.nid_cnt > 0) {
      std::memcpy(dev->nid, cr.cri.nids[0].id, 6);
      dev->state_flags |= CNIP_CSDEV_NID_KNOWN;
    }
    cnip_cs_update_cm(cs, chnl);
    cnip_cs_nvctx_chnl_write(cs, chnl);
  }
  cri_clear(&cr.cri);
  cnip_addr to = cnip_csdev_cc_dest_from_cs(cs, dev);
  cnip_cs_send_ack(cs, chnl->mode, &to, CNIP_ACK_ACCEPTED);
  return CNIP_CSDEV_READY;
}

cnip_sar_ctx* cnip_cs_build_unsolicited_cr_sar(cnip_cs_ctx* cs, cnip_devctx* dev, cnip_msg* seg) {
  (void)dev;
  cnip_seg_info info{};
  if (cnip_msg_seg_0_info(seg, &info) < 0) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP unsolicited segment: segment invalid.\n");
    ++cs->cnt.undecodable;
    cnip_free_msg(seg);
    return nullptr;
  }
  if (info.head.seg != 0 || info.type != CNIP_PKT_CR) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP unsolicited segment: not CR response.\n");
    cnip_free_msg(seg);
    return nullptr;
  }
  cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_CR_REQ, info.head.req_id, &seg->peer, 0, 0, 0, cs->sar_pool);
  if (ctx == nullptr) {
    cnip_free_msg(seg);
    return nullptr;
  }
  if (cnip_sar_add_seg(ctx, seg) != 0) cnip_free_msg(seg);
  return ctx;
}

struct nat_addr {
  uint32_t ip;      // private
  uint32_t nat_ip;
  uint16_t port;
};

nat_addr cnip_cs_fixup_dc_extnat(cnip_cs_ctx* cs, const cnip_msg* msg, const cnip_dc* dc) {
  nat_addr out{};
  cnip_exthdr_nat hdr{};
  if (cnip_msg_get_exthdr_nat(&hdr, msg) != 0) {
    out.ip = msg->peer.ip;
    out.port = dc->port;
    out.nat_ip = 0;
    cnip_addr a{out.ip, out.port, 0};
    if (!(cs->nat_ip != 0 && cnip_cs_find_devctx(cs, &a, 0, nullptr) != nullptr)) {
      if (dc->cs_ip == cs->ip && dc->cs_port == cs->port) out.nat_ip = cs->nat_ip;
    }
    CNIP_DBG(CNIP_DBG_CS, ": no ext hdr, use 0x%08x:%d, NAT=0x%08x\n", unsigned(out.ip), int(out.port),
             unsigned(out.nat_ip));
    return out;
  }
  out.ip = hdr.priv_ip;
  out.nat_ip = hdr.pub_ip;
  out.port = hdr.priv_port;
  if (hdr.priv_ip == msg->peer.ip) {
    cnip_addr a{out.ip, out.port, 0};
    if (cs->nat_ip != 0 && cnip_cs_find_devctx(cs, &a, 0, nullptr) != nullptr) {
      out.nat_ip = 0;
    } else if (hdr.pub_ip != cs->nat_ip) {
      CNIP_DBG(CNIP_DBG_CS, ": fixup ext NAT for dev 0x%08x:%d on private LAN\n", unsigned(out.ip), int(out.port));
      out.nat_ip = cs->nat_ip;
    }
  } else if (msg->peer.ip != hdr.pub_ip) {
    CNIP_DBG(CNIP_DBG_CS, ": fixup ext NAT for public dev 0x%08x:%d\n", unsigned(out.ip), int(out.port));
    out.nat_ip = msg->peer.ip;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- the member state machine

namespace {

cnip_msg* ev_msg(const evqueue_event* ev) {
  return ev->type == CNIP_CS_EV_RCV ? static_cast<cnip_msg*>(ev->ptr) : nullptr;
}
bool is_pkt(const evqueue_event* ev, uint8_t type) {
  const cnip_msg* m = ev_msg(ev);
  return m != nullptr && msg_type(m) == type;
}
bool has_nat_hdr(const cnip_msg* m) {
  cnip_exthdr_nat n{};
  return cnip_msg_get_exthdr_nat(&n, m) == 0;
}

void give_up(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): disable member (flags 0x%02x,  chnl 0x%x)\n", dev->name,
           unsigned(dev->ip), int(dev->port), unsigned(dev->flags), unsigned(chnl->uid));
  cnip_rto_stop(dev->rto);
  dcbuf_put(cs, dev);
  cnip_cs_post_update_lists_sync(cs, chnl);
}

// A DC request 0x63; 0, or -1 when no request could be made.
int dc_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool start_timer = true) {
  if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_DC_REQ, 0) == nullptr) return -1;
  cnip_cs_send_request(cs, chnl, dev);
  if (start_timer) cnip_rto_start(dev->rto);
  return 0;
}

int cr_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_CR_REQ, pub_ip(dev)) == nullptr) return -1;
  cnip_cs_send_request(cs, chnl, dev);
  cnip_rto_start(dev->rto);
  return 0;
}

// Sends the pending request again, or a new one of the kind when none is
// pending.
void resend(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t kind) {
  if (dev->pending != nullptr) {
    cnip_cs_send_request(cs, chnl, dev);
  } else if (kind == CNIP_PKT_DC_REQ) {
    dc_request(cs, chnl, dev, false);
  } else if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_CR_REQ, pub_ip(dev)) != nullptr) {
    cnip_cs_send_request(cs, chnl, dev);
  }
}

uint32_t cnip_csdev_state_wait_dc(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  if (is_pkt(ev, CNIP_PKT_DEVREG) || is_pkt(ev, CNIP_PKT_DC)) {
    if (is_pkt(ev, CNIP_PKT_DEVREG)) dev->cr_listed = 0;
    dev->retries = 0;
    return cnip_cs_update_dc(cs, chnl, dev, ev_msg(ev));
  }
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      ++dev->retries;
      if (dev->retries <= 2) {
        resend(cs, chnl, dev, CNIP_PKT_DC_REQ);
        return CNIP_CSDEV_WAIT_DC;
      }
      if ((dev->flags & CNIP_CSDEV_AUTO) || is_special(chnl)) {
        give_up(cs, chnl, dev);
        return CNIP_CSDEV_DONE;
      }
      dcbuf_put(cs, dev);
      resend(cs, chnl, dev, CNIP_PKT_DC_REQ);
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_DISABLE_DEV:
      give_up(cs, chnl, dev);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_WAIT_DC;
  }
}

uint32_t cnip_csdev_state_wait_dcack(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  if (is_pkt(ev, CNIP_PKT_DEVREG)) {
    dev->retries = 0;
    dev->cr_listed = 0;
    return cnip_cs_update_dc(cs, chnl, dev, m);
  }
  if (is_pkt(ev, CNIP_PKT_ACK)) {
    uint8_t reason = m->payload[4];
    if (is_special(chnl)) {
      // A member being deleted has taken its final DC: it is done, whatever
      // the DC it was sent before it moved.
      cnip_cs_update_dc_commit(cs, chnl, dev);
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      return CNIP_CSDEV_DONE;
    }
    if (reason == CNIP_ACK_ACCEPTED) {
      if (chnl->mode == 1 && !has_nat_hdr(m)) {
        dev->flags |= CNIP_CSDEV_NO_EXTNAT;
        return CNIP_CSDEV_WAIT_DCACK;
      }
      dev->flags &= uint16_t(~CNIP_CSDEV_NO_EXTNAT);
      cnip_cs_update_dc_commit(cs, chnl, dev);
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      if (dev->cr_listed != 0 && !(dev->state_flags & CNIP_CSDEV_UCR_PENDING)) return CNIP_CSDEV_READY;
      return cr_request(cs, chnl, dev) == 0 ? CNIP_CSDEV_WAIT_CR : CNIP_CSDEV_ERROR;
    }
    if (reason == 1 || reason == CNIP_ACK_REJECTED) {
      CNIP_DBG(CNIP_DBG_CS, ": Stalling device.\n");
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      dcbuf_put(cs, dev);
      cnip_cs_post_update_lists_sync(cs, chnl);
      return CNIP_CSDEV_DONE;
    }
    // Reasons of no meaning here (devices send 2 and 5) refuse this DC:
    // the member waits for the DC exchange again, and the running retry
    // timer, not the device, paces the next request.
    CNIP_DBG(CNIP_DBG_CS, ": Ignore ACK.\n");
    ++cs->cnt.ack_refused;
    pending_free(dev);
    dcbuf_put(cs, dev);
    return CNIP_CSDEV_WAIT_DC;
  }
  if (is_pkt(ev, CNIP_PKT_CR)) {
    dev->retries = 0;
    cnip_cs_update_cr(cs, chnl, dev, m);
    return CNIP_CSDEV_WAIT_DCACK;
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    ev->ptr = nullptr;
    cnip_addr src = m->peer;
    cnip_sar_ctx* ctx = cnip_cs_build_unsolicited_cr_sar(cs, dev, m);
    if (ctx != nullptr) {
      dev->state_flags |= CNIP_CSDEV_UCR_PENDING;
      cnip_cs_send_ack(cs, chnl->mode, &src, CNIP_ACK_ACCEPTED);
      cnip_sar_free(ctx);
    }
    return CNIP_CSDEV_WAIT_DCACK;
  }
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      ++dev->retries;
      if (dev->retries <= 2) {
        cnip_cs_send_dev_config(cs, chnl, dev);
        return CNIP_CSDEV_WAIT_DCACK;
      }
      if ((dev->flags & (CNIP_CSDEV_AUTO | CNIP_CSDEV_NO_EXTNAT)) || is_special(chnl)) {
        give_up(cs, chnl, dev);
        return CNIP_CSDEV_DONE;
      }
      dcbuf_put(cs, dev);
      dc_request(cs, chnl, dev, false);
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_DISABLE_DEV:
      give_up(cs, chnl, dev);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_WAIT_DCACK;
  }
}

// The CR of WAIT_CR, as received or reassembled.
uint32_t wait_cr_take(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* cr) {
  if (cnip_cs_update_cr(cs, chnl, dev, cr) != CNIP_CSDEV_READY) return CNIP_CSDEV_WAIT_CR;
  pending_free(dev);
  cnip_rto_stop(dev->rto);
  dev->retries = 0;
  dev->state_flags &= uint8_t(~CNIP_CSDEV_UCR_PENDING);
  return CNIP_CSDEV_READY;
}

uint32_t cnip_csdev_state_wait_cr(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  if (is_pkt(ev, CNIP_PKT_DEVREG)) {
    pending_free(dev);
    dev->cr_listed = 0;
    dev->retries = 0;
    return cnip_cs_update_dc(cs, chnl, dev, m);
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    CNIP_DBG(CNIP_DBG_CS, ": SEGMENT\n");
    ev->ptr = nullptr;
    if (dev->pending == nullptr || cnip_sar_add_seg(dev->pending, m) != 0) {
      cnip_free_msg(m);
      return CNIP_CSDEV_WAIT_CR;
    }
    cnip_msg* whole = cnip_sar_reassemble_msg(dev->pending);
    if (whole == nullptr) return CNIP_CSDEV_WAIT_CR;
    CNIP_DBG(CNIP_DBG_CS, ": CR response reassembled, handle it now.\n");
    uint32_t next = CNIP_CSDEV_WAIT_CR;
    if (msg_type(whole) == CNIP_PKT_CR) next = wait_cr_take(cs, chnl, dev, whole);
    cnip_free_msg(whole);
    return next;
  }
  if (is_pkt(ev, CNIP_PKT_CR)) return wait_cr_take(cs, chnl, dev, m);
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      ++dev->retries;
      resend(cs, chnl, dev, CNIP_PKT_CR_REQ);
      return CNIP_CSDEV_WAIT_CR;
    case CNIP_CS_EV_UPD_DC:
      if (!dcbuf_take(chnl, dev)) return CNIP_CSDEV_WAIT_CR;
      CNIP_DBG(CNIP_DBG_CS, ": need to update DC.\n");
      cnip_rto_stop(dev->rto);
      pending_free(dev);
      dev->retries = 0;
      if (dc_request(cs, chnl, dev) != 0) {
        dcbuf_put(cs, dev);
        return CNIP_CSDEV_ERROR;
      }
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_DISABLE_DEV:
      CNIP_DBG(CNIP_DBG_CS, ": disabling member.\n");
      pending_free(dev);
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      cnip_cs_post_update_lists_sync(cs, chnl);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_WAIT_CR;
  }
}

uint32_t cnip_csdev_state_ready(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  if (is_pkt(ev, CNIP_PKT_DEVREG)) {
    dev->retries = 0;
    dev->cr_listed = 0;
    return cnip_cs_update_dc(cs, chnl, dev, m);
  }
  if (is_pkt(ev, CNIP_PKT_CR)) {
    dev->retries = 0;
    cnip_cs_update_cr(cs, chnl, dev, m);
    return CNIP_CSDEV_READY;
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    ev->ptr = nullptr;
    cnip_sar_ctx* ctx = cnip_cs_build_unsolicited_cr_sar(cs, dev, m);
    if (ctx == nullptr) return CNIP_CSDEV_READY;
    pending_free(dev);
    dev->pending = ctx;
    cnip_cs_send_request(cs, chnl, dev);
    dev->retries = 0;
    cnip_rto_start(dev->rto);
    return CNIP_CSDEV_WAIT_CR;
  }
  switch (ev->type) {
    case CNIP_CS_EV_UPD_DC:
      if (!dcbuf_take(chnl, dev)) return CNIP_CSDEV_READY;
      CNIP_DBG(CNIP_DBG_CS, ": need to update DC.\n");
      if (dc_request(cs, chnl, dev) != 0) {
        dcbuf_put(cs, dev);
        return CNIP_CSDEV_ERROR;
      }
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_QRY_CR:
      return cr_request(cs, chnl, dev) == 0 ? CNIP_CSDEV_WAIT_CR : CNIP_CSDEV_ERROR;
    case CNIP_CS_EV_DISABLE_DEV:
      CNIP_DBG(CNIP_DBG_CS, ": disabling member.\n");
      cnip_cs_post_update_lists_sync(cs, chnl);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_READY;
  }
}

uint32_t cnip_csdev_state_del_wait(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  if (is_pkt(ev, CNIP_PKT_ACK)) {
    cnip_cs_update_dc_commit(cs, chnl, dev);
    dev->retries = 0;
    cnip_rto_stop(dev->rto);
    return CNIP_CSDEV_DONE;
  }
  if (is_pkt(ev, CNIP_PKT_CR) || is_pkt(ev, CNIP_PKT_SEGMENT)) {
    cnip_cs_send_ack(cs, chnl->mode, &m->peer, CNIP_ACK_ACCEPTED);
    return CNIP_CSDEV_WAIT_DCACK;
  }
  if (ev->type == CNIP_CS_EV_RTO) {
    ++dev->retries;
    if (dev->retries <= 2) {
      cnip_cs_send_dev_config(cs, chnl, dev);
      return CNIP_CSDEV_WAIT_DCACK;
    }
    CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): disable being deleted\n", dev->name, unsigned(dev->ip),
             int(dev->port));
    cnip_rto_stop(dev->rto);
    dcbuf_put(cs, dev);
    return CNIP_CSDEV_DONE;
  }
  return CNIP_CSDEV_WAIT_DCACK;
}

uint32_t cnip_csdev_state_error(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): %s in state ERROR -> DONE\n", dev->name, unsigned(dev->ip),
           int(dev->port), event_name(ev));
  cnip_cs_post_update_lists_sync(cs, chnl);
  return CNIP_CSDEV_DONE;
}

uint32_t cnip_csdev_state_done(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  if (ev->type != CNIP_CS_EV_ENABLE_DEV) return CNIP_CSDEV_DONE;
  CNIP_DBG(CNIP_DBG_CS, ": enable device '%s' (0x%08x:%d), it needs to register.\n", dev->name, unsigned(dev->ip),
           int(dev->port));
  dcbuf_take(chnl, dev);
  dev->dc_datetime = 0;
  if (dc_request(cs, chnl, dev) != 0) {
    dcbuf_put(cs, dev);
    return CNIP_CSDEV_ERROR;
  }
  cnip_cs_post_update_lists_sync(cs, chnl);
  return CNIP_CSDEV_WAIT_DC;
}

}  // namespace

void cnip_csdev_process_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): %s in state %s\n", dev->name, unsigned(dev->ip), int(dev->port),
           event_name(ev), state_name(dev->state));
  uint32_t next;
  switch (dev->state) {
    case CNIP_CSDEV_WAIT_DC: next = cnip_csdev_state_wait_dc(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_WAIT_DCACK: next = cnip_csdev_state_wait_dcack(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_WAIT_CR: next = cnip_csdev_state_wait_cr(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_READY: next = cnip_csdev_state_ready(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_DEL_WAIT: next = cnip_csdev_state_del_wait(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_ERROR: next = cnip_csdev_state_error(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_DONE: next = cnip_csdev_state_done(cs, chnl, dev, ev); break;
    default:
      CNIP_CHECK(kSrc, dev->state <= CNIP_CSDEV_DONE);
      next = CNIP_CSDEV_ERROR;
      break;
  }
  if (dev->dcbuf != nullptr && next != CNIP_CSDEV_WAIT_DC && next != CNIP_CSDEV_WAIT_DCACK &&
      next != CNIP_CSDEV_DEL_WAIT) {
    say("*** WARNING: DC not freed; do it now.\n");
    dcbuf_put(cs, dev);
  }
  dev->state = next;
}

uint32_t cnip_csdev_start(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint32_t chnl_uid, uint32_t uid) {
  if (uid == 0) {
    uint32_t top = cs->last_uid;
    for (uint32_t i = 0; i < num_all_chnls(cs); ++i) {
      const cnip_chnl* c = &cs->chnls[i];
      if (c->members > 0 && c->devs != nullptr) top = std::max(top, c->devs[c->members - 1].uid);
    }
    uid = top + 1;
    if (uid == 0) uid = 1;
    cs->last_uid = uid;
  }
  dev->uid = uid;
  dev->chnl_uid = chnl_uid;
  dev->rto = cnip_rto_add_context(reinterpret_cast<void*>(uintptr_t(uid)), cs->api_queue, CNIP_CS_EV_RTO);
  if (dev->rto <= 0) {
    dev->rto = 0;
    CNIP_DBG(CNIP_DBG_CS, ": ERR: can't create RTO.\n");
    dev->state = CNIP_CSDEV_ERROR;
    return dev->state;
  }
  dev->retries = 0;
  if (dev->flags & CNIP_CSDEV_DISABLED) {
    CNIP_DBG(CNIP_DBG_CS, ": dev UID %d '%s' (0x%08x:%d) disabled by user.\n", int(uid), dev->name,
             unsigned(dev->ip), int(dev->port));
    dev->state = CNIP_CSDEV_DONE;
  } else if (dev->dc_datetime == 0 || dev->cr_datetime == 0 || (dev->flags & CNIP_CSDEV_LOCAL)) {
    CNIP_DBG(CNIP_DBG_CS, ": dev UID %d '%s' (0x%08x:%d) needs to register.\n", int(uid), dev->name,
             unsigned(dev->ip), int(dev->port));
    if (!dcbuf_take(chnl, dev)) {
      dev->state = CNIP_CSDEV_READY;
      return dev->state;
    }
    if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_DC_REQ, 0) == nullptr) {
      dcbuf_put(cs, dev);
      dev->state = CNIP_CSDEV_ERROR;
      return dev->state;
    }
    cnip_cs_send_request(cs, chnl, dev);
    if (cnip_rto_start(dev->rto) != 0) {
      CNIP_DBG(CNIP_DBG_CS, ": ERR: can't start RTO.\n");
      dcbuf_put(cs, dev);
      dev->state = CNIP_CSDEV_ERROR;
      return dev->state;
    }
    dev->state = CNIP_CSDEV_WAIT_DC;
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": dev UID %d '%s' (0x%08x:%d) CS device is ready.\n", int(uid), dev->name,
             unsigned(dev->ip), int(dev->port));
    dev->state = CNIP_CSDEV_READY;
  }
  // cnip_cs_chnl_sp_del_conflicts: a device that is a member again no
  // longer waits for its deletion.
  for (uint32_t i = cs->num_chnls; i < num_all_chnls(cs); ++i) {
    cnip_chnl* sp = &cs->chnls[i];
    if (sp == chnl) continue;
    for (uint32_t j = 0; j < sp->members;) {
      cnip_devctx* d = &sp->devs[j];
      if (d != dev && d->ip == dev->ip && d->port == dev->port && d->nat_ip == dev->nat_ip) {
        cnip_cs_devctx_del(cs, sp, d);
        continue;
      }
      ++j;
    }
  }
  return dev->state;
}

int cnip_cs_devctx_restart(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->rto > 0) cnip_rto_del(dev->rto);
  dev->rto = 0;
  pending_free(dev);
  snapshot_drop(cs, dev);
  dcbuf_put(cs, dev);
  dev->dc_datetime = 0;
  dev->cr_listed = 0;
  dev->cr_datetime = 0;
  cnip_cs_nvctx_cr_del(cs, chnl, dev);
  cnip_csdev_start(cs, chnl, dev, chnl->uid, dev->uid);
  cnip_cs_update_cm(cs, chnl);
  cnip_cs_update_sl(cs, chnl);
  return 0;
}

namespace {

int cnip_cs_devctx_enable(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool on) {
  if (on) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: enable device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
             unsigned(dev->ip), int(dev->port));
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: disable device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
             unsigned(dev->ip), int(dev->port));
  }
  cnip_cs_internal_event(cs, chnl, dev, on ? CNIP_CS_EV_ENABLE_DEV : CNIP_CS_EV_DISABLE_DEV);
  return 0;
}

int cnip_cs_chnl_enable_members(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t mask, bool on) {
  int n = 0;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (!(d->flags & mask)) continue;
    cnip_cs_devctx_enable(cs, chnl, d, on);
    ++n;
  }
  return n;
}

}  // namespace

uint32_t cnip_cs_devctx_cfg_state(const cnip_cs_ctx* cs, const cnip_devctx* dev) {
  (void)cs;
  if (dev->state == CNIP_CSDEV_DEL_WAIT || dev->state == CNIP_CSDEV_DONE) return CNIP_CS_CFG_DISABLED;
  if (dev->cr_datetime == 0 || dev->state > CNIP_CSDEV_DONE) return CNIP_CS_CFG_UNREGISTERED;
  if (dev->state == CNIP_CSDEV_ERROR) return CNIP_CS_CFG_INTERNAL_ERROR;
  if (dev->retries > 2) return CNIP_CS_CFG_NOT_RESPONDING;
  if (dev->dc_rsp > 0 || dev->regs > 0) return CNIP_CS_CFG_REGISTERED;
  return CNIP_CS_CFG_NOT_CONTACTED;
}

const char* cnip_cs_str_devcfgstate(uint32_t state) {
  static const char* const names[] = {"unregistered", "not contacted", "registered",
                                      "not responding", "disabled", "internal error"};
  return state < 6 ? names[state] : "unknown";
}

// ---------------------------------------------------------------- registration and membership

namespace {

cnip_devctx* cnip_chnl_check_address_ambiguity(cnip_chnl* chnl, uint32_t ip, uint16_t port, uint32_t nat_ip,
                                               const cnip_devctx* self) {
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* m = &chnl->devs[i];
    if (m == self) continue;
    bool local = (m->flags & CNIP_CSDEV_LOCAL) != 0;
    if (nat_ip != 0 && m->nat_ip == nat_ip && m->port == port) return m;
    if (local && m->nat_ip == nat_ip && m->ip == ip) return m;
    if (!local && ((m->ip == ip && m->port == port && m->nat_ip == nat_ip) || (nat_ip != 0 && m->ip == nat_ip))) {
      return m;
    }
  }
  return nullptr;
}

void cnip_chnl_devctx_set_ip(cnip_chnl* chnl, cnip_devctx* dev, uint32_t ip, uint16_t port, uint32_t nat_ip,
                             uint16_t nat_port) {
  cnip_chnl_mode_calc_incremental_del(chnl, dev);
  dev->ip = ip;
  dev->port = port;
  dev->nat_ip = nat_ip;
  dev->nat_port = nat_ip != 0 ? (nat_port != 0 ? nat_port : port) : 0;
  cnip_chnl_mode_calc_incremental_add(chnl, dev);
}

// The member at *dev (in the channel's array, or a template outside it)
// gets the server's addresses; a member holding them is deleted, after
// which *dev is found again by its UID.  0 when nothing changed, 1 when
// the address was set.
int cnip_cs_devctx_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx** devp) {
  cnip_devctx* dev = *devp;
  uint16_t nat_port = cs->nat_ip != 0 ? cs->member_port : 0;
  if (dev->ip == cs->ip && dev->port == cs->member_port && dev->nat_ip == cs->nat_ip) return 0;
  CNIP_DBG(CNIP_DBG_CS, ": member '%s' (0x%08x:%d): update to local addr 0x%08x:%d, NAT 0x%08x\n", dev->name,
           unsigned(dev->ip), int(dev->port), unsigned(cs->ip), int(cs->member_port), unsigned(cs->nat_ip));
  cnip_devctx* other = cnip_chnl_check_address_ambiguity(chnl, cs->ip, cs->member_port, cs->nat_ip, dev);
  bool in_array = dev_index(chnl, dev) >= 0;
  if (in_array) {
    cnip_chnl_devctx_set_ip(chnl, dev, cs->ip, cs->member_port, cs->nat_ip, nat_port);
  } else {
    dev->ip = cs->ip;
    dev->port = cs->member_port;
    dev->nat_ip = cs->nat_ip;
    dev->nat_port = nat_port;
  }
  if (other != nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": delete conflicting member '%s' (0x%08x:%d)\n", other->name, unsigned(other->ip),
             int(other->port));
    uint32_t uid = dev->uid;
    cnip_cs_devctx_del(cs, chnl, other);
    if (in_array) {
      int at = find_uid(chnl, uid);
      *devp = at >= 0 ? &chnl->devs[at] : nullptr;
    }
  }
  return 1;
}

}  // namespace

int cnip_cs_devctx_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: delete device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
           unsigned(dev->ip), int(dev->port));
  if (dev->rto > 0) cnip_rto_del(dev->rto);
  dev->rto = 0;
  pending_free(dev);
  snapshot_drop(cs, dev);
  if (chnl->nvblm != nullptr) cnip_cs_nvctx_member_del(cs, chnl, dev);
  dcbuf_put(cs, dev);
  cnip_chnl_mode_calc_incremental_del(chnl, dev);
  cnip_cs_chnl_member_elem_del(chnl, dev);
  if (chnl->mode == 0) cnip_cs_chnl_enable_members(cs, chnl, CNIP_CSDEV_NO_EXTNAT, true);
  cnip_cs_update_lists_sync(cs, chnl);
  return 0;
}

namespace {

int cnip_cs_devctx_move(cnip_cs_ctx* cs, cnip_chnl* from, cnip_chnl* to, cnip_devctx** devp) {
  cnip_devctx* dev = *devp;
  if (dev->flags & CNIP_CSDEV_LOCAL) return -22;
  if (cnip_chnl_check_address_ambiguity(to, dev->ip, dev->port, dev->nat_ip, nullptr) != nullptr) return -1;
  if (to->members >= to->capacity) return -2;
  // A DC buffer goes back to the pool it came from now: that pool goes
  // with its channel, which may end first.
  dcbuf_put(cs, dev);
  cnip_devctx copy = *dev;
  copy.rec = 0;
  copy.cr_rec = 0;
  copy.chnl_uid = to->uid;
  int pos = cnip_cs_chnl_member_elem_ins(to, &copy);
  if (pos < 0) return -2;
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: move device '%s' (0x%08x:%d) to chnl UID 0x%08x.\n", int(from->uid),
           dev->name, unsigned(dev->ip), int(dev->port), unsigned(to->uid));
  cnip_devctx* moved = &to->devs[pos];
  cnip_chnl_mode_calc_incremental_add(to, moved);
  cnip_chnl_mode_calc_incremental_del(from, dev);
  if (from->nvblm != nullptr) cnip_cs_nvctx_member_del(cs, from, dev);
  cnip_cs_chnl_member_elem_del(from, dev);
  if (from->mode == 0) cnip_cs_chnl_enable_members(cs, from, CNIP_CSDEV_NO_EXTNAT, true);
  cnip_cs_update_lists_sync(cs, from);
  cnip_cs_update_lists_sync(cs, to);
  int at = find_uid(to, copy.uid);
  *devp = at >= 0 ? &to->devs[at] : nullptr;
  return at;
}

}  // namespace

namespace {

int cnip_cs_member_add_internal(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* info, uint32_t* uid_out) {
  if (info->ip == 0 || info->port == 0) return -22;
  cnip_chnl* chnl = cnip_cs_access_chnl(cs, index);
  if (chnl == nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl %u is not allocated.\n", unsigned(index));
    return -22;
  }
  if (chnl->members >= chnl->capacity) return -7;
  cnip_devctx d{};
  d.ip = info->ip;
  d.port = info->port;
  d.nat_ip = info->nat_ip;
  d.nat_port = info->nat_ip != 0 ? (info->nat_port != 0 ? info->nat_port : info->port) : 0;
  d.flags = uint16_t(info->flags & ~CNIP_CSDEV_MARK);
  take_name(d.name, info->name);
  d.chnl_uid = chnl->uid;
  if (d.flags & CNIP_CSDEV_LOCAL) {
    d.ip = 0;
    d.nat_ip = 0;
    cnip_devctx* p = &d;
    cnip_cs_devctx_local_addr_update(cs, chnl, &p);
    if (chnl->members >= chnl->capacity) return -7;
  } else if (cnip_chnl_check_address_ambiguity(chnl, d.ip, d.port, d.nat_ip, nullptr) != nullptr) {
    return -17;
  }
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: add device '%s' (0x%08x:%d).\n", int(chnl->uid), d.name, unsigned(d.ip),
           int(d.port));
  cnip_chnl_mode_calc_incremental_add(chnl, &d);
  cnip_csdev_start(cs, chnl, &d, chnl->uid, 0);
  int pos = cnip_cs_chnl_member_elem_ins(chnl, &d);
  if (pos < 0) {
    cnip_chnl_mode_calc_incremental_del(chnl, &d);
    if (d.rto > 0) cnip_rto_del(d.rto);
    pending_free(&d);
    dcbuf_put(cs, &d);
    return pos;
  }
  info->uid = d.uid;
  if (uid_out != nullptr) *uid_out = d.uid;
  cnip_cs_nvctx_chnl_write(cs, chnl);
  return 0;
}

// The node ids a member is matched by: its own when known, else those of
// its stored CR.  The bytes filled (a multiple of 6, at most 18).
int member_nids(cnip_cs_ctx* cs, cnip_chnl* chnl, const cnip_devctx* d, uint8_t* out) {
  if (d->state_flags & CNIP_CSDEV_NID_KNOWN) {
    std::memcpy(out, d->nid, 6);
    return 6;
  }
  if (d->cr_rec == 0) return 0;
  int n = cnip_cs_nvctx_cr_nid(cs, chnl, d->cr_rec, out, CNIP_DC_NID_MAX);
  return n > 0 ? n - n % 6 : 0;
}

bool nid_listed(const uint8_t* ids, int bytes, const uint8_t* id) {
  for (int i = 0; i + 6 <= bytes; i += 6) {
    if (std::memcmp(ids + i, id, 6) == 0) return true;
  }
  return false;
}

bool nids_meet(const uint8_t* a, int a_len, const uint8_t* b, int b_len) {
  for (int i = 0; i + 6 <= a_len; i += 6) {
    if (nid_listed(b, b_len, a + i)) return true;
  }
  return false;
}

// cnip_cs_find_devctx_dc_nid: the first member having one of the DC's node
// ids.
cnip_devctx* cnip_cs_find_devctx_dc_nid(cnip_cs_ctx* cs, const cnip_dc* dc, cnip_chnl** chnl) {
  if (dc->nid_len < 6) return nullptr;
  for (uint32_t i = 0; i < num_all_chnls(cs); ++i) {
    cnip_chnl* c = &cs->chnls[i];
    for (uint32_t j = 0; j < c->members; ++j) {
      uint8_t ids[CNIP_DC_NID_MAX];
      int n = member_nids(cs, c, &c->devs[j], ids);
      if (n > 0 && nids_meet(dc->nid, dc->nid_len, ids, n)) {
        *chnl = c;
        return &c->devs[j];
      }
    }
  }
  return nullptr;
}

bool addr_is(const cnip_devctx* d, uint32_t ip, uint16_t port) {
  return (pub_ip(d) == ip && pub_port(d) == port) || (d->ip == ip && d->port == port);
}

// The roaming rules: which member a registration belongs to.
cnip_devctx* cnip_cs_devctx_roam(cnip_cs_ctx* cs, const cnip_dc* dc, const nat_addr& dev_addr, cnip_devctx* a,
                                 cnip_chnl* a_chnl, cnip_chnl** out_chnl) {
  uint32_t s_ip = dc->ip;
  uint16_t s_port = dc->port;
  // A member at the device's address whose node id is not known yet (its
  // CR listed none) takes no part in roaming, but stays the device's
  // member when no other member has the device's node ids: refusing it
  // would refuse a member at its own address.
  cnip_devctx* unknown_id = nullptr;
  if (a != nullptr) {
    uint8_t ids[CNIP_DC_NID_MAX];
    int n = member_nids(cs, a_chnl, a, ids);
    if (n > 0) {
      if (nids_meet(dc->nid, dc->nid_len, ids, n) && addr_is(a, s_ip, s_port)) {
        CNIP_DBG(CNIP_DBG_CS, ": ROAMING: none.\n");
        *out_chnl = a_chnl;
        return a;
      }
    } else {
      CNIP_DBG(CNIP_DBG_CS, ": ROAMING: failed for port %d.\n", int(s_port));
      unknown_id = a;
      a = nullptr;
    }
  }
  cnip_chnl* m_chnl = nullptr;
  cnip_devctx* m = cnip_cs_find_devctx_dc_nid(cs, dc, &m_chnl);
  if (m != nullptr) {
    uint32_t m_uid = m->uid;
    bool a_nat_is_dev = a != nullptr && a->nat_ip == dev_addr.ip;
    uint32_t a_nat_ip = a != nullptr ? a->nat_ip : 0;
    if (a != nullptr && a != m && !(a->flags & CNIP_CSDEV_LOCAL) && a->port == s_port) {
      // The two devices have swapped their addresses.
      cnip_chnl_devctx_set_ip(a_chnl, a, m->ip, m->port, m->nat_ip, m->nat_port);
      cnip_cs_devctx_restart(cs, a_chnl, a);
    }
    uint32_t ip, nat_ip;
    uint16_t port, nat_port;
    if (a_nat_is_dev) {
      ip = m->ip;
      port = m->port;
      nat_ip = a_nat_ip;
      nat_port = m->port;
    } else {
      ip = dev_addr.ip;
      port = dev_addr.port;
      nat_ip = dev_addr.nat_ip;
      nat_port = nat_ip != 0 ? dev_addr.port : 0;
    }
    if (cnip_chnl_check_address_ambiguity(m_chnl, ip, port, nat_ip, m) != nullptr) {
      CNIP_DBG(CNIP_DBG_CS, ": ROAMING: fail for address ambiguity\n");
      return nullptr;
    }
    int at = find_uid(m_chnl, m_uid);
    if (at < 0) return nullptr;
    m = &m_chnl->devs[at];
    cnip_chnl_devctx_set_ip(m_chnl, m, ip, port, nat_ip, nat_port);
    cnip_cs_devctx_restart(cs, m_chnl, m);
    CNIP_DBG(CNIP_DBG_CS, ": ROAMING: successful for member '%s': new IP 0x%08x:%d\n", m->name, unsigned(m->ip),
             int(m->port));
    *out_chnl = m_chnl;
    return m;
  }
  if (a != nullptr) {
    if (addr_is(a, s_ip, s_port)) {
      CNIP_DBG(CNIP_DBG_CS, ": ROAMING: no NID found, don't roam.\n");
      *out_chnl = a_chnl;
      return a;
    }
    CNIP_DBG(CNIP_DBG_CS, ": ROAMING: failed for 0x%08x:%d.\n", unsigned(s_ip), int(s_port));
  }
  if (unknown_id != nullptr && addr_is(unknown_id, s_ip, s_port)) {
    *out_chnl = a_chnl;
    return unknown_id;
  }
  return nullptr;
}

// The member a registration or DC response belongs to, by its address.
cnip_devctx* devctx_of_dc(cnip_cs_ctx* cs, const nat_addr& a, cnip_chnl** chnl) {
  cnip_addr addr{a.ip, a.port, 0};
  cnip_devctx* d = cnip_cs_find_devctx(cs, &addr, a.nat_ip, chnl);
  if (d != nullptr && d->nat_ip == a.nat_ip && d->port == a.port && d->ip != a.ip) d = nullptr;
  return d;
}

bool cnip_cs_devctx_auto_add(cnip_cs_ctx* cs, const cnip_dc* dc, const nat_addr& a) {
  if (num_all_chnls(cs) == 0) return false;
  cnip_cs_member_info info{};
  info.ip = a.ip;
  info.port = a.port;
  info.nat_ip = a.nat_ip;
  info.nat_port = a.nat_ip != 0 ? a.port : 0;
  info.flags = CNIP_CSDEV_AUTO;
  if (dc->name[0] != '\0') {
    take_name(info.name, dc->name);
  } else {
    std::snprintf(info.name, sizeof info.name, "auto-%08x", unsigned(a.ip));
  }
  if (cnip_cs_member_add_internal(cs, 0, &info, nullptr) != 0) return false;
  CNIP_DBG(CNIP_DBG_CS, ": auto member added: '%s' (0x%08x:%d)\n", info.name, unsigned(info.ip), int(info.port));
  return true;
}

void cnip_cs_devreg(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  CNIP_DBG(CNIP_DBG_CS, ": DEVREG from 0x%08x:%d\n", unsigned(msg->peer.ip), int(msg->peer.port));
  cnip_dc dc{};
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &dc) <= 0) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DEVREG: invalid message.\n");
    ++cs->cnt.undecodable;
    return;
  }
  clean_name(dc.name);
  if (dc.nid_len == 0) CNIP_DBG(CNIP_DBG_CS, ": WARNING: DC w/o NIDs\n");
  if (dc.ip != msg->peer.ip && !(cs->nat_ip != 0 && dc.ip == cs->nat_ip)) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DEVREG: DC addr (0x%08x) != source (0x%08x)\n", unsigned(dc.ip),
             unsigned(msg->peer.ip));
    ++cs->cnt.foreign;
    return;
  }
  nat_addr a = cnip_cs_fixup_dc_extnat(cs, msg, &dc);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = devctx_of_dc(cs, a, &chnl);
  if (cs->flags & CNIP_CS_ROAMING) dev = cnip_cs_devctx_roam(cs, &dc, a, dev, chnl, &chnl);
  if (dev != nullptr) {
    cnip_csdev_process_event(cs, chnl, dev, ev);
    return;
  }
  if ((cs->flags & CNIP_CS_AUTO_ADD) && cnip_cs_devctx_auto_add(cs, &dc, a)) return;
  ++cs->cnt.foreign;
  cnip_cs_send_ack(cs, 0, &msg->peer, CNIP_ACK_NOT_AVAILABLE);
}

void cnip_cs_dc_response(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  cnip_dc dc{};
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &dc) <= 0) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DC_RES: invalid message.\n");
    ++cs->cnt.undecodable;
    return;
  }
  nat_addr a = cnip_cs_fixup_dc_extnat(cs, msg, &dc);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = devctx_of_dc(cs, a, &chnl);
  if (dev == nullptr) {
    ++cs->cnt.foreign;
    return;
  }
  cnip_csdev_process_event(cs, chnl, dev, ev);
}

}  // namespace

// ---------------------------------------------------------------- update propagation and answers

namespace {

bool cnip_cs_update_dc_needed(const cnip_chnl* chnl, const cnip_devctx* d) {
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  return d->dc_datetime == 0 || d->cm_datetime < chnl->cm->datetime || d->sl_datetime < sl_dt ||
         (d->state_flags & CNIP_CSDEV_DC_UPDATE) != 0;
}

void cnip_cs_chnl_purge_members(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  for (uint32_t i = 0; i < chnl->members;) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->state == CNIP_CSDEV_DONE && ((d->flags & CNIP_CSDEV_AUTO) || is_special(chnl))) {
      cnip_cs_devctx_del(cs, chnl, d);
      continue;
    }
    ++i;
  }
}

int cnip_cs_chnl_propagate_lists(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  if (chnl->members == 0) return 0;
  int n = 0;
  chnl->prop_pos %= chnl->members;
  for (uint32_t visited = 0; visited < chnl->members; ++visited) {
    cnip_devctx* d = &chnl->devs[chnl->prop_pos];
    if (cnip_cs_update_dc_needed(chnl, d) && d->dcbuf == nullptr) {
      if (chnl->dcbufs_free == 0) break;
      cnip_cs_internal_event(cs, chnl, d, CNIP_CS_EV_UPD_DC);
      ++n;
    }
    chnl->prop_pos = (chnl->prop_pos + 1) % chnl->members;
  }
  return n;
}

void cnip_chnl_check_nvctx_update(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  if (chnl->stored_cm_datetime < chnl->cm->datetime || chnl->stored_sl_datetime < sl_dt) {
    cnip_cs_nvctx_chnl_write(cs, chnl);
  }
}

void snapshot_drop(cnip_cs_ctx* cs, cnip_devctx* dev) {
  if (dev->snap == nullptr) return;
  cnip_free_msg(dev->snap->answer);
  std::free(dev->snap);
  dev->snap = nullptr;
  if (cs->snapshots > 0) --cs->snapshots;
}

cnip_msg* cnip_cs_alloc_cm_response(cnip_cs_ctx* cs, cnip_chnl* chnl, const cnip_devctx* req) {
  auto* wb = reinterpret_cast<cnip_cm_entry*>(cnip_cs_workbuf_alloc(cs, 12 * chnl->capacity));
  // Without the work buffer there is no answer: the requester asks again.
  if (wb == nullptr) return nullptr;
  cnip_cm cm{};
  cm.datetime = chnl->cm->datetime;
  cm.sl_datetime = chnl->cm->sl_datetime;
  cm.count = uint16_t(cnip_cs_fill_cm_list(wb, chnl->capacity, chnl, req));
  cm.entries = wb;
  cm.capacity = uint16_t(std::min<uint32_t>(chnl->capacity, 0xFFFF));
  cnip_msg* m = cnip_alloc_cm_response(&cm);
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  return m;
}

cnip_msg* cnip_cs_alloc_sl_response(cnip_cs_ctx* cs, cnip_chnl* chnl, const cnip_devctx* req) {
  if (chnl->sl == nullptr) return nullptr;
  auto* wb = reinterpret_cast<cnip_sl_entry*>(cnip_cs_workbuf_alloc(cs, 8 * chnl->capacity));
  if (wb == nullptr) return nullptr;
  cnip_sl sl{};
  sl.datetime = chnl->sl->datetime;
  int n = cnip_cs_fill_sl(wb, chnl->capacity, chnl, req);
  sl.count = uint8_t(std::min(n, 255));
  sl.entries = wb;
  sl.capacity = uint16_t(std::min<uint32_t>(chnl->capacity, 0xFFFF));
  cnip_msg* m = cnip_alloc_sl_response(&sl);
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  return m;
}

cnip_msg* cnip_cs_alloc_cr_response(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* req, const cnip_msg* msg,
                                    const cnip_req* r) {
  if (r->ip == 0) return nullptr;
  cnip_addr addr{r->ip, r->port, 0};
  cnip_devctx* m = nullptr;
  int hits = cnip_chnl_find_devctx(chnl, &addr, 0, &m);
  if (hits == 0) {
    cnip_exthdr_nat nat{};
    if (cnip_msg_get_exthdr_nat(&nat, msg) == 0) hits = cnip_chnl_find_devctx(chnl, &addr, nat.pub_ip, &m);
  }
  if (hits == 0) {
    CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d) req CR for unknown member 0x%08x:%d\n", req->name, unsigned(req->ip),
             int(req->port), unsigned(r->ip), int(r->port));
    return nullptr;
  }
  if (hits > 1) {
    CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d) req CR w/ambiguities (1st member used)\n", req->name,
             unsigned(req->ip), int(req->port));
  }
  cnip_msg* out = nullptr;
  if (m->cr_rec != 0) {
    int size = cnip_cs_nvctx_cr_size(cs, chnl, m->cr_rec);
    if (size >= 28) {
      out = cnip_alloc_msg(CNIP_PKT_CR, size);
      if (out != nullptr && cnip_cs_nvctx_cr_read(cs, chnl, m->cr_rec, out->payload, size) != size) {
        cnip_free_msg(out);
        out = nullptr;
      }
      if (out != nullptr) {
        cnip_addr seen = cnip_csdev_cm_dest(m, req);
        cnip_wr32(out->payload + 12, seen.ip);
        cnip_wr16(out->payload + 6, seen.port);
      }
    }
  }
  if (out == nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": request CR from '%s' (0x%08x:%d) on behalv of '%s' (0x%08x:%d)\n", m->name,
             unsigned(m->ip), int(m->port), req->name, unsigned(req->ip), int(req->port));
    cnip_cs_internal_event(cs, chnl, m, CNIP_CS_EV_QRY_CR);
  }
  return out;
}

// A CM or SL answer.  A device fetches a segmented list one request at a
// time, with the datetime of its first request in each: every segment of
// one fetch is cut from the list as it stood at the fetch's first request,
// so that a channel changing in between never hands the device a mix of
// two lists.  A request for the first segment, or with another datetime,
// starts a new fetch (devices without a clock send the same datetime in
// every request).
cnip_msg* list_answer(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t req_type, const cnip_req* r) {
  uint8_t type = req_type == CNIP_PKT_CM_REQ ? CNIP_PKT_CM : CNIP_PKT_SL;
  cnip_cs_snapshot* sn = dev->snap;
  if (sn != nullptr && r->seg > 0 && sn->type == type && sn->req_datetime == r->datetime) {
    sn->last_use = rtems_clock_ticks_since_boot();
    return cnip_clone_msg(sn->answer);
  }
  snapshot_drop(cs, dev);
  cnip_msg* m =
      type == CNIP_PKT_CM ? cnip_cs_alloc_cm_response(cs, chnl, dev) : cnip_cs_alloc_sl_response(cs, chnl, dev);
  if (m == nullptr || cnip_rd16(m->pkt + CNIP_HDR_SIZE_OFS) + m->digest_len <= CNIP_SAR_SEG_MAX) return m;
  // Without room for the copy the fetch is served from the current list.
  if (cs->snapshots >= kSnapshotsMax) return m;
  auto* keep = static_cast<cnip_cs_snapshot*>(std::calloc(1, sizeof(cnip_cs_snapshot)));
  cnip_msg* copy = keep != nullptr ? cnip_clone_msg(m) : nullptr;
  if (copy == nullptr) {
    std::free(keep);
    return m;
  }
  keep->type = type;
  keep->req_datetime = r->datetime;
  keep->list_datetime = m->payload_len >= 4 ? cnip_rd32(m->payload) : 0;
  keep->last_use = rtems_clock_ticks_since_boot();
  keep->answer = copy;
  dev->snap = keep;
  ++cs->snapshots;
  return m;
}

// Drops the kept answers of fetches that ended long ago.
void snapshots_expire(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  uint32_t now = rtems_clock_ticks_since_boot();
  uint32_t keep = kSnapshotIdleS * time_ticks_per_second();
  for (uint32_t i = 0; i < chnl->members && cs->snapshots > 0; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->snap != nullptr && now - d->snap->last_use >= keep) snapshot_drop(cs, d);
  }
}

}  // namespace

int cnip_cs_propagate_updates(cnip_cs_ctx* cs) {
  for (uint32_t i = 0; i < num_all_chnls(cs); ++i) {
    cnip_chnl* c = &cs->chnls[i];
    if (cs->snapshots > 0) snapshots_expire(cs, c);
    cnip_cs_chnl_purge_members(cs, c);
    cnip_cs_chnl_propagate_lists(cs, c);
    cnip_chnl_check_nvctx_update(cs, c);
  }
  return 0;
}

int cnip_cs_send_response(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* msg) {
  cnip_req r{};
  if (cnip_buffer_to_req(msg->payload, msg->payload_len, &r) == 0) {
    ++cs->cnt.undecodable;
    return 0;
  }
  uint8_t type = msg_type(msg);
  uint32_t dev_uid = dev->uid;
  cnip_msg* answer = nullptr;
  switch (type) {
    case CNIP_PKT_CM_REQ:
    case CNIP_PKT_SL_REQ: answer = list_answer(cs, chnl, dev, type, &r); break;
    case CNIP_PKT_CR_REQ: answer = cnip_cs_alloc_cr_response(cs, chnl, dev, msg, &r); break;
    default: CNIP_CHECK(kSrc, type == CNIP_PKT_CM_REQ); return 0;
  }
  if (answer == nullptr) return 0;
  // The requester may have moved in its array while its CR was asked for.
  int at = find_uid(chnl, dev_uid);
  if (at < 0) {
    cnip_free_msg(answer);
    return 0;
  }
  dev = &chnl->devs[at];
  cnip_wr32(answer->pkt + CNIP_HDR_SESSION_OFS, 0);
  cnip_wr32(answer->pkt + CNIP_HDR_SEQ_OFS, 0);
  answer->reply_req_id = r.req_id;
  answer->reply_flags = r.flags;
  answer->reply_seg = r.seg;
  answer->xport_flags |= msg->xport_flags;
  msg_to(answer, cnip_csdev_cc_dest_from_cs(cs, dev));
  int len = cnip_rd16(answer->pkt + CNIP_HDR_SIZE_OFS);
  CNIP_DBG(CNIP_DBG_CS, ": send response 0x%02x, len=%d to '%s' (0x%08x:%d).\n", unsigned(msg_type(answer)), len,
           dev->name, unsigned(dev->ip), int(dev->port));
  if (cnip_sar_build_segments(&answer, &r) < 0) {
    cnip_free_msg(answer);
    return -1;
  }
  while (answer != nullptr) {
    cnip_msg* next = answer->next;
    answer->next = nullptr;
    answer->xport_flags |= msg->xport_flags;
    cnip_cs_xmt_msg(cs, chnl->mode, answer);
    answer = next;
  }
  return len;
}

// ---------------------------------------------------------------- configuration requests

namespace {

uint32_t cnip_cs_new_chnl_uid(cnip_cs_ctx* cs) {
  uint32_t end = (cs->flags & CNIP_CS_VOLATILE) ? CNIP_CS_CHNL_UID_END_VOLATILE : CNIP_CS_CHNL_UID_END;
  for (uint32_t uid = CNIP_CS_FIRST_CHNL_UID; uid < end; uid += CNIP_CS_CHNL_UID_STEP) {
    bool used = cnip_cs_access_chnl_uid(cs, uid) != nullptr;
    for (uint32_t i = 0; i < cs->kept_cnt && !used; ++i) used = cs->kept_uids[i] == uid;
    if (!used) return uid;
  }
  return 0;
}

bool any_member(const cnip_cs_ctx* cs) {
  for (uint32_t i = 0; i < cs->num_chnls; ++i) {
    if (cs->chnls[i].members > 0) return true;
  }
  return false;
}

int set_cs(cnip_cs_ctx* cs, const cnip_cs_config* cfg) {
  if ((cfg->nat_ip != cs->nat_ip || cfg->nat_port != cs->nat_port) && any_member(cs)) return -22;
  CNIP_DBG(CNIP_DBG_CS, ": update NAT address to 0x%08x:%d\n", unsigned(cfg->nat_ip), int(cfg->nat_port));
  cs->nat_ip = cfg->nat_ip;
  cs->nat_port = cfg->nat_port;
  cs->flags = uint16_t((cs->flags & ~CNIP_CS_API_FLAGS) | (cfg->flags & CNIP_CS_API_FLAGS));
  cnip_cs_nvctx_sync(cs);
  return 0;
}

int set_chnl(cnip_cs_ctx* cs, uint32_t index, const cnip_cs_chnl_info* info) {
  cnip_chnl* chnl = cnip_cs_access_chnl(cs, index);
  // The deletion channel keeps its settings: its MD5 flag would switch the
  // authentication of the whole endpoint.
  if (chnl == nullptr || is_special(chnl)) return -1;
  chnl->md5 = info->md5 != 0 ? 1 : 0;
  chnl->cto = info->cto;
  chnl->ts_ip[0] = info->ts_ip[0];
  chnl->ts_ip[1] = info->ts_ip[1];
  chnl->ts_port[0] = info->ts_port[0];
  chnl->ts_port[1] = info->ts_port[1];
  std::memcpy(chnl->secret, info->secret, 16);
  take_name(chnl->name, info->name);
  cnip_demux_set_security(cs->demux, chnl->md5, chnl->secret, 16);
  chnl->cm->datetime = cnip_cs_update_datetime(chnl->cm->datetime);
  cnip_cs_chnl_propagate_lists(cs, chnl);
  cnip_cs_nvctx_chnl_write(cs, chnl);
  return 0;
}

int cnip_cs_chnl_add_internal(cnip_cs_ctx* cs, const cnip_cs_chnl_info* info) {
  if (cs->num_chnls >= cs->max_chnls) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl add: channel limit exceeded (max %d).\n", int(cs->max_chnls));
    return -1;
  }
  uint32_t uid = cnip_cs_new_chnl_uid(cs);
  if (uid == 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl add: ran out of chnl UIDs.\n");
    return -1;
  }
  int idx = cnip_cs_chnl_elem_ins(cs, uid);
  if (idx < 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl add: error initializing new channel.\n");
    return -1;
  }
  cnip_chnl* chnl = &cs->chnls[idx];
  if (cnip_cs_chnl_init(cs, chnl, uid, cs->max_members, cs->max_dcbufs) < 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl add: error initializing new channel.\n");
    cnip_cs_chnl_shutdown(cs, chnl);
    std::memmove(&cs->chnls[idx], &cs->chnls[idx + 1], sizeof(cnip_chnl) * (num_all_chnls(cs) - uint32_t(idx) - 1));
    --cs->num_chnls;
    std::memset(&cs->chnls[num_all_chnls(cs)], 0, sizeof(cnip_chnl));
    return -1;
  }
  cnip_cs_nvctx_sync(cs);
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID 0x%08x added (num_chnls=%d, num_spchnls=%d)\n", unsigned(uid),
           int(cs->num_chnls), int(cs->num_spchnls));
  take_name(chnl->name, info != nullptr ? info->name : nullptr);
  cnip_cs_nvctx_chnl_write(cs, chnl);
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID 0x%08x '%s' added.\n", unsigned(uid), chnl->name);
  return 0;
}

int cnip_cs_chnl_del_internal(cnip_cs_ctx* cs, uint32_t index) {
  cnip_chnl* chnl = cnip_cs_access_chnl(cs, index);
  if (chnl == nullptr || is_special(chnl)) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl del: chnl idx %u does not exist.\n", unsigned(index));
    return -1;
  }
  if (chnl->members > 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl del: chnl not empty.\n");
    return -1;
  }
  cnip_cs_nvctx_chnl_del(cs, chnl);
  cnip_cs_chnl_shutdown(cs, chnl);
  uint32_t all = num_all_chnls(cs);
  std::memmove(&cs->chnls[index], &cs->chnls[index + 1], sizeof(cnip_chnl) * (all - index - 1));
  std::memset(&cs->chnls[all - 1], 0, sizeof(cnip_chnl));
  --cs->num_chnls;
  cnip_cs_nvctx_sync(cs);
  CNIP_DBG(CNIP_DBG_CS, ": chnl idx %u deleted.\n", unsigned(index));
  return 0;
}

int cnip_cs_member_update_internal(cnip_cs_ctx* cs, const cnip_cs_member_info* info) {
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, info->uid, &chnl);
  if (dev == nullptr) return -22;
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: update device '%s' (0x%08x:%d) data.\n", int(chnl->uid), dev->name,
           unsigned(dev->ip), int(dev->port));
  CNIP_DBG(CNIP_DBG_CS, ": port=%d, NAT=0x%08x, name='%s'\n", int(info->port), unsigned(info->nat_ip), info->name);
  uint32_t ip = info->ip;
  uint16_t port = info->port;
  uint32_t nat_ip = info->nat_ip;
  uint16_t nat_port = info->nat_port != 0 ? info->nat_port : port;
  if (nat_ip == 0) nat_port = dev->nat_port;
  uint16_t flags = uint16_t(info->flags & ~CNIP_CSDEV_MARK);
  char name[16];
  take_name(name, info->name);
  bool same = ip == dev->ip && port == dev->port && nat_ip == dev->nat_ip && (nat_ip == 0 || nat_port == dev->nat_port);
  if ((dev->flags & CNIP_CSDEV_LOCAL) && !same) return -22;
  if (same && !(flags & CNIP_CSDEV_LOCAL)) {
    std::memcpy(dev->name, name, 16);
    dev->flags = flags;
    dev->state_flags |= CNIP_CSDEV_DC_UPDATE;
    cnip_cs_nvctx_chnl_write(cs, chnl);
    return 0;
  }
  uint32_t uid = dev->uid;
  if (flags & CNIP_CSDEV_LOCAL) {
    dev->flags = flags;
    cnip_cs_devctx_local_addr_update(cs, chnl, &dev);
    if (dev == nullptr) return -22;
  } else {
    if (cnip_chnl_check_address_ambiguity(chnl, ip, port, nat_ip, dev) != nullptr) return -22;
    cnip_chnl_devctx_set_ip(chnl, dev, ip, port, nat_ip, nat_port);
  }
  int at = find_uid(chnl, uid);
  if (at < 0) return -22;
  dev = &chnl->devs[at];
  std::memcpy(dev->name, name, 16);
  dev->flags = flags;
  cnip_cs_devctx_restart(cs, chnl, dev);
  cnip_cs_nvctx_chnl_write(cs, chnl);
  return 0;
}

int cnip_cs_member_del_internal(cnip_cs_ctx* cs, uint32_t uid) {
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, uid, &chnl);
  if (dev == nullptr) return -22;
  cnip_chnl* del = cnip_cs_access_chnl_uid(cs, CNIP_CS_DEL_CHNL_UID);
  int r = -1;
  if (del != nullptr && del != chnl) r = cnip_cs_devctx_move(cs, chnl, del, &dev);
  if (r < 0 || dev == nullptr) {
    if (dev == nullptr) dev = cnip_cs_access_devctx_uid(cs, uid, &chnl);
    if (dev == nullptr) return 0;
    return cnip_cs_devctx_del(cs, chnl, dev);
  }
  if (dev->dc_datetime != 0) {
    dev->dc_datetime = cnip_cs_update_datetime(dev->dc_datetime);
    cnip_cs_internal_event(cs, del, dev, CNIP_CS_EV_UPD_DC);
  }
  return 0;
}

int cnip_cs_member_move_internal(cnip_cs_ctx* cs, uint32_t uid, uint32_t index) {
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, uid, &chnl);
  cnip_chnl* to = cnip_cs_access_chnl(cs, index);
  if (dev == nullptr || to == nullptr) return -22;
  if (to == chnl) return 0;
  int r = cnip_cs_devctx_move(cs, chnl, to, &dev);
  return r < 0 ? r : 0;
}

int cnip_cs_member_enable_internal(cnip_cs_ctx* cs, uint32_t uid, bool on) {
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, uid, &chnl);
  if (dev == nullptr) return -1;
  if (on) {
    dev->flags &= uint16_t(~CNIP_CSDEV_DISABLED);
  } else {
    dev->flags |= CNIP_CSDEV_DISABLED;
  }
  return cnip_cs_devctx_enable(cs, chnl, dev, on);
}

void cnip_cs_process_cs_set(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* req = static_cast<cnip_cs_api_req*>(ev->ptr);
  if (!CNIP_CHECK(kSrc, req != nullptr)) return;
  switch (req->op) {
    case CNIP_CS_OP_CS:
      req->result = set_cs(cs, static_cast<const cnip_cs_config*>(req->data));
      break;
    case CNIP_CS_OP_CHNL:
      req->result = set_chnl(cs, req->arg1, static_cast<const cnip_cs_chnl_info*>(req->data));
      break;
    case CNIP_CS_OP_CHNL_ADD:
      req->result = cnip_cs_chnl_add_internal(cs, static_cast<const cnip_cs_chnl_info*>(req->data));
      break;
    case CNIP_CS_OP_CHNL_DEL:
      req->result = cnip_cs_chnl_del_internal(cs, req->arg1);
      break;
    case CNIP_CS_OP_CHNL_REG_CB: {
      cnip_chnl* chnl = cnip_cs_access_chnl(cs, req->arg1);
      auto cb = reinterpret_cast<cnip_cs_chnl_cb>(req->data);
      if (chnl != nullptr && (cb == nullptr || chnl->cb == nullptr)) {
        chnl->cb = cb;
        chnl->cb_user = req->arg2;
        CNIP_DBG(CNIP_DBG_CS, ": chnl cb set to %p\n", req->data);
        req->result = 0;
      } else {
        req->result = -1;
      }
      break;
    }
    case CNIP_CS_OP_MEMBER_ADD:
      req->result = cnip_cs_member_add_internal(cs, req->arg1, static_cast<cnip_cs_member_info*>(req->data), nullptr);
      break;
    case CNIP_CS_OP_MEMBER_SET:
      req->result = cnip_cs_member_update_internal(cs, static_cast<const cnip_cs_member_info*>(req->data));
      break;
    case CNIP_CS_OP_MEMBER_DEL:
      req->result = cnip_cs_member_del_internal(cs, req->arg1);
      break;
    case CNIP_CS_OP_MEMBER_MOVE:
      req->result = cnip_cs_member_move_internal(cs, req->arg1, uint32_t(req->arg3));
      break;
    case CNIP_CS_OP_MEMBER_ENABLE:
    case CNIP_CS_OP_MEMBER_DISABLE:
      req->result = cnip_cs_member_enable_internal(cs, req->arg1, req->op == CNIP_CS_OP_MEMBER_ENABLE);
      break;
    case CNIP_CS_OP_MEMBER_RESTART: {
      cnip_chnl* chnl = nullptr;
      cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, req->arg1, &chnl);
      req->result = dev != nullptr ? cnip_cs_devctx_restart(cs, chnl, dev) : -22;
      break;
    }
    case CNIP_CS_OP_PROPAGATE:
      cnip_cs_propagate_updates(cs);
      req->result = 0;
      break;
    case CNIP_CS_OP_VNDR_CB: {
      uint16_t vendor = uint16_t(req->arg1);
      if (req->data == nullptr) {
        // No callback withdraws the plug-in of that vendor code.
        if (cs->vendor_cb == nullptr || cs->vendor != vendor) {
          req->result = -1;
          break;
        }
        cnip_demux_register_vendor(cs->demux, vendor, nullptr, nullptr);
        cs->vendor = 0;
        cs->vendor_cb = nullptr;
        cs->vendor_user = 0;
        req->result = 0;
        break;
      }
      if (cs->vendor_cb != nullptr) {
        req->result = -1;
        break;
      }
      int r = cnip_demux_register_vendor(cs->demux, vendor, cnip_cs_rcv_msg, cs);
      if (r < 0) {
        req->result = r;
        break;
      }
      CNIP_DBG(CNIP_DBG_CS, ": register vndr 0x%04x for CS plug-in.\n", unsigned(vendor));
      cs->vendor = vendor;
      cs->vendor_cb = reinterpret_cast<cnip_cs_vendor_cb>(req->data);
      cs->vendor_user = req->arg2;
      req->result = r;
      break;
    }
    case CNIP_CS_OP_NONAUTH_MSG:
      req->result = cnip_demux_register_nonauth_msg(cs->demux, uint16_t(req->arg1), uint8_t(req->arg1 >> 16));
      break;
    default:
      CNIP_CHECK(kSrc, req->op <= CNIP_CS_OP_NONAUTH_MSG && req->op != 4 && req->op != 7 && req->op != 15);
      break;
  }
  call_done(call_of(req));
}

void member_info_fill(cnip_cs_ctx* cs, const cnip_chnl* chnl, const cnip_devctx* d, cnip_cs_member_info* out) {
  cnip_cr* cr = out->cr;
  std::memset(out, 0, sizeof *out);
  out->cr = cr;
  out->uid = d->uid;
  out->cfg_state = cnip_cs_devctx_cfg_state(cs, d);
  out->ip = d->ip;
  out->port = d->port;
  out->nat_port = d->nat_port == d->port ? 0 : d->nat_port;
  out->nat_ip = d->nat_ip;
  out->chnl_uid = chnl->uid;
  out->dc_datetime = d->dc_datetime;
  out->cr_datetime = d->cr_datetime;
  out->cr_listed = d->cr_listed;
  out->cr_rec = d->cr_rec;
  out->flags = d->flags;
  std::memcpy(out->name, d->name, 16);
  out->dc_upd = d->dc_upd;
  out->crs = d->crs;
  cnip_addr dest = cnip_csdev_cc_dest_from_cs(cs, d);
  out->dest_ip = dest.ip;
  out->dest_port = dest.port;
}

int cnip_cs_member_get_internal(cnip_cs_ctx* cs, cnip_cs_api_req* req) {
  auto* out = static_cast<cnip_cs_member_info*>(req->data);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* d = cnip_cs_access_devctx_uid(cs, req->arg1, &chnl);
  if (d == nullptr) return -2;
  if (req->arg3 != 0) {
    int at = dev_index(chnl, d) + req->arg3;
    if (at < 0 || uint32_t(at) >= chnl->members) return -3;
    d = &chnl->devs[at];
  }
  member_info_fill(cs, chnl, d, out);
  if (out->cr == nullptr) return 0;
  cnip_cr* cr = out->cr;
  cri_clear(&cr->cri);
  std::memset(cr, 0, sizeof *cr);
  if (d->cr_rec == 0) return 0;
  int size = cnip_cs_nvctx_cr_size(cs, chnl, d->cr_rec);
  if (size < 1) return 0;
  auto* buf = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (buf == nullptr) return -12;
  int n = cnip_cs_nvctx_cr_read(cs, chnl, d->cr_rec, buf, size);
  int r = (n > 0 && cnip_buffer_to_cr(buf, n, cr) > 0) ? 0 : -10000;
  std::free(buf);
  return r;
}

void cnip_cs_process_cs_qry(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* req = static_cast<cnip_cs_api_req*>(ev->ptr);
  if (!CNIP_CHECK(kSrc, req != nullptr)) return;
  req->result = 0;
  switch (req->op) {
    case CNIP_CS_OP_CS: {
      auto* cfg = static_cast<cnip_cs_config*>(req->data);
      CNIP_DBG(CNIP_DBG_CS, ": copy CS config to user buffer.\n");
      *cfg = cnip_cs_config{cs->ip,        cs->nat_ip,     cs->port,        cs->nat_port,   cs->flags, 0,
                            cs->run_state, cs->max_chnls, cs->max_members, cs->num_chnls, cs->static_alloc};
      break;
    }
    case CNIP_CS_OP_CHNL: {
      cnip_chnl* c = cnip_cs_access_chnl(cs, req->arg1);
      if (c == nullptr) {
        req->result = -1;
        break;
      }
      auto* info = static_cast<cnip_cs_chnl_info*>(req->data);
      std::memset(info, 0, sizeof *info);
      info->members = c->members;
      info->md5 = c->md5;
      info->mode = c->mode;
      info->capacity = c->capacity;
      info->cto = c->cto;
      info->ts_ip[0] = c->ts_ip[0];
      info->ts_ip[1] = c->ts_ip[1];
      info->ts_port[0] = c->ts_port[0];
      info->ts_port[1] = c->ts_port[1];
      std::memcpy(info->secret, c->secret, 16);
      std::memcpy(info->name, c->name, 16);
      info->cm_datetime = c->stored_cm_datetime;
      info->index = req->arg1;
      info->uid = c->uid;
      info->first_uid = c->members > 0 ? c->devs[0].uid : 0;
      info->static_alloc = c->static_alloc;
      CNIP_DBG(CNIP_DBG_CS, ": chnl UID %u: copy data to user buffer.\n", unsigned(c->uid));
      break;
    }
    case CNIP_CS_OP_CHNL_INDEX: {
      cnip_chnl* c = cnip_cs_access_chnl(cs, req->arg1);
      if (c == nullptr) {
        req->result = -1;
        break;
      }
      auto* list = static_cast<cnip_cs_member_index*>(req->data);
      list->count = 0;
      list->capacity = 0;
      list->entries = nullptr;
      if (c->members > 0) {
        list->entries = static_cast<cnip_cs_member_index_entry*>(
            std::calloc(c->members, sizeof(cnip_cs_member_index_entry)));
        if (list->entries == nullptr) {
          req->result = -12;
          break;
        }
      }
      for (uint32_t i = 0; i < c->members; ++i) {
        const cnip_devctx* d = &c->devs[i];
        list->entries[i] = cnip_cs_member_index_entry{d->ip, d->port, d->nat_ip, d->nat_port, d->uid};
      }
      list->count = c->members;
      list->capacity = c->members;
      break;
    }
    case CNIP_CS_OP_MEMBER_GET:
      req->result = cnip_cs_member_get_internal(cs, req);
      break;
    case CNIP_CS_OP_ACC_DCUPD: {
      cnip_chnl* c = cnip_cs_access_chnl(cs, req->arg1);
      if (c == nullptr) {
        req->result = -1;
        break;
      }
      uint32_t sum = 0;
      for (uint32_t i = 0; i < c->members; ++i) sum += c->devs[i].dc_upd;
      *static_cast<uint32_t*>(req->data) = sum;
      break;
    }
    default:
      CNIP_CHECK(kSrc, req->op == 0 || req->op == 1 || req->op == 4 || req->op == 7 || req->op == 15);
      break;
  }
  call_done(call_of(req));
}

}  // namespace

// ---------------------------------------------------------------- the API

namespace {

// What the caller's records receive once the request is done.
struct call_out {
  cnip_cs_config* cfg = nullptr;
  cnip_cs_chnl_info* chnl = nullptr;
  cnip_cs_member_info* member = nullptr;
  cnip_cr* cr = nullptr;
  cnip_cs_member_index** list = nullptr;
  uint32_t* acc = nullptr;
};

cs_call* call_new(uint32_t op) {
  auto* c = static_cast<cs_call*>(std::calloc(1, sizeof(cs_call)));
  if (c == nullptr) return nullptr;
  c->req.op = op;
  return c;
}

// Hands the owner thread's results to the caller's records; the result of
// the request (or -12 when the caller's list cannot take the members).
int call_copy_out(cs_call* c, const call_out& out) {
  int r = c->req.result;
  if (r < 0 && c->req.op != CNIP_CS_OP_CHNL_INDEX) return r;
  if (out.cfg != nullptr) *out.cfg = c->cfg;
  if (out.chnl != nullptr) *out.chnl = c->chnl;
  if (out.member != nullptr) {
    cnip_cr* keep = out.member->cr;
    *out.member = c->member;
    out.member->cr = keep;
  }
  if (out.cr != nullptr) {
    cri_clear(&out.cr->cri);
    *out.cr = c->cr;
    std::memset(&c->cr, 0, sizeof c->cr);
  }
  if (out.acc != nullptr) *out.acc = c->acc;
  if (out.list != nullptr && r >= 0) {
    cnip_cs_member_index* list = *out.list;
    uint32_t count = c->index.count;
    if (list == nullptr) {
      list = static_cast<cnip_cs_member_index*>(std::calloc(1, sizeof(cnip_cs_member_index)));
      if (list == nullptr) return -12;
      list->entries = static_cast<cnip_cs_member_index_entry*>(
          std::calloc(count + 32, sizeof(cnip_cs_member_index_entry)));
      if (list->entries == nullptr) {
        std::free(list);
        return -12;
      }
      list->capacity = uint16_t(count + 32);
    } else if (list->capacity < count) {
      auto* e = static_cast<cnip_cs_member_index_entry*>(
          std::realloc(list->entries, sizeof(cnip_cs_member_index_entry) * (count + 32)));
      if (e == nullptr) return -12;
      list->entries = e;
      list->capacity = uint16_t(count + 32);
    }
    if (count > 0) std::memcpy(list->entries, c->index.entries, sizeof(cnip_cs_member_index_entry) * count);
    list->count = uint16_t(count);
    *out.list = list;
  }
  return r;
}

// Posts the call and waits; the result, -1 when it could not be posted,
// -62 after the time-out.
int call_run(cnip_cs_ctx* cs, cs_call* c, uint8_t kind, const call_out& out) {
  int r = cnip_cs_config_event_sync(cs, &c->req, kind);
  if (r == -62) return r;  // the owner thread frees the call
  if (c->req.sem == 0 && r == -1) {
    std::free(c);
    return r;
  }
  int result = call_copy_out(c, out);
  call_free(c);
  return result;
}

bool handle_ok(const cnip_cs_ctx* cs) { return cnip_cs_check_ctx(cs) == 0; }

}  // namespace

int cnip_cs_config_event_sync(cnip_cs_ctx* cs, cnip_cs_api_req* req, uint8_t kind) {
  CNIP_CHECK(kSrc, cnip_cs_check_ctx(cs) == 0);
  CNIP_CHECK(kSrc, req != nullptr);
  CNIP_CHECK(kSrc, kind == CNIP_CS_EV_SET || kind == CNIP_CS_EV_QRY);
  if (cnip_cs_check_ctx(cs) != 0 || req == nullptr) return -1;
  cs_call* c = call_of(req);
  CNIP_DBG(CNIP_DBG_CS, ": config event requested: %s (%d).\n", op_name(req->op), int(req->op));
  if (_OssiSemCreate(&req->sem, 0) != OSSI_OK) {
    req->sem = 0;
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: can't create semaphore.\n");
    return -1;
  }
  c->refs = 2;
  evqueue_event ev{0, kind, 0, req};
  if (evqueue_add(cs->api_queue, &ev) < 0) {
    _OssiSemDelete(req->sem);
    req->sem = 0;
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: API queue add failed.\n");
    return -1;
  }
  _OssiSemObtain(req->sem, CNIP_CS_API_TIMEOUT_S * time_ticks_per_second());
  bool last;
  {
    DispatchOff off;
    last = --c->refs == 0;
  }
  if (!last) {
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: operation timed out. Keep sem!\n");
    return -62;
  }
  CNIP_DBG(CNIP_DBG_CS, ": config event has been processed, rc = %d.\n", int(req->result));
  return req->result;
}

int cnip_cs_config_get(cnip_cs_ctx* cs, cnip_cs_config* cfg) {
  if (!handle_ok(cs) || cfg == nullptr) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CS);
  if (c == nullptr) return -1;
  c->req.data = &c->cfg;
  call_out out;
  out.cfg = cfg;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_config_set(cnip_cs_ctx* cs, const cnip_cs_config* cfg) {
  if (!handle_ok(cs) || cfg == nullptr) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CS);
  if (c == nullptr) return -1;
  c->cfg = *cfg;
  c->req.data = &c->cfg;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_add(cnip_cs_ctx* cs, const char* name) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CHNL_ADD);
  if (c == nullptr) return -1;
  take_name(c->chnl.name, name);
  c->req.data = &c->chnl;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_del(cnip_cs_ctx* cs, uint32_t index) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CHNL_DEL);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_info* info) {
  if (!handle_ok(cs) || info == nullptr) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CHNL);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.data = &c->chnl;
  call_out out;
  out.chnl = info;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_chnl_set(cnip_cs_ctx* cs, uint32_t index, const cnip_cs_chnl_info* info) {
  if (!handle_ok(cs) || info == nullptr) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CHNL);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->chnl = *info;
  c->req.data = &c->chnl;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_index_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_index** list) {
  if (!handle_ok(cs) || list == nullptr) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CHNL_INDEX);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.data = &c->index;
  call_out out;
  out.list = list;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_chnl_index_free(cnip_cs_member_index* list) {
  if (list == nullptr) return 0;
  std::free(list->entries);
  std::free(list);
  return 0;
}

int cnip_cs_chnl_register_cb(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_cb cb, uint32_t user) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(CNIP_CS_OP_CHNL_REG_CB);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.arg2 = user;
  c->req.data = reinterpret_cast<void*>(cb);
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

namespace {

int acc_dcupd(cnip_cs_ctx* cs, uint32_t index, uint32_t* sum) {
  cs_call* c = call_new(CNIP_CS_OP_ACC_DCUPD);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.data = &c->acc;
  call_out out;
  out.acc = sum;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

}  // namespace

int cnip_cs_chnl_refresh(cnip_cs_ctx* cs, uint32_t index) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_chnl_info info{};
  if (cnip_cs_chnl_get(cs, index, &info) != 0) return -1;
  uint32_t s0 = 0;
  if (acc_dcupd(cs, index, &s0) != 0) return -1;
  if (cnip_cs_chnl_set(cs, index, &info) != 0) return -1;
  for (int i = 0; i < 16; ++i) {
    _OssiThreadDelay(time_ticks_per_second() / 2);
    uint32_t s = 0;
    if (acc_dcupd(cs, index, &s) == 0 && s - s0 >= info.members) break;
  }
  return 0;
}

int cnip_cs_member_add(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* member) {
  if (!handle_ok(cs) || member == nullptr) return -1;
  cs_call* c = call_new(CNIP_CS_OP_MEMBER_ADD);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->member = *member;
  c->member.cr = nullptr;
  c->req.data = &c->member;
  int r = cnip_cs_config_event_sync(cs, &c->req, CNIP_CS_EV_SET);
  if (r == -62) return r;
  if (c->req.sem == 0 && r == -1) {
    std::free(c);
    return r;
  }
  if (r == 0) member->uid = c->member.uid;
  call_free(c);
  return r;
}

int cnip_cs_member_get_ex(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member, cnip_cr* cr) {
  if (!handle_ok(cs) || member == nullptr || uid == 0) return -22;
  cs_call* c = call_new(CNIP_CS_OP_MEMBER_GET);
  if (c == nullptr) return -22;
  c->req.arg1 = uid;
  c->req.arg3 = offset;
  c->member.cr = cr != nullptr ? &c->cr : nullptr;
  c->req.data = &c->member;
  call_out out;
  out.member = member;
  out.cr = cr;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_member_get(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member) {
  return cnip_cs_member_get_ex(cs, uid, 0, member, nullptr);
}

int cnip_cs_member_get_cri(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member, cnip_cr* cr) {
  return cnip_cs_member_get_ex(cs, uid, 0, member, cr);
}

int cnip_cs_member_get_next(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member) {
  return cnip_cs_member_get_ex(cs, uid, offset, member, nullptr);
}

int cnip_cs_member_set(cnip_cs_ctx* cs, const cnip_cs_member_info* member) {
  if (!handle_ok(cs) || member == nullptr) return -1;
  cs_call* c = call_new(CNIP_CS_OP_MEMBER_SET);
  if (c == nullptr) return -1;
  c->member = *member;
  c->member.cr = nullptr;
  c->req.data = &c->member;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_del(cnip_cs_ctx* cs, uint32_t uid) {
  if (!handle_ok(cs) || uid == 0) return -22;
  cs_call* c = call_new(CNIP_CS_OP_MEMBER_DEL);
  if (c == nullptr) return -22;
  c->req.arg1 = uid;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_move(cnip_cs_ctx* cs, uint32_t uid, uint32_t index) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(CNIP_CS_OP_MEMBER_MOVE);
  if (c == nullptr) return -1;
  c->req.arg1 = uid;
  c->req.arg3 = int32_t(index);
  c->req.data = &c->member;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_enable(cnip_cs_ctx* cs, uint32_t uid, int on) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(on != 0 ? CNIP_CS_OP_MEMBER_ENABLE : CNIP_CS_OP_MEMBER_DISABLE);
  if (c == nullptr) return -1;
  c->req.arg1 = uid;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_restart(cnip_cs_ctx* cs, uint32_t uid) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(CNIP_CS_OP_MEMBER_RESTART);
  if (c == nullptr) return -1;
  c->req.arg1 = uid;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_propagate_now(cnip_cs_ctx* cs) {
  if (!handle_ok(cs)) return -22;
  cs_call* c = call_new(CNIP_CS_OP_PROPAGATE);
  if (c == nullptr) return -22;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_register_vendor(cnip_cs_ctx* cs, uint16_t vendor, cnip_cs_vendor_cb cb, uint32_t user) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(CNIP_CS_OP_VNDR_CB);
  if (c == nullptr) return -1;
  c->req.arg1 = vendor;
  c->req.arg2 = user;
  c->req.data = reinterpret_cast<void*>(cb);
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_register_nonauth_msg(cnip_cs_ctx* cs, uint16_t vendor, uint8_t type) {
  if (!handle_ok(cs)) return -1;
  cs_call* c = call_new(CNIP_CS_OP_NONAUTH_MSG);
  if (c == nullptr) return -1;
  c->req.arg1 = uint32_t(vendor) | (uint32_t(type) << 16);
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_xmt_vendor_msg(cnip_cs_ctx* cs, cnip_msg* msg) { return cnip_demux_xmt_msg(cs->demux, msg); }

int cnip_cs_counters_get(const cnip_cs_ctx* cs, cnip_cs_counters* out) {
  if (cnip_cs_check_ctx(cs) != 0 || out == nullptr) return -1;
  DispatchOff off;
  *out = cs->cnt;
  return 0;
}
