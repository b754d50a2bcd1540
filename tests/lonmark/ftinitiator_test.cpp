// The file transfer initiator's transactions against scripted clients: the
// requests it writes, the statuses it waits for and the codes it ends with,
// on the simulated clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/ftinitiator.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/tavro/tavro_pkt.h"
#include "tests/lonmark/lm_fixture.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

// Records what the initiator hands to its callbacks, in call order, so a test can feed statuses
// and then compare the whole exchange. Requests and positions are stored decoded, next to the
// client they were written to.
struct Script {
  std::vector<std::pair<int, SNVT_file_req>> requests;  // client, request
  std::vector<std::pair<int, SNVT_file_pos>> positions;  // client, position
  // Progress events (FTI_EV_...), end codes and the -1 of a timer fire share this list, so back()
  // is the end code only once the transaction has ended.
  std::vector<int> codes;
  TavroFtInitiator* fti = nullptr;
};
// The callbacks find the current test's record through this pointer. It points at a local of the
// test body, so each run sets it again before it starts a transaction.
Script* g;

// The initiator passes the 12 bytes in network order, and `client` is the req_user value set at
// opening. Returning 0 only accepts the write; its completion is a separate step that the test
// reports with TavroFtInitiatorNvReqCompl.
int send_req(TavroFtInitiator*, const uint8_t* data, uintptr_t client) {
  SNVT_file_req r{};
  SNVT_file_req_ntoh(&r, data, 12);
  g->requests.push_back({int(client), r});
  return 0;
}
// Same as send_req for the 6-byte position: four bytes of position, two of length.
int send_pos(TavroFtInitiator*, const uint8_t* data, uintptr_t client) {
  SNVT_file_pos p{};
  SNVT_file_pos_ntoh(&p, data, 6);
  g->positions.push_back({int(client), p});
  return 0;
}
void done(TavroFtInitiator*, const TavroFtTransaction*, int code, uintptr_t) { g->codes.push_back(code); }
// It does not pass the expiry on, so a test that wants the time-out handled calls
// TavroFtInitiatorTimerExp itself.
void timer(TavroFtInitiator*, uintptr_t) { g->codes.push_back(-1); }  // marks a fire

// A status from a client; `me` names the initiator (1/1 of 4B), else 1/9.
void status(int client, uint8_t st, uint16_t index, bool me = true) {
  // Fields not set here stay zero. The address must equal the one given in open_initiator, because
  // the initiator compares them: node 9 instead of 1 ends a starting copy with code 12.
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

// Tests that pass -1 trigger expiries by hand; with 2000 the timer callback fires after 2000 ms of
// simulated time.
TavroFtInitiator* open_initiator(int32_t interval) {
  TavroFtInitiatorOpenRec rec{};
  rec.timer_fn = timer;
  rec.req_fn[0] = rec.req_fn[1] = send_req;
  // Slot 0 of both user arrays stays 0 from the initialiser, so the user value equals the client's
  // index and the send callbacks can record it as the client.
  rec.req_user[1] = rec.pos_user[1] = 1;
  rec.pos_fn[0] = rec.pos_fn[1] = send_pos;
  rec.done_fn = done;
  rec.interval = interval;
  rec.domain_id[0] = 0x4B;
  rec.domain_length = 1;
  rec.subnet = 1;
  rec.node_id = 1;
  return TavroFtInitiatorOpen(&rec);
}

// Builds a sequential copy from file 3 of client 0 to file 4 of client 1. A nonzero group is the
// member count, sender included: transfer(3) gives an address type of 0x83 and makes the initiator
// wait for two receivers.
TavroFtTransaction transfer(uint8_t group = 0) {
  TavroFtTransaction t{};
  t.operation = FTI_OP_TRANSFER;
  t.client = 0;  // client 0 sends, client 1 receives
  t.file_index[0] = 3;
  t.file_index[1] = 4;
  // This address tells the sender where to send, so it travels in the sender's read request; the
  // receiver's write request carries zeros there.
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
    // A second start while one runs is refused and writes nothing: the request count below is
    // still 1.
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
    // Only the sender's close is out at this point. The receiver's close is not written until the
    // sender's is reported complete.
    ASSERT_EQ(s.requests.size(), 3u);
    EXPECT_EQ(s.requests[2].second.request, FT_RQ_CLOSE);
    // The arguments are the client whose request write ended and 1 for success. Without this call
    // the transaction would stay in its closing step.
    TavroFtInitiatorNvReqCompl(s.fti, 0, 1);
    ASSERT_EQ(s.requests.size(), 4u);
    EXPECT_EQ(s.requests[3].first, 1);
    EXPECT_EQ(s.requests[3].second.request, FT_RQ_CLOSE);  // kept
    TavroFtInitiatorNvReqCompl(s.fti, 1, 1);
    // Three progress events, then the end code, which comes only after the receiver's close has
    // completed.
    EXPECT_EQ(s.codes, (std::vector<int>{FTI_EV_RCV_OPEN_SENT, FTI_EV_UNDERWAY, FTI_EV_SENDER_CLOSING, FTI_OK}));
    TavroFtInitiatorClose(s.fti);
  });
}

TEST(FtInitiator, FailuresEndWithTheirCodesAndDeleteThePartialFile) {
  // `script` plays the clients' answers once the receiver's open request has been written; `code`
  // is the last code expected after the closing writes are done.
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
        // Each completion can cause the next closing request, so the client is read again from the
        // latest one. State 0 is idle, and the limit of three rounds keeps a stuck initiator from
        // hanging the test.
        TavroFtInitiatorNvReqCompl(s.fti, uint32_t(s.requests.back().first), 1);
      }
      ASSERT_FALSE(s.codes.empty()) << c.what;
      EXPECT_EQ(s.codes.back(), c.code) << c.what;
      EXPECT_EQ(s.requests.back().first, 1) << c.what;
      // A good end sends the receiver FT_RQ_CLOSE, which keeps the file. After a failure it gets
      // FT_RQ_DELETE, even when it was the receiver that refused to open.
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
    // No completion is reported here, yet the code arrives and the state is 0, since there is no
    // client to close.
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
    // One of two receivers has answered, so the sender must not be opened yet: it would start
    // sending before the other receiver is ready.
    EXPECT_EQ(s.requests.size(), 1u);
    status(1, FS_XFER_UNDERWAY, 4);  // the second member's equal answer counts
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[1].second.request, FT_RQ_READ);
    // Stopping still closes both clients, so the writes to the sender and then the receiver are
    // completed before FTI_STOPPED is expected.
    TavroFtInitiatorStop(s.fti);
    TavroFtInitiatorNvReqCompl(s.fti, 0, 1);
    TavroFtInitiatorNvReqCompl(s.fti, 1, 1);
    EXPECT_EQ(s.codes.back(), FTI_STOPPED);
    // The sender still reports a transfer under way: busy.
    status(0, FS_XFER_UNDERWAY, 3);
    TavroFtTransaction u = transfer();
    // Start returns 0 although the transaction fails at once. The initiator goes by the last
    // status it holds for the sender, and the failure comes through the done callback as code 6.
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &u), 0);
    EXPECT_EQ(s.codes.back(), 6);
    TavroFtTransaction seek{};
    seek.operation = FTI_OP_SEEK;
    // Unlike the busy sender, these are refused by the return value: a seek with no random-access
    // pair open, then an operation number that is not known.
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &seek), FB_EINVAL);
    seek.operation = 9;
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &seek), FB_ENOTCONF);
    TavroFtInitiatorClose(s.fti);

    // With a timer: a lookup nobody answers fires after the interval, and
    // the expiry ends it with 3.
    s = Script{};
    // `g` still points at `s`, which was only assigned over. The assignment also cleared `fti`, so
    // a new initiator has to be opened.
    s.fti = open_initiator(2000);
    TavroFtFileInfo info{};
    TavroFtTransaction look{};
    look.operation = FTI_OP_LOOKUP;
    look.client = 1;
    // A lookup concerns a single file, so its index goes in slot 0 even though the client asked is
    // 1.
    look.file_index[0] = 4;
    look.lookup_result = &info;
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &look), 0);
    EXPECT_EQ(s.requests.at(0).second.request, FT_RQ_LOOKUP);
    tavrotest::sleep_ms(1990);
    EXPECT_TRUE(s.codes.empty());
    // 1990 + 20 = 2010 ms, just past the interval of 2000. The one code recorded is the -1 of the
    // timer callback; the end code 3 follows only when the expiry is handed back.
    tavrotest::sleep_ms(20);
    ASSERT_EQ(s.codes.size(), 1u);
    TavroFtInitiatorTimerExp(s.fti);
    EXPECT_EQ(s.codes.back(), 3);
    TavroFtInitiatorClose(s.fti);
  });
}

// Completes every request write until the initiator is idle (or stops
// asking), as the clients' nodes would.
void complete_writes() {
  // A completion may trigger the next write, so the latest request is looked up in each round,
  // typically the sender's close and then the receiver's. The empty check guards back(), and the
  // limit of four ends the loop if the initiator never becomes idle.
  for (int k = 0; k < 4 && TavroFtInitiatorState(g->fti) != 0 && !g->requests.empty(); ++k) {
    TavroFtInitiatorNvReqCompl(g->fti, uint32_t(g->requests.back().first), 1);
  }
}

// Names no client or file, because a seek works on the pair opened before. The two positions are
// independent: the same chunk may lie at 100 in the receiver's file and at 200 in the sender's.
TavroFtTransaction seek(uint32_t rcv, uint32_t snd, uint16_t length) {
  TavroFtTransaction t{};
  t.operation = FTI_OP_SEEK;
  t.rcv_position = rcv;
  t.snd_position = snd;
  t.length = length;
  return t;
}

// Opens a random-access pair (client 0 reads, client 1 writes).
void open_pair() {
  // ASSERT_ macros return from this helper only, so after a failure here the calling test still
  // runs on.
  TavroFtTransaction t = transfer();
  t.operation = FTI_OP_RA_OPEN;
  ASSERT_EQ(TavroFtInitiatorStart(g->fti, &t), 0);
  ASSERT_EQ(g->requests.size(), 1u);
  EXPECT_EQ(g->requests[0].second.request, FT_RQ_RA_WRITE);
  // A client opened for random access answers FS_SEEK_WAIT, as it has no position yet, where a
  // sequential open answers FS_XFER_UNDERWAY.
  status(1, FS_SEEK_WAIT, 4);
  ASSERT_EQ(g->requests.size(), 2u);
  EXPECT_EQ(g->requests[1].first, 0);
  EXPECT_EQ(g->requests[1].second.request, FT_RQ_RA_READ);
  status(0, FS_SEEK_WAIT, 3);
  ASSERT_EQ(g->codes, std::vector<int>{FTI_OK});  // no event 18 for random access
  // Cleared so that the tests count only what follows the opening.
  g->codes.clear();
  g->requests.clear();
}

TEST(FtInitiator, ARandomAccessPairMovesChunkByChunkAndClosesKeepingTheFile) {
  tavrotest::run({}, [] {
    Script s;
    g = &s;
    s.fti = open_initiator(-1);
    open_pair();
    // A seek needs both clients waiting for a position.
    status(1, FS_XFER_UNDERWAY, 4);
    TavroFtTransaction k = seek(100, 200, 64);
    // The receiver last reported a transfer under way, so the seek is refused for now. The same
    // transaction is accepted once its status is FS_SEEK_WAIT again.
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &k), FB_EBUSY);
    status(1, FS_SEEK_WAIT, 4);
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &k), 0);
    // The receiver is positioned first, the sender when the receiver is under way.
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0].first, 1);
    EXPECT_EQ(s.positions[0].second.position, 100u);
    EXPECT_EQ(s.positions[0].second.length, 64);
    EXPECT_EQ(TavroFtInitiatorNvPosCompl(s.fti, 1, 1), 0);
    // A completed position write is not enough to go on. The initiator stays in state 9 until the
    // receiver reports that it is under way, and only then positions the sender, so no data is
    // sent to a receiver that is not ready.
    EXPECT_EQ(TavroFtInitiatorState(s.fti), 9);
    status(1, FS_XFER_UNDERWAY, 4);
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[1].first, 0);
    EXPECT_EQ(s.positions[1].second.position, 200u);
    EXPECT_EQ(TavroFtInitiatorState(s.fti), 10);
    status(0, FS_XFER_UNDERWAY, 3);
    // State 10 waited for the sender to accept its position; in state 4 both are under way and the
    // chunk is moving.
    EXPECT_EQ(TavroFtInitiatorState(s.fti), 4);
    status(0, FS_SEEK_WAIT, 3);  // the sender's chunk is out: event 21
    EXPECT_EQ(TavroFtInitiatorState(s.fti), 8);
    status(1, FS_SEEK_WAIT, 4);  // and the receiver has it
    EXPECT_EQ(s.codes, (std::vector<int>{FTI_EV_CHUNK_SENT, FTI_OK}));
    // The chunk ends with FTI_OK but without a close: the pair stays open for another seek.
    EXPECT_TRUE(s.requests.empty());
    // The close: the sender first, then the receiver, which keeps its file.
    s.codes.clear();
    TavroFtTransaction c{};
    c.operation = FTI_OP_CLOSE;
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &c), 0);
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.requests[0].first, 0);
    EXPECT_EQ(s.requests[0].second.request, FT_RQ_CLOSE);
    complete_writes();
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[1].first, 1);
    EXPECT_EQ(s.requests[1].second.request, FT_RQ_CLOSE);
    EXPECT_EQ(s.codes, (std::vector<int>{FTI_EV_SENDER_CLOSING, FTI_OK}));
    // Closed: no seek, no close.
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &k), FB_EINVAL);
    // The finished close has forgotten the pair, so a second close has nothing to act on and is
    // refused like the seek.
    EXPECT_EQ(TavroFtInitiatorStart(s.fti, &c), FB_EINVAL);
    TavroFtInitiatorClose(s.fti);
  });
}

TEST(FtInitiator, RandomAccessFailuresCloseThePairWithTheirCodes) {
  // The script starts with the receiver's position already written, so its first status is the
  // receiver's answer to that.
  struct Case {
    const char* what;
    std::function<void()> script;
    int code;
  };
  const Case cases[] = {
      {"receiver refuses its position", [] { status(1, FS_SEEK_INVALID, 4); }, 17},
      {"sender refuses its position",
       [] {
         status(1, FS_XFER_UNDERWAY, 4);
         status(0, FS_SEEK_INVALID, 3);
       },
       11},
      {"receiver silent after the sender's chunk",
       [] {
         status(1, FS_XFER_UNDERWAY, 4);
         status(0, FS_XFER_UNDERWAY, 3);
         status(0, FS_SEEK_WAIT, 3);
         TavroFtInitiatorTimerExp(g->fti);
       },
       16},
      {"sender silent while positioned",
       [] {
         status(1, FS_XFER_UNDERWAY, 4);
         // The end code depends on who was being waited for. Here the expiry finds the sender not
         // yet under way, which gives 7; in the case above the sender's chunk was out and the
         // receiver was awaited, which gives 16.
         TavroFtInitiatorTimerExp(g->fti);
       },
       7},
      {"the sender's position cannot be written",
       [] {
         status(1, FS_XFER_UNDERWAY, 4);
         // The last argument 0 reports that the position write to client 0 failed.
         TavroFtInitiatorNvPosCompl(g->fti, 0, 0);
       },
       8},
  };
  for (const Case& c : cases) {
    tavrotest::run({}, [&c] {
      Script s;
      g = &s;
      s.fti = open_initiator(-1);
      open_pair();
      TavroFtTransaction k = seek(0, 0, 32);
      ASSERT_EQ(TavroFtInitiatorStart(s.fti, &k), 0);
      c.script();
      complete_writes();
      ASSERT_FALSE(s.codes.empty()) << c.what;
      EXPECT_EQ(s.codes.back(), c.code) << c.what;
      EXPECT_EQ(TavroFtInitiatorState(s.fti), 0) << c.what;
      // Sender closed first, the receiver's file deleted.
      ASSERT_EQ(s.requests.size(), 2u) << c.what;
      EXPECT_EQ(s.requests[0].first, 0) << c.what;
      EXPECT_EQ(s.requests[0].second.request, FT_RQ_CLOSE) << c.what;
      EXPECT_EQ(s.requests[1].first, 1) << c.what;
      EXPECT_EQ(s.requests[1].second.request, FT_RQ_DELETE) << c.what;
      TavroFtInitiatorClose(s.fti);
    });
  }
}

// Receivers done before the sender said so (state 7): the sender's own end
// of the transfer closes it well; silence until the time-out does not count
// as a finished copy, and the receiver's file is deleted.
TEST(FtInitiator, ReceiversDoneFirstWaitForTheSenderAndItsSilenceIsAFailure) {
  struct Case {
    bool sender_ends;
    int code;
    // The last request the receiver should get: FT_RQ_CLOSE keeps its copy, FT_RQ_DELETE drops it.
    uint8_t receiver_close;
  };
  for (Case c : {Case{true, FTI_OK, FT_RQ_CLOSE}, Case{false, 10, FT_RQ_DELETE}}) {
    tavrotest::run({}, [c] {
      Script s;
      g = &s;
      s.fti = open_initiator(-1);
      TavroFtTransaction t = transfer();
      ASSERT_EQ(TavroFtInitiatorStart(s.fti, &t), 0);
      status(1, FS_XFER_UNDERWAY, 4);
      status(0, FS_XFER_UNDERWAY, 3);
      status(1, FS_XFER_OK, 4);
      EXPECT_EQ(TavroFtInitiatorState(s.fti), 7);
      if (c.sender_ends) {
        status(0, FS_XFER_OK, 3);
      } else {
        // Ends with 10, the same code as a sender that reports a bad end.
        TavroFtInitiatorTimerExp(s.fti);
      }
      complete_writes();
      // FTI_EV_SENDER_CLOSING appears in both cases: even a silent sender is sent its close before
      // the receiver is dealt with.
      EXPECT_EQ(s.codes, (std::vector<int>{FTI_EV_RCV_OPEN_SENT, FTI_EV_UNDERWAY, FTI_EV_RECEIVERS_DONE,
                                           FTI_EV_SENDER_CLOSING, c.code}));
      ASSERT_FALSE(s.requests.empty());
      EXPECT_EQ(s.requests.back().first, 1);
      EXPECT_EQ(s.requests.back().second.request, c.receiver_close);
      TavroFtInitiatorClose(s.fti);
    });
  }
}

// The initiator's copies of a client's request, status and position,
// polled as NVs of a node: the tap fetches them while a chunk is placed.
TEST(FtInitiator, PollsAnswerItsCopiesOfAClientsRequestStatusAndPosition) {
  tavrotest::run(tavrotest::ports_board(), [] {
    lmtest::Env e;
    lmtest::start(&e);
    const FbNvRow rows[3] = {
        {"nvoFtiReq", uint16_t(SNVT_FILE_REQ << 7 | 0x39), 0x30, "@0|90", 0, {0, 0}, 0, 0},
        {"nvoFtiStat", uint16_t(SNVT_FILE_STATUS << 7 | 0x39), 0x30, "@0|91", 0, {0, 0}, 0, 0},
        {"nvoFtiPos", uint16_t(SNVT_FILE_POS << 7 | 0x39), 0x30, "@0|92", 0, {0, 0}, 0, 0},
    };
    // FbCreateNvs fills both arrays in the order of the rows, so a position in `index` is also the
    // slot: 0 request, 1 status, 2 position.
    int32_t index[3];
    uint16_t entry[3];
    ASSERT_EQ(FbCreateNvs(e.a.h, rows, 3, 0, 0, index, entry), 0);
    Script s;
    g = &s;
    s.fti = open_initiator(-1);
    // Returns true only for polls of the three NVs made above, which it answers from the copies
    // for client 1 and then confirms. Other packets are declined with false.
    e.other = [&](void* p) {
      auto* in = static_cast<TavroMsgIn*>(p);
      if (in->head.kind != TAVRO_PK_NVPOLL_IN) return false;
      const int slot = FbFindSlot(index, 3, in->nv_index);
      if (slot < 0) return false;
      int r = slot == 0   ? TavroFtInitiatorNvReqPoll(s.fti, 1, p)
              : slot == 1 ? TavroFtInitiatorNvStatPoll(s.fti, 1, p)
                          : TavroFtInitiatorNvPosPoll(s.fti, 1, p);
      EXPECT_EQ(r, 0);
      TavroConfirmPacket(p);
      return true;
    };
    // The index is sent as one byte. Two bytes precede the value in the reply; a reply that is too
    // short or of another kind yields an empty result, which fails the comparison.
    auto poll = [&](int slot) {
      lmtest::Bytes r = wiretest::ask(&e.wire, lmtest::head_to(e.a), {0x73, uint8_t(index[slot])}, 30);
      return r.size() < 2 || r[0] != 0x33 ? lmtest::Bytes{} : lmtest::Bytes(r.begin() + 2, r.end());
    };
    lmtest::Bytes none(27, 0);
    // Before a client has reported, its status reads 0xFF followed by zeros.
    none[0] = 0xFF;
    EXPECT_EQ(poll(1), none);  // no status yet
    open_pair();
    // Every byte of the position and length differs, so a wrong byte order would show in the poll.
    TavroFtTransaction k = seek(0x01020304, 0, 0x0506);
    ASSERT_EQ(TavroFtInitiatorStart(s.fti, &k), 0);
    // Still the opening request, as a seek writes only positions: request 06, file 0004, time-out
    // 0x1388 = 5000, then a zero address.
    EXPECT_EQ(poll(0), lmtest::hex("06 0004 1388 0000000000 00 00"));
    EXPECT_EQ(poll(2), lmtest::hex("01020304 0506"));
    // The receiver's last status, the FS_SEEK_WAIT of the opening: 0B, file 0004, domain 4B of
    // length 1, subnet 1, node 1, padded with zeros to 27 bytes.
    lmtest::Bytes st = lmtest::hex("0B 0000 0004 4B0000000000 01 01 01");
    st.resize(27, 0);
    EXPECT_EQ(poll(1), st);
    TavroFtInitiatorClose(s.fti);
    lmtest::stop(&e);
  });
}

}  // namespace
