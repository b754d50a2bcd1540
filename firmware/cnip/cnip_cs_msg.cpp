// The server's packets to and from its members.
#include "firmware/cnip/cnip_cs_msg.h"

#include <cstring>

#include "firmware/cnip/cnip_cs_lists.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_rto.h"
#include "platform/executive/executive.h"

// The list points into the message itself, so the address is copied into peer first. The caller's
// address need not outlive the call, but whatever peer held before, such as a sender, is lost.
void cnip_cs_msg_to(cnip_msg* m, const cnip_addr& a) {
  m->peer = a;
  m->dest_cnt = 1;
  m->dest_list = &m->peer;
}

// Takes the message over in both outcomes: it is freed when the header can't be added, otherwise
// handed to the demux, so callers must not touch it afterwards. A return of 0 means handed on, not
// delivered.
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

// The NAT address is used only from outside the member's NAT. With member and server both behind
// NAT address N the private address is taken; with the server behind M, or behind none, N is
// taken.
cnip_addr cnip_csdev_cc_dest_from_cs(const cnip_cs_ctx* cs, const cnip_devctx* dev) {
  if (dev->nat_ip != 0 && (cs->nat_ip == 0 || cs->nat_ip != dev->nat_ip)) return {dev->nat_ip, dev->nat_port, 0};
  return {dev->ip, dev->port, 0};
}

// The address the member should use for the server. A server without NAT gives its private address
// even to a member that has one.
cnip_addr cnip_csdev_cs_dest_from_cc(const cnip_cs_ctx* cs, const cnip_devctx* dev) {
  if (cs->nat_ip == 0 || dev->nat_ip == cs->nat_ip) return {cs->ip, cs->port, 0};
  return {cs->nat_ip, cs->nat_port, 0};
}

// A member has at most one request outstanding. Each new one gets the next id, so a late answer to
// the former request does not carry the current id. On failure dev->pending is left null, which
// cnip_cs_send_request checks.
cnip_sar_ctx* cnip_cs_alloc_request(cnip_cs_ctx* cs, cnip_devctx* dev, uint8_t type, uint32_t ip) {
  cnip_cs_pending_free(dev);
  ++cs->req_id;
  cnip_addr dest = cnip_csdev_cc_dest_from_cs(cs, dev);
  dev->pending = cnip_sar_alloc(type, cs->req_id, &dest, 0, ip, 0, cs->sar_pool);
  return dev->pending;
}

// The packet is built from dev->pending, which stays in place, so calling this again repeats the
// request under the same id.
int cnip_cs_send_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->pending == nullptr) return -1;
  cnip_msg* m = cnip_sar_build_req_msg(dev->pending);
  if (m == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_CS, ": send request 0x%02x, len=%d to '%s' (0x%08x:%d)\n", unsigned(dev->pending->req_type),
           int(cnip_rd16(m->pkt)), dev->name, unsigned(dev->ip), int(dev->port));
  return cnip_cs_xmt_msg(cs, chnl->mode, m);
}

int cnip_cs_send_ack(cnip_cs_ctx* cs, uint8_t mode, const cnip_addr* addr, uint8_t reason) {
  cnip_ack ack{0, reason, 0, 0};
  cnip_msg* m = cnip_alloc_acknowledge(&ack);
  if (m == nullptr) return -1;
  cnip_cs_msg_to(m, *addr);
  CNIP_DBG(CNIP_DBG_CS, ": send ACK(%d) to host 0x%08x:%d.\n", int(reason), unsigned(addr->ip), int(addr->port));
  return cnip_cs_xmt_msg(cs, mode, m);
}

// The buffer is kept after sending, so the same DC can be sent again until
// cnip_cs_update_dc_commit gives it back.
int cnip_cs_send_dev_config(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->dcbuf == nullptr) return -1;
  cnip_msg* m = cnip_alloc_dc_devreg(dev->dcbuf, CNIP_PKT_DC);
  if (m == nullptr) return -1;
  cnip_cs_msg_to(m, cnip_csdev_cc_dest_from_cs(cs, dev));
  CNIP_DBG(CNIP_DBG_CS, ": send DC: CS=0x%08x:%d, CTO=%d, name='%s'\n", unsigned(dev->dcbuf->cs_ip),
           int(dev->dcbuf->cs_port), int(dev->dcbuf->cto), dev->dcbuf->name);
  return cnip_cs_xmt_msg(cs, chnl->mode, m);
}

namespace {

// No multicast entry counts as address 0, and the port is then not compared.
bool mcast_agree(const cnip_devctx* d, const cnip_dc* dc) {
  uint32_t ip = dc->mcast_cnt != 0 ? dc->mcast.ip : 0;
  uint16_t port = dc->mcast_cnt != 0 ? dc->mcast.port : 0;
  return d->mcast_ip == ip && (ip == 0 || d->mcast_port == port);
}

}  // namespace

uint32_t cnip_cs_update_dc(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* msg) {
  cnip_dc dc{};
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &dc) <= 0) return dev->state;
  cnip_cs_clean_name(dc.name);
  // Filled in before the comparison below, so a DC without a date is compared and stored under the
  // channel's date, or the present time if that is 0 too.
  if (dc.datetime == 0) dc.datetime = chnl->cm->datetime != 0 ? chnl->cm->datetime : cnip_cs_now();
  if (cnip_cs_msg_type(msg) == CNIP_PKT_DEVREG) {
    ++dev->regs;
    if (cnip_cs_devctx_cfg_state(cs, dev) == CNIP_CS_CFG_REGISTERED && dc.name[0] != '\0') cnip_cs_take_name(dev->name, dc.name);
  } else {
    ++dev->dc_rsp;
  }
  if (dev->dc_datetime != dc.datetime || !mcast_agree(dev, &dc)) {
    // Must come before the member's date is set, since 0 marks its first DC. The channel's date
    // only moves forward here: at 100, a first DC of 120 raises it to 120, one of 90 leaves it.
    if (dev->dc_datetime == 0 && dc.datetime > chnl->cm->datetime) chnl->cm->datetime = dc.datetime;
    dev->dc_datetime = dc.datetime;
    dev->mcast_ip = dc.mcast_cnt != 0 ? dc.mcast.ip : 0;
    dev->mcast_port = dc.mcast_cnt != 0 ? dc.mcast.port : 0;
    cnip_cs_update_cm(cs, chnl);
    cnip_cs_update_sl(cs, chnl);
  }
  // Without a buffer no DC goes out, but the changes recorded above stand.
  if (!cnip_cs_dcbuf_take(chnl, dev)) return CNIP_CSDEV_READY;

  uint32_t next;
  dc.ip = cnip_cs_pub_ip(dev);
  dc.port = cnip_cs_pub_port(dev);
  cnip_cs_take_name(dc.name, dev->name);
  // The reply reuses the received DC, so fields not set here go back as the member sent them. A
  // special channel's member gets zero list dates and no server address, then waits for deletion
  // instead of for an acknowledgement.
  if (cnip_cs_is_special(chnl)) {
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
  cnip_cs_pending_free(dev);
  *dev->dcbuf = dc;
  // The result is ignored and the timer is started even if sending failed.
  cnip_cs_send_dev_config(cs, chnl, dev);
  cnip_rto_start(dev->rto);
  return next;
}

void cnip_cs_update_dc_commit(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  (void)chnl;
  if (dev->dcbuf != nullptr) {
    // The dates come from the DC that was sent, not from the channel. If the channel moved from
    // 100 to 105 meanwhile, the member is recorded at 100 and still differs. They must be read
    // before the buffer is given back.
    dev->cm_datetime = dev->dcbuf->cm_datetime;
    dev->sl_datetime = dev->dcbuf->sl_datetime;
    ++dev->dc_upd;
    cnip_cs_dcbuf_put(cs, dev);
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
  // Both offsets lie within the 28 bytes checked above. A CR with another address than the
  // member's public one is neither stored nor acknowledged.
  uint32_t ip = cnip_rd32(body + 12);
  uint16_t port = cnip_rd16(body + 6);
  if (ip != cnip_cs_pub_ip(dev) || port != cnip_cs_pub_port(dev)) {
    CNIP_DBG(CNIP_DBG_CS, ": IGNORE CR for '%s' (0x%08x:%d): invalid address 0x%08x:%d\n", dev->name,
             unsigned(dev->ip), int(dev->port), unsigned(ip), int(port));
    cri_clear(&cr.cri);
    return dev->state;
  }
  uint32_t dt = cnip_rd32(body);
  // Only a newer CR is stored. With 100 listed, another 100 is just acknowledged again, which
  // serves a repeat without a second write, while 101 is written.
  if (dt > dev->cr_listed) {
    cnip_cs_nvctx_cr_write(cs, chnl, &dev->cr_rec, body, len);
    dev->cr_datetime = dt;
    dev->cr_listed = dt;
    ++dev->crs;
    // The node id is taken once, from the first stored CR that has one; later CRs don't change it.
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

// The segment is consumed on every path, so the caller must not free it, whatever is returned.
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
  // The context is set up as if the server had asked for the CR, using the sender's own request id
  // and address.
  cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_CR_REQ, info.head.req_id, &seg->peer, 0, 0, 0, cs->sar_pool);
  if (ctx == nullptr) {
    cnip_free_msg(seg);
    return nullptr;
  }
  if (cnip_sar_add_seg(ctx, seg) != 0) cnip_free_msg(seg);
  return ctx;
}

cnip_cs_nat_addr cnip_cs_fixup_dc_extnat(cnip_cs_ctx* cs, const cnip_msg* msg, const cnip_dc* dc) {
  cnip_cs_nat_addr out{};
  cnip_exthdr_nat hdr{};
  if (cnip_msg_get_exthdr_nat(&hdr, msg) != 0) {
    out.ip = msg->peer.ip;
    out.port = dc->port;
    out.nat_ip = 0;
    cnip_addr a{out.ip, out.port, 0};
    // A NAT address is assumed only if the DC names the server's private address and port, and,
    // for a server with NAT, the lookup finds no member at this address.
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
    // The source is neither claimed address, so it replaces the public one: private P, public Q,
    // seen from R gives P with NAT R.
    CNIP_DBG(CNIP_DBG_CS, ": fixup ext NAT for public dev 0x%08x:%d\n", unsigned(out.ip), int(out.port));
    out.nat_ip = msg->peer.ip;
  }
  return out;
}

void cnip_cs_rcv_msg(cnip_msg* msg, void* user) {
  auto* cs = static_cast<cnip_cs_ctx*>(user);
  if (msg == nullptr) return;
  // Once queued, the message belongs to whoever takes the event; if queueing fails it is freed
  // here.
  evqueue_event ev{0, CNIP_CS_EV_RCV, 0, msg};
  if (cs == nullptr || cs->ip_queue == nullptr || evqueue_add(cs->ip_queue, &ev) < 0) {
    if (cs != nullptr) {
      // The guard lasts to the closing brace, so it covers the count but not the freeing.
      CnipDispatchOff off;
      ++cs->cnt.ip_queue_full;
    }
    cnip_free_msg(msg);
  }
}
