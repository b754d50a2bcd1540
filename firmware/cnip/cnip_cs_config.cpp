// The configuration requests carried out on the owner thread.
#include "firmware/cnip/cnip_cs_config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_lists.h"
#include "firmware/cnip/cnip_cs_chnl.h"
#include "firmware/cnip/cnip_cs_propagate.h"
#include "firmware/cnip/cnip_cs_reg.h"
#include "firmware/cnip/cnip_cs_state.h"
#include "firmware/cnip/cnip_cs_msg.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_nvmem.h"

namespace {

// Carries out configuration changes and queries that arrive as events holding a request. Two
// dispatchers, one for changes and one for queries, switch on the request's op, write its result
// and then report the call done, so whoever posted it finds the answer in the request. Changes
// update the channel table and member records first, then the stored copy, and often pass lists on
// or restart a member on the way. Members are addressed by UID and channels by index; an index may
// name another channel after an addition or deletion, while a UID stays with its member.
constexpr const char* kSrc = "cnip_cs_config";

}  // namespace

// ---------------------------------------------------------------- configuration requests

namespace {

// Returns the lowest free UID, or 0 when the range is used up. UIDs in kept_uids count as taken
// even though no loaded channel has them. The end is exclusive and depends on whether the server
// is volatile.
uint32_t cnip_cs_new_chnl_uid(cnip_cs_ctx* cs) {
  uint32_t end = (cs->flags & CNIP_CS_VOLATILE) ? CNIP_CS_CHNL_UID_END_VOLATILE : CNIP_CS_CHNL_UID_END;
  for (uint32_t uid = CNIP_CS_FIRST_CHNL_UID; uid < end; uid += CNIP_CS_CHNL_UID_STEP) {
    bool used = cnip_cs_access_chnl_uid(cs, uid) != nullptr;
    for (uint32_t i = 0; i < cs->kept_cnt && !used; ++i) used = cs->kept_uids[i] == uid;
    if (!used) return uid;
  }
  return 0;
}

// Looks at ordinary channels only; members waiting in a special channel do not count.
bool any_member(const cnip_cs_ctx* cs) {
  for (uint32_t i = 0; i < cs->num_chnls; ++i) {
    if (cs->chnls[i].members > 0) return true;
  }
  return false;
}

// Takes over the NAT address, NAT port and API flags; the other fields of cfg are ignored. A
// changed NAT address or port is refused with -22 while an ordinary channel has members, but the
// flags alone can change at any time.
int set_cs(cnip_cs_ctx* cs, const cnip_cs_config* cfg) {
  if ((cfg->nat_ip != cs->nat_ip || cfg->nat_port != cs->nat_port) && any_member(cs)) return -22;
  CNIP_DBG(CNIP_DBG_CS, ": update NAT address to 0x%08x:%d\n", unsigned(cfg->nat_ip), int(cfg->nat_port));
  cs->nat_ip = cfg->nat_ip;
  cs->nat_port = cfg->nat_port;
  // Bits outside CNIP_CS_API_FLAGS are the server's own and keep their value, whatever the caller
  // passes.
  cs->flags = uint16_t((cs->flags & ~CNIP_CS_API_FLAGS) | (cfg->flags & CNIP_CS_API_FLAGS));
  cnip_cs_nvctx_sync(cs);
  return 0;
}

// Replaces all the settings below at once, so the caller must fill in the whole structure,
// including those it wants to keep. UID and capacity cannot be changed here.
int set_chnl(cnip_cs_ctx* cs, uint32_t index, const cnip_cs_chnl_info* info) {
  cnip_chnl* chnl = cnip_cs_access_chnl(cs, index);
  // The deletion channel keeps its settings: its MD5 flag would switch the
  // authentication of the whole endpoint.
  if (chnl == nullptr || cnip_cs_is_special(chnl)) return -1;
  chnl->md5 = info->md5 != 0 ? 1 : 0;
  chnl->cto = info->cto;
  chnl->ts_ip[0] = info->ts_ip[0];
  chnl->ts_ip[1] = info->ts_ip[1];
  chnl->ts_port[0] = info->ts_port[0];
  chnl->ts_port[1] = info->ts_port[1];
  std::memcpy(chnl->secret, info->secret, 16);
  cnip_cs_take_name(chnl->name, info->name);
  cnip_demux_set_security(cs->demux, chnl->md5, chnl->secret, 16);
  // The list gets a new datetime before it is passed on, so that what goes out carries the new
  // one. The store is written last and so holds the final state.
  chnl->cm->datetime = cnip_cs_update_datetime(chnl->cm->datetime);
  cnip_cs_chnl_propagate_lists(cs, chnl);
  cnip_cs_propagate_next_in_a_second(cs);
  cnip_cs_nvctx_chnl_write(cs, chnl);
  return 0;
}

// Adds an empty channel under the lowest free UID. Of info, which may be null, only the name is
// used; the other settings need a later set request. The result is 0 or -1, not the new index.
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
  // Taken after the insertion, which may have moved the table.
  cnip_chnl* chnl = &cs->chnls[idx];
  if (cnip_cs_chnl_init(cs, chnl, uid, cs->max_members, cs->max_dcbufs) < 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl add: error initializing new channel.\n");
    cnip_cs_chnl_shutdown(cs, chnl);
    // Undoes the insertion. With 2 ordinary channels and 1 special one, the new channel had index
    // 2 and the special one 3: one record moves back to 2, the count drops, and the total, now 3,
    // is the index of the slot to clear.
    std::memmove(&cs->chnls[idx], &cs->chnls[idx + 1], sizeof(cnip_chnl) * (cnip_cs_num_all_chnls(cs) - uint32_t(idx) - 1));
    --cs->num_chnls;
    std::memset(&cs->chnls[cnip_cs_num_all_chnls(cs)], 0, sizeof(cnip_chnl));
    return -1;
  }
  cnip_cs_nvctx_sync(cs);
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID 0x%08x added (num_chnls=%d, num_spchnls=%d)\n", unsigned(uid),
           int(cs->num_chnls), int(cs->num_spchnls));
  cnip_cs_take_name(chnl->name, info != nullptr ? info->name : nullptr);
  cnip_cs_nvctx_chnl_write(cs, chnl);
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID 0x%08x '%s' added.\n", unsigned(uid), chnl->name);
  return 0;
}

// A special channel is reported as not existing, and one with members is refused, so members must
// be moved or deleted first. The indexes of later channels drop by one.
int cnip_cs_chnl_del_internal(cnip_cs_ctx* cs, uint32_t index) {
  cnip_chnl* chnl = cnip_cs_access_chnl(cs, index);
  if (chnl == nullptr || cnip_cs_is_special(chnl)) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl del: chnl idx %u does not exist.\n", unsigned(index));
    return -1;
  }
  if (chnl->members > 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl del: chnl not empty.\n");
    return -1;
  }
  // Must come before the shutdown, which closes the channel's store and zeroes its UID.
  cnip_cs_nvctx_chnl_del(cs, chnl);
  cnip_cs_chnl_shutdown(cs, chnl);
  uint32_t all = cnip_cs_num_all_chnls(cs);
  // The total still includes the deleted channel: with 4 channels and index 1, two records move
  // down and slot 3 is cleared.
  std::memmove(&cs->chnls[index], &cs->chnls[index + 1], sizeof(cnip_chnl) * (all - index - 1));
  std::memset(&cs->chnls[all - 1], 0, sizeof(cnip_chnl));
  --cs->num_chnls;
  cnip_cs_nvctx_sync(cs);
  CNIP_DBG(CNIP_DBG_CS, ": chnl idx %u deleted.\n", unsigned(index));
  return 0;
}

// Takes one of two ways. If the addresses stay the same and the LOCAL flag is not asked for, name
// and flags are replaced without a restart; otherwise the addresses are set and the member
// registers anew. Refusals give -22.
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
  // A NAT port of 0 means "same as port", matching how member_info_fill reports it.
  uint16_t nat_port = info->nat_port != 0 ? info->nat_port : port;
  if (nat_ip == 0) nat_port = dev->nat_port;
  // The mark is scratch space for the mode calculation and must not come in from a caller.
  uint16_t flags = uint16_t(info->flags & ~CNIP_CSDEV_MARK);
  char name[16];
  cnip_cs_take_name(name, info->name);
  // Without a NAT address the NAT port has no meaning, so a difference there is not a change.
  bool same = ip == dev->ip && port == dev->port && nat_ip == dev->nat_ip && (nat_ip == 0 || nat_port == dev->nat_port);
  // A local member's address follows the server's, so a request that would alter it is refused.
  if ((dev->flags & CNIP_CSDEV_LOCAL) && !same) return -22;
  if (same && !(flags & CNIP_CSDEV_LOCAL)) {
    std::memcpy(dev->name, name, 16);
    dev->flags = flags;
    dev->state_flags |= CNIP_CSDEV_DC_UPDATE;
    cnip_cs_nvctx_chnl_write(cs, chnl);
    return 0;
  }
  // Kept because the address update may move or delete records; the member is then found again by
  // UID.
  uint32_t uid = dev->uid;
  if (flags & CNIP_CSDEV_LOCAL) {
    dev->flags = flags;
    cnip_cs_devctx_local_addr_update(cs, chnl, &dev);
    if (dev == nullptr) return -22;
  } else {
    // Checked before the first write, so a clash leaves the member as it was.
    if (cnip_chnl_check_address_ambiguity(chnl, ip, port, nat_ip, dev) != nullptr) return -22;
    cnip_chnl_devctx_set_ip(chnl, dev, ip, port, nat_ip, nat_port);
  }
  int at = cnip_cs_find_uid(chnl, uid);
  if (at < 0) return -22;
  dev = &chnl->devs[at];
  std::memcpy(dev->name, name, 16);
  dev->flags = flags;
  // The restart clears the member's datetimes, so the channel is stored after it.
  cnip_cs_devctx_restart(cs, chnl, dev);
  cnip_cs_nvctx_chnl_write(cs, chnl);
  return 0;
}

// Deletion normally has two steps: the member moves to the deletion channel and is removed from
// there later. It is removed at once if that channel does not exist, if the member is already in
// it, or if the move fails.
int cnip_cs_member_del_internal(cnip_cs_ctx* cs, uint32_t uid) {
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, uid, &chnl);
  if (dev == nullptr) return -22;
  cnip_chnl* del = cnip_cs_access_chnl_uid(cs, CNIP_CS_DEL_CHNL_UID);
  // Starts as a failure, so that a move never attempted falls into the direct deletion below.
  int r = -1;
  if (del != nullptr && del != chnl) r = cnip_cs_devctx_move(cs, chnl, del, &dev);
  if (r < 0 || dev == nullptr) {
    if (dev == nullptr) dev = cnip_cs_access_devctx_uid(cs, uid, &chnl);
    // The member vanished during the move, which is what the caller wanted, so this counts as
    // success.
    if (dev == nullptr) return 0;
    return cnip_cs_devctx_del(cs, chnl, dev);
  }
  // A member with a datetime gets a newer one and an update event in the deletion channel; at 0
  // there is nothing to supersede.
  if (dev->dc_datetime != 0) {
    dev->dc_datetime = cnip_cs_update_datetime(dev->dc_datetime);
    cnip_cs_internal_event(cs, del, dev, CNIP_CS_EV_UPD_DC);
  }
  return 0;
}

// Moving a member to the channel it is already in succeeds without doing anything. Positive
// results of the move are turned into 0, so callers see 0 or a negative code.
int cnip_cs_member_move_internal(cnip_cs_ctx* cs, uint32_t uid, uint32_t index) {
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, uid, &chnl);
  cnip_chnl* to = cnip_cs_access_chnl(cs, index);
  if (dev == nullptr || to == nullptr) return -22;
  if (to == chnl) return 0;
  int r = cnip_cs_devctx_move(cs, chnl, to, &dev);
  return r < 0 ? r : 0;
}

// The flag is changed before cnip_cs_devctx_enable runs, so that call already finds the wanted
// setting in the record. An unknown UID gives -1 here, not the -22 of the other member requests.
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

}  // namespace

// A case must leave with break, not return: the completion call at the end is shared, and without
// it the request would not be reported done. Only a null request returns early, as there is
// nothing to complete.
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
      // A callback is accepted only while none is set, so replacing one takes two requests: null
      // first, then the new one. Null is accepted even if none was set.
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
    case CNIP_CS_OP_FLUSH: {
      // Every channel's file, then the context's area (shadow mode).
      req->result = 0;
      for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
        // A failed flush sets the result but does not end the loop, so the remaining channels
        // still get their turn.
        if (cnip_nvblm_flush(cs->chnls[i].nvblm, req->arg1) != 0) req->result = -62;
      }
      if (OssiNvMemSettle(req->arg1) != OSSI_OK) req->result = -62;
      break;
    }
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
      // The demultiplexer is asked first; if it refuses, the server's vendor fields stay empty and
      // a later attempt is still possible.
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
      // Two values share arg1: the low 16 bits and the 8 bits above them. 0x00021234 passes 0x1234
      // and 0x02.
      req->result = cnip_demux_register_nonauth_msg(cs->demux, uint16_t(req->arg1), uint8_t(req->arg1 >> 16));
      break;
    default:
      CNIP_CHECK(kSrc, req->op <= CNIP_CS_OP_NONAUTH_MSG && req->op != 4 && req->op != 7 && req->op != 15);
      break;
  }
  cnip_cs_call_done(cnip_cs_call_of(req));
}

namespace {

// Fills a caller's record from a member. The cr pointer in it belongs to the caller and must be
// valid or null beforehand, since it is carried over the clearing.
void member_info_fill(cnip_cs_ctx* cs, const cnip_chnl* chnl, const cnip_devctx* d, cnip_cs_member_info* out) {
  cnip_cr* cr = out->cr;
  std::memset(out, 0, sizeof *out);
  out->cr = cr;
  out->uid = d->uid;
  out->cfg_state = cnip_cs_devctx_cfg_state(cs, d);
  out->ip = d->ip;
  out->port = d->port;
  // A NAT port equal to the port is reported as 0. Port 5000 with NAT port 5000 reads as 0, and an
  // update that sends this back gets 5000 again.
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

// Reads one member and, if the caller supplied a cr, its stored cr record too. The result is -2
// for an unknown UID, -3 for a step beyond the array, -12 without memory and -10000 for an
// unreadable record; in the last two cases the member's data is already filled in.
int cnip_cs_member_get_internal(cnip_cs_ctx* cs, cnip_cs_api_req* req) {
  auto* out = static_cast<cnip_cs_member_info*>(req->data);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* d = cnip_cs_access_devctx_uid(cs, req->arg1, &chnl);
  if (d == nullptr) return -2;
  if (req->arg3 != 0) {
    // arg3 is a signed step in UID order, which lets a caller walk the channel. From index 2 a
    // step of -1 gives index 1; from index 0 it gives -3.
    int at = cnip_cs_dev_index(chnl, d) + req->arg3;
    if (at < 0 || uint32_t(at) >= chnl->members) return -3;
    d = &chnl->devs[at];
  }
  member_info_fill(cs, chnl, d, out);
  if (out->cr == nullptr) return 0;
  cnip_cr* cr = out->cr;
  // cri is cleared through its own function before the memset overwrites it.
  cri_clear(&cr->cri);
  std::memset(cr, 0, sizeof *cr);
  // A member without a stored record is no error: the caller gets 0 and a zeroed cr.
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

}  // namespace

// The result starts as 0, so the cases set it only on failure. As with the changes, each case ends
// in break to reach the completion call.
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
      // This is the stored datetime, which can differ from the one in the live list.
      info->cm_datetime = c->stored_cm_datetime;
      info->index = req->arg1;
      info->uid = c->uid;
      // The lowest UID in the channel, because the array is sorted; 0 says that it is empty.
      // Together with the step in a member query it is a starting point for a walk.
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
      // Emptied first, so an allocation failure or an empty channel leaves a count of 0 with null
      // entries. Otherwise the array passes to the requester, and nothing here frees it.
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
    case CNIP_CS_OP_MEMBER_LIST: {
      auto* rows = static_cast<cnip_cs_member_rows*>(req->data);
      for (uint32_t i = 0; i < rows->count; ++i) {
        cnip_cs_member_info* out = &rows->members[i];
        cnip_chnl* chnl = nullptr;
        const cnip_devctx* d = cnip_cs_access_devctx_uid(cs, rows->uids[i], &chnl);
        if (d == nullptr) {
          // An unknown UID does not fail the request: its row is zeroed and the rest are still
          // filled, so the caller recognises it by a UID of 0.
          std::memset(out, 0, sizeof *out);
          continue;
        }
        // Rows carry no cr, and member_info_fill would otherwise keep whatever pointer the
        // caller's memory held.
        out->cr = nullptr;
        member_info_fill(cs, chnl, d, out);
      }
      break;
    }
    case CNIP_CS_OP_ACC_DCUPD: {
      cnip_chnl* c = cnip_cs_access_chnl(cs, req->arg1);
      if (c == nullptr) {
        req->result = -1;
        break;
      }
      uint32_t sum = 0;
      // The members' dc_upd counters are added in 32 bits, so a very large total wraps. A deleted
      // member's share disappears from the sum.
      for (uint32_t i = 0; i < c->members; ++i) sum += c->devs[i].dc_upd;
      *static_cast<uint32_t*>(req->data) = sum;
      break;
    }
    default:
      CNIP_CHECK(kSrc, req->op == 0 || req->op == 1 || req->op == 4 || req->op == 7 || req->op == 15 ||
                           req->op == CNIP_CS_OP_MEMBER_LIST);
      break;
  }
  cnip_cs_call_done(cnip_cs_call_of(req));
}
