// The device's packets to its channel: the registration, the requests and
// the own CR to the CS, the acknowledgements, and the answers to requests.
#include "firmware/cnip/cnip_cc_msg.h"

#include <cstring>

#include "firmware/cnip/cnip_cc_stat.h"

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

// The datagram of a packet of that size, as the transport sends it.
bool fits_one_datagram(const cnip_ccrtr_inst* inst, int size) {
  if (inst->flags & CNIP_IF_NAT) size += CNIP_EXTHDR_MAX;
  if (size > CNIP_DEMUX_PKT_MAX) return false;
  if (inst->dc.dev_flags & CNIP_DEV_MD5) size += CNIP_DIGEST_SIZE;
  return size <= CNIP_CCRTR_CR_PKT_MAX;
}

}  // namespace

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

// ---------------------------------------------------------------- answers to requests

namespace {

// A requester the device answers: its CS and the members of its CM.
// A device that has no CS yet answers whoever asks: a CS finds its new
// members by asking them, and the device has no channel to keep apart.
// Its statistics (about itself alone) are also answered to another port
// of those hosts: a router tests its channel with a query tool of its own,
// whose port is not its device's.
bool known_requester(const cnip_ccrtr_inst* inst, const cnip_addr& peer, uint8_t type) {
  if (inst->dc.cs_ip == 0) return true;
  if (cnip_ccrtr_from_cs(inst, peer) || cnip_ccrtr_in_cm(inst, peer.ip, peer.port)) return true;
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

}  // namespace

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
      CnipDispatchOff off;
      cnip_ccrtr_update_stats(inst);
      rsp = cnip_alloc_stat_response(inst->stat);
      // Only the CS may clear the counters; others get them unchanged.
      clear = rsp != nullptr && (req.flags & CNIP_REQ_CLEAR_STAT) && cnip_ccrtr_from_cs(inst, msg->peer);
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
    CnipDispatchOff off;
    cnip_ccrtr_clear_stats(inst);
  }
}

