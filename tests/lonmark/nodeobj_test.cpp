// The node object on a node of the test board: its NVs as the stack holds
// them, object requests to every block, alarms on nvoAlarm and nvoAlarm_2,
// the heartbeat on the simulated clock, reset and date resync.  Values are
// read back from the wire (updates to the tap, NV fetches by the tap).
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/tavro/tavro_api.h"
#include "tests/lonmark/lm_fixture.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using lmtest::Bytes;
using lmtest::Env;
using tavrotest::sleep_ms;

// A block of object index 1 that records its requests.
std::vector<uint8_t> g_block_requests;
bool g_block_enabled = true;
// Answers like a block that knows only disable, enable and status: any other request sets invalid
// request in the status, while the call itself still returns 0. For the report mask the disabled
// flag says that the block can report it, whatever its present state.
int block_request(KdiHandle, const SNVT_obj_request* rq, SNVT_obj_status* st, uintptr_t) {
  g_block_requests.push_back(rq->object_request);
  *st = {};
  st->object_id = rq->object_id;
  if (rq->object_request == RQ_DISABLED) g_block_enabled = false;
  if (rq->object_request == RQ_NORMAL || rq->object_request == RQ_ENABLE) g_block_enabled = true;
  if (rq->object_request == RQ_REPORT_MASK) {
    SNVT_obj_status_set(st, OBJ_ST_DISABLED, true);
  } else if (rq->object_request <= RQ_UPDATE_STATUS || rq->object_request == RQ_ENABLE) {
    SNVT_obj_status_set(st, OBJ_ST_DISABLED, !g_block_enabled);
  } else {
    SNVT_obj_status_set(st, OBJ_ST_INVALID_REQUEST, true);
  }
  return 0;
}

Bytes request(uint16_t object, uint8_t rq) { return {uint8_t(object >> 8), uint8_t(object), rq}; }

// The last nvoStatus update of the node.
Bytes last_status(Env* e, const lmtest::Node& n) {
  // Taking the outputs empties the tap's collection, so each call covers just the updates since
  // the one before; with no status among them the result is empty.
  Bytes last;
  for (const auto& s : lmtest::take_outputs(e, n)) {
    if (s.slot == NODEOBJ_NVO_STATUS) last = s.data;
  }
  return last;
}

TEST(NodeObject, NvsAreCreatedInTableOrderWithTheirNamesAndSelfDocumentation) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    lmtest::Options off;
    off.time_set = off.file_transfer = off.date_event = false;
    lmtest::start(&e, {}, off);
    const char* names[] = {"nviRequest", "nvoStatus",   "nviTimeSet",   "nviFileReq",     "nvoFileStat",
                           "nviFilePos", "nvoAlarm_2",  "nvoAlarm",     "nviDateEvent",   "nvoDateResync",
                           "nciMaxStsSendT", "nciNodeMajVer", "nciNodeMinVer"};
    const char* docs[] = {"@0|1", "@0|2", "@0|3", "@0|5", "@0|6", "@0|7", "@0|9", "@0|4", "@0|10", "@0|11",
                          "&2,1,0\x80,22;", "&1,0,0\x84,167;", "&1,0,0\xA4,168;"};
    for (int s = 0; s < NODEOBJ_NV_COUNT; ++s) {
      ASSERT_EQ(e.a.nv[s], s) << s;  // the first NVs of the node, in slot order
      TavroNvAttributes attr = 0;
      TavroNvConfig cfg{};
      TavroNvSnvtInfo info = 0;
      TavroNvExtension ext{};
      ASSERT_EQ(TavroGetNvInfo(e.a.h, e.a.nv[s], &attr, &cfg, &info, &ext), 0);
      EXPECT_STREQ(ext.name, names[s]);
      EXPECT_STREQ(ext.description, docs[s]);
    }
    // Options off: no NV, and the count says so.
    for (int s : {NODEOBJ_NVI_TIME_SET, NODEOBJ_NVI_FILE_REQ, NODEOBJ_NVI_DATE_EVENT}) EXPECT_EQ(e.b.nv[s], 0xFFFF);
    TavroNodeObjInitRec rec{};
    // The count comes from the record alone: with just alarms asked for, four NVs are expected.
    rec.opt_alarms = 1;
    EXPECT_EQ(TavroNodeObjNvCnt(&rec), 4);
    // Versions answer one byte; a SNVT NV the length of its type.
    EXPECT_EQ(lmtest::fetch(&e, e.a, NODEOBJ_NCI_MAJ_VER), Bytes{2});
    EXPECT_EQ(lmtest::fetch(&e, e.a, NODEOBJ_NCI_MIN_VER), Bytes{0});
    // Days, hours, minutes, seconds, milliseconds; the 0x0A is the 10 s default in Options.
    EXPECT_EQ(lmtest::fetch(&e, e.a, NODEOBJ_NCI_MAX_STS_SEND_T), lmtest::hex("0000 00 00 0A 0000"));
    lmtest::stop(&e);
  });
}

TEST(NodeObject, RequestsToObjectZeroReachEveryBlockAndUnknownObjectsAnswerInvalidId) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    lmtest::start(&e);
    g_block_requests.clear();
    g_block_enabled = true;
    ASSERT_EQ(TavroNodeObjRegisterReqFn(e.b.h, 1, block_request, 0), 0);
    // An object index takes one callback; the second registration is refused and the first stays
    // in use.
    EXPECT_EQ(TavroNodeObjRegisterReqFn(e.b.h, 1, block_request, 0), FB_EEXIST);
    struct Case {
      uint16_t object;
      uint8_t rq;
      const char* status;  // nvoStatus on the wire
    };
    // The rows run in order and build on each other: row 1 addresses object 0, and row 2 shows
    // that it disabled block 1 as well. A status is the object id in two bytes and four flag
    // bytes, the first holding 0x80 for invalid id, 0x40 for invalid request and 0x20 for
    // disabled.
    const Case cases[] = {
        {0, RQ_DISABLED, "0000 20 00 00 00"},     // the node and block 1 disabled
        {1, RQ_UPDATE_STATUS, "0001 20 00 00 00"},
        {0, RQ_NORMAL, "0000 00 00 00 00"},
        {1, RQ_UPDATE_STATUS, "0001 00 00 00 00"},
        {0, RQ_SELF_TEST, "0000 40 00 00 00"},    // no block accepts it
        {7, RQ_UPDATE_STATUS, "0007 80 00 00 00"},  // invalid id alone
        {0, RQ_REPORT_MASK, "0000 E0 00 50 00"},    // id, request, disabled; in alarm, report mask
    };
    for (const Case& c : cases) {
      lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(c.object, c.rq));
      EXPECT_EQ(last_status(&e, e.b), lmtest::hex(c.status)) << c.object << "/" << int(c.rq);
    }
    // Seven requests but six entries: the one to object 7 reaches no block, while those to object
    // 0 each arrive once.
    EXPECT_EQ(g_block_requests, (std::vector<uint8_t>{RQ_DISABLED, RQ_UPDATE_STATUS, RQ_NORMAL, RQ_UPDATE_STATUS,
                                                      RQ_SELF_TEST, RQ_REPORT_MASK}));
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVI_REQUEST), request(0, RQ_REPORT_MASK));
    // A wrong length is consumed and changes nothing.
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, {0, 0});
    EXPECT_TRUE(lmtest::take_outputs(&e, e.b).empty());
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVI_REQUEST), request(0, RQ_REPORT_MASK));
    lmtest::stop(&e);
  });
}

// What reset_fn reports: 0 while the reset is still under way, 1 once it is complete.
int g_reset_answer;
int reset_fn(KdiHandle, uintptr_t) { return g_reset_answer; }

TEST(NodeObject, AResetNotYetCompleteLeavesStatusPollsUnanswered) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    lmtest::start(&e);
    ASSERT_EQ(TavroNodeObjRegisterResetFn(e.b.h, reset_fn, 0), 0);
    g_reset_answer = 0;
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(0, RQ_RESET));
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVO_STATUS, 100), Bytes{});
    // The callback would now report completion, yet a status request alone does not end the reset;
    // it takes the repeated RQ_RESET below.
    g_reset_answer = 1;
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(0, RQ_UPDATE_STATUS));  // still resetting
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVO_STATUS, 100), Bytes{});
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(0, RQ_RESET));
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVO_STATUS), lmtest::hex("0000 00 00 01 00"));  // reset complete
    lmtest::stop(&e);
  });
}

TavroNodeObjAlarm alarm(uint8_t type, uint8_t priority, uint16_t object, const char* text) {
  TavroNodeObjAlarm a{};
  a.alarm_type = type;
  a.priority_level = priority;
  a.object_index = object;
  a.index_to_snvt = 0xFFFF;
  std::memcpy(a.description, text, strnlen(text, sizeof a.description));
  return a;
}

TEST(NodeObject, AlarmsGoOutNewestFirstBetweenMarkersOnOneSequenceCounter) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    lmtest::start(&e);
    // Two hours into 2000 (UTC): alarm times count from 2000-01-01 00:00 UTC.
    OssiTimeval t{946684800 + 7200, 250000};
    ASSERT_EQ(_OssiClockSetTOD(&t), 0);
    // Type, priority and object are the same, so the text alone makes these three separate alarms.
    for (const char* text : {"one", "two", "three"}) {
      TavroNodeObjAlarm a = alarm(31, 1, 1, text);
      ASSERT_EQ(TavroNodeObjSetAlarm(e.b.h, &a), 0);
    }
    sleep_ms(30);
    std::vector<Bytes> a2;
    for (const auto& s : lmtest::take_outputs(&e, e.b)) {
      if (s.slot == NODEOBJ_NVO_ALARM_2) a2.push_back(s.data);
    }
    // 1 + 3 (the first), 3 + 2... : the last five are the report after the third.
    ASSERT_GE(a2.size(), 5u);
    // A report is the 0xF3 marker, the alarms and the 0xF4 marker, so with three alarms set it
    // takes 1 + 3 + 1 = 5 values.
    std::vector<Bytes> last(a2.end() - 5, a2.end());
    EXPECT_EQ(last[0][0], 0xF3);
    EXPECT_EQ(last[4][0], 0xF4);
    // The text starts at byte 9. Index 1 follows the opening marker and holds the newest alarm;
    // index 3 holds the oldest.
    EXPECT_EQ(std::string(last[1].begin() + 9, last[1].begin() + 14), std::string("three"));
    EXPECT_EQ(std::string(last[3].begin() + 9, last[3].begin() + 12), std::string("one"));
    EXPECT_EQ(Bytes(last[1].begin() + 2, last[1].begin() + 6), lmtest::hex("00001C20"));  // 7200 s
    // Byte 8 counts each value sent, markers included and across reports; the casts let 255 be
    // followed by 0.
    for (size_t k = 1; k < a2.size(); ++k) EXPECT_EQ(uint8_t(a2[k][8]), uint8_t(a2[k - 1][8] + 1)) << k;
    EXPECT_EQ(Bytes(last[0].begin() + 2, last[0].begin() + 8), lmtest::hex("FFFFFFFF FFFF"));
    lmtest::stop(&e);
  });
}

TEST(NodeObject, NvoAlarmShowsTheAlarmThatWinsByPriority) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    lmtest::start(&e);
    OssiTimeval t{946684800, 0};
    ASSERT_EQ(_OssiClockSetTOD(&t), 0);
    struct Case {
      uint8_t p1, p2, shown;
    };
    // The larger number does not simply win: 5 beats 2, yet 5 also beats 6, and 0 beats 0xFF.
    const Case cases[] = {{2, 5, 5}, {5, 6, 5}, {1, 2, 2}, {0xFF, 0, 0}};
    uint16_t object = 10;
    for (const Case& c : cases) {
      TavroNodeObjAlarm x = alarm(31, c.p1, object, "x"), y = alarm(31, c.p2, object, "y");
      ASSERT_EQ(TavroNodeObjSetAlarm(e.b.h, &x), 0);
      ASSERT_EQ(TavroNodeObjSetAlarm(e.b.h, &y), 0);
      Bytes v = lmtest::fetch(&e, e.b, NODEOBJ_NVO_ALARM);
      ASSERT_EQ(v.size(), 29u);
      EXPECT_EQ(v[9], c.shown) << int(c.p1) << "/" << int(c.p2);
      // A new object for each pair. Earlier alarms are not cleared, so the third row expecting 2
      // also shows that the 5 set on objects 10 and 11 does not hold the output.
      ++object;
    }
    // Cleared, it stays reported until acknowledged; acknowledging a set one changes nothing.
    TavroNodeObjAlarm z = alarm(31, 3, 20, "z");
    ASSERT_EQ(TavroNodeObjSetAlarm(e.b.h, &z), 0);
    // Acknowledged while still set, so this must have no effect: the later clear still needs an
    // acknowledgement of its own.
    ASSERT_EQ(TavroNodeObjAckAlarm(e.b.h, &z), 0);
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVO_ALARM).at(9), 3);
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(20, RQ_UPDATE_ALARM));
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVO_ALARM).at(9), 3);
    ASSERT_EQ(TavroNodeObjClearAlarm(e.b.h, &z), 0);
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(20, RQ_UPDATE_ALARM));
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVO_ALARM).at(9), 3);
    // Now the alarm is both cleared and acknowledged, and the next update takes the priority byte
    // from 3 to 0xFF.
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(20, RQ_CLEAR_ALARM));
    lmtest::update(&e, e.b, NODEOBJ_NVI_REQUEST, request(20, RQ_UPDATE_ALARM));
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVO_ALARM).at(9), 0xFF);
    lmtest::stop(&e);
  });
}

TEST(NodeObject, TheHeartbeatSendsOneStatusPerPeriodRoundRobinAndZeroStopsIt) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    lmtest::start(&e);
    // Block 1 gives the round robin a second object beside the node's object 0.
    ASSERT_EQ(TavroNodeObjRegisterReqFn(e.b.h, 1, block_request, 0), 0);
    lmtest::clear(&e);
    // The extra half second keeps the fourth status inside the window and the fifth well outside
    // it.
    sleep_ms(10000 * 4 + 500);  // four periods of 10 s
    std::vector<int> objects;
    for (const auto& s : lmtest::take_outputs(&e, e.b)) {
      if (s.slot == NODEOBJ_NVO_STATUS) objects.push_back(s.data[1]);
    }
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_NE(objects[0], objects[1]);
    EXPECT_EQ(objects[0], objects[2]);
    EXPECT_EQ(objects[1], objects[3]);
    lmtest::update(&e, e.b, NODEOBJ_NCI_MAX_STS_SEND_T, lmtest::hex("0000 00 00 00 0000"));
    // Drops anything the write itself brought out, before a silence of 30 s, three of the former
    // periods.
    lmtest::clear(&e);
    sleep_ms(30000);
    EXPECT_TRUE(lmtest::take_outputs(&e, e.b).empty());
    SNVT_elapsed_tm five{0, 0, 0, 5, 0};
    // The heartbeat can be restarted through the API after a zero from the wire. The 5.1 s below
    // hold one period of 5 s, and the count takes in updates of every slot, so nothing else may be
    // sent.
    ASSERT_EQ(TavroNodeObjSetMaxStsSendT(e.b.h, &five), 0);
    sleep_ms(5100);
    EXPECT_EQ(lmtest::take_outputs(&e, e.b).size(), 1u);
    lmtest::stop(&e);
  });
}

TEST(NodeObject, ADateResyncOfABoundDateEventPulsesOffThenOn) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Env e;
    lmtest::start(&e);
    TavroNvConfig cfg{};
    // start() leaves this input unbound. It gets the selector the fixture expects, base plus slot,
    // so update() reaches it further down.
    cfg.word = uint16_t((e.b.base + NODEOBJ_NVI_DATE_EVENT) << 2);
    cfg.addr_index = -1;
    ASSERT_EQ(TavroUpdateNv(e.b.h, e.b.nv[NODEOBJ_NVI_DATE_EVENT], &cfg), 0);
    lmtest::clear(&e);
    ASSERT_EQ(TavroNodeObjDateResync(e.b.h), 0);
    sleep_ms(50);
    std::vector<Bytes> pulses;
    for (const auto& s : lmtest::take_outputs(&e, e.b)) {
      if (s.slot == NODEOBJ_NVO_DATE_RESYNC) pulses.push_back(s.data);
    }
    // Comparing the whole list checks the order too, and fails on a missing or an extra pulse.
    EXPECT_EQ(pulses, (std::vector<Bytes>{{0, 0}, {200, 1}}));
    // A date event is stored as it came and answered on a fetch.
    Bytes ev = lmtest::hex("0102 0304");
    ev.resize(26, 0x41);
    lmtest::update(&e, e.b, NODEOBJ_NVI_DATE_EVENT, ev);
    EXPECT_EQ(lmtest::fetch(&e, e.b, NODEOBJ_NVI_DATE_EVENT), ev);
    // A valid time sets the clock through the callback; an invalid one does not.
    lmtest::update(&e, e.b, NODEOBJ_NVI_TIME_SET, lmtest::hex("07D0 01 01 00 00 00"));
    // Month 0 in place of 1 makes this one invalid.
    lmtest::update(&e, e.b, NODEOBJ_NVI_TIME_SET, lmtest::hex("07D0 00 01 00 00 00"));
    ASSERT_EQ(e.b.times_set.size(), 1u);
    // 07D0 01 01 is 1 January 2000, which is 946684800 s after the start of 1970 in UTC.
    EXPECT_EQ(e.b.times_set[0].tv_sec, 946684800u);
    lmtest::stop(&e);
  });
}

}  // namespace
