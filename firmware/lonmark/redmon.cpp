/*
 * Polls a list of devices one at a time, keeps what each answered, and derives device alarms and
 * the place of a ring break from it. A ping timer drives poll_step; the answers return through
 * RedMonObjPacketIn to answer, which updates the poll record and runs update_node_mon and, at the
 * end of a round, update_loop_mon. Those two compare with the published values in g_mon and send
 * only what changed, while a heartbeat timer repeats the outputs. The device list is kept in
 * nonvolatile memory and is replaced through install_list, either directly or by a staged file.
 * One mutex guards g_mon from Init to Shutdown.
 */
#include "firmware/lonmark/redmon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"

namespace {

// Seven flag bits below the type: desc(8, 0x39) is 0x0400 | 0x39 = 0x0439.
constexpr uint16_t desc(uint32_t snvt, uint32_t flags) { return uint16_t(snvt << 7 | flags); }
constexpr uint32_t SNVT_COUNT_16 = 8;
constexpr uint8_t OPT_LOOP = 1;

// Rows stand in slot order. The paired rows must stay adjacent, because the send functions and
// handle_nv reach the second half as base slot + 1.
constexpr FbNvRow kRows[REDMON_NV_COUNT] = {
    {"nvoNodeMonAlarm", desc(SNVT_STATE_64, 0x39), 0x0010, "@%d|1[2]", 1, {0, 0}, 0, 2},
    {"nvoNodeMonAlarm", desc(SNVT_STATE_64, 0x39), 0x0010, "@%d|1[2]", 1, {0, 0}, 0, 0},
    {"nvoNodeMonStatus", desc(SNVT_STATE_64, 0x39), 0x0010, "@%d|3", 1, {0, 0}, 0, 0},
    {"nvoRingALastNode", desc(SNVT_COUNT_16, 0x39), 0x0010, "@%d|4", 1, {0, 0}, OPT_LOOP, 0},
    {"nvoRingBLastNode", desc(SNVT_COUNT_16, 0x39), 0x0010, "@%d|5", 1, {0, 0}, OPT_LOOP, 0},
    {"nvoRingAReceived", desc(SNVT_STATE_64, 0x39), 0x0010, "@%d|6[2]", 1, {0, 0}, OPT_LOOP, 2},
    {"nvoRingAReceived", desc(SNVT_STATE_64, 0x39), 0x0010, "@%d|6[2]", 1, {0, 0}, OPT_LOOP, 0},
    {"nvoRingBReceived", desc(SNVT_STATE_64, 0x39), 0x0010, "@%d|8[2]", 1, {0, 0}, OPT_LOOP, 2},
    {"nvoRingBReceived", desc(SNVT_STATE_64, 0x39), 0x0010, "@%d|8[2]", 1, {0, 0}, OPT_LOOP, 0},
    {"nciMaxSendTime", desc(SNVT_TIME_SEC, 0x79), 0x00A0, "&2,%d-%d,0\x80,49;", 2, {0, 8}, 0, 0},
    {"nciPingInterval", desc(SNVT_ELAPSED_TM, 0x79), 0x01E0, "&1,%d,0\x80,24;", 1, {0, 0}, 0, 0},
    {"nciRedMonMajVer", desc(0, 0x7B), 0x0060, "&1,%d,0\x84,167;", 1, {0, 0}, 0, 0},
    {"nciRedMonMinVer", desc(0, 0x7B), 0x0060, "&1,%d,0\xA4,168;", 1, {0, 0}, 0, 0},
};

constexpr uint8_t kMajorVersion = 1;
constexpr uint8_t kMinorVersion = 0;
constexpr uint8_t kQueryStatus = 0x51;
constexpr uint8_t kQueryStatusOk = 0x31;
constexpr uint32_t kQueryStatusSize = 15;
constexpr uint8_t kWink = 0x70;
// Together with the query code it tells the monitor's own requests from others of the same node.
constexpr uint32_t kTag = 0x524D4F4E;  // in app[0] of the monitor's requests
constexpr uint32_t kAreaSize = RED_MON_ENTRIES * sizeof(RedMonNodeEntry);
// Differs from 0: this value means no device was heard on that side alone while the other side had
// some, 0 that no listed device borders a break there.
constexpr uint16_t kLastNodeNone = 65535;
// A result of TavroSendPacket that poll_step takes as temporary and RedMonObjWinkNode reports as
// busy.
constexpr int kNotRunning = 14;

// What the current round knows of one listed device; poll[i] belongs to list[i], so both must be
// reset together when the list changes.
struct PollRec {
  uint32_t state;
  RedMonQueryStatus status;
  uint32_t side_a;
  uint32_t side_b;
  // Kept only to recognise the returning packet by its address. It is compared and never followed,
  // so a stale pointer does no harm here.
  TavroMsgOut* pending;
};

// The single instance. alarm holds what the network was told and posted what the log was told;
// they differ after polling stops, when alarm is cleared and posted is kept.
struct RedMon {
  KdiHandle node;
  RedMonObjInitParams init;
  int32_t nv[REDMON_NV_COUNT];
  uint16_t entry[REDMON_NV_COUNT];
  bool started;
  bool monitoring;
  bool loop_monitoring;
  bool online;
  FbTimer ping;
  FbTimer hb;
  OssiMutexId mutex;
  bool ready;
  bool mapped;
  // The published values.
  SNVT_state_64 alarm[2];
  SNVT_state_64 status;
  uint16_t last_node[2];  // side A, side B
  SNVT_state_64 received[2][2];  // [side][half]
  // The devices whose alarm is open in the log.
  SNVT_state_64 posted[2];
  // Position polled last, or -1 when the next poll is to start at the first entry.
  int32_t cursor;
  // Mapped onto the nonvolatile area by Init, so a change lasts only after OssiNvMemSync.
  RedMonNodeEntry list[RED_MON_ENTRIES];
  PollRec poll[RED_MON_ENTRIES];
  uint32_t staging_length;
  // File writes collect here and reach the list only through RedMonObjFileCommit.
  uint8_t staging[RED_MON_FILE_SIZE];
};

RedMon g_mon;

// The module's mutex for a scope.
struct Lock : FbMutexLock {
  Lock() : FbMutexLock(g_mon.ready, g_mon.mutex) {}
};

bool enabled() { return g_mon.init.enabled != 0; }
// All four must hold for a poll to be sent. The enable, monitor and online handlers test the same
// conditions when one of them changes.
bool polling() { return g_mon.started && enabled() && g_mon.monitoring && g_mon.online; }
bool loop_tracking() { return g_mon.init.loop_option != 0 && g_mon.loop_monitoring; }

// Devices are numbered across two 64-bit halves: device 70 is bit 6 of half 1.
bool bit(const SNVT_state_64* halves, uint32_t i) { return SNVT_state_64_get_bit(&halves[i / 64], i % 64) == 1; }
void set_bit(SNVT_state_64* halves, uint32_t i, bool on) { SNVT_state_64_set_bit(&halves[i / 64], i % 64, on ? 1 : 0); }
bool same(const SNVT_state_64& a, const SNVT_state_64& b) { return std::memcmp(a.bits, b.bits, 8) == 0; }

// The list is packed from the front; the first empty entry ends it, whatever follows.
uint32_t list_length() {
  uint32_t n = 0;
  while (n < RED_MON_ENTRIES && g_mon.list[n].type != RED_MON_EMPTY) ++n;
  return n;
}

// ---- outputs --------------------------------------------------------------------------
int send_state(int slot, const SNVT_state_64& v) {
  // Skipped values are not lost: g_mon keeps them for polls and for heartbeats once the node is
  // online.
  if (!g_mon.online) return 0;
  uint8_t net[8];
  SNVT_hton(SNVT_STATE_64, &v, net);
  return FbSendOutput(g_mon.node, g_mon.nv[slot], net, 8);
}

int send_count(int slot, uint16_t v) {
  if (!g_mon.online) return 0;
  uint8_t net[2];
  snvt_put16(net, v);
  return FbSendOutput(g_mon.node, g_mon.nv[slot], net, 2);
}

int send_alarm(uint32_t half) { return send_state(REDMON_NVO_NODE_MON_ALARM + int(half), g_mon.alarm[half]); }
int send_status() { return send_state(REDMON_NVO_NODE_MON_STATUS, g_mon.status); }
int send_received(uint32_t side, uint32_t half) {
  // Relies on the two halves of a side having consecutive slots: side 1, half 1 is
  // REDMON_NVO_RING_B_RECEIVED + 1.
  return send_state((side == 0 ? REDMON_NVO_RING_A_RECEIVED : REDMON_NVO_RING_B_RECEIVED) + int(half),
                    g_mon.received[side][half]);
}
int send_last_node(uint32_t side) {
  return send_count(side == 0 ? REDMON_NVO_RING_A_LAST_NODE : REDMON_NVO_RING_B_LAST_NODE, g_mon.last_node[side]);
}

// ---- timers ---------------------------------------------------------------------------
int arm_heartbeat() {
  if (!g_mon.started || !enabled()) return FbTimerCancel(&g_mon.hb);
  uint32_t ticks = 0;
  if (g_mon.init.max_send_time == 0 || SNVT_time_sec2OssiInterval(&ticks, &g_mon.init.max_send_time) != 0) {
    return FbTimerCancel(&g_mon.hb);
  }
  return FbTimerArm(&g_mon.hb, ticks);
}

int arm_ping() {
  uint32_t ticks = 0;
  // Zero ticks are refused; there is no unpolled mode by interval, only by the flags that polling
  // tests.
  if (SNVT_elapsed_tm2OssiInterval(&ticks, &g_mon.init.ping_interval) != 0 || ticks == 0) return FB_EOS;
  return FbTimerArm(&g_mon.ping, ticks);
}

// ---- evaluation -----------------------------------------------------------------------
// The text of a device's alarm: its name, or "Dev No <position + 1>".
void device_name(uint32_t i, char* out, size_t size) {
  const RedMonNodeEntry& e = g_mon.list[i];
  if (e.name[0] == 0) {
    std::snprintf(out, size, "Dev No %u", unsigned(i + 1));
    return;
  }
  size_t n = 0;
  // The stored name need not be terminated, hence the bound by its size; n + 1 < size keeps room
  // for the terminator in the output.
  while (n < sizeof e.name && e.name[n] != 0 && n + 1 < size) {
    out[n] = char(e.name[n]);
    ++n;
  }
  out[n] = 0;
}

void clear_device_alarm(uint32_t i) {
  char name[20];
  device_name(i, name, sizeof name);
  RedAlarmClear(g_mon.node, RED_ALARM_DEVICE, name);
}

// Device alarms: the log follows every change of a listed device, the
// bitmap halves that changed are sent.  The last failure is returned.
int update_node_mon() {
  int result = 0;
  // Built from nothing each time, so positions past the end of the list come out as no alarm.
  SNVT_state_64 now[2] = {};
  const uint32_t n = list_length();
  for (uint32_t i = 0; i < n; ++i) {
    const PollRec& p = g_mon.poll[i];
    // An answer is not enough: its node_state must be 4. A malformed answer, by contrast, does not
    // put the device in alarm.
    const bool in_alarm = p.state == RED_MON_NO_ANSWER || (p.state == RED_MON_ANSWERED && p.status.node_state != 4);
    set_bit(now, i, in_alarm);
    // Compared with posted, not with the published bitmap, as only posted survives a stop of
    // polling and so knows which log entries are open.
    if (in_alarm == bit(g_mon.posted, i)) continue;
    char name[20];
    device_name(i, name, sizeof name);
    const int r = in_alarm ? RedAlarmPost(g_mon.node, RED_ALARM_DEVICE, name)
                           : RedAlarmClear(g_mon.node, RED_ALARM_DEVICE, name);
    if (r != 0) result = r;
    set_bit(g_mon.posted, i, in_alarm);
  }
  for (uint32_t half = 0; half < 2; ++half) {
    if (same(now[half], g_mon.alarm[half])) continue;
    // Stored before sending because send_alarm reads it from g_mon. It stays stored if the send
    // fails, and the heartbeat repeats it.
    g_mon.alarm[half] = now[half];
    if (int r = send_alarm(half); r != 0) result = r;
  }
  return result;
}

// The ring evaluation: which devices answered on which side, and the two
// devices next to a break.
int update_loop_mon() {
  if (!loop_tracking()) return 0;
  SNVT_state_64 seen[2][2] = {};
  bool closed = false;
  int32_t last_a = -1, first_b = -1;
  const uint32_t n = list_length();
  for (uint32_t i = 0; i < n; ++i) {
    const PollRec& p = g_mon.poll[i];
    // One device without a result makes the picture incomplete, so the published values stay until
    // a full round is done.
    if (p.state == RED_MON_NOT_POLLED) return 0;
    if (p.state != RED_MON_ANSWERED) continue;
    if (p.side_a) set_bit(seen[0], i, true);
    if (p.side_b) set_bit(seen[1], i, true);
    // A device heard on both sides proves that the ring is closed.
    if (p.side_a && p.side_b) closed = true;
    // last_a ends as the highest position heard on A alone, first_b as the lowest heard on B
    // alone.
    if (p.side_a && !p.side_b) last_a = int32_t(i);
    if (p.side_b && !p.side_a && first_b < 0) first_b = int32_t(i);
  }
  uint16_t last[2] = {0, 0};
  // No break is placed when the ring is closed, when nobody was heard on one side alone, or when
  // the two groups overlap; both numbers are then 0.
  if (!(closed || (last_a < 0 && first_b < 0) || (last_a >= 0 && first_b >= 0 && last_a > first_b))) {
    // Numbers count from 1. Of four devices, 0 and 1 on A and 2 and 3 on B give last_a 1 and
    // first_b 2, published as 2 and 3. All four on A alone give 0 and 65535: A reached the end of
    // the list and B reached nobody.
    last[0] = last_a < 0 ? kLastNodeNone : uint32_t(last_a) + 1 == n ? 0 : uint16_t(last_a + 1);
    last[1] = first_b < 0 ? kLastNodeNone : first_b == 0 ? 0 : uint16_t(first_b + 1);
  }
  int result = 0;
  for (uint32_t side = 0; side < 2; ++side) {
    for (uint32_t half = 0; half < 2; ++half) {
      if (same(seen[side][half], g_mon.received[side][half])) continue;
      // Must precede send_received, which sends from g_mon.
      g_mon.received[side][half] = seen[side][half];
      if (int r = send_received(side, half); r != 0) result = r;
    }
  }
  // The two numbers describe one break, so both are sent even if only one changed.
  if (last[0] != g_mon.last_node[0] || last[1] != g_mon.last_node[1]) {
    g_mon.last_node[0] = last[0];
    g_mon.last_node[1] = last[1];
    if (int r = send_last_node(0); r != 0) result = r;
    if (int r = send_last_node(1); r != 0) result = r;
  }
  return result;
}

// Also drops the pending pointers, which makes answer ignore packets of the earlier round.
void clear_poll() {
  for (PollRec& p : g_mon.poll) p = PollRec{};
}

// Polling starts: a new round, the alarms of the devices worked out again.
int mon_enable() {
  g_mon.cursor = -1;
  // Emptied before update_node_mon runs below, so no device is judged by an answer from before the
  // stop.
  clear_poll();
  // Failures are noted without stopping, so the remaining steps still bring the outputs up to
  // date.
  int result = arm_ping() != 0 ? FB_EOS : 0;
  if (update_node_mon() != 0) result = FB_EOS;
  if (update_loop_mon() != 0) result = FB_EOS;
  // Bit 0 of the status means that polling is off; mon_disable sets it.
  SNVT_state_64_set_bit(&g_mon.status, 0, 0);
  if (send_status() != 0) result = FB_EOS;
  return result;
}

// Polling stops: answers still to come are ignored, the published values
// are cleared (and not sent), the log keeps its alarms.
int mon_disable() {
  int result = FbTimerCancel(&g_mon.ping) != 0 ? FB_EOS : 0;
  g_mon.cursor = -1;
  std::memset(g_mon.alarm, 0, sizeof g_mon.alarm);
  std::memset(g_mon.received, 0, sizeof g_mon.received);
  g_mon.last_node[0] = g_mon.last_node[1] = 0;
  g_mon.status = {};
  clear_poll();
  // Set after the status was wiped. The status is the one output sent on a stop; if the node has
  // gone offline, send_status skips it.
  SNVT_state_64_set_bit(&g_mon.status, 0, 1);
  if (send_status() != 0) result = FB_EOS;
  return result;
}

// The first test also keeps list[i + 1] inside the array when the list is full.
bool last_position(uint32_t i) { return i + 1 == RED_MON_ENTRIES || g_mon.list[i + 1].type == RED_MON_EMPTY; }

// One poll: the next listed device is asked for its status.
int poll_step() {
  if (!polling()) return 0;
  // The modulo wraps a full list. With three devices and cursor 2, next is 3, which is empty, so
  // the cursor returns to 0. With an empty list next is 0 and the cursor stays -1, so only the
  // timer is armed.
  const int32_t next = (g_mon.cursor + 1) % int32_t(RED_MON_ENTRIES);
  if (g_mon.list[next].type != RED_MON_EMPTY) {
    g_mon.cursor = next;
  } else {
    g_mon.cursor = next == 0 ? -1 : 0;
  }
  if (g_mon.cursor >= 0) {
    const uint32_t pos = uint32_t(g_mon.cursor);
    TavroMsgOut* m = TavroInitReqOut(g_mon.node, nullptr, 0, -1, 0, 0, kQueryStatus);
    // Without a packet the device is passed over until the next round, as the cursor has already
    // moved on.
    if (m != nullptr) {
      // A list entry begins with its address in packet form, so its first TAVRO_ADDR_SIZE bytes
      // serve as the destination.
      std::memcpy(m->dest, &g_mon.list[pos], TAVRO_ADDR_SIZE);
      m->dest[1] = uint8_t(m->dest[1] & ~1u);
      // The low four bits are kept and the high four replaced: 0x0A becomes 0x3A here, and 0x5A in
      // the next byte.
      m->dest[2] = uint8_t((m->dest[2] & 0x0F) | 3u << 4);
      m->dest[3] = uint8_t((m->dest[3] & 0x0F) | 5u << 4);
      // The tag and the position come back with the packet and lead answer to the right poll
      // record.
      m->app[0] = kTag;
      m->app[1] = pos;
      const int r = TavroSendPacket(m);
      if (r == 0) {
        // Stored after sending, but still under the lock that RedMonObjPacketIn needs, so another
        // thread cannot process the answer before the pointer is in place.
        g_mon.poll[pos].pending = m;
        TavroFlushPackets();
      } else {
        // A packet that was not accepted still belongs to this function.
        TavroFree(m);
        // Anything but a node that does not run ends the step for good:
        // the timer is armed again, so the next step tries again.
        if (r != kNotRunning) {
          arm_ping();
          return FB_EOS;
        }
      }
    }
  }
  // The timer is armed once per step, so each step has to renew it or polling would end.
  return arm_ping();
}

// The request of a packet of the monitor's polls, or null.
TavroMsgOut* own_request(void* packet, uint8_t kind) {
  TavroMsgOut* m = nullptr;
  if (kind == TAVRO_PK_REQ_OUT) m = static_cast<TavroMsgOut*>(packet);
  if (kind == TAVRO_PK_RESP_IN) m = static_cast<TavroMsgIn*>(packet)->request;
  if (m == nullptr || m->code != kQueryStatus || m->app[0] != kTag) return nullptr;
  return m;
}

// A poll normally brings two packets: the response fills the record, then the returning request
// closes it. pending is therefore cleared only by the request, or the response could not be
// matched.
void answer(TavroMsgOut* m, void* packet, uint8_t kind) {
  const uint32_t pos = m->app[1];
  // The range test comes first, as pos indexes the poll array.
  if (pos >= RED_MON_ENTRIES || g_mon.poll[pos].pending != m) return;  // a round since restarted
  PollRec& p = g_mon.poll[pos];
  if (kind == TAVRO_PK_RESP_IN) {
    const auto* in = static_cast<TavroMsgIn*>(packet);
    // Code and length must both fit before the data is read: five 16-bit values and five single
    // bytes make up the 15.
    if (in->code == kQueryStatusOk && in->length == kQueryStatusSize) {
      const uint8_t* d = in->data;
      p.status = RedMonQueryStatus{snvt_get16(d),     snvt_get16(d + 2), snvt_get16(d + 4), snvt_get16(d + 6),
                                   snvt_get16(d + 8), d[10],             d[11],             d[12],
                                   d[13],             d[14]};
      p.state = RED_MON_ANSWERED;
    } else {
      p.state = RED_MON_BAD_ANSWER;
    }
    if (loop_tracking()) {
      // Bit 0 is side A and bit 1 side B: a value of 2 means heard on B alone.
      const uint8_t sides = FbTrailerSides(in);
      p.side_a = sides & 1;
      p.side_b = (sides >> 1) & 1;
      // Only at the end of a round, so the ring is judged on results from all devices. The silent
      // last device is covered by the same test further down.
      if (last_position(pos)) update_loop_mon();
    }
    return;
  }
  p.pending = nullptr;
  if (m->status == TAVRO_ST_SUCCEEDED) {
    // The state was set by the response before this, so the alarm is worked out once the whole
    // exchange has ended.
    update_node_mon();
    return;
  }
  // Set ahead of both evaluations, which read it from the record.
  p.state = RED_MON_NO_ANSWER;
  if (loop_tracking() && last_position(pos)) update_loop_mon();
  update_node_mon();
}

// ---- settings -------------------------------------------------------------------------
int set_max_send_time(uint16_t v) {
  if (v > RED_MAX_SEND_TIME_LIMIT) return FB_EINVAL;
  g_mon.init.max_send_time = v;
  if (g_mon.init.max_send_time_setter != nullptr) g_mon.init.max_send_time_setter(&g_mon.init.max_send_time);
  return g_mon.started && enabled() ? arm_heartbeat() : 0;
}

int set_ping_interval(const SNVT_elapsed_tm& v) {
  uint32_t ticks = 0;
  // At least one second between polls; a shorter interval is refused and the old one kept.
  if (SNVT_elapsed_tm2OssiInterval(&ticks, &v) != 0 || ticks < time_ticks_per_second()) return FB_EINVAL;
  g_mon.init.ping_interval = v;
  if (g_mon.init.ping_interval_setter != nullptr) g_mon.init.ping_interval_setter(&g_mon.init.ping_interval);
  // While polling is off the interval is only stored, and mon_enable arms the timer with it later.
  return polling() ? arm_ping() : 0;
}

int enable_obj() {
  if (!g_mon.started || enabled()) return 0;
  // Set before mon_enable and arm_heartbeat, the latter of which tests it.
  g_mon.init.enabled = 1;
  g_mon.init.enable_setter(&g_mon.init.enabled);
  // mon_enable needs the node online; otherwise the online packet starts the round.
  int r = g_mon.monitoring && g_mon.online ? mon_enable() : 0;
  if (arm_heartbeat() != 0 && r == 0) r = FB_EOS;
  return r;
}

int disable_obj() {
  if (!g_mon.started || !enabled()) return 0;
  g_mon.init.enabled = 0;
  g_mon.init.enable_setter(&g_mon.init.enabled);
  int r = g_mon.monitoring && g_mon.online ? mon_disable() : 0;
  if (FbTimerCancel(&g_mon.hb) != 0 && r == 0) r = FB_EOS;
  return r;
}

// The wish is recorded even if polling cannot begin yet; Start, enable_obj or the online packet
// picks it up.
int enable_monitor() {
  if (g_mon.monitoring) return 0;
  g_mon.monitoring = true;
  return enabled() && g_mon.started && g_mon.online ? mon_enable() : 0;
}

int disable_monitor() {
  if (!g_mon.monitoring) return 0;
  g_mon.monitoring = false;
  return enabled() && g_mon.started && g_mon.online ? mon_disable() : 0;
}

bool same_address(const RedMonNodeEntry& a, const RedMonNodeEntry& b) {
  if (a.type != b.type) return false;
  // Bit 0 of node is not part of the number: 0x0A and 0x0B are both node 5 and count as the same
  // address.
  if (a.type == RED_MON_SUBNET_NODE) return a.subnet == b.subnet && (a.node >> 1) == (b.node >> 1);
  // Subnet is left out, as the ID alone identifies the device. Callers must not pass two empty
  // entries, which would be compared here as well.
  return std::memcmp(a.nid, b.nid, sizeof a.nid) == 0;
}

// Looks at entries up to the first empty one, so an empty list is valid. Each pair is compared
// once, because a device listed twice would be polled and reported twice.
bool valid_list(const RedMonNodeEntry* list) {
  for (uint32_t i = 0; i < RED_MON_ENTRIES && list[i].type != RED_MON_EMPTY; ++i) {
    const RedMonNodeEntry& e = list[i];
    if (e.type == RED_MON_SUBNET_NODE) {
      if (e.subnet == 0 || (e.node >> 1) == 0) return false;
    } else if (e.type != RED_MON_NEURON_ID) {
      return false;
    }
    for (uint32_t j = i + 1; j < RED_MON_ENTRIES && list[j].type != RED_MON_EMPTY; ++j) {
      if (same_address(e, list[j])) return false;
    }
  }
  return true;
}

// Installs a checked list: the old list's device alarms are closed, the
// poll round starts again, monitoring stays as the twin router set it.
int install_list(const RedMonNodeEntry* list) {
  // Remembered because disable_monitor clears the flag that must be restored at the end.
  const bool was_monitoring = g_mon.monitoring;
  int result = disable_monitor() != 0 ? FB_EOS : 0;
  const uint32_t n = list_length();
  for (uint32_t i = 0; i < n; ++i) {
    // Must happen while the old list is in place, as the alarm text is built from it.
    if (bit(g_mon.posted, i)) clear_device_alarm(i);
  }
  std::memset(g_mon.posted, 0, sizeof g_mon.posted);
  std::memcpy(g_mon.list, list, sizeof g_mon.list);
  g_mon.cursor = -1;
  clear_poll();
  // Writes the mapped list to the nonvolatile area. A failure is reported, but the new list is
  // used all the same.
  if (OssiNvMemSync(RED_MON_NV_AREA) != OSSI_OK) result = FB_EOS;
  if (was_monitoring && enable_monitor() != 0) result = FB_EOS;
  return result;
}

// A staged file record as list entry r (over the old entry).
void take_record(RedMonNodeEntry* e, const uint8_t* rec) {
  const uint8_t type = rec[0];
  if (type == RED_MON_SUBNET_NODE) {
    e->type = type;
    e->subnet = rec[1];
    // The file holds the plain node number, the list the number shifted by one, with bit 0 kept
    // from the old entry: 5 over an entry whose bit 0 is set gives 0x0B.
    e->node = uint8_t((rec[2] & 0x7F) << 1 | (e->node & 1));
  } else if (type == RED_MON_NEURON_ID) {
    e->type = type;
    e->subnet = rec[1];
    std::memcpy(e->nid, rec + 2, sizeof e->nid);
  } else if (type == RED_MON_EMPTY) {
    e->type = 0;
    e->node = 0;
  } else {
    e->type = type;  // refused by the check that follows
  }
  std::memcpy(e->name, rec + 8, sizeof e->name);
}

// The reverse of take_record: node 0x0B is written as 5, and bit 0 is not shown. Unused bytes and
// empty records are zero.
void file_record(uint32_t r, uint8_t* out) {
  const RedMonNodeEntry& e = g_mon.list[r];
  std::memset(out, 0, RED_MON_FILE_RECORD);
  out[0] = e.type;
  if (e.type == RED_MON_SUBNET_NODE) {
    out[1] = e.subnet;
    out[2] = uint8_t(e.node >> 1);
  } else if (e.type == RED_MON_NEURON_ID) {
    out[1] = e.subnet;
    std::memcpy(out + 2, e.nid, sizeof e.nid);
  }
  if (e.type != RED_MON_EMPTY) std::memcpy(out + 8, e.name, sizeof e.name);
}

void handle_nv(int slot, TavroMsgIn* in) {
  const uint8_t kind = in->head.kind;
  if (kind == TAVRO_PK_NVPOLL_IN) {
    uint8_t net[8] = {};
    uint32_t n = 8;
    switch (slot) {
      case REDMON_NVO_NODE_MON_ALARM:
      case REDMON_NVO_NODE_MON_ALARM + 1:
        // The slot's distance from the base slot picks the half.
        SNVT_hton(SNVT_STATE_64, &g_mon.alarm[slot - REDMON_NVO_NODE_MON_ALARM], net);
        break;
      case REDMON_NVO_NODE_MON_STATUS:
        SNVT_hton(SNVT_STATE_64, &g_mon.status, net);
        break;
      case REDMON_NVO_RING_A_LAST_NODE:
      case REDMON_NVO_RING_B_LAST_NODE:
        // Depends on the slot of ring B following that of ring A directly, like last_node itself.
        snvt_put16(net, g_mon.last_node[slot - REDMON_NVO_RING_A_LAST_NODE]);
        n = 2;
        break;
      case REDMON_NVO_RING_A_RECEIVED:
      case REDMON_NVO_RING_A_RECEIVED + 1:
        SNVT_hton(SNVT_STATE_64, &g_mon.received[0][slot - REDMON_NVO_RING_A_RECEIVED], net);
        break;
      case REDMON_NVO_RING_B_RECEIVED:
      case REDMON_NVO_RING_B_RECEIVED + 1:
        SNVT_hton(SNVT_STATE_64, &g_mon.received[1][slot - REDMON_NVO_RING_B_RECEIVED], net);
        break;
      case REDMON_NCI_MAX_SEND_TIME:
        snvt_put16(net, g_mon.init.max_send_time);
        n = 2;
        break;
      case REDMON_NCI_PING_INTERVAL: {
        const SNVT_elapsed_tm& t = g_mon.init.ping_interval;
        snvt_put16(net, t.day);
        net[2] = t.hour;
        net[3] = t.minute;
        net[4] = t.second;
        // Day takes two bytes, hour, minute and second one each, and the milliseconds the last
        // two, seven in all; the write below expects the same layout.
        snvt_put16(net + 5, t.millisecond);
        n = 7;
        break;
      }
      default:
        net[0] = slot == REDMON_NCI_MAJ_VER ? kMajorVersion : kMinorVersion;
        n = 1;
        break;
    }
    FbAnswerPoll(in, net, n);
    return;
  }
  if (kind != TAVRO_PK_NV_IN) return;
  // A wrong length or a refused value leaves the setting unchanged, and the packet is still
  // consumed.
  if (slot == REDMON_NCI_MAX_SEND_TIME && in->length == 2) {
    set_max_send_time(snvt_get16(in->data));
  } else if (slot == REDMON_NCI_PING_INTERVAL && in->length == 7) {
    const uint8_t* d = in->data;
    set_ping_interval(SNVT_elapsed_tm{snvt_get16(d), d[2], d[3], d[4], snvt_get16(d + 5)});
  }
}

}  // namespace

// The timers and mutex come first, then the stored list, then the network variables. The request
// function is registered last, once all it works on exists. A failure returns at once without
// undoing earlier steps.
int RedMonObjInit(KdiHandle node, const RedMonObjInitParams* init) {
  if (node == 0 || init == nullptr || init->enable_setter == nullptr) return FB_EINVAL;
  if (init->present == 0) return FB_ENOTCONF;
  std::memset(&g_mon, 0, sizeof g_mon);
  g_mon.node = node;
  g_mon.init = *init;
  g_mon.loop_monitoring = init->loop_option != 0;
  g_mon.cursor = -1;
  if (FbTimerCreate(&g_mon.ping, init->event_thread, init->ping_event) != 0 ||
      FbTimerCreate(&g_mon.hb, init->event_thread, init->hb_event) != 0) {
    return FB_ENOMEM;
  }
  if (_OssiMutexCreate(&g_mon.mutex, 1) != OSSI_OK) return FB_ENOMEM;
  g_mon.ready = true;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  uint32_t size = 0;
  if (int r = OssiNvMemCreate(RED_MON_NV_AREA, &size, 0); r != OSSI_OK) return r;
  // Size 0 stands for an area with no list yet. Any other size than the list's own is refused, as
  // its bytes could not be read as these entries.
  if (size != 0 && size != kAreaSize) return FB_EOS;
  if (int r = OssiNvMemMap(RED_MON_NV_AREA, g_mon.list, kAreaSize, OSSI_NVMEM_SHADOW, 0); r != OSSI_OK) return r;
  g_mon.mapped = true;
  // A new area starts as a zeroed, hence empty, list and is written back straight away.
  if (size == 0) {
    std::memset(g_mon.list, 0, sizeof g_mon.list);
    OssiNvMemSync(RED_MON_NV_AREA);
  }
  // A copy, since the constant table cannot carry the row that depends on the loop option.
  FbNvRow rows[REDMON_NV_COUNT];
  std::memcpy(rows, kRows, sizeof rows);
  // The last output slot covered by the heartbeat time: 8 with the loop option, 2 without it, when
  // the ring outputs are not repeated.
  rows[REDMON_NCI_MAX_SEND_TIME].sdSlot[1] = uint8_t(init->loop_option != 0 ? REDMON_NVO_RING_B_RECEIVED + 1
                                                                            : REDMON_NVO_NODE_MON_STATUS);
  // The mask has one bit per option number, so OPT_LOOP gives 2.
  const uint32_t options = init->loop_option != 0 ? 1u << OPT_LOOP : 0;
  if (FbCreateNvs(node, rows, REDMON_NV_COUNT, options, int32_t(init->object_index), g_mon.nv, g_mon.entry) != 0) {
    return FB_ENOMEM;
  }
  return TavroNodeObjRegisterReqFn(node, uint16_t(init->object_index), RedMonObjRequestFn, 0);
}

int RedMonObjStart(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (node == 0 || node != g_mon.node) return FB_EINVAL;
  uint8_t status[TAVRO_STATUS_SIZE] = {};
  if (TavroRetrieveStatus(node, status) != 0) return FB_EOS;
  g_mon.started = true;
  g_mon.online = status[0] == 4;
  // mon_disable is used too when polling cannot start, so that the status says so from the
  // beginning.
  int r = polling() ? mon_enable() : mon_disable();
  if (enabled() && arm_heartbeat() != 0) r = FB_EOS;
  return r != 0 ? FB_EOS : 0;
}

int RedMonObjShutdown(KdiHandle node) {
  if (!g_mon.ready || node != g_mon.node) return FB_EINVAL;
  int release = 0, hb = 0, ping = 0;
  {
    Lock lock;
    if (!lock.ok()) return FB_EOS;
    g_mon.node = 0;
    g_mon.started = false;
    ping = FbTimerDelete(&g_mon.ping);
    hb = FbTimerDelete(&g_mon.hb);
    // Released only if Init got as far as mapping it.
    if (g_mon.mapped) release = OssiNvMemRelease(RED_MON_NV_AREA) == OSSI_OK ? 0 : FB_EOS;
    g_mon.mapped = false;
    g_mon.ready = false;
  }
  // Outside the block above, after the Lock has released the mutex.
  const int mutex = _OssiMutexDelete(g_mon.mutex) == OSSI_OK ? 0 : FB_EOS;
  return mutex != 0 ? mutex : release != 0 ? release : hb != 0 ? hb : ping;
}

int RedMonObjReset() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  // Requests sent earlier no longer match any record, so answer ignores them if they come back.
  // Results already gained are kept.
  for (PollRec& p : g_mon.poll) p.pending = nullptr;
  return 0;
}

int RedMonObjPacketIn(void* packet) {
  if (packet == nullptr) return 0;
  Lock lock;
  if (!lock.ok() || !g_mon.started) return 0;
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  switch (kind) {
    case TAVRO_PK_REQ_OUT:
    case TAVRO_PK_RESP_IN: {
      TavroMsgOut* m = own_request(packet, kind);
      if (m == nullptr || m->handle != g_mon.node) return 0;
      answer(m, packet, kind);
      // After answer, which still reads the packet.
      TavroConfirmPacket(packet);
      return 1;
    }
    case TAVRO_PK_NV_OUT:
    case TAVRO_PK_NV_IN:
    case TAVRO_PK_NVPOLL_IN: {
      const bool out = kind == TAVRO_PK_NV_OUT;
      const KdiHandle h = out ? static_cast<TavroMsgOut*>(packet)->handle : static_cast<TavroMsgIn*>(packet)->handle;
      const int32_t index =
          out ? static_cast<TavroMsgOut*>(packet)->nv_index : static_cast<TavroMsgIn*>(packet)->nv_index;
      if (h != g_mon.node) return 0;
      const int slot = FbFindSlot(g_mon.nv, REDMON_NV_COUNT, index);
      if (slot < 0) return 0;
      if (!out) handle_nv(slot, static_cast<TavroMsgIn*>(packet));
      TavroConfirmPacket(packet);
      return 1;
    }
    case TAVRO_PK_ONLINE:
    case TAVRO_PK_OFFLINE: {
      if (static_cast<TavroIndication*>(packet)->handle != g_mon.node) return 0;
      const bool online = kind == TAVRO_PK_ONLINE;
      // A repeated indication must not restart the round and throw away its results.
      if (online == g_mon.online) return 0;
      // Stored first, as the send functions look at it: going online lets the new status out,
      // going offline holds it back.
      g_mon.online = online;
      if (enabled() && g_mon.monitoring) online ? mon_enable() : mon_disable();
      return 0;
    }
    default:
      return 0;
  }
}

int RedMonObjHandleMonEvent(uint32_t bits) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  int result = 0;
  if ((bits & g_mon.init.ping_event) != 0 && FbTimerDue(&g_mon.ping)) result = poll_step();
  if ((bits & g_mon.init.hb_event) != 0 && FbTimerDue(&g_mon.hb)) {
    send_status();
    // k counts the alarm halves and, for the ring outputs, the two sides.
    for (uint32_t k = 0; k < 2; ++k) {
      send_alarm(k);
      // The ring variables belong to the loop option and are left alone without it.
      if (g_mon.init.loop_option != 0) {
        send_last_node(k);
        send_received(k, 0);
        send_received(k, 1);
      }
    }
    if (arm_heartbeat() != 0 && result == 0) result = FB_EOS;
  }
  return result;
}

int RedMonObjEnableObj() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return enable_obj();
}

int RedMonObjDisableObj() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return disable_obj();
}

int RedMonObjEnableMonitor() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return enable_monitor();
}

int RedMonObjDisableMonitor() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return disable_monitor();
}

// Starts the round over without touching the timer, the alarms or the published values; the next
// ping asks the first device.
int RedMonObjRestartMonitor() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (!polling()) return 0;
  g_mon.cursor = -1;
  clear_poll();
  return 0;
}

// Called by the bus-loop monitor with its own mutex held, so nothing in this module may take that
// mutex while holding this one.
int RedMonObjEnableLoopMonitor() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (g_mon.init.loop_option == 0) return FB_ENOTCONF;
  g_mon.loop_monitoring = true;
  return 0;
}

int RedMonObjDisableLoopMonitor() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (g_mon.init.loop_option == 0) return FB_ENOTCONF;
  g_mon.loop_monitoring = false;
  return 0;
}

int RedMonObjSetMaxSendTime(const uint16_t* time) {
  if (time == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return set_max_send_time(*time);
}

int RedMonObjGetMaxSendTime(uint16_t* time) {
  if (time == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  *time = g_mon.init.max_send_time;
  return 0;
}

int RedMonObjSetMinMonSndT(const SNVT_elapsed_tm* interval) {
  if (interval == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return set_ping_interval(*interval);
}

int RedMonObjGetMinMonSndT(SNVT_elapsed_tm* interval) {
  if (interval == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  *interval = g_mon.init.ping_interval;
  return 0;
}

int RedMonObjGetStatus(RedMonObjStatus* status) {
  if (status == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  status->running = polling() ? 1 : 0;
  status->enabled = g_mon.init.enabled;
  return 0;
}

int RedMonObjGetNodeList(RedMonNodeEntry* list) {
  if (list == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  std::memcpy(list, g_mon.list, sizeof g_mon.list);
  return 0;
}

int RedMonObjSetNodeList(const RedMonNodeEntry* list) {
  // Works on the caller's list alone and so needs no lock.
  if (list == nullptr || !valid_list(list)) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return install_list(list);
}

int RedMonObjCheckNodeList(const RedMonNodeEntry* list) {
  return list != nullptr && valid_list(list) ? 0 : FB_EINVAL;
}

int RedMonObjGetNodeStatus(const RedMonNodeEntry* address, RedMonNodeStatus* status) {
  if (address == nullptr || status == nullptr) return FB_EINVAL;
  if (address->type != RED_MON_SUBNET_NODE && address->type != RED_MON_NEURON_ID) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  *status = RedMonNodeStatus{};
  if (!polling()) return FB_EINVAL;
  for (uint32_t i = 0; i < RED_MON_ENTRIES; ++i) {
    if (!same_address(*address, g_mon.list[i])) continue;
    const PollRec& p = g_mon.poll[i];
    *status = RedMonNodeStatus{p.state, p.status, p.side_a, p.side_b};
    return 0;
  }
  return FB_EINVAL;
}

// Independent of polling and of the list. The message is unacknowledged, so 0 means only that it
// was handed over, not that the device received it.
int RedMonObjWinkNode(const RedMonNodeEntry* address) {
  if (address == nullptr) return FB_EINVAL;
  if (address->type != RED_MON_SUBNET_NODE && address->type != RED_MON_NEURON_ID) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  TavroMsgOut* m = TavroInitMsgOut(g_mon.node, nullptr, 0, -1, 0, 0, kWink, TAVRO_SVC_UNACKD);
  if (m == nullptr) return FB_ENOMEM;
  std::memcpy(m->dest, address, TAVRO_ADDR_SIZE);
  m->dest[1] = uint8_t(m->dest[1] & ~1u);
  const int r = TavroSendPacket(m);
  if (r != 0) {
    TavroFree(m);
    return r == kNotRunning ? FB_EBUSY : FB_EOS;
  }
  TavroFlushPackets();
  return 0;
}

int RedMonObjRequestFn(KdiHandle, const SNVT_obj_request* request, SNVT_obj_status* status, uintptr_t) {
  if (request == nullptr || status == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  int r = 0;
  if (request->object_request == RQ_NORMAL || request->object_request == RQ_ENABLE) r = enable_obj();
  if (request->object_request == RQ_DISABLED) r = disable_obj();
  // Answered after the change, so the reply carries the new enabled state.
  FbAnswerRequest(request, status, enabled());
  return r;
}

uint32_t RedMonObjFileGetSize(int) { return RED_MON_FILE_SIZE; }

int RedMonObjFileRead(int, uint32_t* position, uint8_t* buffer, uint32_t length) {
  if (position == nullptr || buffer == nullptr) return -1;
  Lock lock;
  if (!lock.ok()) return -1;
  if (*position > RED_MON_FILE_SIZE) return -1;
  uint32_t n = 0;
  // Records are built one by one as the read passes through them, so a read may start and end
  // inside a record. Starting at byte 3, the first turn takes at most RED_MON_FILE_RECORD - 3
  // bytes and the next begins at record 1.
  while (n < length && *position < RED_MON_FILE_SIZE) {
    uint8_t rec[RED_MON_FILE_RECORD];
    const uint32_t r = *position / RED_MON_FILE_RECORD, at = *position % RED_MON_FILE_RECORD;
    file_record(r, rec);
    const uint32_t take = std::min(RED_MON_FILE_RECORD - at, length - n);
    std::memcpy(buffer + n, rec + at, take);
    n += take;
    *position += take;
  }
  return int(n);
}

int RedMonObjFileWrite(int, uint32_t* position, const uint8_t* data, uint32_t length) {
  if (position == nullptr || (data == nullptr && length != 0)) return -1;
  Lock lock;
  // The file can be written only while the block is disabled, the same condition the commit has.
  if (!lock.ok() || enabled()) return -1;
  if (*position >= RED_MON_FILE_SIZE) return 0;
  const uint32_t n = std::min(length, RED_MON_FILE_SIZE - *position);
  std::memcpy(g_mon.staging + *position, data, n);
  *position += n;
  // The end of the latest write; the commit takes the whole records below it.
  g_mon.staging_length = *position;
  return int(n);
}

int RedMonObjFileBackout(int) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  g_mon.staging_length = 0;
  return 0;
}

int RedMonObjFileCommit(int) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (enabled()) return FB_EBUSY;
  // Static to keep a full list off the stack; the lock held here keeps two commits from sharing
  // it.
  static RedMonNodeEntry next[RED_MON_ENTRIES];
  // Starts from the current list so that take_record can keep what the file does not carry, such
  // as bit 0 of node.
  std::memcpy(next, g_mon.list, sizeof next);
  // An incomplete last record is dropped by the division.
  const uint32_t records = g_mon.staging_length / RED_MON_FILE_RECORD;
  for (uint32_t r = 0; r < RED_MON_ENTRIES; ++r) {
    if (r < records) {
      take_record(&next[r], g_mon.staging + r * RED_MON_FILE_RECORD);
    } else {
      // Entries past the staged records are emptied, so a shorter file shortens the list.
      next[r].type = 0;
      next[r].node = 0;
      std::memset(next[r].name, 0, sizeof next[r].name);
    }
  }
  // Given up even if the list is refused below; a corrected file has to be written again in full.
  g_mon.staging_length = 0;
  if (!valid_list(next)) return FB_EINVAL;
  return install_list(next);
}

int RedMonObjGetNvIdx(int32_t* out) {
  if (out == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  std::memcpy(out, g_mon.nv, sizeof g_mon.nv);
  return 0;
}

namespace {
// Leaves ready false, so the monitor counts as not initialised until Init.
void redmon_reset() { std::memset(&g_mon, 0, sizeof g_mon); }
}  // namespace

BSP_STARTUP_ENTRY(lonmark_redmon, "redmon", 80, nullptr, redmon_reset);
