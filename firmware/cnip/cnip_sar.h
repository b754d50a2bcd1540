// Segmentation and reassembly of CEA-852 packets larger than 532 bytes:
// they travel as segment packets (type 0x7F) of at most 504 bytes of the
// packet each.  A requester keeps one context per outstanding request: it
// builds the request, collects the segments of the answer in order and
// yields the reassembled packet.  A responder cuts its answer into
// segments.  Retransmission and time-outs belong to the users.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/ossi/ossi_buffer.h"

constexpr int CNIP_SAR_PIECE = 504;                                   // packet bytes per segment
constexpr int CNIP_SAR_SEG_MAX = CNIP_HDR_SIZE + 8 + CNIP_SAR_PIECE;  // 532: larger packets are segmented

struct cnip_sar_node {
  cnip_sar_node* next;
  cnip_seg seg;    // the decoded segment head
  cnip_msg* msg;   // the segment, owned by the context
};

struct cnip_sar_ctx {
  uint32_t req_type;     // request packet type (0x60, 0x63, 0x64, 0x66, 0x68)
  cnip_addr peer;        // where the request goes
  cnip_req req;
  uint32_t seg_datetime; // date/time of the structure whose segments are held
  int32_t final_seg;     // number of the last segment, -1 while unknown
  cnip_sar_node* segs;   // held segments, ascending
  OssiBufPool* pool;     // where the context and its nodes come from; null: heap
};

// A context for a request of the type, or null.  The request carries the
// current date/time, the flags with 0x04 added, segment 0, the id and the
// IP and port of the device whose routing is asked for (0 for others).
cnip_sar_ctx* cnip_sar_alloc(uint8_t type, uint16_t req_id, const cnip_addr* peer, uint8_t flags, uint32_t ip,
                             uint16_t port, OssiBufPool* pool);
// The request to send, asking for every segment from the first missing
// one; null when no message can be had.
cnip_msg* cnip_sar_build_req_msg(cnip_sar_ctx* ctx);
// 0 when the context took the segment over (it may have dropped it as
// stale); -1 when it is no sound segment or no list node can be had: the
// message then stays with the caller.
int cnip_sar_add_seg(cnip_sar_ctx* ctx, cnip_msg* seg);
// A new message holding the whole packet once segments 0 to the final one
// are held and they rebuild a sound packet, else null.  The segments stay
// held.
cnip_msg* cnip_sar_reassemble_msg(cnip_sar_ctx* ctx);
// Frees the held segments and the context; null is accepted.
void cnip_sar_free(cnip_sar_ctx* ctx);
// Cuts an answer of more than 532 bytes into segments from the one the
// request names (all following ones with request flag 0x04, else only that
// one), stamped with the date/time.  *msg is replaced by the chain of
// segments (null when none was built) and the packet freed.  The number of
// segments; 0 when the packet is not segmented (left unchanged); -1 when
// no segment was built.
int cnip_sar_build_segments_datetime(cnip_msg** msg, const cnip_req* req, uint32_t datetime);
// As above with the date/time that starts the answer's payload.
int cnip_sar_build_segments(cnip_msg** msg, const cnip_req* req);
