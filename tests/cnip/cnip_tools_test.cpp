// The query tool against scripted devices on the simulated network.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "firmware/cnip/cnip_tools.h"
#include "tests/cnip/cs_fixture.h"

namespace {

using namespace cstest;

constexpr uint32_t kHalfSecond = 500;  // ticks of 1 ms

// The words count up from first, so a single word tells both which packet arrived and whether it
// sits in the right place: with first 40, word 29 is 69.
Bytes stat_packet(uint32_t first) {
  uint32_t w[CNIP_STAT_WORDS];
  for (int i = 0; i < CNIP_STAT_WORDS; ++i) w[i] = first + uint32_t(i);
  return take(cnip_alloc_stat_response(w));
}

// Segment n of a packet cut at the given offsets.
Bytes segment_of(const Bytes& pkt, size_t from, size_t to, uint8_t n, bool last, uint32_t datetime = kEpoch) {
  // The end offset is exclusive, so 60 to 110 carries 50 bytes. The datetime marks which state of
  // the structure a segment belongs to.
  cnip_seg s{datetime, uint8_t(CNIP_SEG_FLAG | (last ? CNIP_SEG_LAST : 0)), n, 0};
  return take(cnip_alloc_segment(&s, pkt.data() + from, int(to - from)));
}

// Each test calls open before anything else inside run and close at its end. tool_addr reads the
// port from the live tool, so it holds only between the two.
class Tool : public CsTest {
 protected:
  cnip_tool* tool_ = nullptr;
  void open() {
    tool_ = cnip_tool_init();
    ASSERT_NE(tool_, nullptr);
  }
  void close() { EXPECT_EQ(cnip_tool_shutdown(tool_), 0); }
  cnip_addr tool_addr() const { return {host_, tool_->demux->port, 0}; }
};

// The device has no script, so the query must run its full timeout, to the tick, and still leave
// the tool able to take in a packet that comes afterwards.
TEST_F(Tool, SilentDeviceTimesOutAndALateAnswerIsFreed) {
  run([&] {
    open();
    Peer dev(addr(10), 0);
    cnip_addr at = dev.address();
    cnip_stat st{};
    uint32_t t0 = ticks();
    EXPECT_EQ(cnip_tool_query_stat(tool_, &at, &st, 8, kHalfSecond), -1);
    EXPECT_EQ(ticks() - t0, kHalfSecond);
    ASSERT_EQ(dev.count(CNIP_PKT_STAT_REQ), 1u);
    cnip_req r{};
    Bytes body = dev.of(CNIP_PKT_STAT_REQ)[0].payload();
    ASSERT_GT(cnip_buffer_to_req(body.data(), int(body.size()), &r), 0);
    // The caller's flags go out unchanged, with the request for all segments added by the tool.
    EXPECT_EQ(r.flags, 8 | CNIP_REQ_ALL_SEGS);
    EXPECT_EQ(r.seg, 0);
    dev.send(stat_packet(1), tool_addr());
    sleep_ms(20);
    EXPECT_EQ(tool_->pending, nullptr);
    close();
  });
}

TEST_F(Tool, AnswersFromTheDevicesAddressAreTakenOthersWaitOrAreRefused) {
  run([&] {
    open();
    Peer dev(addr(10), 0), other_port(addr(10), 0), stranger(addr(11), 0);
    // The device answers from another of its ports, after a send list and
    // a stranger's statistics.
    dev.script = [&](Peer&, const Pkt& p) {
      if (p.type() != CNIP_PKT_STAT_REQ) return false;
      // The order matters: the two packets that must not satisfy the query arrive before the one
      // that must.
      dev.send(take(cnip_alloc_msg(CNIP_PKT_SL, 8)), p.from);
      stranger.send(stat_packet(100), p.from);
      other_port.send(stat_packet(7), p.from);
      return true;
    };
    cnip_addr at = dev.address();
    cnip_stat st{};
    EXPECT_EQ(cnip_tool_query_stat(tool_, &at, &st, 0, kHalfSecond), CNIP_STAT_SIZE);
    // 7 is the packet from the device's other port; 100 would mean the stranger's was taken. The
    // sender is thus matched by IP address and not by port.
    EXPECT_EQ(st.body[0], 7u);
    EXPECT_EQ(st.body[CNIP_STAT_WORDS - 1], 7u + CNIP_STAT_WORDS - 1);

    // Decoding queries of the other structures.
    dev.script = [&](Peer&, const Pkt& p) {
      if (p.type() == CNIP_PKT_DC_REQ) {
        dev.send(dc_packet(make_dc(dev.ip(), 1628, kEpoch, "field"), CNIP_PKT_DC), p.from);
      }
      if (p.type() == CNIP_PKT_CR_REQ) dev.send(cr_packet(kEpoch, dev.ip(), 1628), p.from);
      return true;
    };
    cnip_dc dc{};
    EXPECT_GT(cnip_tool_query_dc(tool_, &at, &dc, kHalfSecond), 0);
    EXPECT_STREQ(dc.name, "field");
    cnip_cr cr{};
    EXPECT_EQ(cnip_tool_query_cr(tool_, &at, &cr, 0, 1628, kHalfSecond), -1);  // names no device
    EXPECT_GT(cnip_tool_query_cr(tool_, &at, &cr, dev.ip(), 1628, kHalfSecond), 0);
    EXPECT_EQ(cr.ucast_ip, dev.ip());
    cri_clear(&cr.cri);
    // The latest request is the one from the successful query, so its address and port can be
    // checked.
    Bytes body = dev.of(CNIP_PKT_CR_REQ).back().payload();
    cnip_req r{};
    ASSERT_GT(cnip_buffer_to_req(body.data(), int(body.size()), &r), 0);
    EXPECT_EQ(r.ip, dev.ip());
    EXPECT_EQ(r.port, 1628);

    // Bad arguments send nothing.
    size_t seen = dev.log.size();
    cnip_addr no_port{dev.ip(), 0, 0};
    EXPECT_EQ(cnip_tool_query_stat(tool_, &no_port, &st, 0, kHalfSecond), -1);
    EXPECT_EQ(cnip_tool_query_stat(tool_, nullptr, &st, 0, kHalfSecond), -1);
    EXPECT_EQ(cnip_tool_query_stat(tool_, &at, nullptr, 0, kHalfSecond), -1);
    EXPECT_EQ(cnip_tool_query_stat(nullptr, &at, &st, 0, kHalfSecond), -1);
    // A packet sent by mistake gets time to arrive before the log is compared.
    sleep_ms(10);
    EXPECT_EQ(dev.log.size(), seen);
    close();
  });
}

TEST_F(Tool, SegmentedAnswerOfAnySizesInAnyOrderIsReassembled) {
  run([&] {
    open();
    Peer dev(addr(10), 0);
    Bytes whole = stat_packet(40);
    ASSERT_EQ(whole.size(), 140u);
    std::atomic<uint32_t> sent_at{0};
    dev.script = [&](Peer& self, const Pkt& p) {
      if (p.type() != CNIP_PKT_STAT_REQ) return false;
      // Pieces of 60, 50 and 30 bytes, the last first, the missing one
      // a while later.
      self.send(segment_of(whole, 110, 140, 2, true), p.from);
      self.send(segment_of(whole, 0, 60, 0, false), p.from);
      sleep_ms(100);
      // Noted before the missing piece goes out, so that a query returning ahead of it would show
      // up below.
      sent_at = ticks();
      self.send(segment_of(whole, 60, 110, 1, false), p.from);
      return true;
    };
    cnip_addr at = dev.address();
    cnip_stat st{};
    uint32_t t0 = ticks();
    EXPECT_EQ(cnip_tool_query_stat(tool_, &at, &st, 0, kHalfSecond), CNIP_STAT_SIZE);
    // The 100 ms wait for the middle piece must fit within the one timeout of 500.
    EXPECT_LT(ticks() - t0, kHalfSecond);
    EXPECT_GE(ticks(), sent_at.load());
    EXPECT_EQ(st.body[0], 40u);
    // 40 + 29, a word out of the last piece, which arrived first.
    EXPECT_EQ(st.body[29], 69u);

    // The structure changes between the segments: the collection starts over.
    Bytes newer = stat_packet(500);
    dev.script = [&](Peer& self, const Pkt& p) {
      if (p.type() != CNIP_PKT_STAT_REQ) return false;
      self.send(segment_of(whole, 0, 60, 0, false), p.from);
      // The old segment 0 and this one would together fill 60 + 80 = 140 bytes, so a tool that
      // ignored the datetime would finish here with a mix of both. The new segment 0 must
      // therefore still be waited for.
      self.send(segment_of(newer, 60, 140, 1, true, kEpoch + 1), p.from);
      self.send(segment_of(newer, 0, 60, 0, false, kEpoch + 1), p.from);
      return true;
    };
    EXPECT_EQ(cnip_tool_query_stat(tool_, &at, &st, 0, kHalfSecond), CNIP_STAT_SIZE);
    // 40 here would mean the old first segment was kept.
    EXPECT_EQ(st.body[0], 500u);
    close();
  });
}

std::atomic<int> g_answers{0};
// Adds the request's user value instead of 1, so the total tells which request was answered and
// how often. The callback owns the message it is handed and frees it whatever its type.
void count_answer(cnip_tool*, cnip_msg* m, uint32_t user) {
  if (m != nullptr && m->pkt[CNIP_HDR_TYPE_OFS] == CNIP_PKT_STAT_RSP) g_answers += int(user);
  cnip_free_msg(m);
}

TEST_F(Tool, OneAsynchronousRequestAtATime) {
  run([&] {
    open();
    // The counter is global and would otherwise carry over when the test is repeated in one
    // process.
    g_answers = 0;
    Peer dev(addr(10), 0);
    cnip_addr at = dev.address();
    // A request without a callback is refused and must not occupy the single pending slot, as the
    // next call shows.
    EXPECT_EQ(cnip_tool_query_struct_async(tool_, &at, CNIP_PKT_STAT_REQ, 0, 0, 0, nullptr, 0), -22);
    ASSERT_EQ(cnip_tool_query_struct_async(tool_, &at, CNIP_PKT_STAT_REQ, 0, 0, 0, count_answer, 1), 0);
    EXPECT_EQ(cnip_tool_query_struct_async(tool_, &at, CNIP_PKT_STAT_REQ, 0, 0, 0, count_answer, 1), -11);
    // Cancelling frees the slot, so the request with user value 10 is accepted right after.
    EXPECT_EQ(cnip_tool_query_struct_cancel(tool_), 0);
    EXPECT_EQ(cnip_tool_query_struct_cancel(nullptr), -22);
    ASSERT_EQ(cnip_tool_query_struct_async(tool_, &at, CNIP_PKT_STAT_REQ, 0, 0, 0, count_answer, 10), 0);
    sleep_ms(20);
    // The cancelled request and its successor reached the device; the two refused calls sent
    // nothing.
    ASSERT_EQ(dev.count(CNIP_PKT_STAT_REQ), 2u);
    dev.send(stat_packet(1), tool_addr());
    dev.send(stat_packet(1), tool_addr());  // no request pending: freed
    sleep_ms(20);
    // Exactly one callback, for the second accepted request: the cancelled one would have added 1,
    // and a second delivery would have made it 20.
    EXPECT_EQ(g_answers.load(), 10);
    EXPECT_EQ(tool_->pending, nullptr);
    // A request pending at the shutdown is dropped with the tool.
    ASSERT_EQ(cnip_tool_query_struct_async(tool_, &at, CNIP_PKT_STAT_REQ, 0, 0, 0, count_answer, 1), 0);
    close();
  });
}

}  // namespace
