/*
 * Switches the redundant pair's ring supervision and turns the ring state into two network
 * outputs, an alarm and a callback. The shared state lives in g_loop, whose mutex exists only
 * between Init and Shutdown. Init creates the timer, the mutex and the network variables; Start
 * then applies a monitoring request recorded since Init. A ring change travels from pair_event
 * through the event thread to RedLoopObjHandleLoopEvent and check_loop_status. A mode change in
 * set_red_mode ends with the same check, so the outputs follow it without waiting for an event.
 */
#include "firmware/lonmark/redloop.h"

#include <cstring>

#include "firmware/kdi/kdi_rdnt.h"
#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_pkt.h"

namespace {

// The type sits above seven flag bits, so flags must stay below 0x80 or they would run into it:
// desc(0, 0x7B) is 0x007B.
constexpr uint16_t desc(uint32_t snvt, uint32_t flags) { return uint16_t(snvt << 7 | flags); }

// Rows stand in the order of the NV slots, since send and handle_nv use the slot number as index
// into g_loop.nv.
constexpr FbNvRow kRows[REDLOOP_NV_COUNT] = {
    {"nvoLoopOK", desc(SNVT_SWITCH, 0x39), 0x0030, "@%d|1", 1, {0, 0}, 0, 0},
    {"nvoLoopStatus", desc(SNVT_STATE_64, 0x39), 0x0030, "@%d|2;Loop Monitor Status", 1, {0, 0}, 0, 0},
    {"nciMaxSendTime", desc(SNVT_TIME_SEC, 0x7B), 0x00A0, "&2,%d.%d,0\x80,49;", 2,
     {REDLOOP_NVO_LOOP_OK, REDLOOP_NVO_LOOP_STATUS}, 0, 0},
    {"nciRedLoopMajVer", desc(0, 0x7B), 0x0060, "&1,%d,0\x84,167;", 1, {0, 0}, 0, 0},
    {"nciRedLoopMinVer", desc(0, 0x7B), 0x0060, "&1,%d,0\xA4,168;", 1, {0, 0}, 0, 0},
};

constexpr uint8_t kMajorVersion = 1;
constexpr uint8_t kMinorVersion = 0;
constexpr uint32_t kStatusInactive = 0;  // bits of nvoLoopStatus
constexpr uint32_t kStatusOpen = 1;
constexpr uint32_t kRingOpenBit = 0x2;  // of the pair's ring-state word
constexpr SNVT_switch kClosed{200, 1};
constexpr SNVT_switch kOpen{0, 0};
// The state -1 leaves as the byte 0xFF, so an inactive loop reads 00 FF on the network and an open
// one 00 00.
constexpr SNVT_switch kInactive{0, -1};

// All zero is the state before Init. started, init.enabled and monitoring are set by different
// callers and must all hold before the ring is read.
struct RedLoop {
  KdiHandle node;
  RedLoopObjInitParams init;
  int32_t nv[REDLOOP_NV_COUNT];
  uint16_t entry[REDLOOP_NV_COUNT];
  bool started;
  // Taken from the node's status in Start, then kept by the online and offline packets.
  bool online;
  bool monitoring;
  // The last side value recorded; RedLoopObjDisable compares with it to recognise a repeated call.
  uint32_t side;
  FbTimer hb;
  OssiMutexId mutex;
  bool ready;  // the mutex exists
  SNVT_switch loop_ok;
  SNVT_state_64 loop_status;
};

RedLoop g_loop;

// The module's mutex for a scope.
struct Lock : FbMutexLock {
  Lock() : FbMutexLock(g_loop.ready, g_loop.mutex) {}
};

bool enabled() { return g_loop.init.enabled != 0; }

// An output while the node is online.
int send(int slot) {
  // Offline counts as success: the value stays in g_loop, where polls and later heartbeats pick it
  // up.
  if (!g_loop.online) return 0;
  uint8_t net[8];
  if (slot == REDLOOP_NVO_LOOP_OK) {
    net[0] = g_loop.loop_ok.value;
    net[1] = uint8_t(g_loop.loop_ok.state);
    return FbSendOutput(g_loop.node, g_loop.nv[slot], net, 2);
  }
  SNVT_hton(SNVT_STATE_64, &g_loop.loop_status, net);
  return FbSendOutput(g_loop.node, g_loop.nv[slot], net, 8);
}

// The second output is tried even when the first fails; if both fail, the status output's error is
// the one returned.
int send_both() {
  const int a = send(REDLOOP_NVO_LOOP_STATUS);
  const int b = send(REDLOOP_NVO_LOOP_OK);
  return a != 0 ? a : b;
}

// The heartbeat runs only while the block is started and enabled.
int arm_heartbeat() {
  if (!g_loop.started || !enabled()) return FbTimerCancel(&g_loop.hb);
  uint32_t ticks = 0;
  // A time that cannot be converted stops the timer too, rather than leaving it running with the
  // previous period.
  if (g_loop.init.max_send_time == 0 || SNVT_time_sec2OssiInterval(&ticks, &g_loop.init.max_send_time) != 0) {
    return FbTimerCancel(&g_loop.hb);
  }
  return FbTimerArm(&g_loop.hb, ticks);
}

// Runs as the pair's callback and only posts the event. The ring is read later by
// RedLoopObjHandleLoopEvent, which takes the lock; none is taken here.
void pair_event(uint32_t, uint32_t events, uintptr_t) {
  if ((events & (RDNT_EVENT_CLOSED | RDNT_EVENT_OPEN)) != 0) _OssiEventSend(g_loop.init.event_thread, g_loop.init.loop_event);
}

// The ring check: the ring state published, the alarm raised or cleared,
// the diagnostic node told.  A state that cannot be read changes nothing.
int check_loop_status() {
  SNVT_switch ok = kInactive;
  RedLoopState state = RED_LOOP_INACTIVE;
  bool open = false;
  if (g_loop.started && g_loop.monitoring && enabled()) {
    uint32_t words[RDNT_STAT_WORDS] = {};
    // Leaves before the first write to g_loop, which is why the status bits are set only after the
    // read.
    if (RdntGetStat(g_loop.init.pair, words, nullptr) != 0) return FB_EOS;
    open = (words[0] & kRingOpenBit) != 0;
    ok = open ? kOpen : kClosed;
    state = open ? RED_LOOP_OPEN : RED_LOOP_CLOSED;
    SNVT_state_64_set_bit(&g_loop.loop_status, kStatusInactive, 0);
  } else {
    SNVT_state_64_set_bit(&g_loop.loop_status, kStatusInactive, 1);
  }
  // Written on both paths, so the inactive and open bits are never set together: inactive gives 1
  // and 0, open 0 and 1, closed 0 and 0.
  SNVT_state_64_set_bit(&g_loop.loop_status, kStatusOpen, open ? 1 : 0);
  if (open) {
    RedAlarmPost(g_loop.node, RED_ALARM_RING_OPEN, nullptr);
  } else {
    RedAlarmClear(g_loop.node, RED_ALARM_RING_OPEN, nullptr);
  }
  // Must be stored before send_both, which takes its values from g_loop.
  g_loop.loop_ok = ok;
  // During Shutdown started is already false: nothing is sent and no timer armed, yet the callback
  // still reports the inactive state.
  if (g_loop.started) {
    send_both();
    // Counts the heartbeat period afresh from this transmission.
    arm_heartbeat();
  }
  if (g_loop.init.status_cb != nullptr) g_loop.init.status_cb(g_loop.node, &state, g_loop.init.status_user);
  return 0;
}

// Supervision on or off, with the side value.
int set_red_mode(bool on, uint32_t side) {
  // Any non-zero side sets the same bit: on with side 0 gives 0x03, off with side 1 gives 0x10,
  // off with side 0 gives 0.
  uint32_t word = (side != 0 ? 0x10u : 0u) | (on ? 0x03u : 0u);
  if (RdntSetConfig(g_loop.init.pair, &word) != 0) return FB_EOS;
  // Recorded only once the pair has taken the word, so a Disable with a new side value that failed
  // here is not mistaken for a repeat when called again.
  g_loop.side = side;
  if (RdntRegisterEvent(g_loop.init.pair, RDNT_EVENT_CLOSED | RDNT_EVENT_OPEN, on ? pair_event : nullptr, 0) != 0) {
    return FB_EOS;
  }
  // Takes the device monitor's mutex while this one is held, which fixes the lock order; the
  // monitor must not call back into this block under its own lock.
  if ((on ? RedMonObjEnableLoopMonitor() : RedMonObjDisableLoopMonitor()) != 0) return FB_EOS;
  return check_loop_status() == 0 ? 0 : FB_EOS;
}

int enable_obj() {
  if (!g_loop.started || enabled()) return 0;
  // Set before set_red_mode, because the ring check inside it would otherwise still take the
  // inactive path.
  g_loop.init.enabled = 1;
  g_loop.init.enable_setter(&g_loop.init.enabled);
  int r = g_loop.monitoring ? set_red_mode(true, 0) : 0;
  if (arm_heartbeat() != 0 && r == 0) r = FB_EOS;
  return r;
}

int disable_obj() {
  if (!g_loop.started || !enabled()) return 0;
  // Cleared first so that the ring check reports inactive. As started still holds, that last state
  // is also sent.
  g_loop.init.enabled = 0;
  g_loop.init.enable_setter(&g_loop.init.enabled);
  int r = g_loop.monitoring ? set_red_mode(false, 0) : 0;
  if (FbTimerCancel(&g_loop.hb) != 0 && r == 0) r = FB_EOS;
  return r;
}

// Zero is accepted and ends the heartbeat. While the block is stopped or disabled the value is
// only stored and handed to the setter; arm_heartbeat uses it later.
int set_max_send_time(uint16_t v) {
  if (v > RED_MAX_SEND_TIME_LIMIT) return FB_EINVAL;
  g_loop.init.max_send_time = v;
  if (g_loop.init.max_send_time_setter != nullptr) g_loop.init.max_send_time_setter(&g_loop.init.max_send_time);
  return g_loop.started && enabled() ? arm_heartbeat() : 0;
}

void handle_nv(int slot, TavroMsgIn* in) {
  const uint8_t kind = in->head.kind;
  if (kind == TAVRO_PK_NVPOLL_IN) {
    uint8_t net[8];
    switch (slot) {
      case REDLOOP_NVO_LOOP_OK:
        net[0] = g_loop.loop_ok.value;
        net[1] = uint8_t(g_loop.loop_ok.state);
        FbAnswerPoll(in, net, 2);
        break;
      case REDLOOP_NVO_LOOP_STATUS:
        SNVT_hton(SNVT_STATE_64, &g_loop.loop_status, net);
        FbAnswerPoll(in, net, 8);
        break;
      case REDLOOP_NCI_MAX_SEND_TIME:
        snvt_put16(net, g_loop.init.max_send_time);
        FbAnswerPoll(in, net, 2);
        break;
      // Only the two version slots are left here.
      default:
        net[0] = slot == REDLOOP_NCI_MAJ_VER ? kMajorVersion : kMinorVersion;
        FbAnswerPoll(in, net, 1);
        break;
    }
    return;
  }
  // The one writable variable. Other writes change nothing, though RedLoopObjPacketIn still
  // consumes their packets.
  if (kind == TAVRO_PK_NV_IN && slot == REDLOOP_NCI_MAX_SEND_TIME && in->length == 2) {
    set_max_send_time(snvt_get16(in->data));
  }
}

}  // namespace

int RedLoopObjInit(KdiHandle node, const RedLoopObjInitParams* init) {
  if (node == 0 || init == nullptr || init->enable_setter == nullptr) return FB_EINVAL;
  if (init->present == 0) return FB_ENOTCONF;
  std::memset(&g_loop, 0, sizeof g_loop);
  g_loop.node = node;
  g_loop.init = *init;
  // Polls that arrive before the first ring check are answered with this value.
  g_loop.loop_ok = kClosed;
  if (FbTimerCreate(&g_loop.hb, init->event_thread, init->hb_event) != 0) return FB_ENOMEM;
  if (_OssiMutexCreate(&g_loop.mutex, 1) != OSSI_OK) return FB_ENOMEM;
  // Must precede the Lock below, which is handed this flag along with the mutex.
  g_loop.ready = true;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (FbCreateNvs(node, kRows, REDLOOP_NV_COUNT, 0, int32_t(init->object_index), g_loop.nv, g_loop.entry) != 0) {
    return FB_ENOMEM;
  }
  return TavroNodeObjRegisterReqFn(node, uint16_t(init->object_index), RedLoopObjRequestFn, 0);
}

int RedLoopObjStart(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (node == 0 || node != g_loop.node) return FB_EINVAL;
  uint8_t status[TAVRO_STATUS_SIZE] = {};
  if (TavroRetrieveStatus(node, status) != 0) return FB_EOS;
  g_loop.online = status[0] == 4;
  // Set before the calls below, as both the ring check and arm_heartbeat test it.
  g_loop.started = true;
  int r = 0;
  // A RedLoopObjEnable made before Start only set the flag; the pair is switched here.
  if (enabled() && g_loop.monitoring) r = set_red_mode(true, 0);
  if (enabled() && arm_heartbeat() != 0 && r == 0) r = FB_EOS;
  return r;
}

int RedLoopObjShutdown(KdiHandle node) {
  if (!g_loop.ready || node != g_loop.node) return FB_EINVAL;
  int mode = 0, timer = 0, mutex = 0;
  {
    Lock lock;
    if (!lock.ok()) return FB_EOS;
    // Cleared before set_red_mode so that its ring check withdraws the alarm without sending or
    // arming anything.
    g_loop.started = false;
    mode = set_red_mode(false, 0);
    // Only after set_red_mode, which passes the node to the alarm log and the callback.
    g_loop.node = 0;
    timer = FbTimerDelete(&g_loop.hb);
    g_loop.ready = false;
  }
  // Deleted outside the block above, once the Lock's destructor has given the mutex back.
  mutex = _OssiMutexDelete(g_loop.mutex) == OSSI_OK ? 0 : FB_EOS;
  return mutex != 0 ? mutex : timer != 0 ? timer : mode;
}

int RedLoopObjReset() { return 0; }

int RedLoopObjPacketIn(void* packet) {
  if (packet == nullptr) return 0;
  Lock lock;
  if (!lock.ok()) return 0;
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  if (kind == TAVRO_PK_ONLINE || kind == TAVRO_PK_OFFLINE) {
    // The indication is noted but not consumed, hence the 0 returned below.
    if (static_cast<TavroIndication*>(packet)->handle == g_loop.node) g_loop.online = kind == TAVRO_PK_ONLINE;
    return 0;
  }
  if (kind != TAVRO_PK_NV_OUT && kind != TAVRO_PK_NV_IN && kind != TAVRO_PK_NVPOLL_IN) return 0;
  // NV_OUT is one of this block's own outputs coming back; it needs no handling, only the
  // confirmation.
  const bool out = kind == TAVRO_PK_NV_OUT;
  const KdiHandle h = out ? static_cast<TavroMsgOut*>(packet)->handle : static_cast<TavroMsgIn*>(packet)->handle;
  const int32_t index = out ? static_cast<TavroMsgOut*>(packet)->nv_index : static_cast<TavroMsgIn*>(packet)->nv_index;
  if (h != g_loop.node) return 0;
  const int slot = FbFindSlot(g_loop.nv, REDLOOP_NV_COUNT, index);
  if (slot < 0) return 0;
  if (!out) handle_nv(slot, static_cast<TavroMsgIn*>(packet));
  // Comes last, since confirming releases the packet that handle_nv reads from.
  TavroConfirmPacket(packet);
  return 1;
}

int RedLoopObjHandleLoopEvent(uint32_t bits) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  int r = 0;
  if ((bits & g_loop.init.loop_event) != 0) r = check_loop_status();
  // Both events can arrive in one call. The ring check may already have armed the timer again, so
  // FbTimerDue decides whether a heartbeat is still owed.
  if ((bits & g_loop.init.hb_event) != 0 && FbTimerDue(&g_loop.hb)) {
    send_both();
    if (arm_heartbeat() != 0 && r == 0) r = FB_EOS;
  }
  return r;
}

int RedLoopObjEnableObj() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return enable_obj();
}

int RedLoopObjDisableObj() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return disable_obj();
}

int RedLoopObjEnable() {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  if (g_loop.monitoring) return 0;
  g_loop.monitoring = true;
  return g_loop.started && enabled() ? set_red_mode(true, 0) : 0;
}

int RedLoopObjDisable(uint32_t side) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  // With monitoring already off, a different side value still goes through to the pair.
  if (!g_loop.monitoring && side == g_loop.side) return 0;
  g_loop.monitoring = false;
  if (!g_loop.started || !enabled()) {
    g_loop.side = side;
    return 0;
  }
  return set_red_mode(false, side);
}

int RedLoopObjSetMaxSendTime(const uint16_t* time) {
  if (time == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  return set_max_send_time(*time);
}

int RedLoopObjGetMaxSendTime(uint16_t* time) {
  if (time == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  *time = g_loop.init.max_send_time;
  return 0;
}

int RedLoopObjGetStatus(RedLoopObjStatus* status) {
  if (status == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  status->running = g_loop.started && enabled() && g_loop.monitoring ? 1 : 0;
  status->enabled = g_loop.init.enabled;
  // The published bit, not a fresh reading, so it keeps its last value when the ring cannot be
  // read.
  status->ring_open = SNVT_state_64_get_bit(&g_loop.loop_status, kStatusOpen);
  return 0;
}

int RedLoopObjRequestFn(KdiHandle, const SNVT_obj_request* request, SNVT_obj_status* status, uintptr_t) {
  if (request == nullptr || status == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  int r = 0;
  // Normal and enable are treated alike. Requests other than these and disable change nothing and
  // are just answered.
  if (request->object_request == RQ_NORMAL || request->object_request == RQ_ENABLE) r = enable_obj();
  if (request->object_request == RQ_DISABLED) r = disable_obj();
  FbAnswerRequest(request, status, enabled());
  return r;
}

// The caller's array must hold REDLOOP_NV_COUNT indices.
int RedLoopObjGetNvIdx(int32_t* out) {
  if (out == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  std::memcpy(out, g_loop.nv, sizeof g_loop.nv);
  return 0;
}

namespace {
// Clears ready as well, so the block counts as not initialised until Init runs.
void redloop_reset() { std::memset(&g_loop, 0, sizeof g_loop); }
}  // namespace

BSP_STARTUP_ENTRY(lonmark_redloop, "redloop", 80, nullptr, redloop_reset);
