/*
 * Tests the life of a CNIP message: allocation, header layout, cloning, the extension header,
 * segments and release, and also the debug output. Messages are counted against one shared pool,
 * whether their memory lies in its premade block or on the heap. Because that pool and its
 * counters are global, the tests free what they allocate, and those that need a known starting
 * state reset the modules first. Failed checks are verified by capturing stderr and counting the
 * assert reports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/support/exec_fixture.h"

namespace {

using namespace cniptest;

class CnipMsg : public PoolTest {};

// Tells a premade buffer from a heap one by address; the end of the block is exclusive.
bool in_premade_block(const void* p) {
  const uint8_t* b = cnip_msg_pool_id->block;
  auto* q = static_cast<const uint8_t*>(p);
  return q >= b && q < b + cnip_msg_pool_id->block_length;
}

TEST_F(CnipMsg, HeaderOfANewMessage) {
  cnip_msg* data = cnip_alloc_msg(CNIP_PKT_DATA, 4);
  ASSERT_NE(data, nullptr);
  // The first two bytes are the total length, big-endian: 20 + 4 = 0x0018 here, and 20 + 300 =
  // 0x0140 for the CR below. Byte 3 is the packet type.
  EXPECT_EQ(to_hex(data->pkt, 20), "00 18 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(data->payload, data->pkt + 20);
  EXPECT_EQ(data->payload_len, 4);
  EXPECT_EQ(data->tag, CNIP_MSG_TAG);
  EXPECT_EQ(data->xport_flags, CNIP_XPORT_UDP);
  EXPECT_EQ(data->digest_len, 0);
  EXPECT_EQ(data->next, nullptr);
  cnip_msg* cr = cnip_alloc_msg(CNIP_PKT_CR, 300);
  ASSERT_NE(cr, nullptr);
  EXPECT_EQ(to_hex(cr->pkt, 4), "01 40 01 08");
  EXPECT_EQ(cr->xport_flags, 0u);
  cnip_free_msg(data);
  cnip_free_msg(cr);
  // A high-water mark: it stays at 2 after both messages are freed.
  EXPECT_EQ(cnip_msg_alloc_cnt_max, 2u);
}

TEST_F(CnipMsg, PayloadOf66FromThePremadeBuffersAnd67FromTheHeapBothCounted) {
  EXPECT_EQ(cnip_msg_pool_id->buffer_size, CNIP_MSG_POOL_BUFFER);
  EXPECT_EQ(cnip_msg_pool_id->count, 100u);
  EXPECT_EQ(cnip_msg_pool_id->limit, 300u);
  cnip_msg* small = cnip_alloc_msg(CNIP_PKT_DATA, 66);
  cnip_msg* large = cnip_alloc_msg(CNIP_PKT_DATA, 67);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(in_premade_block(small));
  EXPECT_FALSE(in_premade_block(large));
  // The heap message counts as pool usage too, so the limit of 300 covers both kinds.
  EXPECT_EQ(OssiBufferPoolUsage(cnip_msg_pool_id), 2u);
  EXPECT_EQ(cnip_msg_alloc_cnt, 2u);
  // The whole room (payload, extension header, digest) is there to write.
  std::memset(large->pkt, 0xA5, 20 + 12 + 67 + 16);
  cnip_free_msg(small);
  cnip_free_msg(large);
}

TEST_F(CnipMsg, The301stRecordIsRefusedUntilOneIsFreed) {
  std::vector<cnip_msg*> held;
  for (int i = 0; i < 300; ++i) {
    // Every third message is too large for a premade buffer. That makes 100 large and 200 small
    // ones, so the small ones alone outnumber the 100 premade buffers.
    cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, i % 3 == 0 ? 200 : 10);
    ASSERT_NE(m, nullptr) << i;
    held.push_back(m);
  }
  EXPECT_EQ(cnip_alloc_msg(CNIP_PKT_DATA, 10), nullptr);
  EXPECT_EQ(cnip_clone_msg(held[0]), nullptr);
  EXPECT_EQ(cnip_msg_alloc_cnt, 300u);
  cnip_free_msg(held.back());
  held.pop_back();
  // The limit counts records, not bytes: freeing a 10-byte message makes room for one of 500.
  cnip_msg* again = cnip_alloc_msg(CNIP_PKT_DATA, 500);
  EXPECT_NE(again, nullptr);
  held.push_back(again);
  EXPECT_EQ(cnip_msg_alloc_cnt_max, 300u);
  for (cnip_msg* m : held) cnip_free_msg(m);
}

TEST_F(CnipMsg, CloneOwnsItsDestinationAndOutlivesTheSource) {
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 5);
  std::memcpy(m->payload, "\x01\x02\x03\x04\x05", 5);
  m->peer = cnip_addr{0xC0A80102, 1628, 0};
  m->dest_cnt = 1;
  m->dest_list = &m->peer;
  m->reply_req_id = 77;
  cnip_msg* c = cnip_clone_msg(m);
  ASSERT_NE(c, nullptr);
  // The source's dest_list points into the source itself. A plain copy of that pointer would
  // dangle once m is freed below, so the clone must point at its own peer.
  EXPECT_EQ(c->dest_list, &c->peer);
  EXPECT_EQ(c->payload, c->pkt + 20);
  EXPECT_EQ(c->reply_req_id, 77);
  EXPECT_EQ(cnip_msg_alloc_cnt, 2u);
  cnip_free_msg(m);
  EXPECT_EQ(c->dest_list->ip, 0xC0A80102u);
  EXPECT_EQ(c->dest_list->port, 1628);
  EXPECT_EQ(to_hex(payload(c)), "01 02 03 04 05");

  // A list of several destinations stays shared.
  cnip_addr many[2] = {{1, 2, 0}, {3, 4, 0}};
  c->dest_list = many;
  c->dest_cnt = 2;
  cnip_msg* c2 = cnip_clone_msg(c);
  EXPECT_EQ(c2->dest_list, many);
  cnip_free_msg(c);
  cnip_free_msg(c2);
}

TEST_F(CnipMsg, ExtensionHeaderMovesThePayloadAndSetsTheWordCount) {
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 6);
  std::memcpy(m->payload, "abcdef", 6);
  EXPECT_EQ(cnip_msg_add_exthdr(m, 12), 12);
  EXPECT_EQ(to_hex(payload(m)), "61 62 63 64 65 66");
  // The total is now 38, and byte 4 holds the extension length in 4-byte words: 12 / 4 = 3.
  EXPECT_EQ(cnip_rd16(m->pkt), 20 + 12 + 6);
  EXPECT_EQ(m->pkt[4], 3);
  EXPECT_EQ(m->payload, m->pkt + 32);
  // A second call sets the length again; size and header keep agreeing.
  EXPECT_EQ(cnip_msg_add_exthdr(m, 4), 4);
  // The new length replaces the old one instead of adding to it: 30, not 42.
  EXPECT_EQ(cnip_rd16(m->pkt), 20 + 4 + 6);
  EXPECT_EQ(m->pkt[4], 1);
  EXPECT_EQ(to_hex(payload(m)), "61 62 63 64 65 66");
  std::string err = stderr_of([&] {
    // 6 is not a whole number of words, and 16 is more than the 12 bytes of room; neither call may
    // change the packet.
    EXPECT_EQ(cnip_msg_add_exthdr(m, 6), -1);
    EXPECT_EQ(cnip_msg_add_exthdr(m, 16), -1);
  });
  EXPECT_EQ(asserts_in(err), 2);
  EXPECT_EQ(cnip_rd16(m->pkt), 30);
  cnip_free_msg(m);
}

TEST_F(CnipMsg, ASecondFreeIsReportedAndDoesNotReachThePool) {
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 8);
  // Stays allocated so that the count is 1 after the first free; a second free that got through
  // would lower it to 0.
  cnip_msg* other = cnip_alloc_msg(CNIP_PKT_DATA, 8);
  cnip_free_msg(m);
  cnip_free_msg(nullptr);
  ::testing::internal::CaptureStdout();
  std::string err = stderr_of([&] { cnip_free_msg(m); });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("*** msg alloc cnt = 1.\n"), std::string::npos) << out;
  EXPECT_NE(err.find("ASSERT FAILED: cnip:"), std::string::npos) << err;
  EXPECT_NE(err.find("in cnip_free_msg()"), std::string::npos) << err;
  EXPECT_EQ(cnip_msg_alloc_cnt, 1u);
  EXPECT_EQ(OssiBufferPoolUsage(cnip_msg_pool_id), 1u);
  // The pool is sound: two records, two different buffers.
  cnip_msg* a = cnip_alloc_msg(CNIP_PKT_DATA, 8);
  cnip_msg* b = cnip_alloc_msg(CNIP_PKT_DATA, 8);
  // A buffer returned twice could be handed out twice, and a and b would then be the same.
  EXPECT_NE(a, b);
  cnip_free_msg(a);
  cnip_free_msg(b);
  cnip_free_msg(other);
}

// A failed check pauses 200 ms, except in a thread that serves peers:
// there a peer whose packets reach the check would hold up every other.
TEST(CnipCheck, AThreadThatServesPeersReportsWithoutThePause) {
  testenv::run_in_executive([] {
    auto report = [] {
      const uint32_t t0 = rtems_clock_ticks_since_boot();
      const std::string err = stderr_of([] { CNIP_CHECK("here", false); });
      EXPECT_EQ(asserts_in(err), 1) << err;
      return rtems_clock_ticks_since_boot() - t0;
    };
    // This has to come first: cnip_serves_peers() marks the running thread, and the test does not
    // undo that.
    EXPECT_EQ(report(), 200u);
    cnip_serves_peers();
    EXPECT_EQ(report(), 0u);
  });
}

TEST_F(CnipMsg, SegmentInfoNamesTheSegmentedType) {
  uint8_t piece[24] = {0x02, 0x30, 0x01, 0x08};  // the header of a CR packet
  cnip_seg head{0x11223344, CNIP_SEG_FLAG, 0, 0x0102};
  cnip_msg* s0 = cnip_alloc_segment(&head, piece, sizeof piece);
  cnip_msg* s0_short = cnip_alloc_segment(&head, piece, 3);  // too short to hold byte 3
  // s0 already has its own copy of the head, so it still reports segment 0 below.
  head.seg = 3;
  cnip_msg* s3 = cnip_alloc_segment(&head, piece, 2);
  cnip_msg* data = cnip_alloc_msg(CNIP_PKT_DATA, 12);
  cnip_seg_info info{};
  EXPECT_EQ(cnip_msg_seg_0_info(s0, &info), 0);
  EXPECT_EQ(info.type, CNIP_PKT_CR);
  EXPECT_EQ(info.head.datetime, 0x11223344u);
  EXPECT_EQ(info.head.req_id, 0x0102);
  EXPECT_EQ(cnip_msg_seg_0_info(s3, &info), 3);
  // Only segment 0 carries the start of the segmented packet, so later segments report type 0.
  EXPECT_EQ(info.type, 0);
  // A marker value, to show that the failing call does not write to info.
  info.head.seg = 99;
  EXPECT_EQ(cnip_msg_seg_0_info(s0_short, &info), -1);
  EXPECT_EQ(info.head.seg, 99) << "left alone";
  EXPECT_EQ(cnip_msg_seg_0_info(data, &info), -1);
  for (cnip_msg* m : {s0, s3, s0_short, data}) cnip_free_msg(m);
}

TEST(CnipMsgPool, UsersShareOnePoolAndTheLastOneDestroysIt) {
  bsp_reset_modules();
  std::string err = stderr_of([] { EXPECT_EQ(cnip_alloc_msg(CNIP_PKT_DATA, 1), nullptr); });
  EXPECT_EQ(asserts_in(err), 1) << "no pool yet";
  // Two threads of equal priority open it at once.
  testenv::run_in_executive([] {
    // Static because the opener must convert to a plain function pointer and so cannot capture
    // anything.
    static OssiSemId done = 0;
    _OssiSemCreate(&done, 0);
    auto opener = [](uintptr_t, uintptr_t) {
      EXPECT_EQ(cnip_msg_pool_init(), 0);
      _OssiSemRelease(done);
    };
    OssiThreadId t1 = 0, t2 = 0;
    _OssiThreadCreate(&t1, 100, 4096, opener, 0, 0);
    _OssiThreadCreate(&t2, 100, 4096, opener, 0, 0);
    _OssiThreadStart(t1);
    _OssiThreadStart(t2);
    // One obtain per opener; the timeout turns a stuck thread into a failure instead of a hang.
    EXPECT_EQ(_OssiSemObtain(done, 1000), 0);
    EXPECT_EQ(_OssiSemObtain(done, 1000), 0);
    _OssiSemDelete(done);
  });
  EXPECT_EQ(pool_users, 2);
  OssiBufPool* pool = cnip_msg_pool_id;
  ASSERT_NE(pool, nullptr);
  cnip_msg_pool_free();
  // The first release only lowers the user count from 2 to 1, so the pool stays usable until the
  // second.
  EXPECT_EQ(cnip_msg_pool_id, pool);
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 1);
  EXPECT_NE(m, nullptr);
  cnip_free_msg(m);
  cnip_msg_pool_free();
  EXPECT_EQ(cnip_msg_pool_id, nullptr);
  EXPECT_EQ(pool_users, 0);
  err = stderr_of([] { cnip_msg_pool_free(); });
  EXPECT_EQ(asserts_in(err), 1) << "a release without an open";
  // The count stays at 0 and does not go negative, which would upset the next open.
  EXPECT_EQ(pool_users, 0);
}

TEST(CnipDebug, LinesAreGatedByTheMaskAndGoToTheStream) {
  bsp_reset_modules();
  char text[256] = {};
  FILE* f = fmemopen(text, sizeof text, "w");
  ASSERT_NE(f, nullptr);
  cnip_set_dbg_stream(f);
  cnip_set_dbg_mask(CNIP_DBG_SAR);
  EXPECT_EQ(cnip_get_dbg_mask(), CNIP_DBG_SAR);
  cnip_dbg_printf(CNIP_DBG_CORE, "cnip_core_eto", ": ETO\n");
  cnip_dbg_printf(CNIP_DBG_SAR, "cnip_core_eto", ": ETO\n");
  const uint8_t bytes[6] = {0, 1, 2, 3, 0xAB, 0xCD};
  // Prints nothing: the dump has its own mask bit, which is not set yet.
  cnip_dbg_hexdump(CNIP_DBG_SAR_DUMP, bytes, 6);
  cnip_set_dbg_mask(CNIP_DBG_SAR | CNIP_DBG_SAR_DUMP);
  cnip_dbg_hexdump(CNIP_DBG_SAR_DUMP, bytes, 6);
  // The stream is buffered, so text is complete only after the close.
  std::fclose(f);
  EXPECT_STREQ(text, "cnip_core_eto: ETO\n0000 00 01 02 03 \n0004 ab cd \n");
  // Without this the module would keep a pointer to the closed stream.
  bsp_reset_modules();
}

}  // namespace
