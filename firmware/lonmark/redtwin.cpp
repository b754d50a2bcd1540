/*
 * Keeps two redundant routers agreed on which of them forwards. Each sends its record of id,
 * counts and role through nvoRedRtr and takes the twin's through nviRedRtr; a handshake decided by
 * node id settles the roles, after which the two sample and compare forwarded counts in turn.
 * Packets enter by RedTwinObjPacketIn and timer events by RedTwinObjHandleEvent, and both work on
 * the single g_twin under its mutex. A query sent from the far node checks the IP path to the twin
 * separately. RedTwinObjInit has to come first, then RedTwinObjStart; packets and events of the
 * transfers are handed on to RedXfer.
 */
#include "firmware/lonmark/redtwin.h"

#include <cstring>
#include <initializer_list>

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/redxfer.h"
#include "firmware/routing/router.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"

const char* const red_twin_status_name[8] = {
    "unknown", "disabled", "negotiate passive", "negotiate active", "primary", "primary hotstandby",
    "secondary", "secondary hotstandby",
};

// The order is part of the interface: position i is bit 8 + i of nvoTwinStatus and alarm[i] of
// RedTwinObjStatus. RED_ALARM_FWD_ERR_709 at position 4, for example, is bit 12.
const int32_t red_twin_alarm_codes[RED_TWIN_ALARMS] = {
    RED_ALARM_TWIN_ERR_709, RED_ALARM_TWIN_ERR_IP, RED_ALARM_FWD_WARN_709, RED_ALARM_FWD_WARN_IP,
    RED_ALARM_FWD_ERR_709,  RED_ALARM_FWD_ERR_IP,  RED_ALARM_SIDE1_DISC,   RED_ALARM_SIDE2_DISC,
};

namespace {

// The type number sits above seven flag bits, so flags must stay below 0x80. Type 81 with flags
// 0x79 gives 0x2880 | 0x79 = 0x28F9.
constexpr uint16_t desc(uint32_t snvt, uint32_t flags) { return uint16_t(snvt << 7 | flags); }
constexpr uint32_t SNVT_COUNT_16 = 8;
constexpr uint32_t SNVT_LEV_PERCENT = 81;

// The rows must stay in the order of the REDTWIN_ slot numbers: FbCreateNvs fills g_twin.nv and
// g_twin.entry row by row, and the handlers look both up by slot.
constexpr FbNvRow kRows[REDTWIN_NV_COUNT] = {
    {"nvoRedRtr", 0x21, 0x2F8, "@%d#1;UNVT_red_rtr", 1, {0, 0}, 0, 0},
    {"nviRedRtr", 0x21, 0x2E8, "@%d#2;UNVT_red_rtr", 1, {0, 0}, 0, 0},
    {"nvoTwinStatus", desc(SNVT_STATE_64, 0x39), 0x30, "@%d|3;Twin RTR Monitor Status", 1, {0, 0}, 0, 0},
    {"nciMaxSendTime", desc(SNVT_TIME_SEC, 0x79), 0xA0, "&2,%d,0\x80,49;", 2,
     {REDTWIN_NVO_TWIN_STATUS, REDTWIN_NVO_TWIN_STATUS}, 0, 0},
    {"nciMinRedSndT", desc(SNVT_ELAPSED_TM, 0x79), 0x1E0, "&1,%d,0\x80,24;", 1, {0, 0}, 0, 0},
    {"nciMaxRetries", desc(SNVT_COUNT_16, 0x79), 0x20, "&1,%d,4\x80,1;", 1, {0, 0}, 0, 0},
    {"nciHistorySize", desc(SNVT_COUNT_16, 0x79), 0x20, "&1,%d,4\x80,2;", 1, {0, 0}, 0, 0},
    {"nciWarningLimit", desc(SNVT_LEV_PERCENT, 0x79), 0x20, "&1,%d,4\x80,3;", 1, {0, 0}, 0, 0},
    {"nciMinMsgs", desc(SNVT_COUNT_16, 0x79), 0x20, "&1,%d,4\x80,4;", 1, {0, 0}, 0, 0},
    {"nciRedTwinMajVer", desc(0, 0x7B), 0x60, "&1,%d,0\x84,167;", 1, {0, 0}, 0, 0},
    {"nciRedTwinMinVer", desc(0, 0x7B), 0x60, "&1,%d,0\xA4,168;", 1, {0, 0}, 0, 0},
};

constexpr uint8_t kMajorVersion = 1;
constexpr uint8_t kMinorVersion = 0;
constexpr uint8_t kQueryStatus = 0x51;
constexpr uint8_t kWink = 0x70;
constexpr uint32_t kTag = 0x52545752;  // in app[0] of the block's Query Status to the twin
// A result of TavroSendPacket that far_work does not count as a failure and RedTwinObjWink reports
// as FB_EBUSY.
constexpr int kNotRunning = 14;
constexpr uint16_t kMaxHistory = 10;
// Each round of the exchange puts two samples into a ring, one from sample and one from
// compare_counters, hence twice the history.
constexpr uint32_t kRingSlots = 2 * kMaxHistory;

// Flags of a record: bit 0 master, bits 1-2 the state, bit 3 hot standby.
constexpr uint8_t F_MASTER = 0x1;
constexpr uint8_t F_HOT = 0x8;

// The host form of what the routers exchange; record_net and record_host convert it. The id is
// that of the router's far node, so the twin's record also tells far_work whom to query.
struct Record {
  uint8_t nid[6];
  uint16_t near_count;
  uint16_t far_count;
  uint8_t flags;
};

// Just the first ring_size() slots are in use. full turns true when the index first wraps and
// stays so until clear_rings.
struct Ring {
  uint32_t slot[kRingSlots];
  uint32_t index;
  bool full;
};

// Why the router forwards: its negotiated role, or a twin that cannot be reached over IP. The two
// are kept apart so that the end of one does not switch off what the other still needs.
enum Reason { kProtocol = 1, kIpPath = 2 };
enum RingId { kOwnNear, kOwnFar, kTwinNear, kTwinFar };

// nvoTwinStatus bits.
constexpr uint32_t kBitInactive = 0;
constexpr uint32_t kBitMaster = 1;
constexpr uint32_t kBitHot = 2;
constexpr uint32_t kBitNegotiating = 3;
constexpr uint32_t kBitTwinKnown = 4;
constexpr uint32_t kAlarmBit0 = 8;  // alarms 2-7, 9, 10 in bits 8-15

// The whole state of the block, in one instance. The exchange, output and timer functions below
// take no lock themselves; their callers hold the mutex.
struct RedTwin {
  KdiHandle node;
  RedTwinObjInitParams init;
  int32_t nv[REDTWIN_NV_COUNT];
  uint16_t entry[REDTWIN_NV_COUNT];
  Record own;
  Record twin;
  bool twin_known;
  bool started;
  // True while the node is configured and online. When false, the timers' work and the outputs do
  // nothing, and the router forwards alone.
  bool configured;
  // The bound test as twin_enable or near_work last made it. Without it the block reports itself
  // disabled and twin_update leaves the exchange alone.
  bool twin_bound;
  uint8_t twin_address[8];  // nvoRedRtr's address entry, as last read
  bool twin_address_known;
  uint32_t code;
  // What the router instance was last told by this block; forwarding_on and forwarding_off use it
  // to skip needless calls.
  bool fwd_on;
  bool reason[3];
  // Set and cleared together with dev_run. While it is true this router monitors the ring itself,
  // and check_sides and flip_side keep out.
  bool ring_run;
  bool dev_run;
  bool ip_error;
  SNVT_state_64 image;  // nvoTwinStatus
  FbTimer near_t;
  FbTimer far_t;
  FbTimer hb_t;
  bool near_kick;  // the near-timer work is due at once
  // Near-timer periods without an accepted record of the twin, counted outside the settled state
  // and set back to 0 by twin_update.
  uint32_t silence;
  // The sample is taken and the twin's record is awaited; compare_counters ends the wait. If the
  // near timer fires while it is still set, the twin has missed its turn.
  bool sample_pending;
  // The master has announced a change of hot standby and waits until the twin's record shows the
  // same bit. Counters are not compared meanwhile.
  bool toggle_pending;
  // 0 or 1, the argument of RedLoopObjDisable while this router does not monitor the ring.
  uint32_t side;
  Ring rings[4];
  // Indexed by the alarm code itself, not by its position in red_twin_alarm_codes.
  bool active[RED_ALARM_CODES];
  OssiMutexId mutex;
  // The mutex exists. A Lock taken without it is not ok(), which is how the public functions
  // refuse to work before RedTwinObjInit.
  bool ready;
};

RedTwin g_twin;

// The module's mutex for a scope.
struct Lock : FbMutexLock {
  Lock() : FbMutexLock(g_twin.ready, g_twin.mutex) {}
};

bool enabled() { return g_twin.init.enabled != 0; }
bool master(const Record& r) { return (r.flags & F_MASTER) != 0; }
uint32_t state(const Record& r) { return (r.flags >> 1) & 3u; }
bool hot(const Record& r) { return (r.flags & F_HOT) != 0; }
void set_master(bool on) { g_twin.own.flags = uint8_t(on ? g_twin.own.flags | F_MASTER : g_twin.own.flags & ~F_MASTER); }
// Clears bits 1-2 before the new state goes in, leaving master and hot standby alone: state 2 sets
// 0x4.
void set_state(uint32_t s) { g_twin.own.flags = uint8_t((g_twin.own.flags & ~0x6u) | (s & 3u) << 1); }
void set_hot(bool on) { g_twin.own.flags = uint8_t(on ? g_twin.own.flags | F_HOT : g_twin.own.flags & ~F_HOT); }
// A plain byte comparison gives the two routers opposite signs for the same pair of ids, so at
// most one of them can claim to be master. Equal ids never get past negotiating.
int compare_nid(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6); }

// The network form: id in bytes 0-5, near count in 6-7, far count in 8-9, flags in byte 10. The
// RED_RTR_ masks apply here, the F_ masks to the host form, so the flags are translated bit by
// bit.
void record_net(const Record& r, uint8_t* net) {
  std::memcpy(net, r.nid, 6);
  snvt_put16(net + 6, r.near_count);
  snvt_put16(net + 8, r.far_count);
  net[10] = uint8_t((master(r) ? RED_RTR_MASTER : 0) | state(r) << RED_RTR_STATE_SHIFT | (hot(r) ? RED_RTR_HOT_STANDBY : 0));
}

Record record_host(const uint8_t* net) {
  Record r{};
  std::memcpy(r.nid, net, 6);
  r.near_count = snvt_get16(net + 6);
  r.far_count = snvt_get16(net + 8);
  const uint8_t f = net[10];
  r.flags = uint8_t(((f & RED_RTR_MASTER) != 0 ? F_MASTER : 0) | ((f >> RED_RTR_STATE_SHIFT) & 3u) << 1 |
                    ((f & RED_RTR_HOT_STANDBY) != 0 ? F_HOT : 0));
  return r;
}

// The minimum redundant send time in ticks: false when it does not convert.
bool period(uint32_t* ticks) {
  return SNVT_elapsed_tm2OssiInterval(ticks, &g_twin.init.min_red_snd_t) == 0 && *ticks != 0;
}

int arm_near(uint32_t num, uint32_t den) {
  uint32_t t = 0;
  if (!period(&t)) return FB_EINVAL;
  // The product is formed in 64 bits so that a long period does not overflow before the division.
  // With T = 1000 ticks, 1/2 arms 500 and 2/2 arms 1000.
  return FbTimerArm(&g_twin.near_t, uint32_t(uint64_t(t) * num / den));
}

int arm_far() {
  uint32_t t = 0;
  if (!period(&t)) return FB_EINVAL;
  return FbTimerArm(&g_twin.far_t, t);
}

int arm_heartbeat() {
  uint32_t ticks = 0;
  const uint16_t v = g_twin.init.max_send_time;
  // A send time of 0 turns the heartbeat off. A value over the limit or one that does not convert
  // is treated the same way, so an old timer never runs on with a rejected setting.
  if (v == 0 || v > RED_MAX_SEND_TIME_LIMIT || SNVT_time_sec2OssiInterval(&ticks, &v) != 0) {
    return FbTimerCancel(&g_twin.hb_t);
  }
  return FbTimerArm(&g_twin.hb_t, ticks);
}

// ---- outputs --------------------------------------------------------------------------
int send_twin_status() {
  // The image is still kept up to date for polls; it just is not sent.
  if (!g_twin.configured) return 0;
  uint8_t net[8];
  SNVT_hton(SNVT_STATE_64, &g_twin.image, net);
  return FbSendOutput(g_twin.node, g_twin.nv[REDTWIN_NVO_TWIN_STATUS], net, sizeof net);
}

// Re-arms the near timer with T x k / 2 and sends the own record.
int send_red_rtr(uint32_t k) {
  // Armed before the configured test, so the near timer goes on even when no record can be sent. k
  // = 2 is a full period, k = 1 half of one.
  int r = arm_near(k, 2);
  if (!g_twin.configured) return r;
  uint8_t net[RED_RTR_SIZE];
  record_net(g_twin.own, net);
  const int s = FbSendOutput(g_twin.node, g_twin.nv[REDTWIN_NVO_RED_RTR], net, sizeof net);
  return r != 0 ? r : s;
}

// Callers must pass a code from the table: the 0 returned for any other would be kBitInactive, not
// an alarm bit.
uint32_t alarm_bit(int32_t code) {
  for (uint32_t i = 0; i < RED_TWIN_ALARMS; ++i) {
    if (red_twin_alarm_codes[i] == code) return kAlarmBit0 + i;
  }
  return 0;
}

// Acts on the change only, so a condition found again each round is posted once. The status goes
// out at once, even during a negotiation, when calculate_status would hold it back.
void activate(int32_t code) {
  if (g_twin.active[code]) return;
  g_twin.active[code] = true;
  RedAlarmPost(g_twin.node, code, nullptr);
  SNVT_state_64_set_bit(&g_twin.image, alarm_bit(code), 1);
  send_twin_status();
}

void clear_alarm(int32_t code) {
  if (!g_twin.active[code]) return;
  g_twin.active[code] = false;
  RedAlarmClear(g_twin.node, code, nullptr);
  SNVT_state_64_set_bit(&g_twin.image, alarm_bit(code), 0);
  send_twin_status();
}

RedTwinStatusWords words() {
  return RedTwinStatusWords{g_twin.code,    g_twin.fwd_on ? 1u : 0u,   g_twin.ring_run ? 1u : 0u,
                            g_twin.dev_run ? 1u : 0u, g_twin.ip_error ? 1u : 0u, g_twin.twin_known ? 1u : 0u};
}

// The status code and bits 0-4 of nvoTwinStatus; the image is sent when
// it changed, except while the twins negotiate.
int calculate_status() {
  const Record& o = g_twin.own;
  const uint32_t s = state(o);
  if (s == 3) return 0;
  uint32_t code = RED_TWIN_DISABLED;
  if (g_twin.configured && enabled() && g_twin.twin_bound) {
    if (s == RED_TWIN_CLAIMED || (s == RED_TWIN_NEGOTIATING && !master(o))) {
      code = RED_TWIN_NEGOTIATE_PASSIVE;
    } else if (s == RED_TWIN_NEGOTIATING) {
      code = RED_TWIN_NEGOTIATE_ACTIVE;
    } else if (master(o)) {
      code = hot(o) ? RED_TWIN_PRIMARY_HOTSTANDBY : RED_TWIN_PRIMARY;
    } else {
      code = hot(o) ? RED_TWIN_SECONDARY_HOTSTANDBY : RED_TWIN_SECONDARY;
    }
  }
  // Stored before words() is called, which copies it into the callback's argument.
  g_twin.code = code;
  // Starting from the current image carries the alarm bits 8-15 over; only bits 0-4 are worked out
  // anew.
  SNVT_state_64 next = g_twin.image;
  // Negotiating counts only for an active block: an inactive one reports
  // itself disabled.
  const bool negotiating = code == RED_TWIN_NEGOTIATE_PASSIVE || code == RED_TWIN_NEGOTIATE_ACTIVE;
  SNVT_state_64_set_bit(&next, kBitInactive, code == RED_TWIN_DISABLED ? 1 : 0);
  SNVT_state_64_set_bit(&next, kBitMaster, code != RED_TWIN_DISABLED && s == RED_TWIN_SETTLED && master(o) ? 1 : 0);
  SNVT_state_64_set_bit(&next, kBitHot, code != RED_TWIN_DISABLED && s == RED_TWIN_SETTLED && hot(o) ? 1 : 0);
  SNVT_state_64_set_bit(&next, kBitNegotiating, negotiating ? 1 : 0);
  if (g_twin.init.status_cb != nullptr) {
    const RedTwinStatusWords w = words();
    g_twin.init.status_cb(g_twin.node, &w, g_twin.init.status_user);
  }
  SNVT_state_64_set_bit(&next, kBitTwinKnown, g_twin.twin_known ? 1 : 0);
  // The image is left untouched during a negotiation, so polls and the heartbeat go on giving out
  // the last one. The callback has already been told.
  if (negotiating) return 0;
  SNVT_state_64_set_bit(&next, kBitNegotiating, 0);
  if (std::memcmp(next.bits, g_twin.image.bits, 8) == 0) return 0;
  g_twin.image = next;
  return send_twin_status();
}

// ---- switching ------------------------------------------------------------------------
int forwarding_on(Reason why) {
  // Noted before the test below: with forwarding already on, the new reason must still be there
  // when the other one ends.
  g_twin.reason[why] = true;
  if (g_twin.fwd_on) return 0;
  if (TavroRtrInstanceEnableFwd(g_twin.init.router_instance) != 0) return FB_EOS;
  g_twin.fwd_on = true;
  return 0;
}

int forwarding_off(Reason why) {
  g_twin.reason[why] = false;
  // Switches off only when the last reason has gone. A secondary that forwards because of a lost
  // IP path thus stays on when the protocol releases it.
  if (!g_twin.fwd_on || g_twin.reason[kProtocol] || g_twin.reason[kIpPath]) return 0;
  if (TavroRtrInstanceDisableFwd(g_twin.init.router_instance) != 0) return FB_EOS;
  g_twin.fwd_on = false;
  return 0;
}

// A router that becomes active beside a bound twin forwards nothing until
// the negotiation makes it master, or the twin proves silent: the twin may
// be forwarding already.  The router instance forwards from its start,
// whatever this block did, so it is switched off here in any case.
int forwarding_held_back() {
  g_twin.reason[kProtocol] = false;
  // A lost IP path outweighs the waiting: the twin could not be relied on to forward in that case.
  if (g_twin.reason[kIpPath]) return 0;
  if (TavroRtrInstanceDisableFwd(g_twin.init.router_instance) != 0) return FB_EOS;
  g_twin.fwd_on = false;
  return 0;
}

// The side alarms go first because check_sides raises them only while the ring monitor is off
// here. Both run flags are set only when both monitors accepted, so they never claim half a start.
int master_mode() {
  clear_alarm(RED_ALARM_SIDE1_DISC);
  clear_alarm(RED_ALARM_SIDE2_DISC);
  if (RedLoopObjEnable() != 0 || RedMonObjEnableMonitor() != 0) return FB_EOS;
  g_twin.ring_run = g_twin.dev_run = true;
  return 0;
}

int give_up_monitoring() {
  // The loop object is given the current side, which flip_side may change later while the
  // monitoring is off.
  if (RedLoopObjDisable(g_twin.side) != 0) return FB_EOS;
  if (RedMonObjDisableMonitor() != 0) return FB_EOS;
  g_twin.ring_run = g_twin.dev_run = false;
  return 0;
}

// The router forwards and monitors on its own.
int standalone() {
  // Master together with negotiating marks a router that works alone. With a bound twin
  // calculate_status shows it as negotiate active, without one as disabled; exchange moves it on
  // when the twin is heard again.
  if (forwarding_on(kProtocol) != 0 || master_mode() != 0) return FB_EOS;
  set_master(true);
  set_state(RED_TWIN_NEGOTIATING);
  return 0;
}

void clear_rings() { std::memset(g_twin.rings, 0, sizeof g_twin.rings); }

// The history counts rounds, a ring counts samples: history 5 uses 10 slots. A history of 0 or
// above 10 falls back to 10 rounds. Changing the history needs clear_rings, or the index could lie
// beyond the new end.
uint32_t ring_size() {
  const uint32_t h = g_twin.init.history_size;
  return 2 * (h == 0 || h > kMaxHistory ? kMaxHistory : h);
}

void ring_put(RingId id, uint32_t v) {
  Ring& r = g_twin.rings[id];
  r.slot[r.index] = v;
  r.index = (r.index + 1) % ring_size();
  // Wrapping for the first time means that every slot in use holds a sample; compare_counters
  // judges nothing earlier.
  if (r.index == 0) r.full = true;
}

uint64_t ring_sum(RingId id) {
  uint64_t s = 0;
  for (uint32_t i = 0; i < ring_size(); ++i) s += g_twin.rings[id].slot[i];
  return s;
}

// The counts the router instance forwarded to the near and far side since
// the last read (counted also while forwarding is off).
bool read_counts(uint32_t* near_count, uint32_t* far_count) {
  TavroRtrStats st{};
  if (TavroRtrGetStats(g_twin.init.router_instance, &st) != 0) return false;
  *near_count = *far_count = 0;
  // The statistics are matched by node handle, because their order need not be near then far. A
  // side without a match counts as 0.
  for (int side = 0; side < 2; ++side) {
    if (st.handle[side] == g_twin.init.near_node) *near_count = st.forwarded[side];
    if (st.handle[side] == g_twin.init.far_node) *far_count = st.forwarded[side];
  }
  return true;
}

// A sample: the counts read are added to the own counts (sent with the
// next record) and written into the own rings, 0 into the twin's.
int sample(bool take) {
  uint32_t n = 0, f = 0;
  if (!read_counts(&n, &f)) return FB_EOS;
  // Reading alone restarts the router's count. That is the purpose of take = false: traffic from
  // before the roles settled is dropped.
  if (!take) return 0;
  // Adds to what compare_counters stored half a round earlier, so the record covers the whole
  // round. If it read 30 then and 20 now, the own ring holds 30 and 20 and the record carries 50;
  // the twin puts 50 and 0 into its ring, and the sums agree.
  g_twin.own.near_count = uint16_t(g_twin.own.near_count + n);
  g_twin.own.far_count = uint16_t(g_twin.own.far_count + f);
  ring_put(kOwnNear, n);
  ring_put(kOwnFar, f);
  ring_put(kTwinNear, 0);
  ring_put(kTwinFar, 0);
  return 0;
}

// The twin's side of the ring: a side the update did not arrive on.
void check_sides(void* packet) {
  RedLoopObjStatus ls{};
  // Judged only by a router that leaves the ring monitoring to its twin and whose loop object is
  // enabled; otherwise both alarms are withdrawn.
  if (g_twin.ring_run || RedLoopObjGetStatus(&ls) != 0 || ls.enabled == 0 || packet == nullptr) {
    clear_alarm(RED_ALARM_SIDE1_DISC);
    clear_alarm(RED_ALARM_SIDE2_DISC);
    return;
  }
  const uint8_t sides = FbTrailerSides(packet);
  // Bit 0 stands for side 1 and bit 1 for side 2. 3 clears both alarms, 2 reports side 1, and 1
  // reports side 2; side 2 is also what is reported when neither bit is set.
  const int32_t code = (sides & 2) == 0 ? RED_ALARM_SIDE2_DISC : (sides & 1) == 0 ? RED_ALARM_SIDE1_DISC : 0;
  if (code == RED_ALARM_SIDE1_DISC) {
    activate(RED_ALARM_SIDE1_DISC);
  } else if (code == RED_ALARM_SIDE2_DISC) {
    activate(RED_ALARM_SIDE2_DISC);
  } else {
    clear_alarm(RED_ALARM_SIDE1_DISC);
    clear_alarm(RED_ALARM_SIDE2_DISC);
  }
}

int flip_side() {
  RedLoopObjStatus ls{};
  // Nothing to try while this router monitors the ring itself or the loop object is off; that is
  // not an error.
  if (g_twin.ring_run || RedLoopObjGetStatus(&ls) != 0 || ls.enabled == 0) return 0;
  // Called when the twin did not answer, so the next attempt is made with the other side.
  g_twin.side = 1 - g_twin.side;
  return RedLoopObjDisable(g_twin.side) == 0 ? 0 : FB_EOS;
}

// Whether an NV is bound: its selector below 0x3000, and an address entry
// for an output.
bool bound(int slot, bool output, TavroNvConfig* cfg_out = nullptr) {
  TavroNvConfig cfg{};
  if (TavroAccessNv(g_twin.node, g_twin.nv[slot], &cfg) != 0) return false;
  if (cfg_out != nullptr) *cfg_out = cfg;
  // The selector is the 14 bits above the lowest two. Values from 0x3000 up are those of unbound
  // variables.
  if (((cfg.word >> 2) & 0x3FFF) > 0x2FFF) return false;
  return !output || cfg.addr_index >= 0;
}

// The bound test; it also reads the twin's address again.
bool exchange_bound() {
  TavroNvConfig out{};
  const bool b = bound(REDTWIN_NVI_RED_RTR, false) && bound(REDTWIN_NVO_RED_RTR, true, &out);
  // Forgotten before the new read, so a binding that was removed or changed cannot leave the old
  // address valid. Only an entry of type 1, subnet and node, is kept, as from_twin compares just
  // those.
  g_twin.twin_address_known = false;
  if (b && TavroAccessAddress(g_twin.node, out.addr_index, g_twin.twin_address) == 0 &&
      g_twin.twin_address[0] == 1) {
    g_twin.twin_address_known = true;
  }
  return b;
}

// Whether an update of nviRedRtr comes from the twin nvoRedRtr is bound to.
bool from_twin(const TavroMsgIn* in) {
  for (int pass = 0; pass < 2; ++pass) {
    if (g_twin.twin_address_known) {
      const uint8_t* a = g_twin.twin_address;
      // Byte 1 of the entry holds the domain index in bit 0 and the node number above it, byte 4
      // the subnet. All three must match the sender.
      if ((a[1] & 1) == (in->addr_byte & TAVRO_AB_DOMAIN) && (a[1] >> 1) == (in->src_node >> 1) &&
          a[4] == in->src_subnet) {
        return true;
      }
    }
    if (pass == 0) exchange_bound();  // the binding may have changed since the last test
  }
  return false;
}

// Bound, the router waits without forwarding or monitoring; unbound, it works alone at once. In
// both cases it starts out negotiating, and the near timer armed by send_red_rtr repeats the bound
// test each period, so a later binding is noticed.
int twin_enable() {
  if (exchange_bound()) {
    g_twin.twin_bound = true;
    if (forwarding_held_back() != 0 || give_up_monitoring() != 0) return FB_EOS;
    set_master(false);
  } else {
    g_twin.twin_bound = false;
    if (forwarding_on(kProtocol) != 0 || master_mode() != 0) return FB_EOS;
    set_master(true);
  }
  g_twin.toggle_pending = false;
  set_state(RED_TWIN_NEGOTIATING);
  set_hot(false);
  if (int r = arm_far(); r != 0) return r;
  calculate_status();
  return send_red_rtr(2);
}

int twin_disable() {
  // The exchange timers stop first and near_kick is dropped, so no pending near work can start the
  // exchange again. The router is then left forwarding and monitoring alone.
  FbTimerCancel(&g_twin.near_t);
  FbTimerCancel(&g_twin.far_t);
  g_twin.near_kick = false;
  if (forwarding_on(kProtocol) != 0 || master_mode() != 0) return FB_EOS;
  g_twin.toggle_pending = false;
  set_master(true);
  set_state(RED_TWIN_NEGOTIATING);
  set_hot(false);
  calculate_status();
  return 0;
}

// ---- the exchange ---------------------------------------------------------------------
// The negotiation leaves forwarding as it was: the router that forwarded
// (the master, or one that worked alone) goes on until the roles settle,
// the one that did not stays off.  Settling switches it for both, a
// silent twin makes the router forward alone: so a frame never crosses
// twice, and is never left behind while the twins negotiate.
int renegotiate() {
  // Clears the roles and sends a negotiating record at once. A settled or claimed twin answers
  // such a record by starting over or repeating its claim.
  give_up_monitoring();
  set_master(false);
  set_state(RED_TWIN_NEGOTIATING);
  return send_red_rtr(2);
}

// The counters of both routers over the history: alarms, and on the
// master the hand-over to the backup and back.
int compare_counters() {
  // An update outside this router's turn is ignored; taking it would add a second sample for the
  // same round.
  if (!g_twin.sample_pending) return 0;
  uint32_t n = 0, f = 0;
  if (read_counts(&n, &f)) {
    // Replaces the counts instead of adding: the record sent last has closed its round, and this
    // read begins the next. sample adds the second half.
    g_twin.own.near_count = uint16_t(n);
    g_twin.own.far_count = uint16_t(f);
    ring_put(kOwnNear, n);
    ring_put(kOwnFar, f);
    ring_put(kTwinNear, g_twin.twin.near_count);
    ring_put(kTwinFar, g_twin.twin.far_count);
    bool error = false;
    bool full = true;
    // All four rings must have wrapped, so no alarm is judged on a history still filling up after
    // a negotiation.
    for (const Ring& r : g_twin.rings) full = full && r.full;
    if (full) {
      // The limit is in steps of 0.005 percent, 200 to the percent: 16000 gives p = 80. With 200
      // messages forwarded by the twin the limit is 160, so 170 of this router's own are enough
      // and 150 raise the warning.
      const int32_t p = int16_t(g_twin.init.warning_limit) / 200;
      // Below this total, silence proves nothing. With history 5 and min_msgs 10, a router that
      // forwarded nothing is in error only when its twin forwarded more than 50.
      const uint64_t floor = uint64_t(g_twin.init.history_size) * g_twin.init.min_msgs;
      struct Dir {
        RingId own, twin;
        int32_t warn, err;
      };
      const Dir dirs[2] = {{kOwnNear, kTwinNear, RED_ALARM_FWD_WARN_IP, RED_ALARM_FWD_ERR_IP},
                           {kOwnFar, kTwinFar, RED_ALARM_FWD_WARN_709, RED_ALARM_FWD_ERR_709}};
      for (const Dir& d : dirs) {
        const int64_t own = int64_t(ring_sum(d.own)), tw = int64_t(ring_sum(d.twin));
        const int64_t limit = int64_t(p) * tw / 100;
        const bool dead = own == 0 && uint64_t(tw) > floor;
        if (own >= limit) {
          clear_alarm(d.warn);
        } else if (dead) {
          activate(d.err);
          // Only the master acts on the error; on the backup it stays an alarm.
          if (master(g_twin.own)) error = true;
        } else {
          activate(d.warn);
        }
        if (!dead) clear_alarm(d.err);
      }
    }
    if (master(g_twin.own)) {
      // Hand-over: the master sets its hot standby bit and waits for the backup to copy it.
      // sample_pending stays set, so if the backup does not follow within a period, near_work goes
      // back to negotiating.
      if (error && !hot(g_twin.own)) {
        give_up_monitoring();
        set_hot(true);
        g_twin.toggle_pending = true;
        return send_red_rtr(2);
      }
      // Hand-back: the master makes sure it forwards before it withdraws the bit, since the backup
      // stops forwarding on seeing that.
      if (!error && hot(g_twin.own)) {
        forwarding_on(kProtocol);
        set_hot(false);
        g_twin.toggle_pending = true;
        return send_red_rtr(2);
      }
    }
  }
  g_twin.sample_pending = false;
  // Half a period from here it is this router's turn to sample and send, and the twin has the
  // other half.
  return arm_near(1, 2);
}

// One step of the handshake for each record received. The higher id claims as master, the lower
// answers with a claim as non-master, the higher settles and the lower settles on seeing that. A
// record that does not fit the current step sends the router back to negotiating.
int exchange(const Record& t) {
  Record& o = g_twin.own;
  const int own_vs_twin = compare_nid(o.nid, t.nid);
  switch (state(o)) {
    case RED_TWIN_NEGOTIATING: {
      give_up_monitoring();
      set_hot(false);
      g_twin.toggle_pending = false;
      // Nothing counted under the old roles may enter the new comparison, so counts and rings
      // start empty.
      o.near_count = o.far_count = 0;
      clear_rings();
      if (state(t) == RED_TWIN_NEGOTIATING && !master(t) && own_vs_twin > 0) {
        set_master(true);
        set_state(RED_TWIN_CLAIMED);
      } else if (master(o)) {
        // A router that worked alone hears its twin again: it gives up the master flag first, so
        // the next record can be judged by id alone.
        set_master(false);
        set_state(RED_TWIN_NEGOTIATING);
      } else if (state(t) == RED_TWIN_CLAIMED && master(t) && own_vs_twin < 0) {
        set_master(false);
        set_state(RED_TWIN_CLAIMED);
      } else {
        set_master(false);
        set_state(RED_TWIN_NEGOTIATING);
      }
      return send_red_rtr(2);
    }
    case RED_TWIN_CLAIMED:
      if (master(o)) {
        if (state(t) == RED_TWIN_CLAIMED && !master(t)) {
          set_state(RED_TWIN_SETTLED);
          // Half a period only: the master samples first, while the backup waits a full period
          // with sample_pending already set.
          int r = send_red_rtr(1);
          sample(false);
          g_twin.sample_pending = false;
          if (forwarding_on(kProtocol) != 0 || master_mode() != 0) r = FB_EOS;
          return r;
        }
        if (master(t) || state(t) == RED_TWIN_SETTLED) return renegotiate();
        // The twin is still negotiating and may not have received the claim; the higher id repeats
        // it.
        return own_vs_twin >= 0 ? send_red_rtr(2) : renegotiate();
      }
      if (state(t) == RED_TWIN_SETTLED && master(t)) {
        set_master(false);
        set_state(RED_TWIN_SETTLED);
        sample(false);
        // The backup begins as the one waiting, so it compares on the master's first sample and
        // the two then take turns.
        g_twin.sample_pending = true;
        forwarding_off(kProtocol);
        return send_red_rtr(2);
      }
      if (!master(t) || state(t) == RED_TWIN_NEGOTIATING) return renegotiate();
      return own_vs_twin > 0 ? renegotiate() : send_red_rtr(2);
    default:  // settled
      // Equal roles or a twin that started over mean the agreement is gone, whatever else the
      // record says.
      if (master(o) == master(t) || state(t) == RED_TWIN_NEGOTIATING) return renegotiate();
      if (master(o)) {
        if (!g_twin.toggle_pending) return compare_counters();
        // The twin has not followed yet. The near timer armed with the announcement limits the
        // wait.
        if (hot(o) != hot(t)) return 0;
        int r = 0;
        if (!hot(o) && (forwarding_on(kProtocol) != 0 || master_mode() != 0)) r = FB_EOS;
        g_twin.sample_pending = false;
        g_twin.toggle_pending = false;
        if (arm_near(1, 2) != 0) r = FB_EOS;
        return r;
      }
      // The backup follows the master's bit: it takes over forwarding and monitoring, then sends
      // the same bit back as its acknowledgement.
      if (hot(t) && !hot(o)) {
        forwarding_on(kProtocol);
        master_mode();
        set_hot(true);
        return send_red_rtr(2);
      }
      if (!hot(t) && hot(o)) {
        forwarding_off(kProtocol);
        give_up_monitoring();
        set_hot(false);
        return send_red_rtr(2);
      }
      return compare_counters();
  }
}

void twin_update(TavroMsgIn* in) {
  if (in->length != RED_RTR_SIZE || !from_twin(in)) return;
  // Stored before the tests below, so polls of nviRedRtr and twin_known stay current even while
  // the block is disabled.
  g_twin.twin = record_host(in->data);
  static const uint8_t kNone[6] = {};
  g_twin.twin_known = std::memcmp(g_twin.twin.nid, kNone, 6) != 0;
  if (!g_twin.configured || !enabled() || !g_twin.twin_bound) return;
  g_twin.silence = 0;
  clear_alarm(RED_ALARM_TWIN_ERR_709);
  check_sides(in);
  exchange(g_twin.twin);
  calculate_status();
}

// ---- timer work -----------------------------------------------------------------------
int near_work() {
  if (!g_twin.configured || !enabled()) return 0;
  int failed = 0;
  // Tested again every period: a binding removed at run time turns the router into one that works
  // alone, without a restart.
  if (!exchange_bound()) {
    g_twin.twin_bound = false;
    failed = standalone();
  } else if (state(g_twin.own) != RED_TWIN_SETTLED || state(g_twin.twin) != RED_TWIN_SETTLED) {
    g_twin.twin_bound = true;
    // With max_retries 3, three silent periods raise the count to 3, trying the other side each
    // time; the fourth finds the limit reached and raises the alarm.
    if (g_twin.silence >= g_twin.init.max_retries) {
      if (!g_twin.active[RED_ALARM_TWIN_ERR_709]) {
        activate(RED_ALARM_TWIN_ERR_709);
        failed = standalone();
      }
    } else {
      ++g_twin.silence;
      failed = flip_side();
    }
  } else {
    g_twin.twin_bound = true;
    // This router's turn: it samples, and the record sent below carries the counts. Finding the
    // flag set means that the twin did not answer the last one, and the roles are negotiated anew
    // while forwarding stays as it is.
    if (!g_twin.sample_pending) {
      sample(true);
      g_twin.sample_pending = true;
    } else {
      set_state(RED_TWIN_NEGOTIATING);
      failed = flip_side();
    }
  }
  if (failed != 0) {
    // The work is tried again one period later, whatever failed.
    arm_near(2, 2);
    return FB_EOS;
  }
  calculate_status();
  return send_red_rtr(2);
}

void far_done(TavroMsgOut* m) {
  if (m->status != TAVRO_ST_SUCCEEDED) {
    if (!g_twin.active[RED_ALARM_TWIN_ERR_IP]) {
      activate(RED_ALARM_TWIN_ERR_IP);
      // Lets even a backup forward, because traffic through the twin cannot be counted on when its
      // IP side does not answer.
      forwarding_on(kIpPath);
      g_twin.ip_error = true;
    }
  } else if (g_twin.active[RED_ALARM_TWIN_ERR_IP]) {
    clear_alarm(RED_ALARM_TWIN_ERR_IP);
    // Ends this reason alone; a router that forwards by its role goes on.
    forwarding_off(kIpPath);
    g_twin.ip_error = false;
  }
  calculate_status();
}

int far_work() {
  if (!g_twin.configured || !enabled()) return 0;
  int result = 0;
  if (g_twin.twin_bound && g_twin.twin_known) {
    uint8_t domain[TAVRO_DOMAIN_ENTRY] = {};
    uint8_t status[TAVRO_STATUS_SIZE] = {};
    const KdiHandle far = g_twin.init.far_node;
    // The query is sent only if the far node has a domain in use, a subnet and a node number, and
    // state 4, the same value RedTwinObjStart takes as configured. Otherwise a failure would say
    // nothing about the twin.
    if (TavroAccessDomain(far, 0, domain) == 0 && domain[8] != 0xFF && domain[6] != 0 && (domain[7] >> 1) != 0 &&
        TavroRetrieveStatus(far, status) == 0 && status[0] == 4) {
      TavroMsgOut* m = TavroInitReqOut(far, nullptr, 0, -1, 0, 0, kQueryStatus);
      if (m != nullptr) {
        std::memset(m->dest, 0, sizeof m->dest);
        m->dest[0] = 2;
        m->dest[2] = 3u << 4;
        m->dest[3] = 5u << 4;
        m->dest[4] = domain[6];
        // Addressed by the twin's node id, which belongs to its far node, so no binding on the far
        // side is needed.
        std::memcpy(m->dest + 5, g_twin.twin.nid, 6);
        m->app[0] = kTag;
        const int r = TavroSendPacket(m);
        // A refused message still belongs to the caller and must be freed. An accepted one comes
        // back as a packet to RedTwinObjReqHandleFn, which frees this function from waiting.
        if (r != 0) {
          TavroFree(m);
          if (r != kNotRunning) result = FB_EOS;
        }
        TavroFlushPackets();
      }
    }
  }
  // Armed again on every path: one refused query does not end the
  // supervision of the IP path.
  if (int r = arm_far(); r != 0 && result == 0) result = r;
  return result;
}

int set_max_send_time(uint16_t v) {
  if (v > RED_MAX_SEND_TIME_LIMIT) return FB_EINVAL;
  g_twin.init.max_send_time = v;
  if (g_twin.init.max_send_time_setter != nullptr) g_twin.init.max_send_time_setter(&g_twin.init.max_send_time);
  return g_twin.started && enabled() ? arm_heartbeat() : 0;
}

// At least one second and convertible to ticks, so that the half periods of the exchange cannot
// shrink to nothing.
bool valid_period(const SNVT_elapsed_tm& t) {
  uint32_t ticks = 0;
  return SNVT_elapsed_tm2OssiInterval(&ticks, &t) == 0 && ticks >= time_ticks_per_second();
}

int reset_exchange() {
  if (g_twin.configured && enabled()) {
    set_master(false);
    set_state(RED_TWIN_NEGOTIATING);
    // Cleared just for this call: calculate_status then reports disabled to the callback and
    // stores that in the image, while send_twin_status sends nothing. The flag must be back before
    // the near work runs.
    g_twin.configured = false;
    calculate_status();
    g_twin.configured = true;
    g_twin.silence = 0;
    FbTimerCancel(&g_twin.near_t);
    // With the timer cancelled, this flag is what makes the near work run; the caller must follow
    // with kick_near to wake the owner thread.
    g_twin.near_kick = true;
  }
  return 0;
}

int kick_near() {
  if (!g_twin.near_kick) return 0;
  return _OssiEventSend(g_twin.init.event_thread, g_twin.init.near_event) == OSSI_OK ? 0 : FB_EOS;
}

void handle_nv(int slot, TavroMsgIn* in) {
  const uint8_t kind = in->head.kind;
  if (kind == TAVRO_PK_NVPOLL_IN) {
    uint8_t net[RED_RTR_SIZE] = {};
    uint32_t n = 2;
    switch (slot) {
      case REDTWIN_NVO_RED_RTR:
        record_net(g_twin.own, net);
        n = RED_RTR_SIZE;
        break;
      case REDTWIN_NVI_RED_RTR:
        record_net(g_twin.twin, net);
        n = RED_RTR_SIZE;
        break;
      case REDTWIN_NVO_TWIN_STATUS:
        SNVT_hton(SNVT_STATE_64, &g_twin.image, net);
        n = 8;
        break;
      case REDTWIN_NCI_MAX_SEND_TIME: snvt_put16(net, g_twin.init.max_send_time); break;
      case REDTWIN_NCI_MIN_RED_SND_T: {
        // Elapsed time is written field by field into 7 bytes: day, hour, minute, second,
        // milliseconds. The update below reads the same layout.
        const SNVT_elapsed_tm& t = g_twin.init.min_red_snd_t;
        snvt_put16(net, t.day);
        net[2] = t.hour;
        net[3] = t.minute;
        net[4] = t.second;
        snvt_put16(net + 5, t.millisecond);
        n = 7;
        break;
      }
      case REDTWIN_NCI_MAX_RETRIES: snvt_put16(net, g_twin.init.max_retries); break;
      case REDTWIN_NCI_HISTORY_SIZE: snvt_put16(net, g_twin.init.history_size); break;
      case REDTWIN_NCI_WARNING_LIMIT: snvt_put16(net, g_twin.init.warning_limit); break;
      case REDTWIN_NCI_MIN_MSGS: snvt_put16(net, g_twin.init.min_msgs); break;
      default:
        net[0] = slot == REDTWIN_NCI_MAJ_VER ? kMajorVersion : kMinorVersion;
        n = 1;
        break;
    }
    FbAnswerPoll(in, net, n);
    return;
  }
  if (kind != TAVRO_PK_NV_IN) return;
  if (slot == REDTWIN_NVI_RED_RTR) {
    twin_update(in);
    return;
  }
  // A wrong length is dropped before any byte is read, and a value out of range below leaves the
  // old setting in force and unsaved.
  if (in->length != fb_nv_length(g_twin.entry[slot])) return;
  const uint8_t* d = in->data;
  const uint16_t v = snvt_get16(d);
  RedTwinObjInitParams& c = g_twin.init;
  switch (slot) {
    case REDTWIN_NCI_MAX_SEND_TIME:
      set_max_send_time(v);
      break;
    case REDTWIN_NCI_MIN_RED_SND_T: {
      const SNVT_elapsed_tm t{snvt_get16(d), d[2], d[3], d[4], snvt_get16(d + 5)};
      if (!valid_period(t)) return;
      c.min_red_snd_t = t;
      if (c.min_red_snd_t_setter != nullptr) c.min_red_snd_t_setter(&c.min_red_snd_t);
      // A running exchange would otherwise keep its timer at the old period until the next arming.
      reset_exchange();
      kick_near();
      break;
    }
    case REDTWIN_NCI_MAX_RETRIES:
      if (v == 0) return;
      c.max_retries = v;
      if (c.max_retries_setter != nullptr) c.max_retries_setter(&c.max_retries);
      break;
    case REDTWIN_NCI_HISTORY_SIZE:
      if (v < 1 || v > kMaxHistory) return;
      c.history_size = v;
      if (c.history_size_setter != nullptr) c.history_size_setter(&c.history_size);
      clear_rings();
      reset_exchange();
      kick_near();
      break;
    case REDTWIN_NCI_WARNING_LIMIT:
      c.warning_limit = v;
      if (c.warning_limit_setter != nullptr) c.warning_limit_setter(&c.warning_limit);
      break;
    case REDTWIN_NCI_MIN_MSGS:
      c.min_msgs = v;
      if (c.min_msgs_setter != nullptr) c.min_msgs_setter(&c.min_msgs);
      break;
    default:
      break;
  }
}

int enable_obj() {
  if (!g_twin.started || enabled()) return 0;
  g_twin.init.enabled = 1;
  // Called without a null test because RedTwinObjInit refuses a block without this setter; the
  // other setters may be absent.
  g_twin.init.enabled_setter(&g_twin.init.enabled);
  int r = g_twin.configured ? twin_enable() : 0;
  if (arm_heartbeat() != 0 && r == 0) r = FB_EOS;
  return r;
}

// The heartbeat is stopped here, as twin_disable ends only the two exchange timers.
int disable_obj() {
  if (!g_twin.started || !enabled()) return 0;
  g_twin.init.enabled = 0;
  g_twin.init.enabled_setter(&g_twin.init.enabled);
  int r = g_twin.configured ? twin_disable() : 0;
  if (FbTimerCancel(&g_twin.hb_t) != 0 && r == 0) r = FB_EOS;
  return r;
}

int HandleObjRequests(KdiHandle, const SNVT_obj_request* request, SNVT_obj_status* status, uintptr_t) {
  if (request == nullptr || status == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  int r = 0;
  if (request->object_request == RQ_NORMAL || request->object_request == RQ_ENABLE) r = enable_obj();
  if (request->object_request == RQ_DISABLED) r = disable_obj();
  // The answer is made after the change, so it gives the new enabled state. Requests other than
  // these three change nothing and are answered too.
  FbAnswerRequest(request, status, enabled());
  return r;
}

// The twin's address-table entry through which nvoRedRtr reaches it.
int twin_entry(uint8_t* out8) {
  // Returns 0 with the entry, FB_ENOTBOUND when either direction is unbound or the entry is not of
  // the subnet and node type, and FB_EOS when the stack refuses. out8 may be null for a mere test.
  if (!g_twin.ready || !g_twin.started) return FB_EINVAL;
  if (!bound(REDTWIN_NVI_RED_RTR, false)) return FB_ENOTBOUND;
  TavroNvConfig cfg{};
  if (TavroAccessNv(g_twin.node, g_twin.nv[REDTWIN_NVO_RED_RTR], &cfg) != 0) return FB_EOS;
  if (((cfg.word >> 2) & 0x3FFF) > 0x2FFF || cfg.addr_index < 0) return FB_ENOTBOUND;
  uint8_t entry[8] = {};
  if (TavroAccessAddress(g_twin.node, cfg.addr_index, entry) != 0) return FB_EOS;
  if (entry[0] != 1) return FB_ENOTBOUND;
  if (out8 != nullptr) std::memcpy(out8, entry, 8);
  return 0;
}

// ---- the transfers' view of the block ---------------------------------------------------
int xfer_lock() { return g_twin.ready && _OssiMutexObtain(g_twin.mutex, OSSI_WAIT_FOREVER) == OSSI_OK ? 0 : FB_EOS; }
void xfer_unlock() { _OssiMutexRelease(g_twin.mutex); }
KdiHandle xfer_node() { return g_twin.node; }
bool xfer_started() { return g_twin.ready && g_twin.started; }
bool xfer_configured() { return g_twin.configured; }
OssiThreadId xfer_thread() { return g_twin.init.event_thread; }
uint32_t xfer_file_event() { return g_twin.init.file_event; }
uint32_t xfer_param_event() { return g_twin.init.param_event; }

// The order follows the fields of RedXferTwinOps. Only the first two handle the mutex; the others
// read g_twin as it stands.
constexpr RedXferTwinOps kXferOps{xfer_lock,       xfer_unlock, xfer_node,       xfer_started,
                                  xfer_configured, xfer_thread, xfer_file_event, xfer_param_event};

}  // namespace

int RedTwinObjInit(KdiHandle node, const RedTwinObjInitParams* init) {
  if (node == 0 || init == nullptr || init->event_thread == 0 || init->near_event == 0 || init->far_event == 0 ||
      init->file_event == 0 || init->param_event == 0 || init->hb_event == 0 || init->near_node == 0 ||
      init->far_node == 0 || init->enabled_setter == nullptr) {
    return FB_EINVAL;
  }
  // Tested before g_twin is cleared, so a missing option leaves the block as it was.
  if (init->option == 0) return FB_ENOTCONF;
  std::memset(&g_twin, 0, sizeof g_twin);
  g_twin.node = node;
  g_twin.init = *init;
  if (FbTimerCreate(&g_twin.near_t, init->event_thread, init->near_event) != 0 ||
      FbTimerCreate(&g_twin.far_t, init->event_thread, init->far_event) != 0 ||
      FbTimerCreate(&g_twin.hb_t, init->event_thread, init->hb_event) != 0) {
    return FB_ENOMEM;
  }
  if (_OssiMutexCreate(&g_twin.mutex, 1) != OSSI_OK) return FB_ENOMEM;
  // From here on a Lock succeeds; it must be set before the one taken below.
  g_twin.ready = true;
  if (RedXferInit(&kXferOps) != 0) return FB_ENOMEM;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (FbCreateNvs(node, kRows, REDTWIN_NV_COUNT, 0, int32_t(init->object_index), g_twin.nv, g_twin.entry) != 0) {
    return FB_ENOMEM;
  }
  // The far node's id, not that of this node: the twins compare it for the master role and send
  // their IP path query to it.
  if (TavroGetNodeId(init->far_node, g_twin.own.nid) != 0) return FB_EOS;
  g_twin.own.flags = 0;
  // Until a record arrives the twin counts as negotiating, so near_work cannot take it as settled.
  g_twin.twin.flags = uint8_t(RED_TWIN_NEGOTIATING << 1);
  return TavroNodeObjRegisterReqFn(node, uint16_t(init->object_index), HandleObjRequests, 0);
}

int RedTwinObjStart(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (node == 0 || node != g_twin.node) return FB_EINVAL;
  uint8_t status[TAVRO_STATUS_SIZE] = {};
  if (TavroRetrieveStatus(node, status) != 0) return FB_EOS;
  g_twin.configured = status[0] == 4;
  g_twin.started = true;
  // A node that is not configured or a disabled block takes the other path, so the router still
  // forwards, alone.
  int r = g_twin.configured && enabled() ? twin_enable() : twin_disable();
  if (enabled()) {
    if (arm_heartbeat() != 0 && r == 0) r = FB_EOS;
  } else {
    FbTimerCancel(&g_twin.hb_t);
  }
  return r == 0 ? 0 : FB_EOS;
}

int RedTwinObjShutdown(KdiHandle node) {
  if (!g_twin.ready || node != g_twin.node) return FB_EINVAL;
  int r = 0;
  {
    Lock lock;
    if (!lock.ok()) return FB_EOS;
    g_twin.node = 0;
    g_twin.started = false;
    RedXferShutdown();
    for (FbTimer* t : {&g_twin.near_t, &g_twin.far_t, &g_twin.hb_t}) {
      if (FbTimerDelete(t) != 0) r = FB_EOS;
    }
    // Cleared inside the scope, so a later caller's Lock fails. The mutex itself is deleted after
    // the scope has released it.
    g_twin.ready = false;
  }
  if (_OssiMutexDelete(g_twin.mutex) != OSSI_OK) r = FB_EOS;
  return r;
}

int RedTwinObjReset() {
  {
    Lock lock;
    if (!lock.ok()) return FB_EOS;
    reset_exchange();
  }
  return kick_near();
}

int RedTwinObjPacketIn(void* packet) {
  if (packet == nullptr) return 0;
  Lock lock;
  if (!lock.ok()) return 0;
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  switch (kind) {
    case TAVRO_PK_NV_OUT:
    case TAVRO_PK_NV_IN:
    case TAVRO_PK_NVPOLL_IN: {
      const bool out = kind == TAVRO_PK_NV_OUT;
      const KdiHandle h = out ? static_cast<TavroMsgOut*>(packet)->handle : static_cast<TavroMsgIn*>(packet)->handle;
      const int32_t index =
          out ? static_cast<TavroMsgOut*>(packet)->nv_index : static_cast<TavroMsgIn*>(packet)->nv_index;
      if (h != g_twin.node) return 0;
      const int slot = FbFindSlot(g_twin.nv, REDTWIN_NV_COUNT, index);
      // A variable not in this block's table may belong to the transfers, whose answer then tells
      // whether the packet was used.
      if (slot < 0) return RedXferPacketIn(packet);
      if (!out) handle_nv(slot, static_cast<TavroMsgIn*>(packet));
      TavroConfirmPacket(packet);
      return 1;
    }
    case TAVRO_PK_ONLINE:
      // Only a change of state counts, so a repeated indication does not restart the exchange. The
      // return of 0 leaves the indication to other receivers as well.
      if (static_cast<TavroIndication*>(packet)->handle == g_twin.node && !g_twin.configured) {
        g_twin.configured = true;
        if (enabled()) twin_enable();
      }
      return 0;
    case TAVRO_PK_OFFLINE:
      if (static_cast<TavroIndication*>(packet)->handle == g_twin.node && g_twin.configured) {
        g_twin.configured = false;
        if (enabled()) twin_disable();
      }
      return 0;
    case TAVRO_PK_MSG_OUT:
    case TAVRO_PK_REQ_OUT:
    case TAVRO_PK_RESP_IN:
      return RedXferPacketIn(packet);
    default:
      return 0;
  }
}

int RedTwinObjHandleEvent(uint32_t bits) {
  int result = 0;
  {
    Lock lock;
    if (!lock.ok()) return FB_EOS;
    const RedTwinObjInitParams& c = g_twin.init;
    // The event bit alone is not enough: the timer must be due or a kick pending. The flag is
    // cleared first, so a kick set during the work is not lost.
    if ((bits & c.near_event) != 0 && (FbTimerDue(&g_twin.near_t) || g_twin.near_kick)) {
      g_twin.near_kick = false;
      result = near_work();
    }
    if ((bits & c.far_event) != 0 && FbTimerDue(&g_twin.far_t)) {
      if (int r = far_work(); r != 0 && result == 0) result = r;
    }
    if ((bits & c.hb_event) != 0 && FbTimerDue(&g_twin.hb_t)) {
      send_twin_status();
      if (int r = arm_heartbeat(); r != 0 && result == 0) result = r;
    }
  }
  // Called with every event word once the scope above has released the mutex; the first error
  // found is the one returned.
  if (int r = RedXferHandleEvent(bits); r != 0 && result == 0) result = r;
  return result;
}

int RedTwinObjEnableObj() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return enable_obj();
}

int RedTwinObjDisableObj() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return disable_obj();
}

int RedTwinObjGetStatus(RedTwinObjStatus* status) {
  if (status == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  status->enabled = g_twin.init.enabled;
  for (uint32_t i = 0; i < RED_TWIN_ALARMS; ++i) status->alarm[i] = g_twin.active[red_twin_alarm_codes[i]] ? 1 : 0;
  status->words = words();
  return 0;
}

int RedTwinObjGetConfigProps(RedTwinObjConfigProps* props) {
  if (props == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  const RedTwinObjInitParams& c = g_twin.init;
  *props = RedTwinObjConfigProps{c.max_send_time, {0, 0}, c.min_red_snd_t, c.max_retries,
                                 c.history_size,  c.warning_limit, c.min_msgs};
  return 0;
}

int RedTwinObjSetConfigProps(const RedTwinObjConfigProps* props) {
  // Everything is checked before anything is changed, so a refused set leaves no setting half
  // applied. The new period counts from the next arming of a timer.
  if (props == nullptr || !valid_period(props->min_red_snd_t) || props->history_size < 1 ||
      props->history_size > kMaxHistory || props->max_retries == 0 || props->max_send_time > RED_MAX_SEND_TIME_LIMIT) {
    return FB_EINVAL;
  }
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  RedTwinObjInitParams& c = g_twin.init;
  c.min_red_snd_t = props->min_red_snd_t;
  if (c.min_red_snd_t_setter != nullptr) c.min_red_snd_t_setter(&c.min_red_snd_t);
  c.max_retries = props->max_retries;
  if (c.max_retries_setter != nullptr) c.max_retries_setter(&c.max_retries);
  if (c.history_size != props->history_size) clear_rings();
  c.history_size = props->history_size;
  if (c.history_size_setter != nullptr) c.history_size_setter(&c.history_size);
  c.warning_limit = props->warning_limit;
  if (c.warning_limit_setter != nullptr) c.warning_limit_setter(&c.warning_limit);
  c.min_msgs = props->min_msgs;
  if (c.min_msgs_setter != nullptr) c.min_msgs_setter(&c.min_msgs);
  return set_max_send_time(props->max_send_time);
}

int RedTwinObjGetTwin(uint8_t* address8) {
  Lock lock;
  if (!lock.ok()) return g_twin.ready ? FB_EOS : FB_EINVAL;
  return twin_entry(address8);
}

int RedTwinObjWink() {
  Lock lock;
  // Tells a block that was never initialised (FB_EINVAL) from a mutex that could not be taken
  // (FB_EOS).
  if (!lock.ok()) return g_twin.ready ? FB_EOS : FB_EINVAL;
  uint8_t entry[8] = {};
  if (int r = twin_entry(entry); r != 0) return r;
  TavroMsgOut* m = TavroInitMsgOut(g_twin.node, nullptr, 0, -1, 0, 0, kWink, TAVRO_SVC_UNACKD);
  if (m == nullptr) return FB_ENOMEM;
  std::memset(m->dest, 0, sizeof m->dest);
  std::memcpy(m->dest, entry, sizeof entry);
  const int r = TavroSendPacket(m);
  if (r != 0) {
    TavroFree(m);
    return r == kNotRunning ? FB_EBUSY : FB_EOS;
  }
  TavroFlushPackets();
  return 0;
}

int RedTwinObjReqHandleFn(void* packet) {
  if (packet == nullptr) return 0;
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  TavroMsgOut* m = nullptr;
  if (kind == TAVRO_PK_REQ_OUT) m = static_cast<TavroMsgOut*>(packet);
  if (kind == TAVRO_PK_RESP_IN) m = static_cast<TavroMsgIn*>(packet)->request;
  // Code and tag together pick out the block's own query; any other packet is returned unused with
  // 0, without taking the mutex.
  if (m == nullptr || m->code != kQueryStatus || m->app[0] != kTag) return 0;
  Lock lock;
  if (!lock.ok()) return 0;
  // Only the finished request decides about the IP path. A response is merely confirmed, so one
  // query is not judged twice.
  if (kind == TAVRO_PK_REQ_OUT) far_done(m);
  TavroConfirmPacket(packet);
  return 1;
}

int RedTwinObjGetNvIdx(int32_t* out) {
  if (out == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  std::memcpy(out, g_twin.nv, sizeof g_twin.nv);
  return 0;
}

extern "C" void lonmark_redtwin_register() { appUpper.RedTwinObjReqHandleFn = RedTwinObjReqHandleFn; }

namespace {
// Clearing also drops ready, so the public functions refuse to work until RedTwinObjInit has run
// again. The hook is entered anew because it lives outside g_twin.
void redtwin_reset() {
  std::memset(&g_twin, 0, sizeof g_twin);
  lonmark_redtwin_register();
}
}  // namespace

BSP_STARTUP_ENTRY(lonmark_redtwin, "redtwin", 80, lonmark_redtwin_register, redtwin_reset);
