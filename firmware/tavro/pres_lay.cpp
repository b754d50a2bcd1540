/*
 * Translates between application packets and the messages the transport layers carry. Outgoing
 * packets are taken from msgQueue one at a time, given their address, domain and code or NV
 * header, and come back through TransCompleted. An NV packet fans out into one copy per alias, and
 * the application gets its packet back once, with a merged status, when the copies and the packet
 * itself have ended. Incoming packets are sorted by code to the management entries, to NVs by
 * selector, or to the application. The management entries must be registered before
 * InitPresentation, as the receive paths call them unchecked.
 */
#include "firmware/tavro/pres_lay.h"

#include <algorithm>
#include <cstring>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nvapi.h"
#include "firmware/tavro/nvtables.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/svcup.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_mbox.h"
#include "firmware/tavro/tavro_pkt.h"

namespace {

TavroMgmtEntries g_mgmt;

constexpr uint16_t kMaxSelector = 0x3000;
constexpr uint8_t kOfflineAppResponse = 0x3F;
constexpr uint8_t kOfflineForeignResponse = 0x4F;


bool nv_host(const TavroUnitCtx* dev) { return dev->params.w[TAVRO_QN_NV_HOST] != 0; }

// Undoes tavro_sel_item: alias 5 is item 0x17, and 0x17 >> 2 gives 5 again. There is no range
// check, so the item must come from a successful lookup.
const TavroNvCfgBlock* cfg_of_item(TavroUnitCtx* dev, uint32_t item) {
  uint32_t index = (item >> 2) & 0x3FFF;
  if (item & TAVRO_SEL_ALIAS) return &dev->node.aliases[index].cfg;
  return &dev->node.nvs[index].cfg;
}

void to_application(TavroUnitCtx* dev, void* packet) {
  QueueIncomingPacket(dev, packet);
  SignalIncomingPacket(dev);
}

void fail(TavroMsgOut* m) {
  m->status = TAVRO_ST_FAILED;
  TransCompleted(m);
}

// Binds a packet to its address-table entry; a negative index keeps the
// explicit address.
bool bind_address(TavroMsgOut* m, int32_t index) {
  if (index < 0) return true;
  TavroUnitCtx* dev = m->dev;
  if (index >= dev->params.w[1] || dev->node.addrs == nullptr) return false;
  const uint8_t* b = dev->node.addrs[index].b;
  if (b[0] == TAVRO_ADDR_UNBOUND) return false;
  // The destination is larger than a table entry; clearing it first removes what an earlier
  // explicit address left behind the copied bytes.
  std::memset(m->dest, 0, sizeof m->dest);
  std::memcpy(m->dest, b, TAVRO_ADDR_BYTES);
  return true;
}

bool is_turnaround(const TavroMsgOut* m) { return m->dest[0] == TAVRO_AT_TURNAROUND && m->dest[1] != 0; }

// Binding and domain of a message, then its transport.
bool send(TavroMsgOut* m) {
  // A turnaround message needs no domain, so it goes out even where TavroBindDomain would refuse.
  if (!is_turnaround(m) && !TavroBindDomain(m)) return false;
  int r = m->service == TAVRO_SVC_REQUEST ? SndRequest(m) : SndMessage(m);
  return r >= 0;
}

// Reports one result for the packet and its alias copies. A packet that succeeded takes the merged
// status, so one failed copy makes the whole update failed. A packet merged into an earlier one
// keeps 7 unless a copy ended otherwise, and a packet that failed itself stays failed.
void finalize(TavroMsgOut* p) {
  if (p->status == 7 && p->merged_status != TAVRO_ST_SUCCEEDED) p->status = p->merged_status;
  if (p->status == TAVRO_ST_SUCCEEDED) p->status = p->merged_status;
  to_application(p->dev, p);
}

// Copies the value of an update into a pending one not yet sent.
void merge_into(TavroMsgOut* pending, const TavroMsgOut* m) {
  // Writes at start, not data: data has moved back over the headers, while the value stays where
  // it was. The shorter room limits the copy.
  uint32_t n = std::min<uint32_t>(m->length, pending->alloc_length);
  std::memcpy(pending->start, m->data, n);
}

// With bit 0 of len_sync set, successive values must each go out, so such an NV is never entered
// as pending.
bool may_merge(const TavroNvEntry* nv) { return (nv->len_sync & 0x01) == 0; }

// The NV header in front of the value: an update of an output, a poll of
// an input (sent as a request).  False for a selector that cannot be sent.
bool nv_header(TavroMsgOut* m, const TavroNvCfgBlock& c) {
  // The selector is split over two bytes, its upper six bits sharing the first with the message
  // type. Selector 0x1234 gives 0x92 0x34 as an update and 0xD2 0x34 as a poll, which TavroClassOf
  // on the other side tells apart by the first byte.
  if (c.selector > kMaxSelector) return false;
  const bool out = cfg_output(c);
  m->data -= 2;
  m->length = uint16_t(m->length + 2);
  m->data[0] = uint8_t((out ? 0x80 : 0xC0) | ((c.selector >> 8) & 0x3F));
  m->data[1] = uint8_t(c.selector);
  m->code = m->data[0];
  m->priority = c.c0 & 1;
  m->authenticated = cfg_auth(c) ? 1 : 0;
  m->service = out ? cfg_service(c) : TAVRO_SVC_REQUEST;
  return true;
}

// Sends an NV packet (application packet or alias copy) on its
// configuration: false when it failed before leaving.
bool send_nv(TavroMsgOut* m, const TavroNvCfgBlock& c, TavroMsgOut* primary) {
  if (!nv_header(m, c)) return false;
  if (cfg_output(c) && cfg_turnaround(c)) {
    // Delivered to the node itself first.
    if (SndTurnaround(m) != 0) primary->merged_status = TAVRO_ST_FAILED;
    m->status = TAVRO_ST_TAKEN;
    if (c.addr_index == TAVRO_NONE16) {
      // Bound to the node itself only.
      m->status = TAVRO_ST_SUCCEEDED;
      // TransCompleted may give the packet away, so it is not touched afterwards. Returning true
      // keeps the caller from failing it a second time.
      TransCompleted(m);
      return true;
    }
  }
  if (c.addr_index == TAVRO_NONE16 || !bind_address(m, c.addr_index)) return false;
  return send(m);
}

// Must be called before nv_header has worked on the original, because it copies from data, which
// then still points at the bare value. The copy has its own head room, so its headers do not
// disturb the original.
TavroMsgOut* copy_for_alias(TavroMsgOut* m, int32_t alias) {
  if (msgOutBuffer == nullptr) return nullptr;
  auto* c = static_cast<TavroMsgOut*>(OssiBufferPoolAlloc(msgOutBuffer, uint32_t(sizeof(TavroMsgOut) + m->length)));
  if (c == nullptr) return nullptr;
  std::memset(c, 0, sizeof *c);
  c->head.kind = m->head.kind;
  c->nv_index = m->nv_index;
  c->addr_index = -1;
  c->dev_index = m->dev_index;
  c->handle = m->handle;
  c->dev = m->dev;
  c->status = TAVRO_ST_TAKEN;
  c->start = reinterpret_cast<uint8_t*>(c + 1);
  c->data = c->start;
  c->length = m->length;
  c->alloc_length = m->length;
  std::memcpy(c->data, m->data, m->length);
  c->alias = 1;
  c->alias_index = int16_t(alias);
  c->by_stack = 1;
  c->primary = m;
  return c;
}

// Sends the alias copies first and the packet itself last: sending adds a header to the packet and
// may complete it, after which it can no longer be copied.
void process_nv(TavroMsgOut* m) {
  TavroUnitCtx* dev = m->dev;
  TavroNvEntry* nv = GetNvTabEntry(dev, m->nv_index);
  if (nv == nullptr) {
    fail(m);
    return;
  }
  m->primary = nullptr;
  m->alias_count = 0;
  m->merged_status = TAVRO_ST_SUCCEEDED;
  const int32_t aliases = dev->params.w[3];
  int32_t a = nv->first_alias;
  // The guard limits the walk to the size of the alias table, so a chain that loops back on itself
  // still ends.
  for (int32_t guard = 0; a >= 0 && a < aliases && guard < aliases; ++guard) {
    TavroAliasEntry& e = dev->node.aliases[a];
    const int32_t next = e.next;
    if (e.in_use && GetNvTabEntry(dev, e.primary) != nullptr) {
      TavroMsgOut* c = copy_for_alias(m, a);
      if (c == nullptr) {
        m->merged_status = TAVRO_ST_FAILED;
      } else {
        // Counted before the send, because a copy can complete inside send_nv or fail. With the
        // count at 1 such a copy brings it to 0, not below, so the primary is not handed back
        // while this loop still uses it.
        ++m->alias_count;
        TavroMsgOut*& pending = dev->alias_pending[a];
        // An earlier copy for this alias that has not ended takes over the new value, and the new
        // copy is dropped and uncounted.
        if (may_merge(nv) && pending != nullptr && pending->status < 6 && pending->primary != nullptr) {
          merge_into(pending, c);
          --m->alias_count;
          OssiBufferPoolFree(c);
        } else {
          if (may_merge(nv)) pending = c;
          if (!send_nv(c, e.cfg, m)) fail(c);
        }
      }
    }
    a = next;
  }
  TavroMsgOut*& pending = dev->nv_pending[m->nv_index];
  // The earlier packet carries the new value, so this one ends at once with 7; it may still wait
  // for its alias copies before it is handed back.
  if (pending != nullptr && pending != m && pending->status < 6) {
    merge_into(pending, m);
    m->status = 7;
    TransCompleted(m);
    return;
  }
  if (may_merge(nv)) pending = m;
  if (!send_nv(m, nv->cfg, m)) fail(m);
}

// Whether the n-th input NV of the selector takes an update: an NV that
// wants authenticated updates takes only those.
int32_t taker(TavroMsgIn* r, uint16_t sel, uint32_t n, bool* refused) {
  TavroUnitCtx* dev = r->dev;
  uint32_t item = 0;
  int32_t idx = FindNvIndexDir(dev, sel, false, nullptr, n, &item);
  if (idx < 0) return -1;
  if (!nv_host(dev) && cfg_auth(*cfg_of_item(dev, item)) && !r->authenticated) {
    *refused = true;
    return -2;
  }
  return idx;
}

// A copy of a received NV update for one more NV.
TavroMsgIn* copy_record(const TavroMsgIn* r) {
  TavroMsgIn* c = AllocMsgIn(r->alloc_size);
  if (c == nullptr) return nullptr;
  // The whole-record copy below overwrites these three, which describe the new buffer and not the
  // old one, so they are saved and put back.
  uint8_t* frame = c->frame;
  const uint32_t size = c->alloc_size;
  const uint8_t std_size = c->std_size;
  std::memcpy(c, r, sizeof *c);
  std::memcpy(frame, r->frame, r->alloc_size);
  c->frame = frame;
  c->alloc_size = size;
  c->std_size = std_size;
  // Pointers into the old frame are carried over as offsets, so the copy reads its own bytes.
  c->data = frame + (r->data - r->frame);
  if (r->apdu != nullptr) c->apdu = frame + (r->apdu - r->frame);
  c->head.link = nullptr;
  c->newer = c->older = nullptr;
  c->in_list = 0;
  c->response = nullptr;
  c->confirmed = 0;
  c->drop_on_confirm = 1;
  c->rcv_state = TAVRO_RS_MSG_DELIVERED_OUT;
  return c;
}

// The input NVs of an incoming NV update, each with its own packet.
int deliver_nv(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  r->head.kind = TAVRO_PK_NV_IN;
  // The shortest update has the low selector byte and one byte of value; the high selector bits
  // are in the code.
  if (r->length < 2 || NodeOffline(dev)) {
    TavroConfirmPacket(r);
    return 0;
  }
  const uint16_t sel = uint16_t((r->code & 0x3F) << 8 | r->data[0]);
  uint32_t count = 0;
  FindNvIndexDir(dev, sel, false, &count, 0, nullptr);
  bool refused = false;
  uint32_t total = 0;
  for (uint32_t n = 0; n < count; ++n) {
    if (taker(r, sel, n, &refused) >= 0) ++total;
  }
  // Not taken leaves the record as it came, for a retry.
  if (total != 0 || nv_host(dev)) {
    r->nv_selector = int16_t(sel);
    IncPDUPtr(r, 1);
  }
  if (total == 0) {
    if (nv_host(dev)) {
      // The host finds its NV by nv_selector, since no index matched here.
      r->nv_index = -1;
      to_application(dev, r);
      return 0;
    }
    // Refused by an NV that wants it authenticated: not taken, so that no
    // acknowledgement claims its delivery.
    if (refused) return 1;
    TavroConfirmPacket(r);
    return 0;
  }
  uint32_t given = 0;
  int32_t last = -1;
  for (uint32_t n = 0; n < count && given < total; ++n) {
    int32_t idx = taker(r, sel, n, &refused);
    if (idx < 0) continue;
    // Counted before the copy is tried, so a failed allocation still leaves the original for the
    // last taker.
    if (++given == total) {
      last = idx;
      break;
    }
    TavroMsgIn* c = copy_record(r);
    if (c == nullptr) {
      // This NV misses the update: counted as a lost message.
      ++dev->stats.counters[3];
      continue;
    }
    c->nv_index = int16_t(idx);
    to_application(dev, c);
  }
  // Handed over last, because the application may release the record while copies would still be
  // made from it.
  r->nv_index = int16_t(last);
  to_application(dev, r);
  return 0;
}

bool app_code_nm(const TavroUnitCtx*, uint8_t code) {
  return stackInitGlobals.w[TAVRO_IP_APP_NV_NM] != 0 &&
         (code == 0x68 || code == 0x6B || code == 0x70 || code == 0x72 || code == 0x73);
}

}  // namespace

// The ranges are tested in rising order, each relying on the ones before it. Code 0x7F stands
// apart: as a request it is network management, as a message a service pin. The codes in
// app_code_nm go to the application when stackInitGlobals says so.
TavroCodeClass TavroClassOf(const TavroUnitCtx* dev, uint8_t code, bool request) {
  if (code < 0x40) return TavroCodeClass::App;
  if (code < 0x50) return TavroCodeClass::Foreign;
  if (code < 0x60) return TavroCodeClass::Nd;
  if (code < 0x7F) return app_code_nm(dev, code) ? TavroCodeClass::App : TavroCodeClass::Nm;
  if (code == 0x7F) return request ? TavroCodeClass::Nm : TavroCodeClass::ServicePin;
  if (code < 0xC0) return TavroCodeClass::NvMessage;
  return TavroCodeClass::NvPoll;
}

// False when the domain chosen by bit 0 of dest[1] is absent, not in use, or has no subnet or node
// number. An unconfigured node still needs such an entry, but sends with source 0/0 and a
// zero-length domain.
bool TavroBindDomain(TavroMsgOut* m) {
  TavroUnitCtx* dev = m->dev;
  const uint32_t d = m->dest[1] & 1;
  if (dev->node.domains == nullptr || int32_t(d) >= dev->params.w[0]) return false;
  const TavroDomainEntry& e = dev->node.domains[d];
  if (e.length == 255 || e.subnet == 0 || (e.node >> 1) == 0) return false;
  std::memcpy(m->domain_key, e.key, sizeof m->domain_key);
  if (!NodeConfigured(dev)) {
    m->src_subnet = m->src_node = 0;
    m->domain_length = 0;
    return true;
  }
  std::memcpy(m->domain_id, e.id, sizeof m->domain_id);
  m->domain_length = e.length;
  m->src_subnet = e.subnet;
  // Bit 0 of the stored node is the flag update_domain sets for a domain that is not a clone; it
  // does not belong in the source address.
  m->src_node = uint8_t(e.node & 0xFE);
  return true;
}

void TavroRegisterMgmtEntries(const TavroMgmtEntries& e) { g_mgmt = e; }

// Hands the service layer the entries it calls up (at the stack's start).
void InitPresentation() {
  if (g_mgmt.esc_message == nullptr || g_mgmt.esc_request == nullptr || g_mgmt.nm_message == nullptr ||
      g_mgmt.nm_request == nullptr || g_mgmt.nd_message == nullptr || g_mgmt.nd_request == nullptr) {
    TavroAssertFailed("the management entries registered before the presentation layer starts", "pres_lay");
  }
  TavroRegisterPresEntries({[](void*, TavroMsgIn* r) { return RcvMessage(r); },
                            [](void*, TavroMsgIn* r) { return RcvRequest(r); },
                            [](void*, TavroMsgIn* r) { return PartialResponse(r); },
                            [](void*, TavroMsgOut* m) { TransCompleted(m); }, nullptr});
}

// ---- outgoing ---------------------------------------------------------------------------

int32_t ProcessMsgOrNv(uint32_t) {
  auto* m = static_cast<TavroMsgOut*>(PacketQueueGet(&msgQueue));
  if (m == nullptr) return 1;
  m->status = TAVRO_ST_TAKEN;
  TavroUnitCtx* dev = m->dev;
  // An unconfigured node may still send to itself by an explicit turnaround address.
  const bool explicit_turnaround = m->addr_index < 0 && is_turnaround(m);
  if (dev->state != TAVRO_DEV_RUNNING ||
      (!NodeConfigured(dev) && !explicit_turnaround && dev->params.w[TAVRO_QN_SEND_UNCONFIGURED] == 0)) {
    fail(m);
    return 0;
  }
  const uint8_t kind = m->head.kind;
  if (kind == TAVRO_PK_MSG_OUT || kind == TAVRO_PK_REQ_OUT) {
    if (!bind_address(m, m->addr_index)) {
      fail(m);
      return 0;
    }
    // The code goes into the head room in front of the data, so the application's bytes are not
    // moved.
    m->data -= 1;
    m->length = uint16_t(m->length + 1);
    m->data[0] = m->code;
    if (!send(m)) fail(m);
    return 0;
  }
  process_nv(m);
  return 0;
}

// Ends a packet exactly once, for failures before sending as well as for finished transactions.
// For NVs alias_count holds the copies still out, and the packet's own end counts as one more:
// with two copies it goes 2, 1, 0, -1 in whatever order they end, and the step below 0 hands the
// packet back.
void TransCompleted(TavroMsgOut* m) {
  if (m->completion != nullptr) {
    m->completion(m, nullptr, m->completion_user);
    return;
  }
  TavroUnitCtx* dev = m->dev;
  const bool nv = m->head.kind == TAVRO_PK_NV_OUT || m->head.kind == TAVRO_PK_NVPOLL_OUT;
  if (!nv) {
    to_application(dev, m);
    return;
  }
  if (m->primary == nullptr) {
    // Cleared only if it still points at this packet, as a merged packet is not the pending one.
    if (dev->nv_pending != nullptr && m->nv_index >= 0 && dev->nv_pending[m->nv_index] == m) {
      dev->nv_pending[m->nv_index] = nullptr;
    }
    if (--m->alias_count >= 0) return;
    finalize(m);
    return;
  }
  if (dev->alias_pending != nullptr && m->alias_index >= 0 && dev->alias_pending[m->alias_index] == m) {
    dev->alias_pending[m->alias_index] = nullptr;
  }
  TavroMsgOut* p = m->primary;
  // A failure is final, and a copy that succeeded does not hide a 7 noted before; otherwise the
  // latest copy's status counts.
  if (p->merged_status != TAVRO_ST_FAILED && !(p->merged_status == 7 && m->status == TAVRO_ST_SUCCEEDED)) {
    p->merged_status = m->status;
  }
  OssiBufferPoolFree(m);
  if (--p->alias_count < 0) finalize(p);
}

// ---- incoming ---------------------------------------------------------------------------

int RcvMessage(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  r->head.kind = TAVRO_PK_MSG_IN;
  r->rcv_state = TAVRO_RS_MSG_DELIVERED;
  // A result of 0 means the entry has taken the packet; otherwise it is sorted by its code.
  if (g_mgmt.esc_message(g_mgmt.user, r) == 0) return 0;
  switch (TavroClassOf(dev, r->code, false)) {
    case TavroCodeClass::NvMessage:
      return deliver_nv(r);
    case TavroCodeClass::Nm:
      return g_mgmt.nm_message(g_mgmt.user, r);
    case TavroCodeClass::Nd:
      g_mgmt.nd_message(g_mgmt.user, r);
      return 0;
    // A poll needs a response, which a plain message cannot carry, so it ends here.
    case TavroCodeClass::NvPoll:
      TavroConfirmPacket(r);
      return 0;
    default:
      if (NodeOffline(dev)) {
        TavroConfirmPacket(r);
      } else {
        to_application(dev, r);
      }
      return 0;
  }
}

int RcvRequest(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  r->head.kind = TAVRO_PK_REQ_IN;
  r->rcv_state = TAVRO_RS_REQ_DELIVERED;
  if (g_mgmt.esc_request(g_mgmt.user, r) == 0) return 0;
  const TavroCodeClass cls = TavroClassOf(dev, r->code, true);
  switch (cls) {
    case TavroCodeClass::Nm:
      g_mgmt.nm_request(g_mgmt.user, r);
      return 0;
    case TavroCodeClass::Nd:
      g_mgmt.nd_request(g_mgmt.user, r);
      return 0;
    case TavroCodeClass::NvPoll: {
      r->head.kind = TAVRO_PK_NVPOLL_IN;
      if (r->length < 1) {
        TavroConfirmPacket(r);
        return 0;
      }
      const uint16_t sel = uint16_t((r->code & 0x3F) << 8 | r->data[0]);
      uint32_t item = 0;
      // Only the first output NV with the selector answers, as a request gets a single response.
      const int32_t idx = FindNvIndexDir(dev, sel, true, nullptr, 0, &item);
      const bool host = nv_host(dev);
      // The order matters: cfg_of_item is reached only without a host and with a match, when item
      // has been filled in.
      const bool ok = (idx >= 0 || host) && !NodeOffline(dev) &&
                      (host || !cfg_auth(*cfg_of_item(dev, item)) || r->authenticated);
      if (!ok) {
        TavroConfirmPacket(r);
        return 0;
      }
      r->nv_index = int16_t(idx);
      r->nv_selector = int16_t(sel);
      IncPDUPtr(r, 1);
      to_application(dev, r);
      return 0;
    }
    case TavroCodeClass::NvMessage:
      TavroConfirmPacket(r);
      return 0;
    default:
      if (NodeOffline(dev)) {
        // An offline node answers with a code and no data, so the requester need not wait for its
        // timeout.
        uint8_t code = cls == TavroCodeClass::Foreign ? kOfflineForeignResponse : kOfflineAppResponse;
        TavroRespOut* resp = TavroAllocRespOut(r, 0, code);
        if (resp != nullptr) {
          SndResponseWithCode(resp);
        } else {
          TavroConfirmPacket(r);
        }
        return 0;
      }
      to_application(dev, r);
      return 0;
  }
}

int PartialResponse(TavroMsgIn* r) {
  r->head.kind = TAVRO_PK_RESP_IN;
  TavroMsgOut* m = r->request;
  // A packet the stack sent for itself gets its responses here, and they never reach the
  // application's queue.
  if (m != nullptr && m->completion != nullptr) return m->completion(m, r, m->completion_user);
  TavroUnitCtx* dev = r->dev;
  // A poll answered with a code below 0x80 carries no value and is delivered as an ordinary
  // response.
  if (r->code >= 0x80 && m != nullptr && m->head.kind == TAVRO_PK_NVPOLL_OUT) {
    if (r->length <= 1) {
      TavroConfirmPacket(r);
      return 0;
    }
    r->head.kind = TAVRO_PK_NVRESP_IN;
    const uint16_t sel = uint16_t((r->code & 0x3F) << 8 | r->data[0]);
    r->nv_selector = int16_t(sel);
    // The value belongs to the input NV that polled, hence the lookup for inputs. Without a match
    // the index is -1 and the response is delivered all the same.
    r->nv_index = int16_t(FindNvIndexDir(dev, sel, false, nullptr, 0, nullptr));
    IncPDUPtr(r, 1);
  }
  r->rcv_state = TAVRO_RS_RESP_DELIVERED;
  to_application(dev, r);
  return 0;
}

// Returns 1 only for a domain in use on a configured node. The buffer is cleared first, so it
// reads as zeros when the index is out of range or the node is unconfigured; an entry of length
// 255 is copied but gives 0.
int GetDomainTableEntry(TavroUnitCtx* dev, int32_t index, uint8_t* out) {
  std::memset(out, 0, TAVRO_DOMAIN_ENTRY);
  if (dev->node.domains == nullptr || index < 0 || index >= dev->params.w[0]) return 0;
  if (!NodeConfigured(dev)) return 0;
  AccessDomainInternal(dev, index, out);
  const TavroDomainEntry& e = dev->node.domains[index];
  return e.length != 255 ? 1 : 0;
}
