// LonMark file transfer between the two nodes of the test board and with
// the tap: lookups, copies in windows of six packets (the sixth a
// request), resends from the receiver's count, the receiver's checks of
// windows, authentication and sender, the delayed close and its outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware/lonmark/ftclient.h"
#include "firmware/lonmark/nodeobj.h"
#include "tests/lonmark/lm_fixture.h"
#include "tests/support/bytes.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using lmtest::Bytes;
using lmtest::Env;
using tavrotest::sleep_ms;

Bytes req(uint8_t code, uint16_t index, uint16_t timeout = 5000, uint8_t node = 0, uint8_t auth = 0) {
  Bytes r = {code, uint8_t(index >> 8), uint8_t(index), uint8_t(timeout >> 8), uint8_t(timeout), 0, 0, 0, 0, 0,
             auth, 0};
  if (node != 0) {
    r[5] = 1;
    r[6] = node;
    r[7] = 3;
    r[8] = 5;
    r[9] = 1;
  }
  return r;
}

// The nvoFileStat updates of the node since the last take.
std::vector<Bytes> statuses(Env* e, const lmtest::Node& n) {
  std::vector<Bytes> out;
  for (const auto& s : lmtest::outputs(e, n)) {
    if (s.slot == NODEOBJ_NVO_FILE_STAT) out.push_back(s.data);
  }
  return out;
}

uint8_t last_status(Env* e, const lmtest::Node& n) {
  std::vector<Bytes> s = statuses(e, n);
  return s.empty() ? 0xEE : s.back()[0];
}

struct DataPacket {
  bool request;
  uint8_t tid;
  uint8_t header;  // window sequence | packet number
  Bytes data;
};

// The 0x3E packets a node sent since the last clear.
std::vector<DataPacket> data_packets(Env* e, uint8_t from) {
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  std::vector<DataPacket> out;
  for (const Bytes& r : e->seen) {
    if (r.size() < 4 || (r[3] & 0x7F) != from) continue;
    uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    const uint32_t fmt = (r[1] >> 4) & 3;
    DataPacket p{};
    if (fmt == 1) {
      if (r.size() <= off || (r[off] >> 4) != 0) continue;
      p.request = true;
      p.tid = r[off] & 0x0F;
      ++off;
    } else if (fmt == 0) {
      ++off;
    } else if (fmt != 3) {
      continue;
    }
    if (r.size() < off + 2 || r[off] != FT_MSG_CODE) continue;
    p.header = r[off + 1];
    p.data.assign(r.begin() + off + 2, r.end());
    // A retry of the transport is the same packet again.
    if (!out.empty() && out.back().request && p.request && out.back().tid == p.tid && out.back().header == p.header) {
      continue;
    }
    out.push_back(p);
  }
  return out;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

void pull(Env* e) { lmtest::outputs(e, e->a); }

TEST(FileTransfer, AFileIsCopiedFromOneNodeToTheOtherInWindowsOfSix) {
  struct Case {
    size_t size;
    std::vector<size_t> packets;  // data bytes per packet
  };
  const Case cases[] = {{200, {32, 32, 32, 32, 32, 32, 8}}, {64, {32, 32, 0}}, {0, {0}}};
  for (const Case& c : cases) {
    tavrotest::run(tavrotest::ports_board(), [&c] {
      Env e;
      e.a.store.files = {{"source", 0x10, pattern(c.size)}};
      e.b.store.files = {{"copy", 0x10, {}}};
      lmtest::start(&e);
      lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_WRITE, 0));
      EXPECT_EQ(last_status(&e, e.b), FS_XFER_UNDERWAY);
      lmtest::update(&e, e.a, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_READ, 0, 5000, 2), 2000);
      EXPECT_EQ(last_status(&e, e.a), FS_XFER_OK) << c.size;
      std::vector<DataPacket> sent = data_packets(&e, 1);
      ASSERT_EQ(sent.size(), c.packets.size()) << c.size;
      for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].data.size(), c.packets[k]) << c.size << " packet " << k;
        EXPECT_EQ(sent[k].header, uint8_t((k / 6) * 16 + k % 6)) << k;
        EXPECT_EQ(sent[k].request, k % 6 == 5 || k + 1 == sent.size()) << k;
      }
      // The initiator closes both; the copy is kept.
      lmtest::update(&e, e.a, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_CLOSE, 0));
      lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_CLOSE, 0));
      EXPECT_EQ(e.b.store.files[0].data, e.a.store.files[0].data) << c.size;
      EXPECT_EQ(e.b.store.kept, 1);
      EXPECT_EQ(last_status(&e, e.b), FS_XFER_OK);
      lmtest::stop(&e);
    });
  }
}

TEST(FileTransfer, ALookupAnswersTheEntryOrTheRequestersAddress) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    e.b.store.files = {{"", 0, {}}, {"Alarm Log", 0x83, Bytes(8704)}};
    lmtest::start(&e);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_LOOKUP, 1));
    Bytes want = lmtest::hex("01 0001 0001 416C61726D204C6F67 00000000000000 00002200 0083");
    ASSERT_FALSE(statuses(&e, e.b).empty());
    EXPECT_EQ(statuses(&e, e.b).back(), want);
    lmtest::clear(&e);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_LOOKUP, 0));
    Bytes missing = lmtest::hex("03 0001 0000 4B0000000000 01 01 14");
    missing.resize(27, 0);
    ASSERT_FALSE(statuses(&e, e.b).empty());
    EXPECT_EQ(statuses(&e, e.b).back(), missing);
    // The same request again is discarded: no status.
    lmtest::clear(&e);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_LOOKUP, 0));
    EXPECT_TRUE(statuses(&e, e.b).empty());
    lmtest::stop(&e);
  });
}

TEST(FileTransfer, TheSenderResendsFromTheCountTheReceiverAnswers) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    e.a.store.files = {{"source", 0x10, pattern(192)}};
    lmtest::start(&e);
    lmtest::update(&e, e.a, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_READ, 0, 5000, 20), 100);  // to the tap
    auto answer = [&](uint8_t tid, uint8_t code) {
      wiretest::send(&e.wire, {0x00, 0x19, 0x01, 0x94, 0x01, 0x81, 0x4B, uint8_t(0x20 | tid), code});
      sleep_ms(100);
    };
    pull(&e);
    std::vector<DataPacket> first = data_packets(&e, 1);
    ASSERT_EQ(first.size(), 6u);
    ASSERT_TRUE(first[5].request);
    e.seen.clear();
    answer(first[5].tid, 4);  // packets 4 and 5 were lost
    pull(&e);
    std::vector<DataPacket> again = data_packets(&e, 1);
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(again[0].header, 0x04);
    EXPECT_FALSE(again[0].request);
    EXPECT_EQ(again[1].header, 0x05);
    ASSERT_TRUE(again[1].request);
    const Bytes whole = pattern(192);
    EXPECT_EQ(again[1].data, Bytes(whole.begin() + 160, whole.end()));
    e.seen.clear();
    answer(again[1].tid, 6);
    pull(&e);
    std::vector<DataPacket> last = data_packets(&e, 1);
    ASSERT_EQ(last.size(), 1u);  // the next window: the empty packet that ends it
    EXPECT_EQ(last[0].header, 0x10);
    EXPECT_TRUE(last[0].data.empty());
    answer(last[0].tid, 1);
    EXPECT_EQ(last_status(&e, e.a), FS_XFER_OK);
    lmtest::stop(&e);
  });
}

// The tap's data packet to B, unacknowledged (or as a request).
void tap_data(Env* e, uint8_t header, const Bytes& data, uint8_t from = 20) {
  Bytes f = {0x00, 0x39, 0x01, uint8_t(0x80 | from), 0x01, 0x82, 0x4B, FT_MSG_CODE, header};
  testbytes::append(f, data);
  wiretest::send(&e->wire, f);
  sleep_ms(30);
}

TEST(FileTransfer, TheReceiverRefusesWrongWindowsUnauthenticatedDataAndOtherSenders) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    e.b.store.files = {{"copy", 0x10, {}}};
    lmtest::start(&e);
    const Bytes full(32, 0x11);
    // Open, then the same request again and another open: ignored.
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_WRITE, 0));
    ASSERT_EQ(statuses(&e, e.b).size(), 1u);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_WRITE, 0));
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_READ, 0, 5000, 1));
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_CLOSE, 7));
    EXPECT_EQ(statuses(&e, e.b).size(), 1u);
    tap_data(&e, 0x00, full);
    // Another node's data is not taken once the tap sent the first packet.
    tap_data(&e, 0x01, Bytes(32, 0x99), 1);
    tap_data(&e, 0x01, full);
    EXPECT_EQ(e.b.store.incoming, Bytes(64, 0x11));
    // A packet of the window after next.
    tap_data(&e, 0x20, full);
    EXPECT_EQ(last_status(&e, e.b), FS_WINDOW_ERR);
    // The failed write is abandoned when the initiator closes it.
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_CLOSE, 0));
    EXPECT_EQ(e.b.store.discarded, 1);
    EXPECT_EQ(e.b.store.kept, 0);
    EXPECT_EQ(last_status(&e, e.b), FS_XFER_OK);

    // Authentication asked: an unauthenticated packet writes nothing.
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_WRITE, 0, 5000, 0, 1));
    tap_data(&e, 0x00, full);
    EXPECT_TRUE(e.b.store.incoming.empty());
    EXPECT_EQ(last_status(&e, e.b), FS_IO_ERR);
    // Nobody closes: 60 s later the file is closed (abandoned) and a cleared status goes out.
    lmtest::clear(&e);
    sleep_ms(60500);
    EXPECT_EQ(e.b.store.discarded, 2);
    ASSERT_FALSE(statuses(&e, e.b).empty());
    Bytes cleared(27, 0);
    cleared[2] = 1;  // one file
    EXPECT_EQ(statuses(&e, e.b).back(), cleared);
    lmtest::stop(&e);
  });
}

TEST(FileTransfer, AFinishedCopyIsKeptAfterSixtySecondsAndARefusedCommitReportsAnError) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    e.b.store.files = {{"copy", 0x10, {}}};
    lmtest::start(&e);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_WRITE, 0));
    tap_data(&e, 0x00, Bytes(5, 0x22));
    e.b.store.commit_result = 16;
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_CLOSE, 0));
    EXPECT_EQ(last_status(&e, e.b), FS_IO_ERR);
    EXPECT_TRUE(e.b.store.files[0].data.empty());
    // A read without a close: kept after the 60 s.
    e.b.store.files[0].data = pattern(10);
    lmtest::clear(&e);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_READ, 0, 5000, 20), 100);
    pull(&e);
    std::vector<DataPacket> sent = data_packets(&e, 2);
    ASSERT_EQ(sent.size(), 1u);
    wiretest::send(&e.wire, {0x00, 0x19, 0x01, 0x94, 0x01, 0x82, 0x4B, uint8_t(0x20 | sent[0].tid), 1});
    sleep_ms(100);
    EXPECT_EQ(last_status(&e, e.b), FS_XFER_OK);
    const int kept = e.b.store.kept;
    sleep_ms(60500);
    EXPECT_EQ(e.b.store.kept, kept + 1);
    // Random access on a node without seek, and a position out of turn.
    lmtest::clear(&e);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_POS, lmtest::hex("00000010 0020"));
    EXPECT_EQ(last_status(&e, e.b), FS_SEEK_INVALID);
    lmtest::stop(&e);
  });
}

TEST(FileTransfer, RandomAccessWithoutSeekIsUnavailable) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    e.b.store.files = {{"copy", 0x10, {}}};
    e.b.store.seekable = false;
    lmtest::start(&e);
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_RA_WRITE, 0));
    EXPECT_EQ(last_status(&e, e.b), FS_ACCESS_UNAVAIL);
    EXPECT_EQ(e.b.store.opens, 0);
    // A read open with no receiver address is refused and leaves nothing open.
    lmtest::update(&e, e.b, NODEOBJ_NVI_FILE_REQ, req(FT_RQ_READ, 0));
    EXPECT_EQ(last_status(&e, e.b), FS_OPEN_FAIL);
    EXPECT_EQ(e.b.store.opens, 0);
    lmtest::stop(&e);
  });
}

}  // namespace
