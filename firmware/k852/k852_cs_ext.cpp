/*
 * Answers two kinds of vendor packet for a configuration server through a small table of contexts.
 * Registration allocates a context, stores it in a free slot and gives the server the slot number
 * as its user value; the receive callback turns that number back into the context. A message then
 * goes by type to the probe or the diagnostics handler, which builds a new message, addresses it
 * and hands it to the server's vendor transmit. A callback without a message releases the slot and
 * its context.
 */
#include "firmware/k852/k852_cs_ext.h"

#include <cstdlib>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/k852/k852.h"
#include "firmware/ossi/ossi_guard.h"
#include "platform/executive/executive.h"

namespace {

// The server's user value is a 32-bit word: it names a slot here.
k852_cs_ext* g_slots[K852_CS_EXT_MAX];

// The result is the slot's index plus one, so the first slot gives 1 and 0 is left to mean a full
// table. The guard spans the search and the store, so that two registrations cannot settle on the
// same free slot.
uint32_t take_slot(k852_cs_ext* ext) {
  OssiDispatchOff off;
  for (uint32_t i = 0; i < K852_CS_EXT_MAX; ++i) {
    if (g_slots[i] == nullptr) {
      g_slots[i] = ext;
      return i + 1;
    }
  }
  return 0;
}

k852_cs_ext* slot_of(uint32_t user) {
  OssiDispatchOff off;
  return user >= 1 && user <= K852_CS_EXT_MAX ? g_slots[user - 1] : nullptr;
}

void free_slot(uint32_t user) {
  k852_cs_ext* ext = nullptr;
  {
    // The inner block ends the guard before the memory is released. The slot is emptied first, so
    // a second call with the same value finds null and frees nothing.
    OssiDispatchOff off;
    if (user < 1 || user > K852_CS_EXT_MAX) return;
    ext = g_slots[user - 1];
    g_slots[user - 1] = nullptr;
  }
  std::free(ext);
}

void reset_k852_cs_ext() {
  for (k852_cs_ext*& s : g_slots) {
    std::free(s);
    s = nullptr;
  }
}

void to_source(cnip_msg* m, const cnip_addr& dest) {
  // The address is copied before the list pointer is set, because the list points into the message
  // itself and must stay valid after the caller's variable is gone.
  m->peer = dest;
  m->dest_cnt = 1;
  m->dest_list = &m->peer;
}

void k852_cs_ext_xmt_msg(k852_cs_ext* ext, cnip_msg* m) {
  CNIP_DBG(CNIP_DBG_CS, ": EXT: send response 0x%02x, len=%d to 0x%08x:%d.\n", unsigned(k852_msg_type(m)),
           int(m->payload_len), unsigned(m->peer.ip), int(m->peer.port));
  cnip_cs_xmt_vendor_msg(ext->cs, m);
}

void k852_cs_ext_send_response(k852_cs_ext* ext, const cnip_msg* msg) {
  CNIP_DBG(CNIP_DBG_CS, ": EXT: REQUEST (0x%0x) from 0x%08x:%d\n", unsigned(k852_msg_type(msg)),
           unsigned(msg->peer.ip), int(msg->peer.port));
  cnip_req req{};
  // A probe too short to name its id is not answered.
  if (cnip_buffer_to_req(msg->payload, msg->payload_len, &req) == 0) return;
  cnip_msg* answer = k852_alloc_nat_probe_response(&msg->peer, ext->cs->nat_ip, &req);
  if (answer == nullptr) return;
  cnip_wr16(answer->payload + 1, req.req_id);
  cnip_wr32(answer->pkt + CNIP_HDR_SESSION_OFS, 0);
  cnip_wr32(answer->pkt + CNIP_HDR_SEQ_OFS, 0);
  // The request's transport flags are added to those the allocator set, not put in their place.
  answer->xport_flags |= msg->xport_flags;
  answer->reply_req_id = req.req_id;
  answer->reply_flags = req.flags;
  answer->reply_seg = req.seg;
  to_source(answer, msg->peer);
  k852_cs_ext_xmt_msg(ext, answer);
}

void k852_cs_ext_process_nonauth_diag(k852_cs_ext* ext, const cnip_msg* msg) {
  k852_nonauth_diag head{};
  if (k852_buffer_to_nonauth_diag(msg->payload, msg->payload_len, &head) == 0) return;
  CNIP_DBG(CNIP_DBG_CS, ": EXT: process non-auth diagnostics 0x%02x\n", unsigned(head.sub));
  cnip_cs_ctx* cs = ext->cs;
  cnip_addr dest = msg->peer;
  cnip_msg* answer = nullptr;
  if (head.sub == K852_DIAG_AUTH_REQ) {
    // The digest needs the first channel's secret, so a server without channels stays silent.
    if (cs->num_chnls == 0 || cs->chnls == nullptr) return;
    const cnip_chnl& first = cs->chnls[0];
    k852_diag_auth_res res{};
    res.flags = first.md5 != 0 ? K852_AUTHF_ON : uint8_t(0);
    res.device_id = ext->device_id;
    answer = k852_alloc_diag_auth_response(&res, head.req_id, first.secret);
  } else if (head.sub == K852_DIAG_NAT_REQ) {
    k852_diag_nat in{};
    // The length is tested before the head size is subtracted, so the decoder gets a full body.
    if (msg->payload_len < K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE ||
        k852_buffer_to_diag_nat_req(msg->payload + K852_DIAG_HEAD_SIZE, msg->payload_len - K852_DIAG_HEAD_SIZE,
                                    &in) == 0) {
      return;
    }
    // The reply repeats the sender's ticks, then gives the server's own address and the address
    // the request arrived from.
    k852_diag_nat out{in.ticks, {cs->ip, cs->port}, {msg->peer.ip, msg->peer.port}};
    answer = k852_alloc_diag_nat_response(&out, head.req_id);
    // Only the port of a reply-to address is honoured: the answer goes to
    // the host that asked.
    if (in.second.port != 0) dest.port = in.second.port;
  }
  if (answer == nullptr) return;
  to_source(answer, dest);
  k852_cs_ext_xmt_msg(ext, answer);
}

void k852_cs_ext_process_event(k852_cs_ext* ext, const cnip_msg* msg) {
  CNIP_DBG(CNIP_DBG_CS, ": EXT: process message 0x%0x\n", unsigned(k852_msg_type(msg)));
  if (!k852_is_vendor_msg(msg)) return;
  switch (k852_msg_type(msg)) {
    case K852_PKT_NATPROBE:
      k852_cs_ext_send_response(ext, msg);
      break;
    case K852_PKT_NONAUTH_DIAG:
      k852_cs_ext_process_nonauth_diag(ext, msg);
      break;
    default:
      break;
  }
}

}  // namespace

void k852_cs_ext_rcv_msg(cnip_cs_ctx*, cnip_msg* msg, uint32_t user) {
  if (msg == nullptr) {
    free_slot(user);
    return;
  }
  k852_cs_ext* ext = slot_of(user);
  if (ext != nullptr && msg->tag == CNIP_MSG_TAG) {
    k852_cs_ext_process_event(ext, msg);
    ext->state = 0;
  }
  // Reached also for an unknown slot or a wrong tag, so the message is released in these cases
  // too. The handlers above only read it.
  cnip_free_msg(msg);
}

int32_t k852_cs_ext_register(cnip_cs_ctx* cs, uint16_t device_id) {
  if (cnip_cs_check_ctx(cs) != 0) return -22;
  k852_vendor_code_load();
  auto* ext = static_cast<k852_cs_ext*>(std::calloc(1, sizeof(k852_cs_ext)));
  if (ext == nullptr) return -12;
  ext->device_id = device_id;
  ext->cs = cs;
  // The slot must exist before the registration, which passes its number on to the callback. Each
  // later failure undoes the earlier steps.
  uint32_t user = take_slot(ext);
  if (user == 0) {
    std::free(ext);
    return -12;
  }
  int r = cnip_cs_register_vendor(cs, k852_vendor_code, k852_cs_ext_rcv_msg, user);
  if (r != 0) {
    free_slot(user);
    // A positive failure code becomes -1, so callers can test for a negative result.
    return r < 0 ? r : -1;
  }
  r = cnip_cs_register_nonauth_msg(cs, k852_vendor_code, K852_PKT_NONAUTH_DIAG);
  if (r != 0) {
    // The callback goes with the context it would have used.
    cnip_cs_register_vendor(cs, k852_vendor_code, nullptr, 0);
    free_slot(user);
    return r < 0 ? r : -1;
  }
  return 0;
}

BSP_STARTUP_ENTRY(k852_cs_ext, "k852_cs_ext", 61, nullptr, reset_k852_cs_ext);
