// The twin router of a Brisa Duo against a twin that the test plays from
// the ring (1/30, nvoRedRtr and nviRedRtr bound to it): the election by
// Neuron ID, a twin that falls silent, the exchange unbound, forged
// updates, the counter comparison with its hand-over and back, the IP
// path, the ring sides, the configuration NVs and a failed switch.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "firmware/app/ident.h"
#include "firmware/drivers/led.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/router.h"
#include "firmware/tavro/nodestate.h"
#include "tests/lonmark/duo_fixture.h"

namespace {

using duotest::Bytes;
using duotest::hex;
namespace ch = media::cea709;

constexpr int32_t kOut = 32, kIn = 33, kTwinStatus = 34;
constexpr uint16_t kOutSel = 0x400, kInSel = 0x401, kStatusSel = 0x402;
constexpr uint8_t kTwinNode = 30;

struct Twin {
  std::array<uint8_t, 6> nid;
  uint16_t near_count = 0;
  uint16_t far_count = 0;
  bool master = false;
  uint8_t state = 2;
  bool hot = false;
};

Bytes record(const Twin& t) {
  Bytes b(t.nid.begin(), t.nid.end());
  b.insert(b.end(), {uint8_t(t.near_count >> 8), uint8_t(t.near_count), uint8_t(t.far_count >> 8),
                     uint8_t(t.far_count), uint8_t((t.master ? 0x80 : 0) | t.state << 5 | (t.hot ? 0x10 : 0))});
  return b;
}

void tell(const Twin& t, uint8_t from = kTwinNode) { duotest::update(kInSel, record(t), from, 20); }

// The twin keeps sending its record, every quarter of the 1 s period.
void keep_up(const Twin& t, uint32_t ms) {
  for (uint32_t at = 0; at < ms; at += 250) {
    tell(t);
    duotest::sleep_ms(230);
  }
}

uint32_t code() {
  RedTwinObjStatus s{};
  EXPECT_EQ(RedTwinObjGetStatus(&s), 0);
  return s.words.code;
}

RedTwinObjStatus status() {
  RedTwinObjStatus s{};
  EXPECT_EQ(RedTwinObjGetStatus(&s), 0);
  return s;
}

// The flags byte of the last record this router sent.
int last_flags() {
  int f = -1;
  for (const auto& u : duotest::updates()) {
    if (u.selector == kOutSel && u.data.size() == 11) f = u.data[10];
  }
  return f;
}

bool forwarding() { return rtrCtx->instances[0].fwd_disabled == 0; }

// A backup twin that follows this master's hot standby, as a twin router
// takes over and gives back.
void keep_up_following(Twin* t, uint32_t ms) {
  for (uint32_t at = 0; at < ms; at += 250) {
    tell(*t);
    duotest::sleep_ms(230);
    const int f = last_flags();
    if (f >= 0) t->hot = (f & 0x10) != 0;
  }
}

// The exchange bound to the twin at 1/30, the redundant send time 1 s.
void bound_pair() {
  RedTwinObjConfigProps p{};
  ASSERT_EQ(RedTwinObjGetConfigProps(&p), 0);
  p.min_red_snd_t = SNVT_elapsed_tm{0, 0, 0, 1, 0};
  ASSERT_EQ(RedTwinObjSetConfigProps(&p), 0);
  duotest::commission();
  duotest::address(1, duotest::kSubnet, kTwinNode);
  duotest::bind(kOut, kOutSel, true, 1);
  duotest::bind(kIn, kInSel, false);
  duotest::bind(kTwinStatus, kStatusSel, true, 0);
  ASSERT_EQ(RedTwinObjReset(), 0);
  duotest::sleep_ms(100);
}

// A twin's Neuron ID above or below this router's far node's.
std::array<uint8_t, 6> twin_nid(bool higher) {
  return higher ? std::array<uint8_t, 6>{0xFF, 0, 0, 0, 0, 1} : std::array<uint8_t, 6>{0, 0, 0, 0, 0, 1};
}

// The election against a twin that is higher (this router: secondary) or
// lower (primary); the twin answers as a twin router would.
void elect(bool twin_higher) {
  Twin t;
  t.nid = twin_nid(twin_higher);
  tell(t);  // negotiating
  t.state = twin_higher ? 1 : 2;
  t.master = twin_higher;
  tell(t);  // the higher one claims master; the lower one still negotiates
  if (!twin_higher) {
    t.state = 1;  // the lower claims backup after this router claimed master
    tell(t);
  }
  t.state = 0;
  keep_up(t, 3000);
}

TEST(TwinRouter, TheHigherNeuronIdIsPrimaryTheLowerSecondary) {
  struct Case {
    bool twin_higher;
    uint32_t code;
    bool forwards;
    bool monitors;
    uint32_t led;
    int flags;
  };
  const Case cases[] = {
      {true, RED_TWIN_SECONDARY, false, false, LED_OFF, 0x00},
      {false, RED_TWIN_PRIMARY, true, true, LED_FIRST, 0x80},
  };
  for (const Case& c : cases) {
    duotest::run([&c] {
      bound_pair();
      EXPECT_EQ(code(), RED_TWIN_NEGOTIATE_PASSIVE);
      duotest::updates();
      elect(c.twin_higher);
      EXPECT_EQ(code(), c.code);
      EXPECT_EQ(last_flags(), c.flags);  // state 0, the master bit on the primary only
      EXPECT_EQ(forwarding(), c.forwards);
      const RedTwinObjStatus s = status();
      EXPECT_EQ(s.words.ring_monitor, c.monitors ? 1u : 0u);
      EXPECT_EQ(s.words.device_monitor, c.monitors ? 1u : 0u);
      EXPECT_EQ(s.words.twin_known, 1u);
      RedMonObjStatus ms{};
      ASSERT_EQ(RedMonObjGetStatus(&ms), 0);
      EXPECT_EQ(ms.running, c.monitors ? 1u : 0u);
      RedLoopObjStatus ls{};
      ASSERT_EQ(RedLoopObjGetStatus(&ls), 0);
      EXPECT_EQ(ls.running, c.monitors ? 1u : 0u);
      EXPECT_EQ(led_ctrl[PortLed(1)].levels[10].state, c.led);
      EXPECT_EQ(std::string(red_twin_status_name[code()]), c.twin_higher ? "secondary" : "primary");
    });
  }
}

TEST(TwinRouter, ASilentTwinLeavesItStandaloneUntilItComesBack) {
  duotest::run([] {
    bound_pair();
    elect(true);
    ASSERT_EQ(code(), RED_TWIN_SECONDARY);
    ASSERT_FALSE(forwarding());
    // A period with a sample pending, then maximum retries (2) more.
    duotest::sleep_ms(1700);
    EXPECT_EQ(code(), RED_TWIN_NEGOTIATE_PASSIVE);
    duotest::sleep_ms(3500);
    EXPECT_EQ(code(), RED_TWIN_NEGOTIATE_ACTIVE);
    EXPECT_TRUE(forwarding());
    RedTwinObjStatus s = status();
    EXPECT_EQ(s.alarm[0], 1u);  // "Twin error EIA709"
    EXPECT_EQ(s.words.ring_monitor, 1u);
    duotest::sleep_ms(5000);
    EXPECT_EQ(code(), RED_TWIN_NEGOTIATE_ACTIVE);  // it stays so
    // The twin is back: they settle again, the alarm closes.
    elect(true);
    EXPECT_EQ(code(), RED_TWIN_SECONDARY);
    EXPECT_FALSE(forwarding());
    EXPECT_EQ(status().alarm[0], 0u);
  });
}

// A settled pair negotiates again (the twin starts it): the router that
// forwarded goes on forwarding through every step and the one that did
// not stays off, so no frame crosses twice and none is left behind.
TEST(TwinRouter, ANegotiationLeavesForwardingWithTheRouterThatForwarded) {
  for (const bool twin_higher : {true, false}) {
    duotest::run([twin_higher] {
      bound_pair();
      elect(twin_higher);
      const bool forwards = !twin_higher;
      ASSERT_EQ(forwarding(), forwards);
      Twin t;
      t.nid = twin_nid(twin_higher);
      struct Step {
        uint8_t state;
        bool master;
      };
      // The twin negotiates, then claims its role, then settles in it.
      const Step steps[] = {{2, false}, {2, false}, {1, twin_higher}, {0, twin_higher}};
      for (const Step& st : steps) {
        t.state = st.state;
        t.master = st.master;
        tell(t);
        EXPECT_EQ(forwarding(), forwards) << "twin in state " << int(st.state) << (twin_higher ? " (secondary)" : "");
      }
      keep_up(t, 2000);
      EXPECT_EQ(code(), twin_higher ? RED_TWIN_SECONDARY : RED_TWIN_PRIMARY);
      EXPECT_EQ(forwarding(), forwards);
    });
  }
}

// Enabled beside a bound twin, the router forwards nothing until it
// knows: the twin may forward already.  A twin that stays silent leaves
// it forwarding alone after the maximum retries.
TEST(TwinRouter, EnabledBesideABoundTwinItForwardsOnlyOnceItKnowsItMust) {
  duotest::run([] {
    bound_pair();
    elect(true);
    ASSERT_EQ(RedTwinObjDisableObj(), 0);
    EXPECT_TRUE(forwarding());  // disabled: a router without a twin
    ASSERT_EQ(RedTwinObjEnableObj(), 0);
    EXPECT_FALSE(forwarding());
    EXPECT_EQ(code(), RED_TWIN_NEGOTIATE_PASSIVE);
    duotest::sleep_ms(2500);
    EXPECT_FALSE(forwarding());
    duotest::sleep_ms(2000);
    EXPECT_EQ(code(), RED_TWIN_NEGOTIATE_ACTIVE);
    EXPECT_TRUE(forwarding());
  });
}

TEST(TwinRouter, AnUnboundExchangeIsDisabledAndForwardsAlone) {
  duotest::run([] {
    bound_pair();
    elect(true);
    ASSERT_EQ(code(), RED_TWIN_SECONDARY);
    duotest::unbind(kIn, false);
    duotest::sleep_ms(1500);
    EXPECT_EQ(code(), RED_TWIN_DISABLED);
    EXPECT_TRUE(forwarding());
    EXPECT_EQ(duotest::fetch(kTwinStatus)[0] & 0x80, 0x80);  // bit 0: inactive
    EXPECT_EQ(status().words.ring_monitor, 1u);
    EXPECT_EQ(RedTwinObjGetTwin(nullptr), 19);
    EXPECT_EQ(RedTwinObjWink(), 19);
  });
}

// Updates of nviRedRtr count only from the twin nvoRedRtr is bound to (its
// subnet and node), and only with the type's length.
TEST(TwinRouter, OnlyTheBoundTwinSteersTheElection) {
  duotest::run([] {
    bound_pair();
    elect(false);
    ASSERT_EQ(code(), RED_TWIN_PRIMARY);
    Twin forged;
    forged.nid = twin_nid(true);
    forged.master = true;
    forged.state = 0;
    for (int i = 0; i < 8; ++i) {
      tell(forged, 31);                   // a settled master from elsewhere
      duotest::update(kInSel, record(forged), kTwinNode, 20, 2);  // the twin's node number on another subnet
      duotest::update(kInSel, Bytes(10, 0x11));  // ten bytes from the twin's own address
      duotest::sleep_ms(200);
    }
    uint8_t entry[8] = {};
    ASSERT_EQ(RedTwinObjGetTwin(entry), 0);
    EXPECT_EQ(entry[4], 1);
    EXPECT_EQ(entry[1] >> 1, kTwinNode);
    // Without the twin's own records this router stands alone, as master.
    EXPECT_TRUE(code() == RED_TWIN_PRIMARY || code() == RED_TWIN_NEGOTIATE_ACTIVE ||
                code() == RED_TWIN_NEGOTIATE_PASSIVE);
    EXPECT_TRUE(forwarding());
    EXPECT_EQ(duotest::fetch(kIn)[0], 0x00);  // the twin's record is the real twin's
  });
}

// The primary forwards nothing while its twin counts frames: below 70 % a
// warning; none against more than history x minimum messages an error,
// and hot standby until the counts agree again.
TEST(TwinRouter, CountersWarnThenHandOverAndTakeBack) {
  duotest::run([] {
    bound_pair();
    elect(false);
    ASSERT_EQ(code(), RED_TWIN_PRIMARY);
    Twin t;
    t.nid = twin_nid(false);
    t.state = 0;
    t.near_count = t.far_count = 4;  // 3 cycles x 4 = 12: not above 15
    keep_up(t, 5000);
    RedTwinObjStatus s = status();
    EXPECT_EQ(s.alarm[2], 1u);  // "Fwd warning EIA709"
    EXPECT_EQ(s.alarm[3], 1u);  // "Fwd warning IP"
    EXPECT_EQ(s.alarm[4], 0u);
    EXPECT_EQ(code(), RED_TWIN_PRIMARY);

    t.near_count = t.far_count = 10;
    keep_up_following(&t, 5000);
    s = status();
    EXPECT_EQ(s.alarm[4], 1u);  // "Fwd error EIA709"
    EXPECT_EQ(s.alarm[5], 1u);  // "Fwd error IP"
    EXPECT_EQ(code(), RED_TWIN_PRIMARY_HOTSTANDBY);
    EXPECT_EQ(s.words.ring_monitor, 0u);  // the secondary monitors now
    EXPECT_TRUE(t.hot);

    t.near_count = t.far_count = 0;
    keep_up_following(&t, 6000);
    EXPECT_FALSE(t.hot);
    s = status();
    EXPECT_EQ(code(), RED_TWIN_PRIMARY);
    for (int a = 2; a < 6; ++a) EXPECT_EQ(s.alarm[a], 0u) << a;
    EXPECT_EQ(s.words.ring_monitor, 1u);
    EXPECT_TRUE(forwarding());
    // The log kept each alarm once, closed now.
    std::vector<RedAlarmLogRec> log(RED_ALARM_COUNT);
    RedAlarmLogGet(log.data(), int32_t(log.size()));
    int errors = 0;
    for (const auto& r : log) errors += r.code == RED_ALARM_FWD_ERR_IP ? 1 : 0;
    EXPECT_EQ(errors, 1);
  });
}

// The primary in hot standby hands forwarding and monitoring over; the
// secondary takes them while it lasts and gives them back after.
TEST(TwinRouter, TheSecondaryServesWhileThePrimaryIsInHotStandby) {
  duotest::run([] {
    bound_pair();
    elect(true);
    ASSERT_EQ(code(), RED_TWIN_SECONDARY);
    Twin t;
    t.nid = twin_nid(true);
    t.master = true;
    t.state = 0;
    t.hot = true;
    keep_up(t, 2000);
    EXPECT_EQ(code(), RED_TWIN_SECONDARY_HOTSTANDBY);
    EXPECT_TRUE(forwarding());
    EXPECT_EQ(status().words.device_monitor, 1u);
    EXPECT_EQ(last_flags() & 0x10, 0x10);
    t.hot = false;
    keep_up(t, 2000);
    EXPECT_EQ(code(), RED_TWIN_SECONDARY);
    EXPECT_FALSE(forwarding());
    EXPECT_EQ(status().words.device_monitor, 0u);
  });
}

// A Query Status to the twin's far node that fails raises "Twin error IP"
// and switches forwarding on, also on the secondary.
TEST(TwinRouter, AFailingIpPathRaisesTwinErrorIpAndForwards) {
  duotest::run([] {
    duotest::commission_router();
    bound_pair();
    elect(true);
    Twin t;
    t.nid = twin_nid(true);
    t.master = true;
    t.state = 0;
    keep_up(t, 4000);
    const RedTwinObjStatus s = status();
    EXPECT_EQ(s.alarm[1], 1u);
    EXPECT_EQ(s.words.ip_path_error, 1u);
    EXPECT_EQ(code(), RED_TWIN_SECONDARY);
    EXPECT_TRUE(forwarding());
    EXPECT_EQ(led_ctrl[PortLed(1)].levels[10].state, LED_BOTH);
  });
}

// The secondary looks at which ports of the ring its twin's records came in
// on: one side missing is an alarm of its own.
TEST(TwinRouter, RecordsHeardOnOneSideOnlyRaiseASideAlarm) {
  duotest::run([] {
    bound_pair();
    elect(true);
    ASSERT_EQ(code(), RED_TWIN_SECONDARY);
    Twin t;
    t.nid = twin_nid(true);
    t.master = true;
    t.state = 0;
    duotest::place_probe(1000);
    ASSERT_TRUE(ch::ring_break(duotest::kRing, 2000));
    keep_up(t, 1500);
    RedTwinObjStatus s = status();
    EXPECT_EQ(s.alarm[7], 1u);  // "Side 2 disconnect"
    EXPECT_EQ(s.alarm[6], 0u);
    ASSERT_TRUE(ch::ring_mend(duotest::kRing, 2000));
    keep_up(t, 1500);
    s = status();
    EXPECT_EQ(s.alarm[7], 0u);
  });
}

TEST(TwinRouter, ConfigurationNvsIgnoreValuesOutOfRange) {
  duotest::run([] {
    bound_pair();
    struct Case {
      int32_t nv;
      Bytes value;
      bool taken;
    };
    const Case cases[] = {
        {38, hex("000B"), false},               // nciHistorySize 11
        {38, hex("0004"), true},
        {37, hex("0000"), false},               // nciMaxRetries 0
        {37, hex("0003"), true},
        {36, hex("0000 00 00 00 01F4"), false},  // nciMinRedSndT 0.5 s
        {36, hex("0000 00 00 02 0000"), true},
        {35, hex("8CA1"), false},               // nciMaxSendTime 36001
        {35, hex("0014"), true},
        {39, hex("FFFF"), true},                // nciWarningLimit: any
        {40, hex("0007"), true},                // nciMinMsgs: any
        {35, hex("00"), false},                 // a length of 1
    };
    uint16_t sel = 0x410;
    for (const Case& c : cases) {
      duotest::bind(c.nv, sel, false);
      const Bytes before = duotest::fetch(c.nv);
      duotest::update(sel, c.value);
      EXPECT_EQ(duotest::fetch(c.nv), c.taken ? c.value : before) << c.nv;
      ++sel;
    }
    RedTwinObjConfigProps p{};
    ASSERT_EQ(RedTwinObjGetConfigProps(&p), 0);
    EXPECT_EQ(p.history_size, 4);
    EXPECT_EQ(p.max_retries, 3);
    EXPECT_EQ(p.min_red_snd_t.second, 2);
    EXPECT_EQ(p.max_send_time, 20);
    // The heartbeat sends nvoTwinStatus every 2 s; 0 stops it.
    duotest::updates();
    duotest::sleep_ms(10000);
    int n = 0;
    for (const auto& u : duotest::updates()) n += u.selector == kStatusSel ? 1 : 0;
    EXPECT_GE(n, 5);
    p.max_send_time = 0;
    ASSERT_EQ(RedTwinObjSetConfigProps(&p), 0);
    duotest::updates();
    duotest::sleep_ms(10000);
    n = 0;
    for (const auto& u : duotest::updates()) n += u.selector == kStatusSel ? 1 : 0;
    EXPECT_LE(n, 1);
    // The API refuses them too.
    RedTwinObjConfigProps bad = p;
    bad.history_size = 11;
    EXPECT_EQ(RedTwinObjSetConfigProps(&bad), 22);
    bad = p;
    bad.max_retries = 0;
    EXPECT_EQ(RedTwinObjSetConfigProps(&bad), 22);
  });
}

// A switch that fails does not stop the near timer: once the router
// instance takes it again the router goes standalone and forwards.
TEST(TwinRouter, AFailedSwitchIsTriedAgainAtTheNextPeriod) {
  duotest::run([] {
    bound_pair();
    elect(true);
    ASSERT_FALSE(forwarding());
    const int32_t instances = rtrCtx->instance_count;
    rtrCtx->instance_count = 0;  // the router instance refuses every call
    duotest::unbind(kIn, false);
    duotest::sleep_ms(3000);
    EXPECT_FALSE(forwarding());
    rtrCtx->instance_count = instances;
    duotest::sleep_ms(1500);
    EXPECT_TRUE(forwarding());
    EXPECT_EQ(code(), RED_TWIN_DISABLED);
  });
}

}  // namespace
