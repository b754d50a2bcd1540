// Segmentation and reassembly.
#include "firmware/cnip/cnip_sar.h"

#include <cstdlib>
#include <cstring>

#include "firmware/ossi/ossi_clock.h"

namespace {

// Splits a packet that is too long for one message into numbered segments, and rebuilds such a
// packet from the segments received. On the receiving side a context keeps the segments in a list
// sorted by number; cnip_sar_build_req_msg asks for what is missing, cnip_sar_add_seg files each
// arrival, and cnip_sar_reassemble_msg yields the packet once there is no gap up to the final
// segment. The date/time in each segment tells versions of the data apart, so one context holds
// pieces of one version at a time. The sending side needs no context and replaces the message by a
// list of segments.
constexpr const char* kSrc = "cnip_sar";
// 70 years with 17 leap days are 25567 days of 86400 seconds.
constexpr uint32_t kSecondsFrom1900To1970 = 2208988800u;

// The CEA-852 date/time: seconds since 1900 of the system clock (0 while
// the clock is not set).
uint32_t sar_datetime() {
  OssiTimeval tv{};
  if (_OssiClockGetTOD(&tv) != OSSI_OK) return 0;
  return tv.tv_sec + kSecondsFrom1900To1970;
}

void* sar_mem(OssiBufPool* pool, uint32_t size) {
  // A null pool means the heap. Context and nodes must be released with the same choice, which is
  // why the context remembers its pool.
  return pool != nullptr ? OssiBufferPoolAlloc(pool, size) : std::malloc(size);
}

void sar_mem_free(OssiBufPool* pool, void* p) {
  if (pool != nullptr) {
    OssiBufferPoolFree(p);
  } else {
    std::free(p);
  }
}

void free_node(cnip_sar_ctx* ctx, cnip_sar_node* n) {
  // A node owns its message, so both go together.
  cnip_free_msg(n->msg);
  sar_mem_free(ctx->pool, n);
}

void flush(cnip_sar_ctx* ctx) {
  while (ctx->segs != nullptr) {
    cnip_sar_node* n = ctx->segs;
    // Only the list is emptied; final_seg and seg_datetime keep their values, and a caller that
    // goes on using the context must set them anew.
    ctx->segs = n->next;
    free_node(ctx, n);
  }
}

// The number of segments held from 0 on without a gap.
int cnip_sar_calc_req(cnip_sar_ctx* ctx) {
  int first = 0;
  // Works because the list is sorted without duplicates: with 0, 1 and 3 held the count stops at
  // 2, the first segment to request.
  for (cnip_sar_node* n = ctx->segs; n != nullptr && n->seg.seg == first; n = n->next) ++first;
  // The final number is learned only from a segment that is then held, so the first gap cannot lie
  // exactly there.
  CNIP_CHECK(kSrc, ctx->final_seg < 0 || first != ctx->final_seg);
  ctx->req.seg = uint8_t(first);
  // Asks for everything from the gap on, including later segments already held; rl_insert replaces
  // those when they arrive again.
  ctx->req.flags |= CNIP_REQ_ALL_SEGS;
  CNIP_DBG(CNIP_DBG_SAR, ": SAR context requests all segs from id %d\n", first);
  return first;
}

// Inserts in ascending order; a held copy of the same segment is replaced.
void rl_insert(cnip_sar_ctx* ctx, cnip_sar_node* node) {
  // Walks the links rather than the nodes, so that inserting at the head, in the middle and at the
  // end is the same assignment.
  cnip_sar_node** at = &ctx->segs;
  while (*at != nullptr && (*at)->seg.seg < node->seg.seg) at = &(*at)->next;
  if (*at != nullptr && (*at)->seg.seg == node->seg.seg) {
    CNIP_DBG(CNIP_DBG_SAR, ": replace old copy of segment %d\n", node->seg.seg);
    cnip_sar_node* old = *at;
    // The new node takes over the successor before the old one is freed, otherwise the rest of the
    // list would be lost.
    node->next = old->next;
    *at = node;
    free_node(ctx, old);
    return;
  }
  node->next = *at;
  *at = node;
}

}  // namespace

cnip_sar_ctx* cnip_sar_alloc(uint8_t type, uint16_t req_id, const cnip_addr* peer, uint8_t flags, uint32_t ip,
                             uint16_t port, OssiBufPool* pool) {
  if (!CNIP_CHECK(kSrc, peer != nullptr)) return nullptr;
  // Unlike a null peer, a zero address or port does not stop the allocation.
  CNIP_CHECK(kSrc, peer->ip != 0 && peer->port != 0);
  auto* ctx = static_cast<cnip_sar_ctx*>(sar_mem(pool, sizeof(cnip_sar_ctx)));
  if (ctx == nullptr) {
    std::printf("*** no SAR alloc\n");
    std::fflush(stdout);
    return nullptr;
  }
  std::memset(ctx, 0, sizeof *ctx);
  ctx->req_type = type;
  ctx->peer = *peer;
  ctx->req.datetime = sar_datetime();
  ctx->req.flags = uint8_t(flags | CNIP_REQ_ALL_SEGS);
  ctx->req.req_id = req_id;
  ctx->req.ip = ip;
  ctx->req.port = port;
  // -1 stands for not yet known, as 0 is a valid final segment number. The cleared seg_datetime
  // makes the first segment with a nonzero date/time count as newer data.
  ctx->final_seg = -1;
  ctx->pool = pool;
  CNIP_DBG(CNIP_DBG_SAR, ": SAR ctx allocated: id=%d, type=0x%02x, pool=%p\n", req_id, type,
           static_cast<void*>(pool));
  return ctx;
}

cnip_msg* cnip_sar_build_req_msg(cnip_sar_ctx* ctx) {
  if (!CNIP_CHECK(kSrc, ctx != nullptr)) return nullptr;
  cnip_sar_calc_req(ctx);
  cnip_msg* msg = cnip_alloc_request(&ctx->req, uint8_t(ctx->req_type));
  if (msg == nullptr) return nullptr;
  cnip_wr32(msg->pkt + CNIP_HDR_SESSION_OFS, 0);
  cnip_wr32(msg->pkt + CNIP_HDR_SEQ_OFS, 0);
  msg->peer = ctx->peer;
  msg->dest_cnt = 1;
  // The list points into the message itself, so a plain copy of the structure would still refer to
  // the original's peer.
  msg->dest_list = &msg->peer;
  return msg;
}

int cnip_sar_add_seg(cnip_sar_ctx* ctx, cnip_msg* seg) {
  // With a result of 0 the context has taken over the segment, even if it was dropped as outdated;
  // with -1 it still belongs to the caller.
  if (!CNIP_CHECK(kSrc, ctx != nullptr && seg != nullptr && seg->tag == CNIP_MSG_TAG)) return -1;
  if (seg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_SEGMENT || seg->payload_len < 8) {
    CNIP_DBG(CNIP_DBG_SAR, ": not a segment (type 0x%02x, len=%d).\n", seg->pkt[CNIP_HDR_TYPE_OFS],
             seg->payload_len);
    return -1;
  }
  auto* node = static_cast<cnip_sar_node*>(sar_mem(ctx->pool, sizeof(cnip_sar_node)));
  if (node == nullptr) return -1;
  node->next = nullptr;
  node->msg = seg;
  cnip_buffer_to_seg(seg->payload, 8, &node->seg);
  // A newer date/time starts over. If segments 0 and 1 of time 1000 are held and one of time 1005
  // arrives, both are freed and only the new one remains. The final number is forgotten too,
  // because the new version may have another length.
  if (ctx->seg_datetime < node->seg.datetime) {
    if (ctx->segs != nullptr) {
      CNIP_DBG(CNIP_DBG_SAR, ": data skew detected, flush segments.\n");
      flush(ctx);
    }
    ctx->seg_datetime = node->seg.datetime;
    ctx->final_seg = -1;
  } else if (node->seg.datetime < ctx->seg_datetime) {
    // A piece of an older version of the structure: mixed in, it would
    // corrupt the packet.
    CNIP_DBG(CNIP_DBG_SAR, ": drop segment %d of older data.\n", node->seg.seg);
    free_node(ctx, node);
    return 0;
  }
  CNIP_DBG(CNIP_DBG_SAR, ": add segment %d.\n", node->seg.seg);
  cnip_dbg_hexdump(CNIP_DBG_SAR_DUMP, seg->payload, seg->payload_len);
  rl_insert(ctx, node);
  // The first segment marked last fixes the end until newer data arrives; a later mark does not
  // move it.
  if ((node->seg.flags & CNIP_SEG_LAST) && ctx->final_seg < 0) {
    ctx->final_seg = node->seg.seg;
    CNIP_DBG(CNIP_DBG_SAR, ": final segment is %d\n", ctx->final_seg);
  }
  return 0;
}

cnip_msg* cnip_sar_reassemble_msg(cnip_sar_ctx* ctx) {
  if (!CNIP_CHECK(kSrc, ctx != nullptr)) return nullptr;
  // Segments 0 to the final one, without a gap; any held beyond the final
  // one are not part of the packet.
  int total = 0;
  // Held segments are only read here, never consumed, so the call may be repeated after each
  // arrival, and the result belongs to the caller. With final segment 2, holding 0, 1 and 2 ends
  // with next at 3 and goes on; holding 0 and 2 stops at 1 and returns null.
  int next = 0;
  for (cnip_sar_node* n = ctx->segs; n != nullptr && next <= ctx->final_seg && n->seg.seg == next;
       n = n->next, ++next) {
    // The first 8 bytes of each payload are the segment's own header and not packet data.
    total += n->msg->payload_len - 8;
  }
  if (ctx->final_seg < 0 || next <= ctx->final_seg) {
    CNIP_DBG(CNIP_DBG_SAR, ": not all segments for req %d.\n", ctx->req.req_id);
    return nullptr;
  }
  // The pieces must rebuild a header, and a packet the record can hold.
  if (total < CNIP_HDR_SIZE || total > CNIP_PKT_SIZE_MAX) {
    CNIP_DBG(CNIP_DBG_SAR, ": bad reassembly size=%d for req %d.\n", total, ctx->req.req_id);
    return nullptr;
  }
  cnip_sar_node* first = ctx->segs;
  // The header size is taken off because the joined pieces bring the packet's header with them;
  // they are copied from the start of pkt.
  cnip_msg* msg = cnip_alloc_msg(0, total - CNIP_HDR_SIZE);
  if (msg == nullptr) return nullptr;
  uint8_t* p = msg->pkt;
  int copied = 0;
  // The byte count ends the loop, so segments beyond the final one are not reached.
  for (cnip_sar_node* n = first; copied < total; n = n->next) {
    std::memcpy(p, n->msg->payload + 8, size_t(n->msg->payload_len - 8));
    p += n->msg->payload_len - 8;
    copied += n->msg->payload_len - 8;
  }
  // The rebuilt header must describe what is held: a size that covers its
  // own header and extension header, not more than the bytes held, and at
  // most a digest behind it.
  int size = cnip_rd16(msg->pkt + CNIP_HDR_SIZE_OFS);
  // The extension length is stored in units of 4 bytes: a value of 3 means 12 bytes.
  int ext = 4 * msg->pkt[CNIP_HDR_EXT_OFS];
  if (ext > CNIP_EXTHDR_MAX || size < CNIP_HDR_SIZE + ext || size > total || total - size > CNIP_DIGEST_SIZE) {
    CNIP_DBG(CNIP_DBG_SAR, ": bad reassembled header size=%d, held=%d for req %d.\n", size, total,
             ctx->req.req_id);
    cnip_free_msg(msg);
    return nullptr;
  }
  msg->peer = first->msg->peer;
  msg->xport_flags = first->msg->xport_flags;
  msg->payload = msg->pkt + CNIP_HDR_SIZE + ext;
  msg->payload_len = uint16_t(size - CNIP_HDR_SIZE - ext);
  // Bytes held beyond the size in the header are the digest; it is 0 when the two agree.
  msg->digest_len = uint16_t(total - size);
  CNIP_DBG(CNIP_DBG_SAR, ": reassemble type 0x%02x, size=%d\n", msg->pkt[CNIP_HDR_TYPE_OFS], total);
  cnip_dbg_hexdump(CNIP_DBG_SAR_DUMP, msg->pkt, size_t(total));
  return msg;
}

void cnip_sar_free(cnip_sar_ctx* ctx) {
  if (ctx == nullptr) return;
  flush(ctx);
  sar_mem_free(ctx->pool, ctx);
}

int cnip_sar_build_segments_datetime(cnip_msg** msg, const cnip_req* req, uint32_t datetime) {
  if (!CNIP_CHECK(kSrc, msg != nullptr && *msg != nullptr && req != nullptr)) return -1;
  // Returns 0 and leaves the message alone when it fits into one segment. Otherwise the original
  // is freed and *msg becomes the segment list, or null with -1 if none could be made; after a
  // failed argument check *msg is untouched.
  cnip_msg* m = *msg;
  if (!CNIP_CHECK(kSrc, m->tag == CNIP_MSG_TAG)) return -1;
  // The packet and whatever travels behind it (a digest made before).
  int total = cnip_rd16(m->pkt + CNIP_HDR_SIZE_OFS) + m->digest_len;
  if (total <= CNIP_SAR_SEG_MAX) return 0;
  CNIP_DBG(CNIP_DBG_SAR, ": segmenting for req_id %d (datetime=0x%08x)\n", req->req_id, unsigned(datetime));
  uint16_t vendor = cnip_rd16(m->pkt + CNIP_HDR_VENDOR_OFS);
  cnip_msg* head = nullptr;
  cnip_msg** tail = &head;
  int count = 0;
  // Starts at the requested segment and ends at 255, the largest number that fits the 8-bit field.
  // A packet of two full pieces and 10 bytes gives segments 0, 1 and 2, the last with 10 bytes and
  // the last mark. A start beyond the end gives none.
  for (int n = req->seg; n <= 0xFF && CNIP_SAR_PIECE * n < total; ++n) {
    int at = CNIP_SAR_PIECE * n;
    int piece = total - at < CNIP_SAR_PIECE ? total - at : CNIP_SAR_PIECE;
    uint8_t flags = uint8_t(CNIP_SEG_FLAG | (at + piece >= total ? CNIP_SEG_LAST : 0));
    cnip_seg seg{datetime, flags, uint8_t(n), req->req_id};
    cnip_msg* s = cnip_alloc_segment(&seg, m->pkt + at, piece);
    // Segments made so far are still returned when memory runs out; the receiver sees a gap and
    // can request the rest.
    if (s == nullptr) break;
    cnip_wr16(s->pkt + CNIP_HDR_VENDOR_OFS, vendor);
    s->peer = m->peer;
    s->dest_cnt = 1;
    s->dest_list = &s->peer;
    *tail = s;
    tail = &s->next;
    ++count;
    CNIP_DBG(CNIP_DBG_SAR, ": seg %d: len=%d, flags=0x%02x\n", n, piece, flags);
    if (!(req->flags & CNIP_REQ_ALL_SEGS)) {
      CNIP_DBG(CNIP_DBG_SAR, ": requested only one segment.\n");
      break;
    }
  }
  *msg = head;
  cnip_free_msg(m);
  return count != 0 ? count : -1;
}

int cnip_sar_build_segments(cnip_msg** msg, const cnip_req* req) {
  if (!CNIP_CHECK(kSrc, msg != nullptr && *msg != nullptr && (*msg)->tag == CNIP_MSG_TAG)) return -1;
  const cnip_msg* m = *msg;
  // The first four payload bytes serve as the version stamp for all segments; a shorter payload
  // gets 0.
  uint32_t datetime = m->payload_len >= 4 ? cnip_rd32(m->payload) : 0;
  return cnip_sar_build_segments_datetime(msg, req, datetime);
}
