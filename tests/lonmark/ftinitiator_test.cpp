// The file transfer initiator's transactions against scripted clients: the
// requests it writes, the statuses it waits for and the codes it ends with,
// on the simulated clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/ftinitiator.h"
#include "firmware/lonmark/snvt.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

struct Script {
  std::vector<std::pair<int, SNVT_file_req>> requests;  // client, request
  std::vector<int> codes;
  TavroFtInitiator* fti = nullptr;
};
Script* g;

int send_req(TavroFtInitiator*, const uint8_t* data, uintptr_t client) {
  SNVT_file_req r{};
  SNVT_file_req_ntoh(&r, data, 12);
  g->requests.push_back({int(client), r});
  return 0;
}
int send_pos(TavroFtInitiator*, const uint8_t*, uintptr_t) { return 0; }
void done(TavroFtInitiator*, const TavroFtTransaction*, int code, uintptr_t) { g->codes.push_back(code); }
void timer(TavroFtInitiator*, uintptr_t) { g->codes.push_back(-1); }  // marks a fire

// A status from a client; `me` names the initiator (1/1 of 4B), else 1/9.
void status(int client, uint8_t st, uint16_t index, bool me = true) {
  SNVT_file_status s{};
  s.status = st;
  s.file_index = index;
  s.domain_id[0] = 0x4B;
  s.domain_length = 1;
  s.subnet = 1;
  s.node = me ? 1 : 9;
  uint8_t net[27];
  SNVT_hton(SNVT_FILE_STATUS, &s, net);
  TavroFtInitiatorNvStatUpd(g->fti, uint32_t(client), net, 27);
}

TavroFtInitiator* open_initiator(int32_t interval) {
  TavroFtInitiatorOpenRec rec{};
  rec.timer_fn = timer;
  rec.req_fn[0] = rec.req_fn[1] = send_req;
  rec.req_user[1] = 1;
  rec.pos_fn[0] = rec.pos_fn[1] = send_pos;
  rec.done_fn = done;
  rec.interval = interval;
  rec.domain_id[0] = 0x4B;
  rec.domain_length = 1;
  rec.subnet = 1;
  rec.node_id = 1;
  return TavroFtInitiatorOpen(&rec);
}

TavroFtTransaction transfer(uint8_t group = 0) {
  TavroFtTransaction t{};
  t.operation = FTI_OP_TRANSFER;
  t.client = 0;  // client 0 sends, client 1 receives
  t.file_index[0] = 3;
  t.file_index[1] = 4;
  t.rcv = {uint8_t(group ? 0x80 | group : 1), 0, 2, 3, 5, 1};
  t.timeout = 5000;
  return t;
}

TEST(FtInitiator, ACopyOpensTheReceiverThenTheSenderAndClosesBoth) {
  tavrotest::run({}, [] {
    Script s;
    g = &s;
    s.fti = open_initiator(-1);
    TavroFtTransaction t = transfer();
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &t), 0);
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &t), FB_EBUSY);
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.requests[0].first, 1);
    EXPECT_EQ(s.requests[0].second.request, FT_RQ_WRITE);
    EXPECT_EQ(s.requests[0].second.file_index, 4);
    status(1, FS_XFER_UNDERWAY, 4);
    status(1, FS_XFER_UNDERWAY, 4);  // a repeat: discarded
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[1].first, 0);
    EXPECT_EQ(s.requests[1].second.request, FT_RQ_READ);
    EXPECT_EQ(s.requests[1].second.rcv.member, 2);
    status(0, FS_XFER_UNDERWAY, 3);
    status(0, FS_XFER_OK, 3);  // the sender finished: it is closed first
    ASSERT_EQ(s.requests.size(), 3u);
    EXPECT_EQ(s.requests[2].second.request, FT_RQ_CLOSE);
    TavroFtInitiatorNvReqCompl(s.fti, 0, 1);
    ASSERT_EQ(s.requests.size(), 4u);
    EXPECT_EQ(s.requests[3].first, 1);
    EXPECT_EQ(s.requests[3].second.request, FT_RQ_CLOSE);  // kept
    TavroFtInitiatorNvReqCompl(s.fti, 1, 1);
    EXPECT_EQ(s.codes, (std::vector<int>{FTI_EV_RCV_OPEN_SENT, FTI_EV_UNDERWAY, FTI_EV_SENDER_CLOSING, FTI_OK}));
    TavroFtInitiatorClose(s.fti);
  });
}

TEST(FtInitiator, FailuresEndWithTheirCodesAndDeleteThePartialFile) {
  struct Case {
    const char* what;
    std::function<void()> script;
    int code;
  };
  const Case cases[] = {
      {"receiver does not open", [] { status(1, FS_OPEN_FAIL, 4); }, 15},
      {"sender does not open",
       [] {
         status(1, FS_XFER_UNDERWAY, 4);
         status(0, FS_OPEN_FAIL, 3);
       },
       9},
      {"sender ends badly",
       [] {
         status(1, FS_XFER_UNDERWAY, 4);
         status(0, FS_XFER_UNDERWAY, 3);
         status(0, FS_TIMEOUT_ERR, 3);
       },
       10},
  };
  for (const Case& c : cases) {
    tavrotest::run({}, [&c] {
      Script s;
      g = &s;
      s.fti = open_initiator(-1);
      TavroFtTransaction t = transfer();
      ASSERT_EQ(TavroFtInitiatorStart(s.fti, &t), 0);
      c.script();
      // Whatever was open is told to close; the receiver deletes.
      for (int k = 0; k < 3 && TavroFtInitiatorState(s.fti) != 0; ++k) {
        TavroFtInitiatorNvReqCompl(s.fti, uint32_t(s.requests.back().first), 1);
      }
      ASSERT_FALSE(s.codes.empty()) << c.what;
      EXPECT_EQ(s.codes.back(), c.code) << c.what;
      EXPECT_EQ(s.requests.back().first, 1) << c.what;
      EXPECT_EQ(s.requests.back().second.request, FT_RQ_DELETE) << c.what;
      TavroFtInitiatorClose(s.fti);
    });
  }
  // An answer naming another node ends at once: nothing is open yet.
  tavrotest::run({}, [] {
    Script s;
    g = &s;
    s.fti = open_initiator(-1);
    TavroFtTransaction t = transfer();
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &t), 0);
    status(1, FS_XFER_UNDERWAY, 4, false);
    EXPECT_EQ(s.codes.back(), 12);
    EXPECT_EQ(TavroFtInitiatorState(s.fti), 0);
    TavroFtInitiatorClose(s.fti);
  });
}

TEST(FtInitiator, AGroupWaitsForEveryReceiverAndABusySenderOrSilenceEndsIt) {
  tavrotest::run({}, [] {
    Script s;
    g = &s;
    s.fti = open_initiator(-1);
    TavroFtTransaction t = transfer(3);  // a group of three: two receivers
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &t), 0);
    status(1, FS_XFER_UNDERWAY, 4);
    EXPECT_EQ(s.requests.size(), 1u);
    status(1, FS_XFER_UNDERWAY, 4);  // the second member's equal answer counts
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[1].second.request, FT_RQ_READ);
    TavroFtInitiatorStop(s.fti);
    TavroFtInitiatorNvReqCompl(s.fti, 0, 1);
    TavroFtInitiatorNvReqCompl(s.fti, 1, 1);
    EXPECT_EQ(s.codes.back(), FTI_STOPPED);
    // The sender still reports a transfer under way: busy.
    status(0, FS_XFER_UNDERWAY, 3);
    TavroFtTransaction u = transfer();
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &u), 0);
    EXPECT_EQ(s.codes.back(), 6);
    TavroFtTransaction seek{};
    seek.operation = FTI_OP_SEEK;
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &seek), FB_EINVAL);
    seek.operation = 9;
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &seek), FB_ENOTCONF);
    TavroFtInitiatorClose(s.fti);

    // With a timer: a lookup nobody answers fires after the interval, and
    // the expiry ends it with 3.
    s = Script{};
    s.fti = open_initiator(2000);
    TavroFtFileInfo info{};
    TavroFtTransaction look{};
    look.operation = FTI_OP_LOOKUP;
    look.client = 1;
    look.file_index[0] = 4;
    look.lookup_result = &info;
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &look), 0);
    EXPECT_EQ(s.requests.at(0).second.request, FT_RQ_LOOKUP);
    tavrotest::sleep_ms(1990);
    EXPECT_TRUE(s.codes.empty());
    tavrotest::sleep_ms(20);
    ASSERT_EQ(s.codes.size(), 1u);
    TavroFtInitiatorTimerExp(s.fti);
    EXPECT_EQ(s.codes.back(), 3);
    TavroFtInitiatorClose(s.fti);
  });
}

}  // namespace
