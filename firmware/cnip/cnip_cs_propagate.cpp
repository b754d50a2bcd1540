// Update propagation and the answers to list requests.
#include "firmware/cnip/cnip_cs_propagate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_chnl.h"
#include "firmware/cnip/cnip_cs_lists.h"
#include "firmware/cnip/cnip_cs_msg.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_cs_state.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "cnip_cs_propagate";
constexpr uint32_t kSnapshotsMax = 64;    // segmented answers held at once
constexpr uint32_t kSnapshotIdleS = 30;   // a fetch idle this long is forgotten

bool cnip_cs_update_dc_needed(const cnip_chnl* chnl, const cnip_devctx* d) {
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  return d->dc_datetime == 0 || d->cm_datetime < chnl->cm->datetime || d->sl_datetime < sl_dt ||
         (d->state_flags & CNIP_CSDEV_DC_UPDATE) != 0;
}

void cnip_cs_chnl_purge_members(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  for (uint32_t i = 0; i < chnl->members;) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->state == CNIP_CSDEV_DONE && ((d->flags & CNIP_CSDEV_AUTO) || cnip_cs_is_special(chnl))) {
      cnip_cs_devctx_del(cs, chnl, d);
      continue;
    }
    ++i;
  }
}

}  // namespace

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

namespace {

void cnip_chnl_check_nvctx_update(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  if (chnl->stored_cm_datetime < chnl->cm->datetime || chnl->stored_sl_datetime < sl_dt) {
    cnip_cs_nvctx_chnl_write(cs, chnl);
  }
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
// time, naming the fetch in each request's datetime: either the datetime
// of its first request, or the datetime of the list it collects (which
// the first segment told it).  Every segment of one fetch is cut from the
// list as it stood at the fetch's first request, so that a channel
// changing in between never hands the device a mix of two lists, nor the
// next segment of a newer list than the one it collects.  A request for
// the first segment, or with a datetime that names neither, starts a new
// fetch (devices without a clock send the same datetime in every request).
cnip_msg* list_answer(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t req_type, const cnip_req* r) {
  uint8_t type = req_type == CNIP_PKT_CM_REQ ? CNIP_PKT_CM : CNIP_PKT_SL;
  cnip_cs_snapshot* sn = dev->snap;
  if (sn != nullptr && r->seg > 0 && sn->type == type &&
      (sn->req_datetime == r->datetime || sn->list_datetime == r->datetime)) {
    sn->last_use = rtems_clock_ticks_since_boot();
    return cnip_clone_msg(sn->answer);
  }
  cnip_cs_snapshot_drop(cs, dev);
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
    if (d->snap != nullptr && now - d->snap->last_use >= keep) cnip_cs_snapshot_drop(cs, d);
  }
}

}  // namespace

void cnip_cs_propagate_next_in_a_second(cnip_cs_ctx* cs) { cnip_rto_after(cs->tick, time_ticks_per_second()); }

int cnip_cs_propagate_updates(cnip_cs_ctx* cs) {
  // Armed before the work: the passes begin a second apart, however long
  // one takes.
  cnip_cs_propagate_next_in_a_second(cs);
  for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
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
  uint8_t type = cnip_cs_msg_type(msg);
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
  int at = cnip_cs_find_uid(chnl, dev_uid);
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
  cnip_cs_msg_to(answer, cnip_csdev_cc_dest_from_cs(cs, dev));
  int len = cnip_rd16(answer->pkt + CNIP_HDR_SIZE_OFS);
  CNIP_DBG(CNIP_DBG_CS, ": send response 0x%02x, len=%d to '%s' (0x%08x:%d).\n", unsigned(cnip_cs_msg_type(answer)), len,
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
