/*
 * Checks how packets too large for one message are cut into segments and put together again. The
 * build calls replace the caller's packet pointer with a chain of segments linked through next,
 * each carrying an 8-byte segment head and up to 504 bytes of the packet. On the receiving side a
 * context collects segments in any order, names the first gap in a new request and yields the
 * whole packet once nothing is missing. A segment that the context accepts belongs to it from then
 * on, so the tests free only refused messages, built requests and finished packets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_sar.h"
#include "tests/cnip/cnip_testutil.h"

namespace {

using namespace cniptest;

class CnipSar : public PoolTest {};

const cnip_addr kPeer{0xC0A80109, 1628, 0};

// A packet of `size` bytes whose bytes after the header count up.
cnip_msg* packet_of(int size, uint8_t type = CNIP_PKT_CM, uint16_t vendor = 0) {
  // The size covers the header, so the payload is 20 bytes shorter.
  cnip_msg* m = cnip_alloc_msg(type, size - CNIP_HDR_SIZE);
  // The value depends on the offset, so misplaced data is noticed: a piece landing 504 bytes off
  // would differ by 200 (504 * 7 modulo 256) in each byte.
  for (int i = CNIP_HDR_SIZE; i < size; ++i) m->pkt[i] = uint8_t(i * 7);
  cnip_wr16(m->pkt + CNIP_HDR_VENDOR_OFS, vendor);
  m->peer = kPeer;
  return m;
}

std::vector<cnip_msg*> chain(cnip_msg* head) {
  std::vector<cnip_msg*> v;
  for (cnip_msg* m = head; m != nullptr; m = m->next) v.push_back(m);
  return v;
}

void free_chain(cnip_msg* head) {
  while (head != nullptr) {
    // The link is read first, because the message is gone after the free.
    cnip_msg* n = head->next;
    cnip_free_msg(head);
    head = n;
  }
}

// The limit equals a full segment message: 20 bytes of header, 8 of segment head and 504 of data
// make 532. One byte more gives two segments, with 504 and 29 bytes of data.
TEST_F(CnipSar, PacketsUpTo532StayWholeAndLargerOnesAreCutInto504BytePieces) {
  cnip_req all{0, CNIP_REQ_ALL_SEGS, 0, 0x0A0B, 0, 0, 0, 0};
  cnip_msg* m = packet_of(532);
  cnip_msg* keep = m;
  EXPECT_EQ(cnip_sar_build_segments(&m, &all), 0);
  EXPECT_EQ(m, keep);
  cnip_free_msg(m);

  m = packet_of(533, CNIP_PKT_CR, 0x00AB);
  // Copied beforehand, since the call takes the packet over and m then points to the segments.
  Bytes whole(m->pkt, m->pkt + 533);
  EXPECT_EQ(cnip_sar_build_segments_datetime(&m, &all, 0x01020304), 2);
  std::vector<cnip_msg*> segs = chain(m);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0]->payload_len, 8 + 504);
  EXPECT_EQ(segs[1]->payload_len, 8 + 29);
  // The header gives the size 0x0214 = 532 and keeps the packet's vendor code 0x00AB. The segment
  // head follows: four bytes of date/time, the flags, two bytes of request id and the segment
  // number. Flags 80 mark a segment; c0 below also marks the last one.
  EXPECT_EQ(to_hex(segs[0]->pkt, 28), "02 14 01 7f 00 00 00 ab 00 00 00 00 00 00 00 00 00 00 00 00 01 02 03 04 80 0a 0b 00");
  EXPECT_EQ(to_hex(segs[1]->payload, 8), "01 02 03 04 c0 0a 0b 01");
  // The data starts with the packet's own header, which therefore travels inside segment 0.
  EXPECT_EQ(Bytes(segs[0]->payload + 8, segs[0]->payload + 512), Bytes(whole.begin(), whole.begin() + 504));
  EXPECT_EQ(Bytes(segs[1]->payload + 8, segs[1]->payload + 37), Bytes(whole.begin() + 504, whole.end()));
  for (cnip_msg* s : segs) {
    EXPECT_EQ(s->dest_cnt, 1);
    // Each segment points to its own peer field, so its destination does not depend on another
    // message staying allocated.
    EXPECT_EQ(s->dest_list, &s->peer);
    EXPECT_EQ(s->peer.ip, kPeer.ip);
  }
  free_chain(m);
}

TEST_F(CnipSar, OneRequestedSegmentAndARequestBeyondThePacket) {
  // Without the all-segments flag only the named segment is built: number 1, for request id 7.
  cnip_req one{0, 0, 1, 7, 0, 0, 0, 0};
  cnip_msg* m = packet_of(1200);
  // The plain build call has no date/time argument and takes it from the first four payload bytes;
  // it reappears in the segment head.
  cnip_wr32(m->payload, 0x55667788);  // the structure's date/time
  Bytes whole(m->pkt, m->pkt + 1200);
  EXPECT_EQ(cnip_sar_build_segments(&m, &one), 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->next, nullptr);
  EXPECT_EQ(to_hex(m->payload, 8), "55 66 77 88 80 00 07 01");
  EXPECT_EQ(Bytes(m->payload + 8, m->payload + m->payload_len), Bytes(whole.begin() + 504, whole.begin() + 1008));
  cnip_free_msg(m);

  // 1200 bytes make segments 0 to 2 (504, 504 and 192 bytes), so a request starting at 3 finds
  // nothing to send.
  cnip_req beyond{0, CNIP_REQ_ALL_SEGS, 3, 7, 0, 0, 0, 0};
  m = packet_of(1200);
  EXPECT_EQ(cnip_sar_build_segments(&m, &beyond), -1);
  EXPECT_EQ(m, nullptr) << "the packet is freed";
}

// Segments of one structure, as a responder would send them.
std::vector<cnip_msg*> segments_of(int size, uint32_t datetime, uint16_t req_id = 5) {
  cnip_req all{0, CNIP_REQ_ALL_SEGS, 0, req_id, 0, 0, 0, 0};
  cnip_msg* m = packet_of(size, CNIP_PKT_CR);
  // The size must be above 532, because a packet that stays whole returns 0.
  EXPECT_GT(cnip_sar_build_segments_datetime(&m, &all, datetime), 0);
  std::vector<cnip_msg*> v = chain(m);
  // The links are cut because the tests hand over the segments one by one, in an order of their
  // own.
  for (cnip_msg* s : v) s->next = nullptr;
  return v;
}

TEST_F(CnipSar, AGapIsAskedForAgainAndACopyReplacesTheHeldOne) {
  std::vector<cnip_msg*> s = segments_of(2000, 100);  // segments 0-3
  ASSERT_EQ(s.size(), 4u);
  cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_CR_REQ, 5, &kPeer, 0, 0xC0A80105, 1629, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->req.flags, CNIP_REQ_ALL_SEGS);
  EXPECT_EQ(ctx->final_seg, -1);
  // Segment 3 carries the last flag, so the end is known although segment 1 is still missing.
  for (int i : {3, 0, 2}) EXPECT_EQ(cnip_sar_add_seg(ctx, s[size_t(i)]), 0);
  EXPECT_EQ(ctx->final_seg, 3);
  EXPECT_EQ(cnip_sar_reassemble_msg(ctx), nullptr);
  // The request asks for everything from the first gap on, so segments 2 and 3 can arrive a second
  // time. That is the case the copy below stands for.
  cnip_msg* req = cnip_sar_build_req_msg(ctx);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->pkt[3], CNIP_PKT_CR_REQ);
  EXPECT_EQ(cnip_rd16(req->pkt + 6), 1) << "vendor code 1: the request names a port";
  EXPECT_EQ(req->payload[4], CNIP_REQ_ALL_SEGS);
  EXPECT_EQ(req->payload[7], 1) << "from segment 1";
  EXPECT_EQ(cnip_rd16(req->payload + 5), 5);
  EXPECT_EQ(cnip_rd32(req->payload + 12), 0xC0A80105u);
  EXPECT_EQ(req->dest_list, &req->peer);
  EXPECT_EQ(req->peer.port, 1628);
  cnip_free_msg(req);

  // Cloned while s[2] is still held; once the copy has taken its place, s[2] must not be used any
  // more.
  cnip_msg* copy = cnip_clone_msg(s[2]);
  EXPECT_EQ(cnip_sar_add_seg(ctx, copy), 0);
  int held = 0;
  for (cnip_sar_node* n = ctx->segs; n != nullptr; n = n->next) ++held;
  EXPECT_EQ(held, 3);
  EXPECT_EQ(cnip_sar_add_seg(ctx, s[1]), 0);
  cnip_msg* whole = cnip_sar_reassemble_msg(ctx);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(cnip_rd16(whole->pkt), 2000);
  EXPECT_EQ(whole->payload_len, 2000 - 20);
  EXPECT_EQ(whole->digest_len, 0);
  EXPECT_EQ(whole->pkt[1999], uint8_t(1999 * 7));
  EXPECT_EQ(whole->peer.ip, kPeer.ip);
  cnip_free_msg(whole);
  cnip_sar_free(ctx);
  cnip_sar_free(nullptr);
}

// Each structure has three segments (504, 504 and 92 bytes), and the date/time in the segment head
// decides which is newer. Segments of 100 and 200 must not be mixed, even though request id and
// numbers agree.
TEST_F(CnipSar, ANewerStructureFlushesAndAnOlderSegmentIsDropped) {
  std::vector<cnip_msg*> old_segs = segments_of(1100, 100);
  std::vector<cnip_msg*> new_segs = segments_of(1100, 200);
  cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_CM_REQ, 5, &kPeer, 0, 0, 0, nullptr);
  EXPECT_EQ(cnip_sar_add_seg(ctx, old_segs[0]), 0);
  EXPECT_EQ(cnip_sar_add_seg(ctx, old_segs[2]), 0);
  EXPECT_EQ(ctx->final_seg, 2);
  EXPECT_EQ(cnip_sar_add_seg(ctx, new_segs[1]), 0);
  EXPECT_EQ(ctx->final_seg, -1) << "the final segment is unknown again";
  EXPECT_EQ(ctx->seg_datetime, 200u);
  ASSERT_NE(ctx->segs, nullptr);
  EXPECT_EQ(ctx->segs->next, nullptr) << "the older segments are gone";
  // A late piece of the older structure would corrupt the packet.
  EXPECT_EQ(cnip_sar_add_seg(ctx, old_segs[1]), 0);
  EXPECT_EQ(ctx->segs->msg, new_segs[1]);
  EXPECT_EQ(ctx->segs->next, nullptr);
  EXPECT_EQ(cnip_sar_add_seg(ctx, new_segs[0]), 0);
  EXPECT_EQ(cnip_sar_add_seg(ctx, new_segs[2]), 0);
  cnip_msg* whole = cnip_sar_reassemble_msg(ctx);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(cnip_rd16(whole->pkt), 1100);
  cnip_free_msg(whole);
  cnip_sar_free(ctx);
}

// Segments with hand-made pieces: n-th piece of `sizes[n]` bytes, the
// rebuilt header saying `header_size`.
std::vector<cnip_msg*> hand_segments(const std::vector<int>& sizes, int header_size) {
  std::vector<uint8_t> bytes;
  int total = 0;
  for (int s : sizes) total += s;
  bytes.resize(size_t(total), 0x5A);
  // These five bytes imitate the start of a packet header, so the sizes must add up to at least
  // five. The size field is free to contradict the bytes that follow.
  cnip_wr16(&bytes.at(0), uint16_t(header_size));
  bytes.at(2) = 1;
  bytes.at(3) = CNIP_PKT_CR;
  bytes.at(4) = 0;
  std::vector<cnip_msg*> v;
  int at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    cnip_seg head{9, uint8_t(CNIP_SEG_FLAG | (i + 1 == sizes.size() ? CNIP_SEG_LAST : 0)), uint8_t(i), 5};
    v.push_back(cnip_alloc_segment(&head, bytes.data() + at, sizes[i]));
    at += sizes[i];
  }
  return v;
}

// The pieces of the first five cases add up to 1108 bytes. A header saying 1092 leaves 16, which
// pass as a digest; 1091 leaves 17 and is refused, as is 1109, which asks for a byte that is not
// there. In the last case 10 + 9 = 19 bytes fall short of the 20-byte header.
TEST_F(CnipSar, ReassemblyTrustsTheRebuiltHeaderOnlyWhenItFitsTheBytesHeld) {
  struct Case {
    const char* what;
    std::vector<int> sizes;
    int header_size;
    bool ok;
    int digest_len;
  } cases[] = {
      {"exact", {504, 504, 100}, 1108, true, 0},
      {"a digest travelled inside", {504, 504, 100}, 1092, true, 16},
      {"a header larger than the bytes held", {504, 504, 100}, 1109, false, 0},
      {"more behind the packet than a digest", {504, 504, 100}, 1091, false, 0},
      {"a size below the header", {504, 504, 100}, 12, false, 0},
      {"too few bytes for a header", {10, 9}, 19, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cnip_msg*> segs = hand_segments(c.sizes, c.header_size);
    cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_CR_REQ, 5, &kPeer, 0, 0, 0, nullptr);
    for (cnip_msg* s : segs) ASSERT_EQ(cnip_sar_add_seg(ctx, s), 0);
    cnip_msg* whole = cnip_sar_reassemble_msg(ctx);
    EXPECT_EQ(whole != nullptr, c.ok);
    if (whole != nullptr) {
      EXPECT_EQ(cnip_rd16(whole->pkt), c.header_size);
      EXPECT_EQ(whole->payload_len, c.header_size - 20);
      EXPECT_EQ(whole->digest_len, c.digest_len);
      cnip_free_msg(whole);
    }
    cnip_sar_free(ctx);
  }
}

TEST_F(CnipSar, SegmentsBeyondTheFinalOneAndUnsoundSegmentsAreNotUsed) {
  std::vector<cnip_msg*> segs = hand_segments({504, 100}, 604);
  // Number 2 lies behind the final segment 1. If its three bytes were joined on, 607 bytes would
  // be held for a packet of 604, and the digest length would not be 0.
  cnip_seg extra_head{9, CNIP_SEG_FLAG, 2, 5};
  cnip_msg* extra = cnip_alloc_segment(&extra_head, hex("ff ff ff").data(), 3);
  cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_CR_REQ, 5, &kPeer, 0, 0, 0, nullptr);
  for (cnip_msg* s : segs) cnip_sar_add_seg(ctx, s);
  cnip_sar_add_seg(ctx, extra);
  cnip_msg* whole = cnip_sar_reassemble_msg(ctx);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->digest_len, 0);
  cnip_free_msg(whole);

  // Not a segment, or a payload shorter than a segment head: refused, the
  // message stays with the caller.
  cnip_msg* data = cnip_alloc_msg(CNIP_PKT_DATA, 20);
  // Seven bytes, one fewer than the segment head needs.
  cnip_msg* stub = cnip_alloc_msg(CNIP_PKT_SEGMENT, 7);
  EXPECT_EQ(cnip_sar_add_seg(ctx, data), -1);
  EXPECT_EQ(cnip_sar_add_seg(ctx, stub), -1);
  // The tag is still intact, so the refusal did not free the message.
  EXPECT_EQ(data->tag, CNIP_MSG_TAG);
  cnip_free_msg(data);
  cnip_free_msg(stub);
  cnip_sar_free(ctx);
}

// The first buffer is the context; 600 bytes make two segments, whose nodes bring the usage to
// three. The messages themselves do not count here. Freeing the context returns all three buffers,
// which has to happen before the pool is destroyed.
TEST_F(CnipSar, ContextAndNodesComeFromTheGivenPool) {
  OssiBufPool* pool = OssiBufferPoolCreate(64, 4, 10);
  cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_SL_REQ, 1, &kPeer, 0, 0, 0, pool);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(OssiBufferPoolUsage(pool), 1u);
  std::vector<cnip_msg*> segs = segments_of(600, 1);
  for (cnip_msg* s : segs) cnip_sar_add_seg(ctx, s);
  EXPECT_EQ(OssiBufferPoolUsage(pool), 3u);
  cnip_sar_free(ctx);
  EXPECT_EQ(OssiBufferPoolUsage(pool), 0u);
  OssiBufferPoolDestroy(pool);
}

}  // namespace
