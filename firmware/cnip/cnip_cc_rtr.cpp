// The CN/IP device: instance and API, owner thread, registration, own CR,
// channel lists, statistics.
#include "firmware/cnip/cnip_cc_rtr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_nvctx.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/kdi/kdi_cnip.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "cnip_cc_rtr";

cnip_ccrtr_inst* cnip_ccrtr_ctx[CNIP_CCRTR_INSTANCES];

struct DispatchOff {
  DispatchOff() { _Thread_Disable_dispatch(); }
  ~DispatchOff() { _Thread_Enable_dispatch(); }
  DispatchOff(const DispatchOff&) = delete;
  DispatchOff& operator=(const DispatchOff&) = delete;
};

// The CRI semaphore of an instance, held for a scope.
struct CriLock {
  OssiSemId sem;
  explicit CriLock(const cnip_ccrtr_inst* inst) : sem(inst->cri_sem) { _OssiSemObtain(sem, OSSI_WAIT_FOREVER); }
  ~CriLock() { _OssiSemRelease(sem); }
  CriLock(const CriLock&) = delete;
  CriLock& operator=(const CriLock&) = delete;
};

uint32_t ms_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

bool valid(const cnip_ccrtr_inst* inst) { return inst != nullptr && inst->tag == CNIP_CCRTR_TAG; }

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

bool newer(uint32_t a, uint32_t b) { return a > b; }

uint32_t next_datetime(uint32_t old) {
  uint32_t now = sntp_time();
  return std::max(old + 1, now);
}

// The CS named by the DC in use, when there is one, is the sender.
bool from_cs(const cnip_ccrtr_inst* inst, const cnip_addr& peer) {
  return inst->dc.cs_ip != 0 && peer.ip == inst->dc.cs_ip && peer.port == inst->dc.cs_port;
}

bool is_own_addr(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  return ip == inst->dc.ip && (port == 0 || port == inst->dc.port);
}

bool in_cm(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  for (int i = 0; i < inst->cm.count; ++i) {
    if (inst->cm.entries[i].ip == ip && inst->cm.entries[i].port == port) return true;
  }
  return false;
}

bool domain_equal(const cnip_dom& a, const cnip_dom& b) {
  int la = std::min<int>(a.len, CNIP_DOMAIN_ID_MAX);
  int lb = std::min<int>(b.len, CNIP_DOMAIN_ID_MAX);
  return la == lb && std::memcmp(a.id, b.id, size_t(la)) == 0;
}

int find_domain(const cnip_cri& cri, const cnip_dom& d) {
  for (int i = 0; i < cri.dom_cnt; ++i) {
    if (domain_equal(cri.doms[i], d)) return i;
  }
  return -1;
}

int find_nid(const cnip_cri& cri, const cnip_nid& n) {
  for (int i = 0; i < cri.nid_cnt; ++i) {
    if (std::memcmp(cri.nids[i].id, n.id, CNIP_NID_SIZE) == 0) return i;
  }
  return -1;
}

bool slot_used(const cnip_cri& c) { return c.nid_cnt != CNIP_CRI_SLOT_FREE; }

void mark_free(cnip_cri* c) {
  std::memset(c, 0, sizeof *c);
  c->nid_cnt = CNIP_CRI_SLOT_FREE;
}

int post(cnip_ccrtr_inst* inst, uint8_t type, void* ptr) {
  evqueue_event ev{0, type, 0, ptr};
  return evqueue_add(inst->ctl_queue, &ev);
}

}  // namespace

// ---------------------------------------------------------------- statistics

namespace {

constexpr const char* kStatLabels[CNIP_STAT_WORDS] = {
    "Seconds since cleared",
    "Date/Time of clear (GMT)",
    "No. of members",
    "",
    "LT Packets received",
    "",
    "LT Bytes received",
    "LT Packets sent",
    "LT Bytes sent",
    "IP Packets sent",
    "IP Bytes sent",
    "IP Packets received",
    "IP Bytes received",
    "IP Packets data sent",
    "IP Packets data received",
    "Avg. aggregation to IP",
    "Avg. aggregation from IP",
    "UDP Packets sent",
    "TCP Packets sent",
    "Multi-cast Packets sent",
    "LT Stale packets",
    "",
    "",
    "RFC Packets sent",
    "RFC Packets received",
    "",
    "",
    "",
    "",
    "",
};

// Words the device keeps as counters (cleared to 0); every other word but
// 0 to 2 is not kept or is refreshed from the transport (0xFFFFFFFF).
constexpr int kCounted[] = {4, 7, 9, 10, 11, 12, 13, 14, 20, 23, 24};

// Dispatching is off.
void cnip_ccrtr_update_stats(cnip_ccrtr_inst* inst) {
  inst->stat[CNIP_STW_SECS_CLEARED] = sntp_time() - inst->stat[CNIP_STW_CLEAR_TIME];
  inst->stat[CNIP_STW_MEMBERS] = inst->cm.count;
  if (inst->demux == nullptr) return;
  cnip_demux_stat s{};
  cnip_demux_stat_get(inst->demux, &s);
  inst->stat[CNIP_STW_UDP_SENT] = s.udp_pkts_sent;
  inst->stat[CNIP_STW_TCP_SENT] = s.tcp_pkts_sent;
  inst->stat[CNIP_STW_MCAST_SENT] = s.mcast_pkts_sent;
  uint32_t dgrams = s.udp_dgrams_sent + s.mcast_dgrams_sent;
  if (dgrams != 0) inst->stat[CNIP_STW_AGG_TO_IP] = (s.udp_pkts_sent + s.mcast_pkts_sent) / dgrams;
  if (s.udp_dgrams_rcvd != 0) inst->stat[CNIP_STW_AGG_FROM_IP] = s.udp_pkts_rcvd / s.udp_dgrams_rcvd;
}

// Dispatching is off.
void cnip_ccrtr_clear_stats(cnip_ccrtr_inst* inst) {
  uint32_t members = inst->stat[CNIP_STW_MEMBERS];
  for (uint32_t& w : inst->stat) w = CNIP_STAT_UNKNOWN;
  for (int w : kCounted) inst->stat[w] = 0;
  inst->stat[CNIP_STW_SECS_CLEARED] = 0;
  inst->stat[CNIP_STW_CLEAR_TIME] = sntp_time();
  inst->stat[CNIP_STW_MEMBERS] = members;
  inst->drop_seq = inst->drop_tstamp = inst->drop_dup = 0;
  inst->stale_dc = inst->stale_cm = inst->stale_sl = inst->stale_cr = 0;
  inst->upd_dc = inst->upd_cm = inst->upd_sl = inst->upd_cr = 0;
  inst->cr_acked = 0;
  inst->rejected = 0;
  if (inst->demux != nullptr) cnip_demux_stat_clear(inst->demux);
}

}  // namespace

const char* cnip_ccrtr_stat_label(int word) { return word >= 0 && word < CNIP_STAT_WORDS ? kStatLabels[word] : ""; }

int32_t cnip_ccrtr_stat_get(cnip_ccrtr_inst* handle, cnip_stat* st, uint32_t flags) {
  if (!valid(handle)) return -1;
  DispatchOff off;
  cnip_ccrtr_update_stats(handle);
  if (st != nullptr) {
    std::memcpy(st->body, handle->stat, sizeof st->body);
    st->session_id = handle->session_id;
    st->cr_members = uint32_t(handle->cr_members_cnt);
    st->routing_mode = handle->routing_mode;
    st->sntp_synchronized = sntp_poll_count != 0 ? 1 : 0;
    st->msg_pool_usage = cnip_msg_pool_id != nullptr ? OssiBufferPoolUsage(cnip_msg_pool_id) : 0;
    st->msg_alloc_max = cnip_msg_alloc_cnt_max;
    cnip_demux_stat s{};
    if (handle->demux != nullptr) cnip_demux_stat_get(handle->demux, &s);
    st->drop_auth = s.auth_errors;
    st->drop_invalid = s.version_errors + s.protocol_errors + s.length_errors;
    st->drop_out_of_seq = handle->drop_seq;
    st->drop_no_tstamp = handle->drop_tstamp;
    st->drop_dup = handle->drop_dup;
    st->dc_datetime = handle->dc.datetime;
    st->cm_datetime = handle->cm.datetime;
    st->sl_datetime = handle->sl.datetime;
    st->stale_dc = handle->stale_dc;
    st->stale_cm = handle->stale_cm;
    st->stale_sl = handle->stale_sl;
    st->stale_cr = handle->stale_cr;
    st->upd_dc = handle->upd_dc;
    st->upd_cm = handle->upd_cm;
    st->upd_sl = handle->upd_sl;
    st->upd_cr = handle->upd_cr;
    st->cr_acked = handle->cr_acked;
    st->rejected = handle->rejected;
    st->body[CNIP_STW_SECS_CLEARED] = sntp_time() - handle->stat[CNIP_STW_CLEAR_TIME];
  }
  if (flags & CNIP_STAT_CLEAR) cnip_ccrtr_clear_stats(handle);
  return 0;
}

// ---------------------------------------------------------------- operational state

const char* cnip_ccrtr_state_name(uint32_t state) {
  static constexpr const char* kNames[] = {"WAIT_DC", "IDLE", "WAIT_RES", "CR_ACK", "OFFNET", "ERROR", "DONE"};
  return state <= CNIP_ST_DONE ? kNames[state] : "?";
}

uint32_t cnip_ccrtr_xlate_opstate(uint32_t state, const cnip_dc* dc) {
  if (!CNIP_CHECK(kSrc, state <= CNIP_ST_DONE)) return CNIP_OPSTATE_REGISTERED;
  if (dc == nullptr || dc->cs_ip == 0 || dc->cm_datetime == 0) return CNIP_OPSTATE_NO_CHANNEL;
  switch (state) {
    case CNIP_ST_IDLE:
    case CNIP_ST_CR_ACK:
      return CNIP_OPSTATE_REGISTERED;
    case CNIP_ST_WAIT_DC:
    case CNIP_ST_WAIT_RES:
      return CNIP_OPSTATE_REGISTERING;
    default:
      return CNIP_OPSTATE_DOWN;
  }
}

uint32_t cnip_cc_get_opstate(cnip_ccrtr_inst* handle) {
  if (!valid(handle)) return CNIP_OPSTATE_DOWN;
  return cnip_ccrtr_xlate_opstate(handle->state, &handle->dc);
}

// ---------------------------------------------------------------- channel routing information

namespace {

// The CRI semaphore is held.
void cnip_cc_cri_defer_upd(cnip_ccrtr_inst* inst) {
  ++inst->defer_cnt;
  if (inst->cri_flags & CNIP_CRI_LOCKED) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": CRI updates are locked.\n");
    return;
  }
  if (inst->defer_cnt > 4) {
    cnip_rto_stop(inst->cri_upd_timer);
    inst->defer_cnt = 0;
    CNIP_DBG(CNIP_DBG_DEVICE, ": Update CR packet right now.\n");
    if (post(inst, CNIP_EV_CRI_UPD, inst) >= 0) return;
    // The queue is full: the timer brings the update instead.
  } else {
    CNIP_DBG(CNIP_DBG_DEVICE, ": Defer CRI update for %d ms.\n", int(CNIP_CCRTR_CRI_DEFER_MS));
  }
  cnip_rto_after(inst->cri_upd_timer, ms_ticks(CNIP_CCRTR_CRI_DEFER_MS));
}

bool cri_items_consistent(const cnip_cri* cri) {
  if ((cri->nid_cnt != 0 && cri->nids == nullptr) || (cri->sn_cnt != 0 && cri->sns == nullptr) ||
      (cri->dom_cnt != 0 && cri->doms == nullptr)) {
    return false;
  }
  for (int i = 0; i < cri->sn_cnt; ++i) {
    if (cri->sns[i].dom_idx >= cri->dom_cnt || cri->sns[i].nid_idx >= cri->nid_cnt) return false;
  }
  return true;
}

}  // namespace

void dump_cri(const cnip_cri* cri, const char* name) {
  if ((cnip_dbg_mask & CNIP_DBG_DEVICE) == 0 || cri == nullptr) return;
  FILE* f = cnip_dbg_stream != nullptr ? cnip_dbg_stream : stdout;
  std::fprintf(f, "CRI %s: %d NIDs, %d S/N, %d dom, flags 0x%02x, router type %d\n", name != nullptr ? name : "",
               cri->nid_cnt, cri->sn_cnt, cri->dom_cnt, cri->flags, cri->router_type);
  for (int i = 0; i < cri->nid_cnt && cri->nids != nullptr; ++i) {
    const uint8_t* n = cri->nids[i].id;
    std::fprintf(f, "  NID[%d]: %02x%02x%02x%02x%02x%02x\n", i, n[0], n[1], n[2], n[3], n[4], n[5]);
  }
  for (int i = 0; i < cri->dom_cnt && cri->doms != nullptr; ++i) {
    char id[2 * CNIP_DOMAIN_ID_MAX + 1];
    std::fprintf(f, "  DOM[%d]: len %d id '%s'\n    subnets:", i, cri->doms[i].len,
                 cri_domtostr(cri, i, id, sizeof id));
    for (uint8_t b : cri->doms[i].subnet_mask) std::fprintf(f, " %02x", b);
    std::fprintf(f, "\n    groups: ");
    for (uint8_t b : cri->doms[i].group_mask) std::fprintf(f, " %02x", b);
    std::fprintf(f, "\n");
  }
  for (int i = 0; i < cri->sn_cnt && cri->sns != nullptr; ++i) {
    const cnip_sn& s = cri->sns[i];
    std::fprintf(f, "  S/N[%d]: %d/%d dom %d nid %d\n", i, s.subnet, s.node, s.dom_idx, s.nid_idx);
  }
}

int32_t cnip_cc_cri_register(cnip_ccrtr_inst* handle) {
  if (!valid(handle)) return -1;
  CriLock lock(handle);
  for (int i = 0; i < CNIP_CCRTR_CRI_SLOTS; ++i) {
    if (!slot_used(handle->cri[i])) {
      std::memset(&handle->cri[i], 0, sizeof handle->cri[i]);
      CNIP_DBG(CNIP_DBG_DEVICE, ": CRI %d registered.\n", i + 1);
      return i + 1;
    }
  }
  return -1;
}

int32_t cnip_cc_cri_set(cnip_ccrtr_inst* handle, int32_t slot, const cnip_cri* cri) {
  if (!valid(handle) || slot < 1 || slot > CNIP_CCRTR_CRI_SLOTS || cri == nullptr) return -1;
  if (!CNIP_CHECK(kSrc, cri_items_consistent(cri))) return -1;
  // A slot holding 255 node ids would read as free.
  if (cri->nid_cnt == CNIP_CRI_SLOT_FREE) return -1;
  CriLock lock(handle);
  cnip_cri& s = handle->cri[slot - 1];
  if (!slot_used(s)) return -1;
  int r = cri_copy(&s, cri);
  CNIP_DBG(CNIP_DBG_DEVICE, ": CRI %d set: %d NIDs, %d S/N, %d dom.\n", int(slot), s.nid_cnt, s.sn_cnt, s.dom_cnt);
  {
    DispatchOff off;
    if (handle->dc.nid_len == 0) cri_nid_to_dc(&handle->dc, &s);
  }
  cnip_cc_cri_defer_upd(handle);
  return r == 0 ? 0 : -1;
}

void cnip_cc_cri_release(cnip_ccrtr_inst* handle, int32_t slot) {
  if (!valid(handle) || slot < 1 || slot > CNIP_CCRTR_CRI_SLOTS) return;
  CriLock lock(handle);
  cnip_cri& s = handle->cri[slot - 1];
  if (!slot_used(s)) return;
  CNIP_DBG(CNIP_DBG_DEVICE, ": releasing CRI %d.\n", int(slot));
  cri_clear(&s);
  mark_free(&s);
  cnip_cc_cri_defer_upd(handle);
}

int32_t cnip_cc_cri_lock(cnip_ccrtr_inst* handle) {
  if (!valid(handle)) return -1;
  CriLock lock(handle);
  handle->cri_flags |= CNIP_CRI_LOCKED;
  cnip_rto_stop(handle->cri_upd_timer);
  return 0;
}

int32_t cnip_cc_cri_unlock(cnip_ccrtr_inst* handle) {
  if (!valid(handle)) return -1;
  CriLock lock(handle);
  handle->cri_flags &= uint8_t(~CNIP_CRI_LOCKED);
  cnip_cc_cri_defer_upd(handle);
  return 0;
}

// ---------------------------------------------------------------- work buffer and the own CR

uint8_t* cnip_ccrtr_workbuf_alloc(cnip_ccrtr_inst* inst, int32_t size) {
  if (inst->workbuf == nullptr || inst->workbuf_used != 0 || size > inst->workbuf_size) {
    std::printf("*** CC workbuf alloc failed: sz=%d, used=%d\n", int(size), int(inst->workbuf_used));
    std::fflush(stdout);
    return nullptr;
  }
  inst->workbuf_used = 1;
  return inst->workbuf;
}

void cnip_ccrtr_workbuf_free(cnip_ccrtr_inst* inst, uint8_t* p) {
  if (p != nullptr && p == inst->workbuf) inst->workbuf_used = 0;
}

namespace {

// Merges every used slot into `out` (empty, arrays made here).  The CRI
// semaphore is held.  False when memory runs out (out then cleared).
bool merge_slots(cnip_ccrtr_inst* inst, cnip_cri* out) {
  int nids = 0, sns = 0, doms = 0;
  for (const cnip_cri& s : inst->cri) {
    if (!slot_used(s)) continue;
    nids += s.nid_cnt;
    sns += s.sn_cnt;
    doms += s.dom_cnt;
  }
  // The record counts in bytes: a merge that would not fit drops the rest.
  nids = std::min(nids, 255);
  sns = std::min(sns, 255);
  doms = std::min(doms, 255);
  std::memset(out, 0, sizeof *out);
  if (nids != 0) out->nids = static_cast<cnip_nid*>(std::calloc(size_t(nids), sizeof(cnip_nid)));
  if (sns != 0) out->sns = static_cast<cnip_sn*>(std::calloc(size_t(sns), sizeof(cnip_sn)));
  if (doms != 0) out->doms = static_cast<cnip_dom*>(std::calloc(size_t(doms), sizeof(cnip_dom)));
  if ((nids != 0 && out->nids == nullptr) || (sns != 0 && out->sns == nullptr) || (doms != 0 && out->doms == nullptr)) {
    cri_clear(out);
    return false;
  }
  uint8_t flags = 0;
  uint8_t router_type = 0;
  for (const cnip_cri& s : inst->cri) {
    if (!slot_used(s)) continue;
    for (int d = 0; d < s.dom_cnt; ++d) {
      int at = find_domain(*out, s.doms[d]);
      if (at >= 0) {
        for (int k = 0; k < CNIP_MASK_SIZE; ++k) {
          out->doms[at].subnet_mask[k] |= s.doms[d].subnet_mask[k];
          out->doms[at].group_mask[k] |= s.doms[d].group_mask[k];
        }
      } else if (CNIP_CHECK(kSrc, out->dom_cnt < doms)) {
        out->doms[out->dom_cnt] = s.doms[d];
        out->doms[out->dom_cnt].len = uint8_t(std::min<int>(s.doms[d].len, CNIP_DOMAIN_ID_MAX));
        ++out->dom_cnt;
      }
    }
    for (int n = 0; n < s.nid_cnt; ++n) {
      if (find_nid(*out, s.nids[n]) < 0 && CNIP_CHECK(kSrc, out->nid_cnt < nids)) out->nids[out->nid_cnt++] = s.nids[n];
    }
    flags |= s.flags;
    router_type = std::max(router_type, s.router_type);
  }
  for (const cnip_cri& s : inst->cri) {
    if (!slot_used(s)) continue;
    for (int i = 0; i < s.sn_cnt; ++i) {
      const cnip_sn& item = s.sns[i];
      if (item.dom_idx >= s.dom_cnt || item.nid_idx >= s.nid_cnt) continue;
      int di = find_domain(*out, s.doms[item.dom_idx]);
      int ni = find_nid(*out, s.nids[item.nid_idx]);
      if (di < 0 || ni < 0) continue;
      bool present = false;
      for (int k = 0; k < out->sn_cnt && !present; ++k) {
        const cnip_sn& o = out->sns[k];
        present = o.subnet == item.subnet && o.node == item.node && o.dom_idx == di && o.nid_idx == ni;
      }
      if (!present && CNIP_CHECK(kSrc, out->sn_cnt < sns)) {
        out->sns[out->sn_cnt++] = cnip_sn{item.subnet, item.node, uint16_t(di), uint16_t(ni), 0};
      }
    }
  }
  // The own CR says it uses MD5 exactly when the channel does.
  flags &= uint8_t(~CNIP_CRI_MD5);
  if (inst->dc.dev_flags & CNIP_DEV_MD5) flags |= CNIP_CRI_MD5;
  out->flags = flags;
  out->router_type = router_type;
  return true;
}

void cnip_ccrtr_update_dc_nid(cnip_ccrtr_inst* inst) {
  if (inst->own_cr.cri.nid_cnt != 0) cri_nid_to_dc(&inst->dc, &inst->own_cr.cri);
}

}  // namespace

// 1 changed, 0 unchanged, -1 no memory, -2 no work buffer (the CR is then
// as it was).
int cnip_ccrtr_update_cr_pkt(cnip_ccrtr_inst* inst) {
  uint8_t* wb = cnip_ccrtr_workbuf_alloc(inst, CNIP_CCRTR_WORKBUF);
  if (wb == nullptr) return -2;
  int old_len = cnip_calc_cr_pkt_size(&inst->own_cr);
  bool old_encoded = old_len > 0 && old_len <= CNIP_CCRTR_WORKBUF;
  if (old_encoded) cnip_cr_to_buffer(&inst->own_cr, wb, old_len);
  cnip_cri merged{};
  {
    CriLock lock(inst);
    if (!merge_slots(inst, &merged)) {
      cnip_ccrtr_workbuf_free(inst, wb);
      return -1;
    }
    inst->dc.router_type = merged.router_type;
    inst->dc.cea709_flags = merged.flags;
  }
  cnip_cri old = inst->own_cr.cri;
  inst->own_cr.cri = merged;
  cri_clear(&old);
  cnip_cr& cr = inst->own_cr;
  cr.ucast_ip = inst->dc.ip;
  cr.ucast_port = inst->dc.port;
  cr.cnip_flags = inst->dc.cnip_flags;
  cr.node_type = inst->dc.node_type;
  if (inst->dc.mcast_cnt != 0 && inst->dc.mcast.ip != 0) {
    cr.mcast_ip = inst->dc.mcast.ip;
    cr.mcast_port = inst->dc.mcast.port;
    cr.cnip_flags |= CNIP_CF_MCAST;
  } else {
    cr.mcast_ip = 0;
    cr.mcast_port = 0;
    cr.cnip_flags &= uint8_t(~CNIP_CF_MCAST);
  }
  int new_len = cnip_calc_cr_pkt_size(&cr);
  bool changed = true;
  if (old_encoded && new_len > 0 && old_len == new_len) {
    // Both encodings side by side; a CR of more than half the work buffer
    // is compared in a buffer of its own, so that a large CR that did not
    // change keeps its datetime too.
    uint8_t* other = old_len + new_len <= CNIP_CCRTR_WORKBUF ? wb + old_len
                                                              : static_cast<uint8_t*>(std::malloc(size_t(new_len)));
    if (other != nullptr) {
      cnip_cr_to_buffer(&cr, other, new_len);
      changed = std::memcmp(wb, other, size_t(old_len)) != 0;
      if (other != wb + old_len) std::free(other);
    }
  }
  if (changed) {
    cr.datetime = next_datetime(cr.datetime);
    cnip_ccrtr_update_dc_nid(inst);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
    dump_cri(&cr.cri, "own CR");
  }
  cnip_ccrtr_workbuf_free(inst, wb);
  return changed ? 1 : 0;
}

namespace {

// A rebuild that could not be done stays posted and is tried again.
void rebuild_refused(cnip_ccrtr_inst* inst) {
  CriLock lock(inst);
  inst->cri_flags |= CNIP_CRI_REBUILD_POSTED;
  if ((inst->cri_flags & CNIP_CRI_LOCKED) == 0) cnip_rto_after(inst->cri_upd_timer, ms_ticks(CNIP_CCRTR_CRI_DEFER_MS));
}

// Clears the posted flag and rebuilds; 1 when the own CR changed.
int rebuild(cnip_ccrtr_inst* inst) {
  {
    CriLock lock(inst);
    inst->cri_flags &= uint8_t(~CNIP_CRI_REBUILD_POSTED);
  }
  int r = cnip_ccrtr_update_cr_pkt(inst);
  if (r < 0) {
    rebuild_refused(inst);
    return 0;
  }
  return r;
}

// ---------------------------------------------------------------- the auto CRI

void cnip_ccrtr_auto_cri_register(cnip_ccrtr_inst* inst);

int cnip_ccrtr_auto_cri_add_dom(cnip_ccrtr_inst* inst, const cnip_cri* member) {
  if (inst->auto_cri == 0) return 0;
  CriLock lock(inst);
  cnip_cri& a = inst->cri[inst->auto_cri - 1];
  int added = 0;
  for (int d = 0; d < member->dom_cnt; ++d) {
    bool used = false;
    for (int i = 0; i < member->sn_cnt && !used; ++i) used = member->sns[i].dom_idx == d;
    if (!used || find_domain(a, member->doms[d]) >= 0 || a.dom_cnt >= 255) continue;
    if (cri_dom_add(&a, member->doms[d].len, member->doms[d].id, 0xFF, 0xFF) >= 0) ++added;
  }
  if (added != 0) cnip_cc_cri_defer_upd(inst);
  return added;
}

int cnip_ccrtr_auto_cri_add_sn(cnip_ccrtr_inst* inst, const cnip_cri* member) {
  if (inst->auto_cri == 0 || (inst->flags & CNIP_IF_AUTO_CRI_SN) == 0) return 0;
  CriLock lock(inst);
  cnip_cri& a = inst->cri[inst->auto_cri - 1];
  int added = 0;
  if (a.nid_cnt == 0) {
    static const uint8_t kZero[CNIP_NID_SIZE] = {};
    if (cri_nid_add(&a, kZero) < 0) return 0;
  }
  for (int i = 0; i < member->sn_cnt; ++i) {
    const cnip_sn& item = member->sns[i];
    if (item.dom_idx >= member->dom_cnt) continue;
    const cnip_dom& dom = member->doms[item.dom_idx];
    bool present = false;
    for (int k = 0; k < a.sn_cnt && !present; ++k) {
      present = a.sns[k].subnet == item.subnet && a.sns[k].node == item.node && a.sns[k].dom_idx < a.dom_cnt &&
                domain_equal(a.doms[a.sns[k].dom_idx], dom);
    }
    if (present || a.sn_cnt >= 255) continue;
    int di = find_domain(a, dom);
    if (di >= 0 && cri_sn_add(&a, item.subnet, item.node, di, 0) >= 0) ++added;
  }
  if (added != 0) cnip_cc_cri_defer_upd(inst);
  return added;
}

void cnip_ccrtr_auto_cri_register(cnip_ccrtr_inst* inst) {
  if ((inst->flags & CNIP_IF_AUTO_CRI) == 0 || inst->auto_cri != 0) return;
  int slot = cnip_cc_cri_register(inst);
  if (slot < 0) return;
  {
    CriLock lock(inst);
    inst->cri[slot - 1].flags = CNIP_CRI_ALL_PACKETS | CNIP_CRI_ALL_BROADCASTS;
    inst->cri[slot - 1].router_type = 0;
  }
  inst->auto_cri = slot;
  CNIP_DBG(CNIP_DBG_DEVICE, ": auto CRI registered: inst=%d\n", int(inst->number));
  for (int i = 0; i < inst->cr_members_cnt; ++i) {
    cnip_ccrtr_auto_cri_add_dom(inst, &inst->cr_members[i].cr.cri);
    cnip_ccrtr_auto_cri_add_sn(inst, &inst->cr_members[i].cr.cri);
  }
}

void cnip_ccrtr_auto_cri_release(cnip_ccrtr_inst* inst) {
  if (inst->auto_cri != 0) cnip_cc_cri_release(inst, inst->auto_cri);
  inst->auto_cri = 0;
  inst->flags &= ~(CNIP_IF_AUTO_CRI | CNIP_IF_AUTO_CRI_SN);
}

// ---------------------------------------------------------------- member CRs

int find_member(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  for (int i = 0; i < inst->cr_members_cnt; ++i) {
    const cnip_cr& cr = inst->cr_members[i].cr;
    if (cr.ucast_ip == ip && (port == 0 || cr.ucast_port == port)) return i;
  }
  return -1;
}

}  // namespace

int cnip_ccrtr_cr_members_add_item(cnip_ccrtr_inst* inst) {
  if (inst->cr_members_cnt >= inst->cr_members_cap) {
    int cap = inst->cr_members_cap + 32;
    CNIP_DBG(CNIP_DBG_DEVICE, ": enlarge cr_members from %d to %d.\n", int(inst->cr_members_cap), cap);
    void* grown = std::realloc(inst->cr_members, size_t(cap) * sizeof(cnip_cr_member));
    if (grown == nullptr) return -12;
    inst->cr_members = static_cast<cnip_cr_member*>(grown);
    std::memset(inst->cr_members + inst->cr_members_cap, 0,
                size_t(cap - inst->cr_members_cap) * sizeof(cnip_cr_member));
    inst->cr_members_cap = cap;
  }
  int at = inst->cr_members_cnt++;
  std::memset(&inst->cr_members[at], 0, sizeof(cnip_cr_member));
  return at;
}

void cnip_ccrtr_cr_members_del(cnip_ccrtr_inst* inst, int index) {
  if (index < 0 || index >= inst->cr_members_cnt) return;
  cri_clear(&inst->cr_members[index].cr.cri);
  std::memmove(&inst->cr_members[index], &inst->cr_members[index + 1],
               size_t(inst->cr_members_cnt - index - 1) * sizeof(cnip_cr_member));
  --inst->cr_members_cnt;
  std::memset(&inst->cr_members[inst->cr_members_cnt], 0, sizeof(cnip_cr_member));
}

namespace {

void cnip_ccrtr_members_prune(cnip_ccrtr_inst* inst) {
  for (int i = 0; i < inst->cr_members_cnt;) {
    const cnip_cr& cr = inst->cr_members[i].cr;
    if (in_cm(inst, cr.ucast_ip, cr.ucast_port)) {
      ++i;
      continue;
    }
    CNIP_DBG(CNIP_DBG_DEVICE, ": prune CR info for non-existing member 0x%08x:%d\n", unsigned(cr.ucast_ip),
             cr.ucast_port);
    cnip_addr a{cr.ucast_ip, cr.ucast_port, 0};
    cnip_core_prune_seq_rec(inst, &a);
    cnip_ccrtr_cr_members_del(inst, i);
  }
}

void cnip_ccrtr_clear_structures(cnip_ccrtr_inst* inst) {
  inst->cm.count = 0;
  inst->sl.count = 0;
  inst->cm.datetime = 0;
  inst->sl.datetime = 0;
  cnip_ccrtr_members_prune(inst);
}

}  // namespace

cnip_cr* cnip_ccrtr_cr_members_find(cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  if (ip == 0 || is_own_addr(inst, ip, port)) return &inst->own_cr;
  int i = find_member(inst, ip, port);
  return i >= 0 ? &inst->cr_members[i].cr : nullptr;
}

// ---------------------------------------------------------------- sending

int cnip_ccrtr_xmt_msg(cnip_ccrtr_inst* inst, cnip_msg* msg, int add_nat) {
  if (msg == nullptr) return -1;
  ++inst->stat[CNIP_STW_RFC_SENT];
  if ((inst->flags & CNIP_IF_NAT) || (add_nat & 1)) {
    cnip_exthdr_nat nat{inst->own_ip, inst->nat_ip, inst->own_port, 0};
    if (cnip_msg_add_exthdr_nat(&nat, msg) != 0) {
      cnip_free_msg(msg);
      return -1;
    }
  }
  return cnip_demux_xmt_msg(inst->demux, msg);
}

namespace {

void address_to(cnip_msg* msg, uint32_t ip, uint16_t port) {
  msg->peer = cnip_addr{ip, port, 0};
  msg->dest_list = &msg->peer;
  msg->dest_cnt = 1;
}

// Sends every message of a chain on its own.
int xmt_chain(cnip_ccrtr_inst* inst, cnip_msg* chain, int add_nat) {
  int result = 0;
  while (chain != nullptr) {
    cnip_msg* m = chain;
    chain = m->next;
    m->next = nullptr;
    m->dest_list = &m->peer;
    if (cnip_ccrtr_xmt_msg(inst, m, add_nat) < 0) result = -1;
  }
  return result;
}

// A registration or own CR to the CS; with no CS the packet is dropped and
// the send counts as done.
int cnip_ccrtr_send_to_cs(cnip_ccrtr_inst* inst, cnip_msg* msg, int add_nat) {
  if (inst->dc.cs_ip == 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": CS address unknown, msg 0x%02x not sent.\n", msg->pkt[CNIP_HDR_TYPE_OFS]);
    cnip_free_msg(msg);
    return 0;
  }
  cnip_wr32(msg->pkt + CNIP_HDR_SESSION_OFS, 0);
  cnip_wr32(msg->pkt + CNIP_HDR_SEQ_OFS, 0);
  address_to(msg, inst->dc.cs_ip, inst->dc.cs_port);
  return cnip_ccrtr_xmt_msg(inst, msg, add_nat);
}

int cnip_ccrtr_send_devreg(cnip_ccrtr_inst* inst) {
  cnip_msg* msg = cnip_alloc_dc_devreg(&inst->dc, CNIP_PKT_DEVREG);
  if (msg == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_DEVICE, ": send device registration to CS 0x%08x:%d\n", unsigned(inst->dc.cs_ip), inst->dc.cs_port);
  return cnip_ccrtr_send_to_cs(inst, msg, (inst->flags & CNIP_IF_DEVREG_NO_NAT) ? 0 : 1);
}

int cnip_ccrtr_send_request(cnip_ccrtr_inst* inst) {
  if (inst->pending_req == nullptr) return -1;
  cnip_msg* msg = cnip_sar_build_req_msg(inst->pending_req);
  if (msg == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_DEVICE, ": send request 0x%02x, id %d\n", unsigned(inst->pending_req->req_type),
           inst->pending_req->req.req_id);
  return cnip_ccrtr_xmt_msg(inst, msg, 0);
}

// The datagram of a packet of that size, as the transport sends it.
bool fits_one_datagram(const cnip_ccrtr_inst* inst, int size) {
  if (inst->flags & CNIP_IF_NAT) size += CNIP_EXTHDR_MAX;
  if (size > CNIP_DEMUX_PKT_MAX) return false;
  if (inst->dc.dev_flags & CNIP_DEV_MD5) size += CNIP_DIGEST_SIZE;
  return size <= CNIP_CCRTR_CR_PKT_MAX;
}

int cnip_ccrtr_send_cr_pkt(cnip_ccrtr_inst* inst) {
  if (inst->dc.cs_ip == 0) return 0;
  cnip_msg* msg = cnip_alloc_cr_response(&inst->own_cr);
  if (msg == nullptr) return -1;
  int size = cnip_rd16(msg->pkt + CNIP_HDR_SIZE_OFS);
  CNIP_DBG(CNIP_DBG_DEVICE, ": send own CR, datetime 0x%08x, %d bytes\n", unsigned(inst->own_cr.datetime), size);
  if (fits_one_datagram(inst, size)) return cnip_ccrtr_send_to_cs(inst, msg, 0);
  // Too large for one datagram: the first segment goes as the answer to a
  // request of our own; the CS asks for the rest.
  address_to(msg, inst->dc.cs_ip, inst->dc.cs_port);
  cnip_req req{};
  req.req_id = CNIP_OWN_CR_REQ_ID;
  req.ip = inst->dc.ip;
  req.port = inst->dc.port;
  if (cnip_sar_build_segments(&msg, &req) < 0) return -1;
  return xmt_chain(inst, msg, 0);
}

void cnip_ccrtr_reply_ack(cnip_ccrtr_inst* inst, const cnip_addr& to, uint8_t reason, uint16_t req_id, uint8_t seg) {
  if (to.ip == 0 || to.port == 0) return;
  cnip_ack ack{0, reason, seg, req_id};
  cnip_msg* msg = cnip_alloc_acknowledge(&ack);
  if (msg == nullptr) return;
  address_to(msg, to.ip, to.port);
  CNIP_DBG(CNIP_DBG_DEVICE, ": send ACK(%d) to 0x%08x:%d\n", reason, unsigned(to.ip), to.port);
  cnip_ccrtr_xmt_msg(inst, msg, 0);
}

void cnip_ccrtr_rto_start(cnip_ccrtr_inst* inst) {
  if (inst->pending_dc != nullptr) {
    cnip_rto_set(inst->rto_timer, CNIP_RTO_PERIODIC, ms_ticks(CNIP_CCRTR_FOREIGN_DC_MS));
  } else {
    cnip_rto_start(inst->rto_timer);
  }
}

void drop_pending_request(cnip_ccrtr_inst* inst) {
  cnip_sar_free(inst->pending_req);
  inst->pending_req = nullptr;
}

void drop_pending_dc(cnip_ccrtr_inst* inst) {
  cnip_free_msg(inst->pending_dc);
  inst->pending_dc = nullptr;
}

// ---------------------------------------------------------------- answers to requests

// A requester the device answers: its CS and the members of its CM.
// A device that has no CS yet answers whoever asks: a CS finds its new
// members by asking them, and the device has no channel to keep apart.
// Its statistics (about itself alone) are also answered to another port
// of those hosts: a router tests its channel with a query tool of its own,
// whose port is not its device's.
bool known_requester(const cnip_ccrtr_inst* inst, const cnip_addr& peer, uint8_t type) {
  if (inst->dc.cs_ip == 0) return true;
  if (from_cs(inst, peer) || in_cm(inst, peer.ip, peer.port)) return true;
  if (type != CNIP_PKT_STAT_REQ) return false;
  if (peer.ip == inst->dc.cs_ip) return true;
  for (int i = 0; i < inst->cm.count; ++i) {
    if (inst->cm.entries[i].ip == peer.ip) return true;
  }
  return false;
}

void cnip_ccrtr_send_response(cnip_ccrtr_inst* inst, const cnip_msg* req_msg, const cnip_req& req, cnip_msg* rsp,
                              int add_nat) {
  address_to(rsp, req_msg->peer.ip, req_msg->peer.port);
  rsp->xport_flags = req_msg->xport_flags;
  rsp->reply_req_id = req.req_id;
  rsp->reply_flags = req.flags;
  rsp->reply_seg = req.seg;
  if (cnip_sar_build_segments(&rsp, &req) < 0) {
    cnip_ccrtr_reply_ack(inst, req_msg->peer, CNIP_ACK_NOT_AVAILABLE, req.req_id, req.seg);
    return;
  }
  xmt_chain(inst, rsp, add_nat);
}

void cnip_ccrtr_reply_to_request(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
  if (!known_requester(inst, msg->peer, type)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ignore request 0x%02x from unknown 0x%08x:%d\n", type, unsigned(msg->peer.ip),
             msg->peer.port);
    return;
  }
  cnip_req req{};
  if (cnip_buffer_to_req(msg->payload, msg->payload_len, &req) == 0) return;
  cnip_exthdr_nat nat{};
  int add_nat = cnip_msg_get_exthdr_nat(&nat, msg) == 0 ? 1 : 0;
  cnip_msg* rsp = nullptr;
  bool clear = false;
  switch (type) {
    case CNIP_PKT_STAT_REQ: {
      DispatchOff off;
      cnip_ccrtr_update_stats(inst);
      rsp = cnip_alloc_stat_response(inst->stat);
      // Only the CS may clear the counters; others get them unchanged.
      clear = rsp != nullptr && (req.flags & CNIP_REQ_CLEAR_STAT) && from_cs(inst, msg->peer);
      break;
    }
    case CNIP_PKT_DC_REQ:
      rsp = cnip_alloc_dc_devreg(&inst->dc, CNIP_PKT_DC);
      break;
    case CNIP_PKT_CM_REQ:
      rsp = cnip_alloc_cm_response(&inst->cm);
      break;
    case CNIP_PKT_SL_REQ:
      rsp = cnip_alloc_sl_response(&inst->sl);
      break;
    case CNIP_PKT_CR_REQ: {
      const cnip_cr* cr = cnip_ccrtr_cr_members_find(inst, req.ip, req.port);
      if (cr != nullptr) rsp = cnip_alloc_cr_response(cr);
      break;
    }
    default:
      return;
  }
  CNIP_DBG(CNIP_DBG_DEVICE, ": answer request 0x%02x id %d of 0x%08x:%d\n", type, req.req_id, unsigned(msg->peer.ip),
           msg->peer.port);
  if (rsp == nullptr) {
    cnip_ccrtr_reply_ack(inst, msg->peer, CNIP_ACK_NOT_AVAILABLE, req.req_id, req.seg);
    return;
  }
  cnip_ccrtr_send_response(inst, msg, req, rsp, add_nat);
  if (clear) {
    DispatchOff off;
    cnip_ccrtr_clear_stats(inst);
  }
}

}  // namespace

// ---------------------------------------------------------------- applying the DC

namespace {

void cnip_ccrtr_init_session(cnip_ccrtr_inst* inst) { cnip_core_reset_session(inst, 2, true); }

int cnip_ccrtr_clock_discipline(const sntp_clock_offset* offset, void* user) {
  auto* inst = static_cast<cnip_ccrtr_inst*>(user);
  if (!valid(inst) || inst->clock_cb == nullptr) return 0;
  return inst->clock_cb(offset, inst->clock_user);
}

int cnip_ccrtr_process_dc_data(cnip_ccrtr_inst* inst) {
  cnip_dc& dc = inst->dc;
  CNIP_CHECK(kSrc, dc.dev_flags <= (CNIP_DEV_MD5 | CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION));
  if (dc.sl_datetime == 0) inst->sl.count = 0;
  if (dc.cs_ip == 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": left channel, clear CM, SL and CR infos.\n");
    cnip_ccrtr_clear_structures(inst);
  }
  cnip_cr& cr = inst->own_cr;
  if (cr.ucast_ip != dc.ip || cr.ucast_port != dc.port || cr.cnip_flags != dc.cnip_flags ||
      cr.node_type != dc.node_type) {
    bool used = false;
    {
      CriLock lock(inst);
      for (const cnip_cri& s : inst->cri) used = used || slot_used(s);
      if (used) cnip_cc_cri_defer_upd(inst);
    }
    if (!used) {
      cr.datetime = next_datetime(cr.datetime);
      cr.ucast_ip = dc.ip;
      cr.ucast_port = dc.port;
      cr.cnip_flags = dc.cnip_flags;
      cr.node_type = dc.node_type;
    }
    cnip_core_reset_session(inst, 1, true);
  }
  if (dc.ts_ip[0] != 0 || dc.ts_ip[1] != 0) {
    uint8_t mode = SNTP_ENABLE | ((inst->flags & CNIP_IF_SNTP_SET_CLOCK) ? SNTP_SET_CLOCK : 0);
    if (sntp_init(mode) == 0) {
      if (inst->clock_cb != nullptr) {
        sntp_set_clock_discipline_cb(nullptr, nullptr);
        sntp_set_clock_discipline_cb(cnip_ccrtr_clock_discipline, inst);
      }
      sntp_set_ntpserver(0, dc.ts_ip[0], dc.ts_port[0]);
      sntp_set_ntpserver(1, dc.ts_ip[1], dc.ts_port[1]);
      CNIP_DBG(CNIP_DBG_DEVICE, ": SNTP client activated.\n");
    }
  }
  if (inst->demux != nullptr) {
    cnip_demux_set_security(inst->demux, dc.dev_flags & CNIP_DEV_MD5, dc.secret, sizeof dc.secret);
    cnip_demux_set_aggregation(inst->demux, dc.dev_flags & CNIP_DEV_AGGREGATION, dc.ato);
  }
  if (inst->cfgupd_cb != nullptr) inst->cfgupd_cb(inst, &dc, inst->cfgupd_user);
  return 0;
}

// ---------------------------------------------------------------- applying received structures

constexpr int kApplied = 1;
constexpr int kIgnored = 0;
constexpr int kRefused = -1;
constexpr int kHeld = -2;

bool same_membership(const cnip_cm& a, const cnip_cm& b) {
  if (a.count != b.count) return false;
  for (int i = 0; i < a.count; ++i) {
    if (a.entries[i].ip != b.entries[i].ip || a.entries[i].port != b.entries[i].port) return false;
  }
  return true;
}

// Whether a DC names its sender as the server: the address it came from,
// or behind a NAT the private or public address its NAT header claims.
bool dc_names_sender(const cnip_msg* msg, const cnip_dc& nd) {
  const cnip_addr& from = msg->peer;
  if (nd.cs_ip == from.ip && nd.cs_port == from.port) return true;
  cnip_exthdr_nat nat{};
  if (cnip_msg_get_exthdr_nat(&nat, msg) != 0) return false;
  const bool port_ok = nd.cs_port == from.port || nd.cs_port == nat.priv_port;
  return port_ok && nd.cs_ip != 0 && (nd.cs_ip == nat.priv_ip || nd.cs_ip == nat.pub_ip);
}

int update_dc(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  const cnip_addr& from = msg->peer;
  cnip_dc nd = inst->dc;
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &nd) == 0 || nd.ip == 0) return kIgnored;
  if ((inst->flags & CNIP_IF_FIXED_CS) && inst->fixed_cs_ip != 0) {
    bool ok = nd.cs_ip != 0 ? nd.cs_ip == inst->fixed_cs_ip && nd.cs_port == inst->fixed_cs_port
                            : from.ip == inst->fixed_cs_ip && from.port == inst->fixed_cs_port;
    if (!ok) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": reject DC from foreign CS 0x%08x:%d.\n", unsigned(from.ip), from.port);
      cnip_ccrtr_reply_ack(inst, from, CNIP_ACK_REJECTED, 0, 0);
      ++inst->rejected;
      return kRefused;
    }
  }
  bool other_cs = !from_cs(inst, from);
  // A server speaks for itself: a DC from another sender is taken only
  // when it names that sender as the server (or names none), so that no
  // host can send the device to a third address.
  if (other_cs && nd.cs_ip != 0 && !dc_names_sender(msg, nd)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": drop DC from 0x%08x:%d naming CS 0x%08x:%d.\n", unsigned(from.ip), from.port,
             unsigned(nd.cs_ip), nd.cs_port);
    ++inst->rejected;
    return kIgnored;
  }
  if ((inst->flags & CNIP_IF_KEEP_CS) && inst->dc.cs_ip != 0 && other_cs) {
    if (inst->retry_cnt <= 1) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": DC from other CS 0x%08x:%d; check current CS.\n", unsigned(from.ip), from.port);
      ++inst->dc_gen;
      return kHeld;
    }
    CNIP_DBG(CNIP_DBG_DEVICE, ": current CS unreachable, change channel.\n");
  }
  if (other_cs) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": change channel: new CS 0x%08x:%d.\n", unsigned(from.ip), from.port);
    cnip_ccrtr_clear_structures(inst);
    // The server left is kept until the new one answers; the own CR goes
    // to the new one, so that it has something to answer.
    if (nd.cs_ip == inst->roam_from_ip && nd.cs_port == inst->roam_from_port) {
      inst->roam_from_ip = 0;
      inst->roam_from_port = 0;
    } else if (inst->dc.cs_ip != 0 && inst->roam_from_ip == 0 && nd.cs_ip != 0) {
      inst->roam_from_ip = inst->dc.cs_ip;
      inst->roam_from_port = inst->dc.cs_port;
      inst->cr_pending = 1;
    }
  }
  bool ext = msg->pkt[CNIP_HDR_EXT_OFS] != 0;
  if (ext != ((inst->flags & CNIP_IF_NAT) != 0)) {
    if (ext) {
      inst->flags |= CNIP_IF_NAT;
    } else {
      inst->flags &= ~CNIP_IF_NAT;
    }
    cnip_core_reset_session(inst, 1, true);
  }
  // Datetimes are a server's own: another server's DC is never stale
  // against them.
  if (!other_cs && nd.datetime < inst->dc.datetime) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": stale DC message: 0x%08x, current: 0x%08x\n", unsigned(nd.datetime),
             unsigned(inst->dc.datetime));
    ++inst->stale_dc;
    return kIgnored;
  }
  cnip_dc old = inst->dc;
  inst->dc = nd;
  cnip_dc& dc = inst->dc;
  dc.mcast_cnt = old.mcast_cnt;
  dc.port = old.port;
  dc.ip = old.ip;
  dc.nid_len = old.nid_len;
  std::memcpy(dc.nid, old.nid, sizeof dc.nid);
  dc.mcast = old.mcast;
  // Only the TCP and multicast bits mean something coming back from the
  // CS; the others stay as the device set them.
  dc.cnip_flags = uint8_t((nd.cnip_flags & CNIP_CF_DEFINED) | (old.cnip_flags & ~CNIP_CF_DEFINED));
  cnip_ccrtr_process_dc_data(inst);
  if (newer(inst->cm.datetime, dc.cm_datetime)) inst->cm.datetime = 0;
  if (newer(inst->sl.datetime, dc.sl_datetime)) inst->sl.datetime = 0;
  if (dc.cs_ip == old.cs_ip && dc.cs_port == old.cs_port) {
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
  } else {
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
    if (inst->newcs_cb != nullptr) inst->newcs_cb(inst, &dc, inst->newcs_user);
  }
  ++inst->upd_dc;
  return kApplied;
}

int update_cm(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  const uint8_t* body = msg->payload;
  int len = msg->payload_len;
  if (len < 16) return kIgnored;
  uint32_t datetime = cnip_rd32(body);
  uint16_t count = cnip_rd16(body + 12);
  if (inst->member_limit != 0 && count > inst->member_limit) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": reject CM from 0x%08x:%d exceeding %d member limit.\n", unsigned(msg->peer.ip),
             msg->peer.port, int(inst->member_limit));
    cnip_ccrtr_reply_ack(inst, msg->peer, CNIP_ACK_REJECTED, 0, 0);
    return kRefused;
  }
  if (!newer(datetime, inst->cm.datetime)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": stale CM message: 0x%08x, current: 0x%08x\n", unsigned(datetime),
             unsigned(inst->cm.datetime));
    ++inst->stale_cm;
    return kIgnored;
  }
  // Decoded beside the CM in use, so that a body that cannot be read
  // leaves the CM as it was.
  cnip_cm nc{};
  if (cnip_buffer_to_cm(body, len, &nc) == 0) {
    std::free(nc.entries);
    return kIgnored;
  }
  bool same = same_membership(nc, inst->cm);
  std::free(inst->cm.entries);
  inst->cm = nc;
  if ((inst->flags & CNIP_IF_KEEP_CS) && inst->pending_dc != nullptr && !in_cm(inst, inst->dc.ip, inst->dc.port)) {
    inst->dc.cs_ip = 0;
    cnip_ccrtr_clear_structures(inst);
    return kIgnored;
  }
  if (!same || (inst->nv_image != nullptr && cnip_ccrtr_nvctx_cm_changed(inst, inst->nv_image) != 0)) {
    cnip_core_reset_session(inst, 1, false);
    cnip_ccrtr_members_prune(inst);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  } else {
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
  }
  ++inst->upd_cm;
  return kApplied;
}

int update_sl(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  if (msg->payload_len < 8) return kIgnored;
  uint32_t datetime = cnip_rd32(msg->payload);
  if (!newer(datetime, inst->sl.datetime)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": stale SL message: 0x%08x, current: 0x%08x\n", unsigned(datetime),
             unsigned(inst->sl.datetime));
    ++inst->stale_sl;
    return kIgnored;
  }
  cnip_sl ns{};
  if (cnip_buffer_to_sl(msg->payload, msg->payload_len, &ns) == 0) {
    std::free(ns.entries);
    return kIgnored;
  }
  std::free(inst->sl.entries);
  inst->sl = ns;
  inst->routing_mode = cnip_core_routing_mode_update(inst);
  cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
  ++inst->upd_sl;
  return kApplied;
}

void move_member(cnip_ccrtr_inst* inst, int from, int to) {
  if (from == to) return;
  cnip_cr_member rec = inst->cr_members[from];
  if (from < to) {
    std::memmove(&inst->cr_members[from], &inst->cr_members[from + 1], size_t(to - from) * sizeof rec);
  } else {
    std::memmove(&inst->cr_members[to + 1], &inst->cr_members[to], size_t(from - to) * sizeof rec);
  }
  inst->cr_members[to] = rec;
}

int cnip_ccrtr_cr_members_update(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  const uint8_t* body = msg->payload;
  int len = msg->payload_len;
  if (len < 28) return kIgnored;
  uint32_t ip = cnip_rd32(body + 12);
  uint16_t port = cnip_rd16(body + 6);
  uint32_t datetime = cnip_rd32(body);
  // The device's own routing is its own to build.
  if (ip == inst->dc.ip && port == inst->dc.port) return kIgnored;
  if (!in_cm(inst, ip, port)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": dropping CR info for non-channel member 0x%08x:%d\n", unsigned(ip), port);
    return kIgnored;
  }
  int at = -1;
  for (int i = 0; i < inst->cr_members_cnt && at < 0; ++i) {
    if (inst->cr_members[i].cr.ucast_ip == ip && inst->cr_members[i].cr.ucast_port == port) at = i;
  }
  bool added = false;
  if (at < 0) {
    if (datetime == 0) {
      ++inst->stale_cr;
      return kIgnored;
    }
    // Decoded first, so that a body that cannot be read adds no record.
    cnip_cr probe{};
    if (cnip_buffer_to_cr(body, len, &probe) == 0) {
      cri_clear(&probe.cri);
      return kIgnored;
    }
    at = cnip_ccrtr_cr_members_add_item(inst);
    if (at < 0) {
      cri_clear(&probe.cri);
      return kIgnored;
    }
    inst->cr_members[at].cr = probe;
    added = true;
    CNIP_DBG(CNIP_DBG_DEVICE, ": add CR for 0x%08x:%d @ idx %d, cnt=%d\n", unsigned(ip), port, at,
             int(inst->cr_members_cnt));
  } else {
    cnip_cr& cr = inst->cr_members[at].cr;
    if (!newer(datetime, cr.datetime)) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": drop stale CR for 0x%08x:%d @ idx %d\n", unsigned(ip), port, at);
      ++inst->stale_cr;
      return kIgnored;
    }
    cnip_cr nc{};
    if (cnip_buffer_to_cr(body, len, &nc) == 0) {
      cri_clear(&nc.cri);
      return kIgnored;
    }
    cri_clear(&cr.cri);
    cr = nc;
  }
  const cnip_cri member_cri = inst->cr_members[at].cr.cri;
  if (inst->flags & CNIP_IF_AUTO_CRI) {
    cnip_ccrtr_auto_cri_add_dom(inst, &member_cri);
    if (inst->flags & CNIP_IF_AUTO_CRI_SN) cnip_ccrtr_auto_cri_add_sn(inst, &member_cri);
  }
  bool prio = (inst->cr_members[at].cr.cri.flags & CNIP_CR_PRIORITY) != 0;
  int last = inst->cr_members_cnt - 1;
  if (prio && at > 0 && (inst->cr_members[at - 1].cr.cri.flags & CNIP_CR_PRIORITY) == 0) {
    move_member(inst, at, 0);
    at = 0;
    CNIP_DBG(CNIP_DBG_DEVICE, ": move prio CR for 0x%08x:%d to idx %d, cnt=%d\n", unsigned(ip), port, at,
             int(inst->cr_members_cnt));
  } else if (!prio && at < last && (inst->cr_members[at + 1].cr.cri.flags & CNIP_CR_PRIORITY) != 0) {
    move_member(inst, at, last);
    at = last;
    CNIP_DBG(CNIP_DBG_DEVICE, ": move norm CR for 0x%08x:%d to idx %d, cnt=%d\n", unsigned(ip), port, at,
             int(inst->cr_members_cnt));
  }
  inst->cr_members[at].got_cm = inst->cm.datetime;
  if (!added && (inst->flags & CNIP_IF_NV_NOW) == 0) inst->cr_members[at].store_flags |= CNIP_CRM_STORE;
  cnip_ccrtr_nvctx_cr_write(inst, at, added || (inst->flags & CNIP_IF_NV_NOW) ? 0 : 1);
  inst->routing_mode = cnip_core_routing_mode_update(inst);
  ++inst->upd_cr;
  return kApplied;
}

// The server taken on a foreign DC has answered: it is the device's
// server now, also across a restart.
void roam_answered(cnip_ccrtr_inst* inst) {
  if (inst->roam_from_ip == 0) return;
  inst->roam_from_ip = 0;
  inst->roam_from_port = 0;
  cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
}

int cnip_ccrtr_update_struct(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  int r = kIgnored;
  switch (msg->pkt[CNIP_HDR_TYPE_OFS]) {
    case CNIP_PKT_DC:
      r = update_dc(inst, msg);
      break;
    case CNIP_PKT_CM:
      r = update_cm(inst, msg);
      break;
    case CNIP_PKT_SL:
      r = update_sl(inst, msg);
      break;
    case CNIP_PKT_CR:
      r = cnip_ccrtr_cr_members_update(inst, msg);
      break;
    default:
      CNIP_CHECK(kSrc, false);
      return kIgnored;
  }
  if (r == kApplied) {
    const uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
    if (type != CNIP_PKT_DC && from_cs(inst, msg->peer)) {
      roam_answered(inst);
      inst->last_req_answered = 1;
    }
    if (type == CNIP_PKT_DC) ++inst->dc_gen;
    cnip_rto_stop(inst->rto_timer);
    drop_pending_request(inst);
    if (inst->pending_dc != nullptr) {
      if (!from_cs(inst, inst->pending_dc->peer)) {
        CNIP_DBG(CNIP_DBG_DEVICE, ": reject pending DC from CS 0x%08x:%d\n", unsigned(inst->pending_dc->peer.ip),
                 inst->pending_dc->peer.port);
        cnip_ccrtr_reply_ack(inst, inst->pending_dc->peer, CNIP_ACK_REJECTED, 0, 0);
        ++inst->rejected;
      }
      drop_pending_dc(inst);
    }
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the registration state machine

namespace {

// Whether the request would repeat the last one too soon: the same list,
// or the same member's CR under the same CM, within the request time-out.
// Then *wait is the ticks until it may go.
bool request_paced(const cnip_ccrtr_inst* inst, uint8_t type, uint32_t ip, uint16_t port, uint32_t* wait) {
  if (!inst->last_req_answered || inst->last_req_gen != inst->dc_gen) return false;
  if (inst->last_req_type != type || inst->last_req_ip != ip || inst->last_req_port != port) return false;
  if (type == CNIP_PKT_CR_REQ && inst->last_req_cm != inst->cm.datetime) return false;
  const uint32_t gap = ms_ticks(CNIP_CCRTR_REQ_GAP_MS);
  const uint32_t since = rtems_clock_ticks_since_boot() - inst->last_req_tick;
  if (since >= gap) return false;
  *wait = gap - since;
  return true;
}

uint32_t start_request(cnip_ccrtr_inst* inst, uint8_t type, uint32_t ip, uint16_t port) {
  if (!CNIP_CHECK(kSrc, inst->pending_req == nullptr)) drop_pending_request(inst);
  uint32_t wait = 0;
  if (request_paced(inst, type, ip, port, &wait)) {
    // Asked again when the time-out has passed (the RTO in IDLE).
    CNIP_DBG(CNIP_DBG_DEVICE, ": request 0x%02x for 0x%08x:%d paced %u ticks.\n", type, unsigned(ip), port,
             unsigned(wait));
    cnip_rto_after(inst->rto_timer, wait);
    return CNIP_ST_IDLE;
  }
  inst->last_req_type = type;
  inst->last_req_ip = ip;
  inst->last_req_port = port;
  inst->last_req_tick = rtems_clock_ticks_since_boot();
  inst->last_req_cm = inst->cm.datetime;
  inst->last_req_gen = inst->dc_gen;
  inst->last_req_answered = 0;
  if (++inst->req_id == 0) inst->req_id = 1;
  cnip_addr cs{inst->dc.cs_ip, inst->dc.cs_port, 0};
  inst->pending_req = cnip_sar_alloc(type, inst->req_id, &cs, 0, ip, port, nullptr);
  if (inst->pending_req != nullptr) cnip_ccrtr_send_request(inst);
  inst->retry_cnt = 0;
  cnip_ccrtr_rto_start(inst);
  return CNIP_ST_WAIT_RES;
}

bool rebuild_posted(cnip_ccrtr_inst* inst) {
  CriLock lock(inst);
  return (inst->cri_flags & CNIP_CRI_REBUILD_POSTED) != 0;
}

// The member record whose CR this is, or null (the own CR).
const cnip_cr_member* member_of(const cnip_ccrtr_inst* inst, const cnip_cr* cr) {
  for (int i = 0; cr != nullptr && i < inst->cr_members_cnt; ++i) {
    if (&inst->cr_members[i].cr == cr) return &inst->cr_members[i];
  }
  return nullptr;
}

uint32_t cnip_ccrtr_check_structures(cnip_ccrtr_inst* inst) {
  const cnip_dc& dc = inst->dc;
  if (dc.cs_ip == 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": Going off-net\n");
    cnip_rto_stop(inst->rto_timer);
    return CNIP_ST_OFFNET;
  }
  if (newer(dc.cm_datetime, inst->cm.datetime)) return start_request(inst, CNIP_PKT_CM_REQ, 0, 0);
  for (int i = 0; i < inst->cm.count; ++i) {
    const cnip_cm_entry& e = inst->cm.entries[i];
    if (e.ip == dc.ip && e.port == dc.port) continue;
    cnip_cr* cr = cnip_ccrtr_cr_members_find(inst, e.ip, e.port);
    if (cr == &inst->own_cr) continue;
    uint32_t d = cr != nullptr ? cr->datetime : 0;
    if (newer(d, e.cr_datetime)) {
      // A CR that came in under this CM and is newer than its entry has
      // only changed again since the CM was made: asking once more would
      // bring a newer one still.  It is asked again after the next CM.
      const cnip_cr_member* rec = member_of(inst, cr);
      if (rec != nullptr && rec->got_cm == inst->cm.datetime) continue;
      cr->datetime = 0;
      d = 0;
    }
    if (newer(e.cr_datetime, d)) {
      uint16_t port = (inst->flags & CNIP_IF_NAT) ? e.port : 0;
      return start_request(inst, CNIP_PKT_CR_REQ, e.ip, port);
    }
  }
  if (newer(dc.sl_datetime, inst->sl.datetime)) return start_request(inst, CNIP_PKT_SL_REQ, 0, 0);
  if (rebuild_posted(inst) || inst->cr_pending) {
    int changed = rebuild(inst);
    if (changed > 0 || inst->cr_pending) {
      cnip_ccrtr_send_cr_pkt(inst);
      cnip_ccrtr_rto_start(inst);
      inst->cr_pending = 0;
      return CNIP_ST_CR_ACK;
    }
  }
  cnip_rto_stop(inst->rto_timer);
  return CNIP_ST_IDLE;
}

// What every state handler does with an RTO before it retransmits.
void foreign_dc_rule(cnip_ccrtr_inst* inst) {
  if (inst->pending_dc != nullptr && inst->retry_cnt > 1) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": release pending DC of 0x%08x:%d\n", unsigned(inst->pending_dc->peer.ip),
             inst->pending_dc->peer.port);
    drop_pending_dc(inst);
    cnip_ccrtr_rto_start(inst);
  }
  ++inst->retry_cnt;
}

// A server taken on a foreign DC that stayed silent through the whole
// back-off: the device goes back to the server it left and registers
// there (its datetimes start over).
bool roam_given_up(const cnip_ccrtr_inst* inst) {
  return inst->roam_from_ip != 0 && inst->retry_cnt >= CNIP_CCRTR_ROAM_RETRIES;
}

uint32_t register_again(cnip_ccrtr_inst* inst);

uint32_t roam_back(cnip_ccrtr_inst* inst) {
  CNIP_DBG(CNIP_DBG_DEVICE, ": CS 0x%08x:%d never answered, back to CS 0x%08x:%d.\n", unsigned(inst->dc.cs_ip),
           inst->dc.cs_port, unsigned(inst->roam_from_ip), inst->roam_from_port);
  drop_pending_dc(inst);
  cnip_ccrtr_clear_structures(inst);
  inst->dc.cs_ip = inst->roam_from_ip;
  inst->dc.cs_port = inst->roam_from_port;
  inst->dc.datetime = 0;
  inst->roam_from_ip = 0;
  inst->roam_from_port = 0;
  cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  if (inst->newcs_cb != nullptr) inst->newcs_cb(inst, &inst->dc, inst->newcs_user);
  return register_again(inst);
}

void cri_upd_taken(cnip_ccrtr_inst* inst, bool post_it) {
  CriLock lock(inst);
  inst->defer_cnt = 0;
  if (post_it) inst->cri_flags |= CNIP_CRI_REBUILD_POSTED;
}

// An ACK of the CS in a state that waits for one: -1 not one (ignored),
// else its reason.  Every reason but 0 refuses what the device asked for,
// also those that servers in the field send beyond 3 and 4 (2, 5); each
// refusal is counted.
int ack_reason(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  if (!from_cs(inst, msg->peer)) return -1;
  cnip_ack ack{};
  if (msg->payload_len < 8 || cnip_buffer_to_ack(msg->payload, msg->payload_len, &ack) == 0) return -1;
  if (ack.reason != CNIP_ACK_ACCEPTED) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ACK reason %d from CS: refused.\n", ack.reason);
    ++inst->rejected;
  }
  return ack.reason;
}

uint32_t dc_accepted(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  inst->retry_cnt = 0;
  cnip_ccrtr_reply_ack(inst, msg->peer, CNIP_ACK_ACCEPTED, 0, 0);
  return cnip_ccrtr_check_structures(inst);
}

// Takes over the message as the held foreign DC when none is held.
bool hold_dc(cnip_ccrtr_inst* inst, cnip_msg* msg, bool* taken) {
  if (inst->pending_dc != nullptr) return false;
  inst->pending_dc = msg;
  *taken = true;
  return true;
}

uint32_t register_again(cnip_ccrtr_inst* inst) {
  cnip_rto_stop(inst->rto_timer);
  drop_pending_request(inst);
  cnip_ccrtr_send_devreg(inst);
  inst->retry_cnt = 0;
  cnip_ccrtr_rto_start(inst);
  return CNIP_ST_WAIT_DC;
}

uint32_t cnip_ccrtr_state_wait_dc(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_WAIT_DC;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      switch (msg->pkt[CNIP_HDR_TYPE_OFS]) {
        case CNIP_PKT_ACK: {
          int reason = ack_reason(inst, msg);
          if (reason > 0) {
            cnip_rto_stop(inst->rto_timer);
            return CNIP_ST_OFFNET;
          }
          return stay;
        }
        case CNIP_PKT_DC: {
          int r = cnip_ccrtr_update_struct(inst, msg);
          if (r == kApplied) return dc_accepted(inst, msg);
          if (r == kHeld && hold_dc(inst, msg, taken)) cnip_ccrtr_rto_start(inst);
          return stay;
        }
        default:
          return stay;
      }
    }
    case CNIP_EV_CRI_UPD:
      cri_upd_taken(inst, true);
      return stay;
    case CNIP_EV_RTO:
      foreign_dc_rule(inst);
      if (roam_given_up(inst)) return roam_back(inst);
      if (cnip_ccrtr_send_devreg(inst) < 0) {
        say("ERR: WAIT_DC: cnip_ccrtr_send_devreg error\n");
        return CNIP_ST_ERROR;
      }
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

uint32_t cnip_ccrtr_state_idle(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_IDLE;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      if (msg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_DC) return stay;
      int r = cnip_ccrtr_update_struct(inst, msg);
      if (r == kApplied) return dc_accepted(inst, msg);
      if (r == kHeld && hold_dc(inst, msg, taken)) {
        // Ask the current CS whether it still answers.
        inst->cm.datetime = 0;
        inst->retry_cnt = 0;
        return cnip_ccrtr_check_structures(inst);
      }
      return stay;
    }
    case CNIP_EV_CRI_UPD:
      cri_upd_taken(inst, false);
      if (rebuild(inst) > 0) {
        cnip_ccrtr_send_cr_pkt(inst);
        inst->retry_cnt = 0;
        cnip_ccrtr_rto_start(inst);
        return CNIP_ST_CR_ACK;
      }
      return stay;
    case CNIP_EV_RTO:
      // A paced request is due.
      return cnip_ccrtr_check_structures(inst);
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

// A segment of the answer to the pending request; true when the whole
// answer was applied.
uint32_t take_segment(cnip_ccrtr_inst* inst, cnip_msg* msg, bool* taken) {
  const uint32_t stay = CNIP_ST_WAIT_RES;
  if (inst->pending_req == nullptr || cnip_sar_add_seg(inst->pending_req, msg) != 0) return stay;
  *taken = true;
  cnip_msg* whole = cnip_sar_reassemble_msg(inst->pending_req);
  if (whole == nullptr) {
    // The last segment is in and one before it is missing (the list
    // changed on its way, or a segment was lost): ask for what is missing
    // now rather than at the next retransmission.
    if (inst->pending_req->final_seg >= 0) cnip_ccrtr_send_request(inst);
    return stay;
  }
  uint8_t type = whole->pkt[CNIP_HDR_TYPE_OFS];
  int r = kIgnored;
  if (type == CNIP_PKT_CM || type == CNIP_PKT_SL || type == CNIP_PKT_CR) r = cnip_ccrtr_update_struct(inst, whole);
  cnip_free_msg(whole);
  if (r != kApplied) {
    // Not what was asked for: start the collection over.
    cnip_sar_ctx* ctx = inst->pending_req;
    inst->pending_req =
        cnip_sar_alloc(uint8_t(ctx->req_type), ctx->req.req_id, &ctx->peer, 0, ctx->req.ip, ctx->req.port, nullptr);
    cnip_sar_free(ctx);
    return stay;
  }
  inst->retry_cnt = 0;
  return cnip_ccrtr_check_structures(inst);
}

uint32_t cnip_ccrtr_state_wait_res(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_WAIT_RES;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
      switch (type) {
        case CNIP_PKT_ACK: {
          int reason = ack_reason(inst, msg);
          if (reason > 0) {
            inst->retry_cnt = 0;
            drop_pending_request(inst);
            cnip_rto_stop(inst->rto_timer);
            return CNIP_ST_OFFNET;
          }
          return stay;
        }
        case CNIP_PKT_DC: {
          int r = cnip_ccrtr_update_struct(inst, msg);
          if (r == kApplied) return dc_accepted(inst, msg);
          if (r == kHeld && hold_dc(inst, msg, taken)) {
            drop_pending_request(inst);
            inst->cm.datetime = 0;
            inst->retry_cnt = 0;
            return cnip_ccrtr_check_structures(inst);
          }
          return stay;
        }
        case CNIP_PKT_SEGMENT:
          if (!from_cs(inst, msg->peer)) return stay;
          return take_segment(inst, msg, taken);
        case CNIP_PKT_CM:
        case CNIP_PKT_SL:
        case CNIP_PKT_CR:
          if (!from_cs(inst, msg->peer)) return stay;
          if (cnip_ccrtr_update_struct(inst, msg) != kApplied) return stay;
          inst->retry_cnt = 0;
          return cnip_ccrtr_check_structures(inst);
        default:
          return stay;
      }
    }
    case CNIP_EV_CRI_UPD:
      cri_upd_taken(inst, false);
      if (rebuild(inst) > 0) {
        cnip_rto_stop(inst->rto_timer);
        drop_pending_request(inst);
        cnip_ccrtr_send_cr_pkt(inst);
        inst->retry_cnt = 0;
        cnip_ccrtr_rto_start(inst);
        return CNIP_ST_CR_ACK;
      }
      return stay;
    case CNIP_EV_RTO:
      foreign_dc_rule(inst);
      if (roam_given_up(inst)) return roam_back(inst);
      // No request could be made when the state was entered: choose again.
      if (inst->pending_req == nullptr) return cnip_ccrtr_check_structures(inst);
      if (cnip_ccrtr_send_request(inst) < 0) {
        say("ERR: WAIT_RES: cnip_ccrtr_send_request error\n");
        return CNIP_ST_ERROR;
      }
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

uint32_t cnip_ccrtr_state_cr_ack(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_CR_ACK;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      switch (msg->pkt[CNIP_HDR_TYPE_OFS]) {
        case CNIP_PKT_ACK: {
          int reason = ack_reason(inst, msg);
          if (reason < 0) return stay;
          cnip_rto_stop(inst->rto_timer);
          if (reason > 0) {
            // The CR still has to reach the server once it takes the
            // device back.
            inst->cr_pending = 1;
            return CNIP_ST_OFFNET;
          }
          inst->retry_cnt = 0;
          ++inst->cr_acked;
          roam_answered(inst);
          return cnip_ccrtr_check_structures(inst);
        }
        case CNIP_PKT_DC: {
          int r = cnip_ccrtr_update_struct(inst, msg);
          if (r == kApplied) {
            CNIP_DBG(CNIP_DBG_DEVICE, ": abort CR update and mark as pending\n");
            inst->cr_pending = 1;
            return dc_accepted(inst, msg);
          }
          if (r == kHeld && hold_dc(inst, msg, taken)) cnip_ccrtr_rto_start(inst);
          return stay;
        }
        default:
          return stay;
      }
    }
    case CNIP_EV_CRI_UPD:
      cri_upd_taken(inst, true);
      return stay;
    case CNIP_EV_RTO:
      foreign_dc_rule(inst);
      if (roam_given_up(inst)) return roam_back(inst);
      cnip_ccrtr_send_cr_pkt(inst);
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

uint32_t cnip_ccrtr_state_offnet(cnip_ccrtr_inst* inst, const evqueue_event& ev) {
  const uint32_t stay = CNIP_ST_OFFNET;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      if (msg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_DC) return stay;
      // Any CS may take the device from here; one that does not keeps the
      // CS the device registers with.
      uint32_t cs_ip = inst->dc.cs_ip;
      uint16_t cs_port = inst->dc.cs_port;
      inst->dc.cs_ip = 0;
      if (cnip_ccrtr_update_struct(inst, msg) == kApplied) return dc_accepted(inst, msg);
      if (inst->dc.cs_ip == 0) {
        inst->dc.cs_ip = cs_ip;
        inst->dc.cs_port = cs_port;
      }
      return stay;
    }
    case CNIP_EV_CRI_UPD:
      cri_upd_taken(inst, false);
      rebuild(inst);
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

// ---------------------------------------------------------------- configuration requests

struct cnip_ccrtr_shdn {
  OssiSemId sem;  // 0: nobody waits
  int32_t refs;
};

void shdn_release(cnip_ccrtr_shdn* s) {
  int32_t left;
  {
    DispatchOff off;
    left = --s->refs;
  }
  if (left != 0) return;
  if (s->sem != 0) _OssiSemDelete(s->sem);
  std::free(s);
}

}  // namespace

// A synchronous request.  It has storage of its own with the copies of what
// it carries in and out, and two references (the caller and the owner
// thread): a caller that gives up waiting leaves the request to the
// thread, which frees it when done.
struct cnip_ccrtr_cfg_req {
  OssiSemId sem;
  uint16_t items;
  uint16_t spare;
  int32_t result;
  int32_t refs;
  cnip_dc dc;
  cnip_ccrtr_options options;
  cnip_ccrtr_nat nat;
  cnip_cm cm;  // entries of its own
  cnip_sl sl;
  cnip_cr cr;  // routing information of its own; the address asked for in
               // the unicast fields
  void* user;
  cnip_ccrtr_opstate_cb opstate_cb;
  cnip_ccrtr_dc_cb dc_cb;
  cnip_cn_cb cn_cb;
};

namespace {

void req_release(cnip_ccrtr_cfg_req* req) {
  int32_t left;
  {
    DispatchOff off;
    left = --req->refs;
  }
  if (left != 0) return;
  std::free(req->cm.entries);
  std::free(req->sl.entries);
  cri_clear(&req->cr.cri);
  if (req->sem != 0) _OssiSemDelete(req->sem);
  std::free(req);
}

// The owner thread is done with the request.
void req_done(cnip_ccrtr_cfg_req* req) {
  _OssiSemRelease(req->sem);
  req_release(req);
}

bool same_name(const char* a, const char* b) { return std::strncmp(a, b, CNIP_DC_NAME_MAX + 1) == 0; }

int cnip_ccrtr_process_options(cnip_ccrtr_inst* inst, const cnip_ccrtr_options* o) {
  if (o != nullptr) {
    inst->flags = (inst->flags & ~CNIP_IF_OPTIONS) | (o->flags & CNIP_IF_OPTIONS);
    inst->fixed_cs_ip = o->cs_ip;
    inst->fixed_cs_port = o->cs_port;
  }
  if (inst->flags & CNIP_IF_CR_FILE) {
    if (inst->cr_file == nullptr && cnip_ccrtr_nvctx_chnl_cr_read(inst) < 0) return -5;
  } else if (inst->cr_file != nullptr) {
    cnip_ccrtr_nvctx_chnl_cr_remove(inst);
  }
  if (inst->auto_cri != 0 && (inst->flags & CNIP_IF_AUTO_CRI) == 0) {
    cnip_ccrtr_auto_cri_release(inst);
  } else if (inst->auto_cri == 0 && (inst->flags & CNIP_IF_AUTO_CRI) != 0) {
    cnip_ccrtr_auto_cri_register(inst);
  }
  if ((inst->flags & CNIP_IF_FIXED_CS) && inst->fixed_cs_ip != 0 && inst->fixed_cs_port != 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": use fixed CS 0x%08x:%d\n", unsigned(inst->fixed_cs_ip), inst->fixed_cs_port);
    inst->dc.cs_ip = inst->fixed_cs_ip;
    inst->dc.cs_port = inst->fixed_cs_port;
  }
  return 0;
}

void cnip_ccrtr_process_cc_set(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req) {
  req->result = 0;
  cnip_dc& dc = inst->dc;
  if (req->items & CNIP_CFG_DC) {
    const cnip_dc& in = req->dc;
    uint16_t cs_port = in.cs_port != 0 ? in.cs_port : CNIP_CS_PORT;
    char name[CNIP_DC_NAME_MAX + 1] = {};
    // A name is what stands before its first NUL.
    std::memcpy(name, in.name, strnlen(in.name, CNIP_DC_NAME_MAX));
    bool cs_changed = in.cs_ip != dc.cs_ip || cs_port != dc.cs_port;
    // The user's server is the device's server.
    inst->roam_from_ip = 0;
    inst->roam_from_port = 0;
    if (cs_changed || !same_name(name, dc.name)) post(inst, CNIP_EV_REGISTER, inst);
    dc.cs_ip = in.cs_ip;
    dc.cs_port = cs_port;
    dc.eto = in.eto;
    dc.ato = in.ato;
    std::memcpy(dc.secret, in.secret, sizeof dc.secret);
    std::memcpy(dc.name, name, sizeof dc.name);
    dc.dev_flags = in.dev_flags & (CNIP_DEV_MD5 | CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION);
    CNIP_DBG(CNIP_DBG_DEVICE, ": CC_SET: set DC from user (dev_flags = 0x%02x)\n", dc.dev_flags);
    if (cs_changed && inst->newcs_cb != nullptr) inst->newcs_cb(inst, &dc, inst->newcs_user);
    req->result = cnip_ccrtr_process_dc_data(inst);
    cnip_ccrtr_nvctx_chnl_cr_write(inst, 0);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  }
  if (req->items & CNIP_CFG_OPTIONS) {
    req->result = cnip_ccrtr_process_options(inst, &req->options);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  }
  if (req->items & CNIP_CFG_NAT) {
    uint32_t ip = req->nat.ip;
    uint16_t port = req->nat.port;
    if (ip == inst->own_ip || ip == 0) {
      ip = 0;
      port = 0;
    } else if (port == 0) {
      port = inst->own_port;
    }
    if (ip != inst->nat_ip || port != inst->nat_port) post(inst, CNIP_EV_REGISTER, inst);
    inst->nat_ip = ip;
    inst->nat_port = port;
    if (ip != 0) {
      dc.ip = ip;
      dc.port = port;
    } else {
      dc.ip = inst->own_ip;
      dc.port = inst->own_port;
    }
    cnip_ccrtr_process_dc_data(inst);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  }
  if (req->items & CNIP_CFG_OPSTATE_CB) {
    inst->opstate_cb = req->opstate_cb;
    inst->opstate_user = req->user;
    if (inst->opstate_cb != nullptr) {
      inst->opstate_cb(inst, cnip_ccrtr_xlate_opstate(inst->state, &dc), inst->opstate_user);
    }
  }
  if (req->items & CNIP_CFG_CFGUPD_CB) {
    inst->cfgupd_cb = req->dc_cb;
    inst->cfgupd_user = req->user;
    if (inst->cfgupd_cb != nullptr) inst->cfgupd_cb(inst, &dc, inst->cfgupd_user);
  }
  if (req->items & CNIP_CFG_NEWCS_CB) {
    inst->newcs_cb = req->dc_cb;
    inst->newcs_user = req->user;
  }
  if (req->items & CNIP_CFG_CN_CB) {
    inst->cn_cb = req->cn_cb;
    inst->cn_user = req->user;
  }
}

template <typename E>
bool copy_entries(E** to, uint16_t* to_cap, const E* from, uint16_t count, uint16_t cap) {
  *to = nullptr;
  *to_cap = 0;
  if (cap == 0) return true;
  *to = static_cast<E*>(std::calloc(cap, sizeof(E)));
  if (*to == nullptr) return false;
  *to_cap = cap;
  if (count != 0) std::memcpy(*to, from, size_t(count) * sizeof(E));
  return true;
}

void cnip_ccrtr_process_cc_qry(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req) {
  req->result = 0;
  if (req->items & CNIP_CFG_DC) req->dc = inst->dc;
  if (req->items & CNIP_CFG_OPTIONS) {
    req->options = cnip_ccrtr_options{inst->flags, inst->fixed_cs_ip, inst->fixed_cs_port, 0, inst->number};
  }
  if (req->items & CNIP_CFG_NAT) req->nat = cnip_ccrtr_nat{inst->nat_ip, inst->nat_port, 0};
  if (req->items & CNIP_CFG_CM) {
    const cnip_cm& cm = inst->cm;
    req->cm = cnip_cm{cm.datetime, cm.sl_datetime, cm.reserved, cm.count, 0, nullptr, 0, 0};
    if (!copy_entries(&req->cm.entries, &req->cm.capacity, cm.entries, cm.count, cm.capacity)) {
      req->cm.count = 0;
      req->result = -1;
    }
  }
  if (req->items & CNIP_CFG_SL) {
    const cnip_sl& sl = inst->sl;
    req->sl = cnip_sl{sl.datetime, sl.count, {0, 0, 0}, nullptr, 0, 0};
    if (!copy_entries(&req->sl.entries, &req->sl.capacity, sl.entries, sl.count, sl.capacity)) {
      req->sl.count = 0;
      req->result = -1;
    }
  }
  if (req->items & CNIP_CFG_CR) {
    const cnip_cr* found = cnip_ccrtr_cr_members_find(inst, req->cr.ucast_ip, req->cr.ucast_port);
    if (found != nullptr) {
      cnip_cri routing{};
      req->cr = *found;
      req->cr.cri = routing;
      req->result = cri_copy(&req->cr.cri, &found->cri) == 0 ? 1 : -1;
    } else {
      req->result = 0;
    }
  }
  if (req->items & CNIP_CFG_OPSTATE_CB) {
    req->opstate_cb = inst->opstate_cb;
    req->user = inst->opstate_user;
  }
}

}  // namespace

// ---------------------------------------------------------------- the owner thread

namespace {

struct cnip_ccrtr_start_arg {
  cnip_ccrtr_inst* inst;
  OssiSemId start_sem;
  int32_t result;
};

constexpr uint32_t kPollMs = 100;       // dispatcher without event wait
constexpr uint16_t kVendorWithPort = 1;  // the vendor code of a request naming a port

bool is_request(uint8_t type) {
  return type == CNIP_PKT_STAT_REQ || type == CNIP_PKT_DC_REQ || type == CNIP_PKT_CM_REQ || type == CNIP_PKT_SL_REQ ||
         type == CNIP_PKT_CR_REQ;
}

// SHDN: the own CR once more when it changed, then DONE.
uint32_t shut_down(cnip_ccrtr_inst* inst) {
  bool locked;
  {
    CriLock lock(inst);
    locked = (inst->cri_flags & CNIP_CRI_LOCKED) != 0;
  }
  if ((inst->flags & CNIP_IF_NO_SHDN_CR) == 0 && !locked && inst->state != CNIP_ST_ERROR) {
    if (rebuild(inst) > 0) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": send CR info before shutdown.\n");
      cnip_ccrtr_send_cr_pkt(inst);
    }
  }
  return CNIP_ST_DONE;
}

uint32_t cnip_ccrtr_process_event(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken, cnip_ccrtr_shdn** shdn) {
  *taken = false;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
      if (type == CNIP_PKT_DATA) {
        cnip_core_rcv_ip(inst, msg);
        *taken = true;
        return inst->state;
      }
      if (is_request(type)) {
        cnip_ccrtr_reply_to_request(inst, msg);
        return inst->state;
      }
      break;
    }
    case CNIP_EV_CC_SET:
      cnip_ccrtr_process_cc_set(inst, static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      req_done(static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      return inst->state;
    case CNIP_EV_CC_QRY:
      cnip_ccrtr_process_cc_qry(inst, static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      req_done(static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      return inst->state;
    case CNIP_EV_ETO:
      cnip_core_eto(inst);
      return inst->state;
    case CNIP_EV_WDT:
      OssiWdtTickle();
      cnip_rto_after(inst->wdt_timer, ms_ticks(CNIP_CCRTR_WDT_MS));
      return inst->state;
    case CNIP_EV_SYNCTO:
      inst->nv_write_open = 1;
      if (inst->nv_write_postponed) {
        cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
        cnip_ccrtr_nvctx_chnl_cr_write(inst, 0);
      }
      cnip_rto_after(inst->syncto_timer, CNIP_CCRTR_SYNCTO_S * time_ticks_per_second());
      return inst->state;
    case CNIP_EV_SHDN:
      if (*shdn == nullptr) {
        *shdn = static_cast<cnip_ccrtr_shdn*>(ev.ptr);
      } else if (ev.ptr != nullptr) {
        auto* other = static_cast<cnip_ccrtr_shdn*>(ev.ptr);
        if (other->sem != 0) _OssiSemRelease(other->sem);
        shdn_release(other);
      }
      return shut_down(inst);
    case CNIP_EV_KDI_RCV:
      cnip_core_route_cn_msg(inst, static_cast<cnip_msg*>(ev.ptr));
      *taken = true;
      return inst->state;
    default:
      break;
  }
  switch (inst->state) {
    case CNIP_ST_WAIT_DC:
      return cnip_ccrtr_state_wait_dc(inst, ev, taken);
    case CNIP_ST_IDLE:
      return cnip_ccrtr_state_idle(inst, ev, taken);
    case CNIP_ST_WAIT_RES:
      return cnip_ccrtr_state_wait_res(inst, ev, taken);
    case CNIP_ST_CR_ACK:
      return cnip_ccrtr_state_cr_ack(inst, ev, taken);
    case CNIP_ST_OFFNET:
      return cnip_ccrtr_state_offnet(inst, ev);
    default:
      return inst->state;
  }
}

void set_state(cnip_ccrtr_inst* inst, uint32_t state) {
  if (state == inst->state) return;
  CNIP_DBG(CNIP_DBG_DEVICE, ": state %s -> %s\n", cnip_ccrtr_state_name(inst->state), cnip_ccrtr_state_name(state));
  inst->state = state;
  if (inst->opstate_cb != nullptr) {
    inst->opstate_cb(inst, cnip_ccrtr_xlate_opstate(state, &inst->dc), inst->opstate_user);
  }
}

void handle(cnip_ccrtr_inst* inst, const evqueue_event& ev, cnip_ccrtr_shdn** shdn) {
  bool taken = false;
  uint32_t next = cnip_ccrtr_process_event(inst, ev, &taken, shdn);
  if (ev.type == CNIP_EV_CNIP_RCV && !taken) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
  set_state(inst, next);
}

// Up to ten entries of a queue; true when the last take delivered one.
bool drain_some(cnip_ccrtr_inst* inst, evqueue* q, bool cn, cnip_ccrtr_shdn** shdn) {
  for (int i = 0; i < CNIP_CCRTR_PASS_MAX; ++i) {
    if (inst->state == CNIP_ST_DONE) return false;
    evqueue_event ev{};
    if (evqueue_get(q, &ev) == 0) return false;
    if (cn) {
      if (ev.type == CNIP_EV_KDI_RCV) {
        cnip_core_route_cn_msg(inst, static_cast<cnip_msg*>(ev.ptr));
      } else {
        CNIP_CHECK(kSrc, false);
      }
    } else {
      handle(inst, ev, shdn);
    }
  }
  return true;
}

void cnip_ccrtr_sdl_dispatcher(cnip_ccrtr_inst* inst, cnip_ccrtr_shdn** shdn) {
  while (inst->state != CNIP_ST_DONE) {
    if (!inst->wait_failed) {
      uint32_t got = 0;
      int r = _OssiEventWait(CNIP_CCRTR_EV_CTL | CNIP_CCRTR_EV_CN | CNIP_CCRTR_EV_IP, &got, OSSI_EVENT_ANY,
                             OSSI_WAIT_FOREVER);
      if (r == OSSI_EBUSY) continue;
      if (r != OSSI_OK) {
        // The handles stay valid: the device keeps its queues served by
        // polling, in ERROR, until it is shut down.
        std::printf("%s: OssiEventWait failed: %d\n", __func__, r);
        std::fflush(stdout);
        inst->wait_failed = 1;
        set_state(inst, CNIP_ST_ERROR);
      }
    } else {
      _OssiThreadDelay(ms_ticks(kPollMs));
    }
    bool more = true;
    while (more && inst->state != CNIP_ST_DONE) {
      more = drain_some(inst, inst->ctl_queue, false, shdn);
      more = drain_some(inst, inst->cn_queue, true, shdn) || more;
      more = drain_some(inst, inst->ip_queue, false, shdn) || more;
      evqueue_unsave_all(inst->ctl_queue);
    }
  }
}

// Packet types the owner thread acts on.
bool handled_type(uint8_t type) {
  switch (type) {
    case CNIP_PKT_DATA:
    case CNIP_PKT_CM:
    case CNIP_PKT_SL:
    case CNIP_PKT_ACK:
    case CNIP_PKT_CR:
    case CNIP_PKT_DC:
    case CNIP_PKT_SEGMENT:
      return true;
    default:
      return is_request(type);
  }
}

void cnip_ccrtr_rcv_msg(cnip_msg* msg, void* user) {
  auto* inst = static_cast<cnip_ccrtr_inst*>(user);
  uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
  if (type != CNIP_PKT_DATA) ++inst->stat[CNIP_STW_RFC_RCVD];
  // Devices in the field send private types of their own (type 0xF7 to
  // their server, for one): they change nothing in any state, so they are
  // counted and dropped here, and a flood of them cannot fill the queue
  // that the channel's packets need.
  if (!handled_type(type)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": drop unknown msg 0x%02x from 0x%08x:%d\n", type, unsigned(msg->peer.ip),
             msg->peer.port);
    cnip_free_msg(msg);
    return;
  }
  evqueue_event ev{0, CNIP_EV_CNIP_RCV, 0, msg};
  int left = evqueue_add(inst->ip_queue, &ev);
  if (left < 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": IP queue full, drop msg 0x%02x\n", msg->pkt[CNIP_HDR_TYPE_OFS]);
    cnip_free_msg(msg);
    return;
  }
  if (left <= 15) rtems_task_wake_after(0);
}

// Vendor code 1 marks a standard request that names a port; above 0x7F
// the same code carries private types of other makers' devices (type 0xFB
// asks an unknown sender for its identity).  The device answers none:
// they are counted as the packets of its protocol received, and dropped.
void cnip_ccrtr_rcv_vendor1(cnip_msg* msg, void* user) {
  auto* inst = static_cast<cnip_ccrtr_inst*>(user);
  ++inst->stat[CNIP_STW_RFC_RCVD];
  CNIP_DBG(CNIP_DBG_DEVICE, ": drop unknown msg 0x%02x of vendor 1 from 0x%08x:%d\n", msg->pkt[CNIP_HDR_TYPE_OFS],
           unsigned(msg->peer.ip), msg->peer.port);
  cnip_free_msg(msg);
}

void cnip_ccrtr_init_mcast(cnip_ccrtr_inst* inst) {
  cnip_dc& dc = inst->dc;
  if (dc.mcast_cnt != 0 && dc.mcast.ip != 0) {
    if (dc.mcast.port == 0) dc.mcast.port = inst->own_port;
    if (cnip_demux_mcast_join(inst->demux, &dc.mcast) != 0) {
      dc.mcast_cnt = 0;
      dc.mcast = cnip_addr{};
    }
  } else {
    dc.mcast_cnt = 0;
    dc.mcast = cnip_addr{};
  }
  if (dc.mcast_cnt == 0) dc.cnip_flags &= uint8_t(~CNIP_CF_MCAST);
}

int cnip_ccrtr_start(cnip_ccrtr_inst* inst) {
  inst->workbuf = static_cast<uint8_t*>(std::malloc(CNIP_CCRTR_WORKBUF));
  if (inst->workbuf == nullptr) return -12;
  inst->workbuf_size = CNIP_CCRTR_WORKBUF;
  inst->ctl_queue = evqueue_alloc(4, inst->tid, CNIP_CCRTR_EV_CTL);
  inst->cn_queue = evqueue_alloc(6, inst->tid, CNIP_CCRTR_EV_CN);
  inst->ip_queue = evqueue_alloc(6, inst->tid, CNIP_CCRTR_EV_IP);
  if (inst->ctl_queue == nullptr || inst->cn_queue == nullptr || inst->ip_queue == nullptr) return -1;
  inst->rto_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_RTO);
  inst->cri_upd_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_CRI_UPD);
  inst->eto_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_ETO);
  inst->wdt_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_WDT);
  inst->syncto_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_SYNCTO);
  if (inst->rto_timer <= 0 || inst->cri_upd_timer <= 0 || inst->eto_timer <= 0 || inst->wdt_timer <= 0 ||
      inst->syncto_timer <= 0) {
    return -1;
  }
  uint8_t open = inst->dc.cnip_flags & CNIP_CF_TCP;
  if (cnip_demux_init(inst->own_ip, inst->own_port, open, cnip_ccrtr_rcv_msg, inst, &inst->demux) != 0) {
    inst->demux = nullptr;
    std::printf("ERR: cannot create DEMUX on port %d.\n", inst->own_port);
    std::fflush(stdout);
    inst->state = CNIP_ST_ERROR;
    return -1;
  }
  if (inst->own_port == 0) inst->own_port = inst->demux->port;
  cnip_demux_register_vendor(inst->demux, kVendorWithPort, cnip_ccrtr_rcv_vendor1, inst);
  if (inst->nat_ip != 0) {
    if (inst->nat_port == 0) inst->nat_port = inst->own_port;
    inst->dc.ip = inst->nat_ip;
    inst->dc.port = inst->nat_port;
  } else {
    inst->dc.ip = inst->own_ip;
    inst->dc.port = inst->own_port;
  }
  cnip_ccrtr_init_mcast(inst);
  cnip_ccrtr_nvctx_read(inst);
  if (cnip_ccrtr_nvctx_chnl_cr_read(inst) < 0) inst->state = CNIP_ST_ERROR;
  if (inst->auth_known) {
    // Before the first registration goes out.
    inst->dc.dev_flags = uint8_t((inst->dc.dev_flags & ~CNIP_DEV_MD5) | (inst->auth_md5 ? CNIP_DEV_MD5 : 0));
    std::memcpy(inst->dc.secret, inst->auth_secret, sizeof inst->dc.secret);
  }
  cnip_ccrtr_process_dc_data(inst);
  cnip_ccrtr_process_options(inst, nullptr);
  inst->req_id = 1;
  cnip_ccrtr_init_session(inst);
  inst->routing_mode = cnip_core_routing_mode_update(inst);
  {
    DispatchOff off;
    cnip_ccrtr_clear_stats(inst);
  }
  inst->nv_write_open = 1;
  inst->nv_write_postponed = 0;
  cnip_rto_after(inst->syncto_timer, ms_ticks(CNIP_CCRTR_SYNCTO_FIRST_MS));
  if (inst->state == CNIP_ST_ERROR) return -1;
  cnip_ccrtr_send_devreg(inst);
  cnip_ccrtr_rto_start(inst);
  inst->state = CNIP_ST_WAIT_DC;
  return 0;
}

void free_queue(evqueue* q) {
  if (q == nullptr) return;
  evqueue_unsave_all(q);
  evqueue_event ev{};
  while (evqueue_get(q, &ev) != 0) {
    switch (ev.type) {
      case CNIP_EV_CNIP_RCV:
      case CNIP_EV_KDI_RCV:
        cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
        break;
      case CNIP_EV_CC_SET:
      case CNIP_EV_CC_QRY:
        static_cast<cnip_ccrtr_cfg_req*>(ev.ptr)->result = -1;
        req_done(static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
        break;
      case CNIP_EV_SHDN:
        if (ev.ptr != nullptr) {
          auto* s = static_cast<cnip_ccrtr_shdn*>(ev.ptr);
          if (s->sem != 0) _OssiSemRelease(s->sem);
          shdn_release(s);
        }
        break;
      default:
        break;
    }
  }
  evqueue_free(q);
}

void del_timer(int* t) {
  if (*t > 0) cnip_rto_del(*t);
  *t = 0;
}

void cnip_ccrtr_teardown(cnip_ccrtr_inst* inst, bool wdt_started) {
  if (wdt_started) OssiWdtStop();
  del_timer(&inst->wdt_timer);
  if ((inst->flags & CNIP_IF_AUTO_CRI) && inst->auto_cri != 0) cnip_ccrtr_auto_cri_release(inst);
  if (inst->cri_sem != 0) {
    {
      CriLock lock(inst);
      for (cnip_cri& s : inst->cri) {
        if (!slot_used(s)) continue;
        cri_clear(&s);
        mark_free(&s);
      }
    }
    _OssiSemDelete(inst->cri_sem);
    inst->cri_sem = 0;
  }
  if (inst->cr_file != nullptr) {
    cnip_nvblm_close(inst->cr_file);
    inst->cr_file = nullptr;
  }
  drop_pending_request(inst);
  drop_pending_dc(inst);
  del_timer(&inst->rto_timer);
  del_timer(&inst->cri_upd_timer);
  del_timer(&inst->eto_timer);
  del_timer(&inst->syncto_timer);
  if (inst->demux != nullptr) cnip_demux_shutdown(inst->demux);
  inst->demux = nullptr;
  sntp_shutdown();
  free_queue(inst->ctl_queue);
  free_queue(inst->cn_queue);
  free_queue(inst->ip_queue);
  inst->ctl_queue = inst->cn_queue = inst->ip_queue = nullptr;
  cnip_ccrtr_nvctx_release(inst);
  cnip_core_reset_session(inst, 1, true);
  std::free(inst->cm.entries);
  std::free(inst->sl.entries);
  for (int i = 0; i < inst->cr_members_cnt; ++i) cri_clear(&inst->cr_members[i].cr.cri);
  std::free(inst->cr_members);
  cri_clear(&inst->own_cr.cri);
  std::free(inst->workbuf);
  {
    DispatchOff off;
    for (cnip_ccrtr_inst*& slot : cnip_ccrtr_ctx) {
      if (slot == inst) slot = nullptr;
    }
  }
  CNIP_DBG(CNIP_DBG_DEVICE, ": EXIT\n");
  std::memset(inst, 0, sizeof *inst);
  std::free(inst);
}

void cnip_ccrtr_process(uintptr_t, uintptr_t argv) {
  auto* sa = static_cast<cnip_ccrtr_start_arg*>(reinterpret_cast<void**>(argv)[0]);
  cnip_ccrtr_inst* inst = sa->inst;
  inst->tid = rtems_task_self();
  int result = cnip_ccrtr_start(inst);
  bool started = result == 0;
  bool wdt_started = false;
  cnip_ccrtr_shdn* shdn = nullptr;
  if (started) {
    sa->result = 0;
    _OssiSemRelease(sa->start_sem);
    sa = nullptr;  // the caller's, gone from here on
    wdt_started = OssiWdtStart(ms_ticks(CNIP_CCRTR_WDT_SUPERVISION_MS), nullptr) == OSSI_OK;
    cnip_rto_after(inst->wdt_timer, ms_ticks(CNIP_CCRTR_WDT_MS));
    cnip_ccrtr_sdl_dispatcher(inst, &shdn);
  }
  cnip_ccrtr_teardown(inst, wdt_started);
  cnip_rto_shutdown();
  cnip_msg_pool_free();
  if (!started) {
    sa->result = result;
    _OssiSemRelease(sa->start_sem);
  } else if (shdn != nullptr) {
    if (shdn->sem != 0) _OssiSemRelease(shdn->sem);
    shdn_release(shdn);
  }
}

}  // namespace

// ---------------------------------------------------------------- creation, lookup, shutdown

int32_t cnip_ccrtr_init(int32_t number, const cnip_ccrtr_init_cfg* start, cnip_ccrtr_inst** handle) {
  if (start == nullptr || handle == nullptr) return -1;
  if (number < 0 && (start->flags & CNIP_IF_VOLATILE) == 0) return -1;
  if (_OssiExec(nullptr, 0, 0, nullptr, 0) != OSSI_OK) {
    say("ERR: can't init OSSI!\n");
    return -1;
  }
  auto* inst = static_cast<cnip_ccrtr_inst*>(std::calloc(1, sizeof(cnip_ccrtr_inst)));
  if (inst == nullptr) return -1;
  inst->number = number;
  inst->tag = CNIP_CCRTR_TAG;
  if (number >= 0) {
    bool running = false, placed = false;
    {
      DispatchOff off;
      for (cnip_ccrtr_inst* i : cnip_ccrtr_ctx) running = running || (valid(i) && i->number == number);
      for (int k = 0; !running && !placed && k < CNIP_CCRTR_INSTANCES; ++k) {
        if (cnip_ccrtr_ctx[k] == nullptr) {
          cnip_ccrtr_ctx[k] = inst;
          placed = true;
        }
      }
    }
    if (running) CNIP_DBG(CNIP_DBG_DEVICE, ": CC instance %d already started.\n", int(number));
    if (!placed) {
      if (!running) CNIP_DBG(CNIP_DBG_DEVICE, ": Cannot allocate instance %d.\n", int(number));
      std::free(inst);
      return -1;
    }
  }
  inst->own_ip = start->ip;
  inst->own_port = start->port;
  if (start->nat_ip != 0) {
    inst->nat_ip = start->nat_ip;
    inst->nat_port = start->nat_port != 0 ? start->nat_port : start->port;
  }
  inst->dc.ip = start->ip;
  inst->dc.port = start->port;
  inst->dc.node_type = start->node_type != 0 ? start->node_type : 1;
  inst->own_cr.node_type = inst->dc.node_type;
  inst->fixed_cs_ip = start->cs_ip;
  inst->fixed_cs_port = start->cs_port;
  inst->dc.cnip_flags = CNIP_CF_START;
  if (start->flags & CNIP_IF_TCP) inst->dc.cnip_flags |= CNIP_CF_TCP;
  if (start->mcast_cnt != 0) {
    inst->dc.cnip_flags |= CNIP_CF_MCAST;
    inst->dc.mcast_cnt = 1;
    inst->dc.mcast = start->mcast;
  }
  inst->dc.dev_flags = 0;
  inst->flags = start->flags;
  inst->member_limit = start->member_limit;
  inst->clock_cb = start->clock_cb;
  inst->clock_user = start->clock_user;
  if (inst->clock_cb != nullptr) inst->flags &= ~CNIP_IF_SNTP_SET_CLOCK;
  inst->auth_known = start->auth_known;
  inst->auth_md5 = start->auth_md5 != 0 ? 1 : 0;
  std::memcpy(inst->auth_secret, start->auth_secret, sizeof inst->auth_secret);
  for (cnip_cri& s : inst->cri) mark_free(&s);

  auto undo = [&](bool pool, bool rto) {
    if (rto) cnip_rto_shutdown();
    if (pool) cnip_msg_pool_free();
    if (inst->cri_sem != 0) _OssiSemDelete(inst->cri_sem);
    {
      DispatchOff off;
      for (cnip_ccrtr_inst*& slot : cnip_ccrtr_ctx) {
        if (slot == inst) slot = nullptr;
      }
    }
    std::free(inst);
    return -1;
  };
  if (_OssiSemCreate(&inst->cri_sem, 1) != OSSI_OK) {
    inst->cri_sem = 0;
    return undo(false, false);
  }
  cnip_ccrtr_start_arg sa{inst, 0, -1};
  if (_OssiSemCreate(&sa.start_sem, 0) != OSSI_OK) return undo(false, false);
  if (cnip_msg_pool_init() != 0) {
    _OssiSemDelete(sa.start_sem);
    return undo(false, false);
  }
  if (cnip_rto_init() != 0) {
    _OssiSemDelete(sa.start_sem);
    return undo(true, false);
  }
  void* argv[1] = {&sa};
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_CCRTR_PRIORITY, CNIP_CCRTR_STACK, cnip_ccrtr_process, 1,
                        reinterpret_cast<uintptr_t>(argv)) != OSSI_OK) {
    _OssiSemDelete(sa.start_sem);
    return undo(true, true);
  }
  inst->tid = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    _OssiSemDelete(sa.start_sem);
    return undo(true, true);
  }
  _OssiSemObtain(sa.start_sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(sa.start_sem);
  // A failed start: the thread has released the instance, the message
  // pool and the timer service.
  if (sa.result != 0) return sa.result;
  *handle = inst;
  return 0;
}

int32_t cnip_ccrtr_open(int32_t number, cnip_ccrtr_inst** handle) {
  _OssiExec(nullptr, 0, 0, nullptr, 0);
  cnip_ccrtr_inst* found = nullptr;
  if (number >= 0) {
    DispatchOff off;
    for (cnip_ccrtr_inst* i : cnip_ccrtr_ctx) {
      if (valid(i) && i->number == number) found = i;
    }
  }
  if (handle != nullptr) *handle = found;
  if (found == nullptr) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": instance %d not found.\n", int(number));
    return -22;
  }
  return 0;
}

int32_t cnip_ccrtr_close(int32_t value) { return value; }

int32_t cnip_ccrtr_shutdown(cnip_ccrtr_inst* handle) {
  if (!valid(handle)) return 0;
  auto* s = static_cast<cnip_ccrtr_shdn*>(std::calloc(1, sizeof(cnip_ccrtr_shdn)));
  if (s != nullptr && _OssiSemCreate(&s->sem, 0) != OSSI_OK) {
    std::free(s);
    s = nullptr;
  }
  uint32_t deadline = rtems_clock_ticks_since_boot() + ms_ticks(CNIP_CCRTR_SHDN_MS);
  if (s != nullptr) s->refs = 2;
  // A full control queue is drained by the thread: try again until the
  // time is up.
  bool posted = false;
  while (!(posted = post(handle, CNIP_EV_SHDN, s) >= 0)) {
    if (int32_t(deadline - rtems_clock_ticks_since_boot()) <= 0) break;
    rtems_task_wake_after(ms_ticks(10));
  }
  if (s == nullptr) return -1;  // the thread ends, but nothing tells when
  if (!posted) {
    _OssiSemDelete(s->sem);
    std::free(s);
    return -62;
  }
  int32_t left = int32_t(deadline - rtems_clock_ticks_since_boot());
  if (left <= 0 || _OssiSemObtain(s->sem, uint32_t(left)) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: CC shutdown timed out. Keeping sem!\n");
    shdn_release(s);
    return -62;
  }
  shdn_release(s);
  return 0;
}

// ---------------------------------------------------------------- synchronous calls

namespace {

cnip_ccrtr_cfg_req* new_req(uint16_t items) {
  auto* req = static_cast<cnip_ccrtr_cfg_req*>(std::calloc(1, sizeof(cnip_ccrtr_cfg_req)));
  if (req == nullptr) return nullptr;
  req->items = items;
  req->refs = 2;
  return req;
}

// Posts the request and waits for the owner thread: 0 when it answered
// (its result in the request, which the caller then releases); -62 after
// the time-out and -1 when it could not be posted, the caller's part of
// the request released in both cases.
int32_t cnip_ccrtr_config_event_sync(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req, uint8_t type) {
  if (_OssiSemCreate(&req->sem, 0) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: can't create semaphore.\n");
    std::free(req);
    return -1;
  }
  if (post(inst, type, req) < 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: control queue full.\n");
    _OssiSemDelete(req->sem);
    std::free(req);
    return -1;
  }
  if (_OssiSemObtain(req->sem, ms_ticks(CNIP_CCRTR_API_MS)) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: operation timed out. Keeping wait sem!\n");
    req_release(req);
    return -62;
  }
  return 0;
}

// Runs the request; the handler's result, -62 or -1.  `out` copies what
// the request carries back while the request is still held.
template <typename F>
int32_t run_request(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req, uint8_t type, F&& out) {
  if (req == nullptr) return -1;
  int32_t s = cnip_ccrtr_config_event_sync(inst, req, type);
  if (s != 0) return s;
  int32_t r = out(req);
  req_release(req);
  return r;
}

int32_t result_of(const cnip_ccrtr_cfg_req* req) { return req->result; }

template <typename E>
bool grow_list(E** entries, uint16_t* capacity, uint16_t wanted) {
  if (*capacity >= wanted) return true;
  void* grown = std::realloc(*entries, size_t(wanted) * sizeof(E));
  if (grown == nullptr) return false;
  *entries = static_cast<E*>(grown);
  *capacity = wanted;
  return true;
}

}  // namespace

int32_t cnip_ccrtr_config_get(cnip_ccrtr_inst* handle, cnip_dc* dc) {
  if (!valid(handle) || dc == nullptr) return -1;
  return run_request(handle, new_req(CNIP_CFG_DC), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    *dc = req->dc;
    return req->result;
  });
}

int32_t cnip_ccrtr_config_set(cnip_ccrtr_inst* handle, const cnip_dc* dc) {
  if (!valid(handle) || dc == nullptr) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_DC);
  if (req != nullptr) req->dc = *dc;
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_ccrtr_options_get(cnip_ccrtr_inst* handle, cnip_ccrtr_options* options) {
  if (!valid(handle) || options == nullptr) return -1;
  return run_request(handle, new_req(CNIP_CFG_OPTIONS), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    *options = req->options;
    return req->result;
  });
}

int32_t cnip_ccrtr_options_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_options* options) {
  if (!valid(handle) || options == nullptr) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_OPTIONS);
  if (req != nullptr) req->options = *options;
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_ccrtr_cm_get(cnip_ccrtr_inst* handle, cnip_cm* cm) {
  if (!valid(handle) || cm == nullptr) return -1;
  if ((cm->capacity == 0) != (cm->entries == nullptr)) return -1;
  return run_request(handle, new_req(CNIP_CFG_CM), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    const cnip_cm& in = req->cm;
    cm->datetime = in.datetime;
    cm->sl_datetime = in.sl_datetime;
    cm->reserved = in.reserved;
    if (req->result < 0 || !grow_list(&cm->entries, &cm->capacity, in.capacity)) {
      cm->count = 0;
      return int32_t(-1);
    }
    cm->count = in.count;
    if (in.count != 0) std::memcpy(cm->entries, in.entries, size_t(in.count) * sizeof(cnip_cm_entry));
    return req->result;
  });
}

int32_t cnip_ccrtr_sl_get(cnip_ccrtr_inst* handle, cnip_sl* sl) {
  if (!valid(handle) || sl == nullptr) return -1;
  if ((sl->capacity == 0) != (sl->entries == nullptr)) return -1;
  return run_request(handle, new_req(CNIP_CFG_SL), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    const cnip_sl& in = req->sl;
    sl->datetime = in.datetime;
    if (req->result < 0 || !grow_list(&sl->entries, &sl->capacity, in.capacity)) {
      sl->count = 0;
      return int32_t(-1);
    }
    sl->count = in.count;
    if (in.count != 0) std::memcpy(sl->entries, in.entries, size_t(in.count) * sizeof(cnip_sl_entry));
    return req->result;
  });
}

int32_t cnip_ccrtr_nat_get(cnip_ccrtr_inst* handle, cnip_ccrtr_nat* nat) {
  if (!valid(handle) || nat == nullptr) return -1;
  return run_request(handle, new_req(CNIP_CFG_NAT), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    *nat = req->nat;
    return req->result;
  });
}

int32_t cnip_ccrtr_nat_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_nat* nat) {
  if (!valid(handle) || nat == nullptr) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_NAT);
  if (req != nullptr) req->nat = *nat;
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_ccrtr_cr_get(cnip_ccrtr_inst* handle, const cnip_ccrtr_dev_addr* device, cnip_cr* cr) {
  if (!valid(handle) || cr == nullptr) return -1;
  cr->ucast_ip = device != nullptr ? device->ip : 0;
  cr->ucast_port = device != nullptr && device->ip != 0 ? device->port : 0;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_CR);
  if (req != nullptr) {
    req->cr.ucast_ip = cr->ucast_ip;
    req->cr.ucast_port = cr->ucast_port;
  }
  return run_request(handle, req, CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* r) {
    if (r->result != 1) {
      cri_clear(&cr->cri);
      return r->result;
    }
    cnip_cri routing = cr->cri;
    *cr = r->cr;
    cr->cri = routing;
    return cri_copy(&cr->cri, &r->cr.cri) == 0 ? int32_t(1) : int32_t(-1);
  });
}

int32_t cnip_cc_register_opstate_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_opstate_cb cb, void* user) {
  if (!valid(handle)) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_OPSTATE_CB);
  if (req != nullptr) {
    req->opstate_cb = cb;
    req->user = user;
  }
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_cc_register_cfgupd_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user) {
  if (!valid(handle)) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_CFGUPD_CB);
  if (req != nullptr) {
    req->dc_cb = cb;
    req->user = user;
  }
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_cc_register_newcs_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user) {
  if (!valid(handle)) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_NEWCS_CB);
  if (req != nullptr) {
    req->dc_cb = cb;
    req->user = user;
  }
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_ccrtr_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb cb, void* user) {
  if (!valid(handle)) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_CN_CB);
  if (req != nullptr) {
    req->cn_cb = cb;
    req->user = user;
  }
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

// ---------------------------------------------------------------- direct calls

int32_t cnip_cc_register_vendor(cnip_ccrtr_inst* handle, uint16_t vendor, cnip_demux_rcv_cb cb, void* user) {
  if (!valid(handle)) return -1;
  return cnip_demux_register_vendor(handle->demux, vendor, cb, user);
}

int32_t cnip_cc_register_nonauth_msg(cnip_ccrtr_inst* handle, uint16_t vendor, uint8_t type) {
  if (!valid(handle)) return -1;
  return cnip_demux_register_nonauth_msg(handle->demux, vendor, type);
}

int32_t cnip_cc_xmt_vendor_msg(cnip_ccrtr_inst* handle, cnip_msg* msg) {
  if (!valid(handle)) return -1;
  return cnip_demux_xmt_msg(handle->demux, msg);
}

void cnip_ccrtr_set_clock_change(cnip_ccrtr_inst*, int32_t step_ms) { sntp_set_clock_change(step_ms); }

// ---------------------------------------------------------------- the chip interface's CN/IP port

namespace {

const KdiCnipServices kServices = {
    .ccrtr_open = cnip_ccrtr_open,
    .cri_register = cnip_cc_cri_register,
    .cri_set = cnip_cc_cri_set,
    .cri_release = cnip_cc_cri_release,
    .register_from_channel = cnip_core_register_cn_cb,
    .send_to_channel = cnip_core_rcv_cn,
    .get_stat = cnip_core_get_stat,
    .options_get = cnip_ccrtr_options_get,
    .options_set = cnip_ccrtr_options_set,
};

// Between test runs in one process: no instance is left over.
void reset_cc_rtr() {
  for (cnip_ccrtr_inst*& slot : cnip_ccrtr_ctx) slot = nullptr;
}

}  // namespace

void cnip_cc_rtr_startup() { KdiCnipRegister(&kServices); }

BSP_STARTUP_ENTRY(cnip_cc_rtr, "cnip_cc_rtr", 60, cnip_cc_rtr_startup, reset_cc_rtr);
