// The CEA-852 query tool.
#include "firmware/cnip/cnip_tools.h"
#include "firmware/ossi/ossi_guard.h"

#include <cstdlib>
#include <cstring>

#include "platform/executive/executive.h"

namespace {

// The hand-over of an answer (receive thread) and the end of a request
// (caller) exclude each other with task dispatching disabled.

bool valid(const cnip_tool* t) { return t != nullptr && t->tag == CNIP_TOOL_TAG; }
bool valid_peer(const cnip_addr* p) { return p != nullptr && p->ip != 0 && p->port != 0; }

uint8_t answer_type(uint8_t req) {
  switch (req) {
    case CNIP_PKT_STAT_REQ: return CNIP_PKT_STAT_RSP;
    case CNIP_PKT_DC_REQ: return CNIP_PKT_DC;
    case CNIP_PKT_CM_REQ: return CNIP_PKT_CM;
    case CNIP_PKT_SL_REQ: return CNIP_PKT_SL;
    case CNIP_PKT_CR_REQ: return CNIP_PKT_CR;
    default: return 0;
  }
}

// Ends a request that is no longer in tool->pending. The callback tells who owns the record: an
// asynchronous one came from calloc and is freed here with its answer; a synchronous one lies on
// the stack of cnip_tool_query_struct and must not be passed to free.
void req_end(cnip_tool_req* r) {
  cnip_sar_free(r->sar);
  r->sar = nullptr;
  if (r->cb != nullptr) {
    cnip_free_msg(r->answer);
    std::free(r);
  }
}

// Runs on the endpoint's receive thread.
void cnip_tool_rcv_msg(cnip_msg* msg, void* user) {
  auto* tool = static_cast<cnip_tool*>(user);
  cnip_tool_req* done = nullptr;
  cnip_msg* answer = nullptr;
  {
    // The section covers the lookup, the segment list and the hand-over, so a caller that times
    // out cannot delete its semaphore or segment context while they are in use here.
    OssiDispatchOff off;
    cnip_tool_req* r = valid(tool) ? tool->pending : nullptr;
    // The sender's port is not compared.
    if (r == nullptr || msg->peer.ip != r->ip) {
      cnip_free_msg(msg);
      return;
    }
    uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
    if (type == answer_type(r->type)) {
      answer = msg;
    } else if (type == CNIP_PKT_SEGMENT) {
      // On 0 the context owns the segment, so msg must not be freed or used from here on;
      // otherwise it still has to be freed here.
      if (cnip_sar_add_seg(r->sar, msg) != 0) {
        cnip_free_msg(msg);
        return;
      }
      answer = cnip_sar_reassemble_msg(r->sar);
      // A reassembled packet of another type is no answer either.
      if (answer != nullptr && answer->pkt[CNIP_HDR_TYPE_OFS] != answer_type(r->type)) {
        cnip_free_msg(answer);
        answer = nullptr;
      }
      if (answer == nullptr) return;
    } else {
      cnip_free_msg(msg);
      return;
    }
    r->answer = answer;
    tool->pending = nullptr;
    if (r->cb == nullptr) {
      // The semaphore belongs to the waiting caller's stack record. Releasing it with dispatching
      // still off keeps that caller from waking up and deleting it in the middle of the call.
      if (_OssiSemRelease(r->sem) != OSSI_OK) CNIP_DBG(CNIP_DBG_DEVICE, ": error releasing req_sem\n");
      return;
    }
    // With the record out of pending, a cancel can no longer find it. It can be used after
    // dispatching is back on, and the callback may start a new query on the same tool.
    done = r;
  }
  // An asynchronous request: its callback owns the answer.
  done->answer = nullptr;
  done->cb(tool, answer, done->user);
  req_end(done);
}

// The request record's context and packet; 0, or -12.
int req_prepare(cnip_tool_req* r, const cnip_addr* peer, uint8_t type, uint8_t flags, uint32_t ip, uint16_t port,
                cnip_msg** pkt) {
  r->type = type;
  r->ip = peer->ip;
  r->port = peer->port;
  r->sar = cnip_sar_alloc(type, 0, peer, flags, ip, port, nullptr);
  if (r->sar == nullptr) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": cannot alloc SAR.\n");
    return -12;
  }
  *pkt = cnip_sar_build_req_msg(r->sar);
  if (*pkt == nullptr) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": can't alloc request.\n");
    // The context is given back here, so on -12 the caller has just its own record and semaphore
    // left to release.
    cnip_sar_free(r->sar);
    r->sar = nullptr;
    return -12;
  }
  return 0;
}

// The answer decoded by the codec, freed; -1 without an answer.
template <typename Rec>
int decode(cnip_msg* answer, Rec* rec, int (*codec)(const uint8_t*, int, Rec*)) {
  if (answer == nullptr) return -1;
  int r = codec(answer->payload, answer->payload_len, rec);
  cnip_free_msg(answer);
  return r;
}

}  // namespace

cnip_tool* cnip_tool_init() {
  _OssiExec(nullptr, 0, 0, nullptr, 0);
  if (cnip_msg_pool_init() != 0) return nullptr;
  auto* t = static_cast<cnip_tool*>(std::calloc(1, sizeof(cnip_tool)));
  if (t == nullptr) {
    cnip_msg_pool_free();
    return nullptr;
  }
  t->tag = CNIP_TOOL_TAG;
  if (cnip_demux_init(0, 0, 0, cnip_tool_rcv_msg, t, &t->demux) != 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": cannot allocate DEMUX\n");
    std::free(t);
    cnip_msg_pool_free();
    return nullptr;
  }
  return t;
}

int cnip_tool_shutdown(cnip_tool* tool) {
  if (!valid(tool)) return 0;
  // The endpoint goes first, as its receive callback uses the tool. When it refuses, nothing has
  // been changed here yet and the call can be repeated.
  int r = cnip_demux_shutdown(tool->demux);
  if (r != 0) return r;
  cnip_tool_query_struct_cancel(tool);
  tool->tag = 0;
  std::free(tool);
  cnip_msg_pool_free();
  return 0;
}

int cnip_tool_set_security(cnip_tool* tool, uint8_t flags, const uint8_t* secret, int secret_len) {
  if (!valid(tool)) return -1;
  return cnip_demux_set_security(tool->demux, flags, secret, secret_len);
}

cnip_msg* cnip_tool_query_struct(cnip_tool* tool, const cnip_addr* peer, uint8_t type, uint8_t flags, uint32_t ip,
                                 uint16_t port, uint32_t timeout) {
  if (!valid(tool) || !valid_peer(peer)) return nullptr;
  // The record lives on this stack while pending points to it, so it has to be out of pending
  // before the function returns.
  cnip_tool_req r{};
  int s = _OssiSemCreate(&r.sem, 0);
  if (s != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": cannot allocate semaphore: %d\n", s);
    return nullptr;
  }
  cnip_msg* pkt = nullptr;
  if (req_prepare(&r, peer, type, flags, ip, port, &pkt) != 0) {
    _OssiSemDelete(r.sem);
    return nullptr;
  }
  {
    // The request was built with dispatching on, so another thread may have claimed the tool
    // meanwhile; test and claim have to be one step.
    OssiDispatchOff off;
    if (tool->pending != nullptr) {
      // One request at a time.
      cnip_free_msg(pkt);
      cnip_sar_free(r.sar);
      _OssiSemDelete(r.sem);
      return nullptr;
    }
    // Entered before the send, because the answer may arrive before cnip_demux_xmt_msg returns.
    tool->pending = &r;
  }
  int sent = cnip_demux_xmt_msg(tool->demux, pkt);
  if (sent < 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": error on send: %d\n", sent);
  } else {
    // The result is not looked at, since r.answer decides. After a time-out it is null, unless the
    // answer came in just before the section below, and then it is returned all the same.
    _OssiSemObtain(r.sem, timeout);
  }
  cnip_msg* answer = nullptr;
  {
    OssiDispatchOff off;
    // Once the answer is in, pending is null or already belongs to another caller's request, which
    // must not be cleared.
    if (tool->pending == &r) tool->pending = nullptr;
    answer = r.answer;
    r.answer = nullptr;
  }
  // Past the section above the receive thread can no longer reach r, so the semaphore and the
  // context can go.
  _OssiSemDelete(r.sem);
  cnip_sar_free(r.sar);
  return answer;
}

int cnip_tool_query_struct_async(cnip_tool* tool, const cnip_addr* peer, uint8_t type, uint8_t flags, uint32_t ip,
                                 uint16_t port, cnip_tool_cb cb, uint32_t user) {
  if (!valid(tool) || cb == nullptr) return -22;
  if (!valid_peer(peer)) return -22;
  if (tool->pending != nullptr) return -11;
  auto* r = static_cast<cnip_tool_req*>(std::calloc(1, sizeof(cnip_tool_req)));
  if (r == nullptr) return -12;
  r->cb = cb;
  r->user = user;
  cnip_msg* pkt = nullptr;
  if (req_prepare(r, peer, type, flags, ip, port, &pkt) != 0) {
    std::free(r);
    return -12;
  }
  {
    OssiDispatchOff off;
    if (tool->pending != nullptr) {
      cnip_free_msg(pkt);
      req_end(r);
      return -11;
    }
    // No timer runs for this request: without an answer it stays pending, and further asynchronous
    // queries get -11, until cnip_tool_query_struct_cancel.
    tool->pending = r;
  }
  int sent = cnip_demux_xmt_msg(tool->demux, pkt);
  if (sent < 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": error on send: %d\n", sent);
    bool mine = false;
    {
      OssiDispatchOff off;
      // Whoever takes the record out of pending ends it. If an answer or a cancel got there first,
      // r may be freed already; comparing the pointer does not touch the record.
      mine = tool->pending == r;
      if (mine) tool->pending = nullptr;
    }
    if (mine) req_end(r);
    return sent;
  }
  return 0;
}

int cnip_tool_query_struct_cancel(cnip_tool* tool) {
  if (!valid(tool)) return -22;
  cnip_tool_req* r = nullptr;
  {
    OssiDispatchOff off;
    r = tool->pending;
    // Emptied for a synchronous request too. Its caller is not woken: it waits out its timeout and
    // gets null.
    tool->pending = nullptr;
  }
  // A synchronous request is ended by its caller.
  if (r != nullptr && r->cb != nullptr) req_end(r);
  return 0;
}

int cnip_tool_query_dc(cnip_tool* tool, const cnip_addr* peer, cnip_dc* dc, uint32_t timeout) {
  if (!valid(tool) || dc == nullptr || !valid_peer(peer)) return -1;
  return decode(cnip_tool_query_struct(tool, peer, CNIP_PKT_DC_REQ, 0, 0, 0, timeout), dc, cnip_buffer_to_dc);
}

int cnip_tool_query_cm(cnip_tool* tool, const cnip_addr* peer, cnip_cm* cm, uint32_t timeout) {
  if (!valid(tool) || cm == nullptr || !valid_peer(peer)) return -1;
  return decode(cnip_tool_query_struct(tool, peer, CNIP_PKT_CM_REQ, 0, 0, 0, timeout), cm, cnip_buffer_to_cm);
}

int cnip_tool_query_sl(cnip_tool* tool, const cnip_addr* peer, cnip_sl* sl, uint32_t timeout) {
  if (!valid(tool) || sl == nullptr || !valid_peer(peer)) return -1;
  return decode(cnip_tool_query_struct(tool, peer, CNIP_PKT_SL_REQ, 0, 0, 0, timeout), sl, cnip_buffer_to_sl);
}

int cnip_tool_query_cr(cnip_tool* tool, const cnip_addr* peer, cnip_cr* cr, uint32_t ip, uint16_t port,
                       uint32_t timeout) {
  // ip names the device whose routing is wanted, not the one asked, and 0 is refused; the port may
  // be 0.
  if (!valid(tool) || cr == nullptr || !valid_peer(peer) || ip == 0) return -1;
  return decode(cnip_tool_query_struct(tool, peer, CNIP_PKT_CR_REQ, 0, ip, port, timeout), cr, cnip_buffer_to_cr);
}

int cnip_tool_query_stat(cnip_tool* tool, const cnip_addr* peer, cnip_stat* stat, uint8_t flags, uint32_t timeout) {
  if (!valid(tool) || stat == nullptr || !valid_peer(peer)) return -1;
  cnip_msg* answer = cnip_tool_query_struct(tool, peer, CNIP_PKT_STAT_REQ, flags, 0, 0, timeout);
  if (answer == nullptr) return -1;
  // The codec fills stat->body instead of the whole record, so decode() does not fit here.
  int r = cnip_buffer_to_stat(answer->payload, answer->payload_len, stat->body);
  cnip_free_msg(answer);
  return r;
}
