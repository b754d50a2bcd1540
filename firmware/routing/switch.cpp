// The switch core: the object, its API, the device events, the masks and
// the port status, the locked domains, the timer and the write-back of
// the learned tables.
#include "firmware/routing/switch.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/routing/switch_cfg.h"
#include "firmware/routing/switch_core.h"
#include "firmware/routing/switch_file.h"
#include "firmware/routing/switch_fwd.h"
#include "firmware/routing/switch_mgmt.h"
#include "firmware/routing/switch_rtr.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

// Creates, runs and shuts down the switch, whose state hangs from the global sw. Most API
// functions fill an SwApiCall on their own stack and pass it to the stack task, where
// SwitchCbHandlerGlobal hands it to api; device events reach SwitchCbHandlerDevice, which gives
// frames to SwitchRcvHandler. The timer thread only sends SW_API_TICK, on which learned groups are
// settled and changed tables written back. Ports are added after TavroSwInit, while their devices
// are opened but not running, and devices must stop before a port is removed or the switch shut
// down.
uint32_t ulSwitchTimerInterval = 0;

namespace {

constexpr uint32_t kTimerEvent = 0x1;
constexpr uint32_t kStopEvent = 0x2;
constexpr int kTimerPriority = 128;
constexpr uint32_t kTimerStack = 1024;
constexpr uint32_t kInvalidFile = 0x0100040C;

// Kept outside the context, so a replacement set before create is picked up there and outlives a
// shutdown.
SwWriteFn g_write = nullptr;

uint32_t now_ticks() { return rtems_clock_ticks_since_boot(); }
// The product is formed in 64 bits, as seconds times the tick rate can pass 32 bits.
uint32_t seconds_to_ticks(uint32_t s) { return uint32_t(uint64_t(s) * time_ticks_per_second()); }

// Needs the slots array to exist. Ports, write-back state and statistics are left as they are.
void set_defaults(SwContext* s) {
  s->cfg = SwitchDefaultConfig();
  s->glb_offset = 0;
  std::memset(s->port_offset, 0, sizeof s->port_offset);
  for (SwLockedDomain& d : s->locked) d = SwLockedDomain{SW_FREE, {}, 0, 0};
  for (int32_t k = 0; k < SW_SLOTS; ++k) {
    SwDomainSlot& d = s->slots[k];
    std::memset(&d, 0, sizeof d);
    d.length = SW_FREE;
    std::memset(d.group, SW_UNKNOWN, sizeof d.group);
    std::memset(d.node, SW_UNKNOWN, sizeof d.node);
  }
}

// Works on its argument and not on sw, so it serves a context not yet published as well as one
// already taken out of sw. The learned tables go first, while the slots array still exists.
void destroy(SwContext* s) {
  if (s == nullptr) return;
  for (int32_t k = 0; k < SW_SLOTS; ++k) sw_free_learned(s, k);
  std::free(s->slots);
  std::free(s);
}

// ---- the timer thread --------------------------------------------------------------------

struct TimerStart {
  OssiSemId sem;
  OssiThreadId tid;
  int status;
};

// Only wakes the thread, whose id travels in user; the API call is left to the thread.
void SwitchTimerServiceRoutine(OssiTimerId, void* user) {
  _OssiEventSend(OssiThreadId(reinterpret_cast<uintptr_t>(user)), kTimerEvent);
}

// arg points to the TimerStart on start_timer's stack, which may be gone once the semaphore is
// released. So status is set before the release and st is not touched after it.
void SwitchTimerThread(uintptr_t arg, uintptr_t) {
  TimerStart* st = reinterpret_cast<TimerStart*>(arg);
  const OssiThreadId self = rtems_task_self();
  OssiTimerId timer = 0;
  if (_OssiTimerCreate(&timer) != OSSI_OK) {
    st->status = 6;
    _OssiSemRelease(st->sem);
    return;
  }
  st->tid = self;
  st->status = 0;
  _OssiSemRelease(st->sem);
  for (;;) {
    // Armed anew in each round, after the tick call has returned, so a slow tick lengthens the
    // period instead of letting ticks pile up.
    _OssiTimerFireAfter(timer, ulSwitchTimerInterval, SwitchTimerServiceRoutine,
                        reinterpret_cast<void*>(uintptr_t(self)));
    uint32_t got = 0;
    _OssiEventWait(kTimerEvent | kStopEvent, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    // Stop is tested first: when it arrives together with a timer event, no further tick is sent.
    if (got & kStopEvent) break;
    if (got & kTimerEvent) TavroExtModuleAPICall(SW_API_TICK, nullptr, nullptr);
  }
  _OssiTimerCancel(timer);
  _OssiTimerDelete(timer);
}

// Returns once the thread has reported whether its timer exists. Waiting here on the stack task
// works because the thread releases the semaphore before its first tick call, which needs that
// task.
int start_timer(SwContext* s) {
  TimerStart st{0, 0, 6};
  if (_OssiSemCreate(&st.sem, 0) != OSSI_OK) return 6;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kTimerPriority, kTimerStack, SwitchTimerThread, reinterpret_cast<uintptr_t>(&st), 0) !=
          OSSI_OK ||
      _OssiThreadStart(tid) != OSSI_OK) {
    // tid is set here when the thread was created but could not be started.
    if (tid != 0) _OssiThreadDelete(tid);
    _OssiSemDelete(st.sem);
    return 6;
  }
  _OssiSemObtain(st.sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(st.sem);
  if (st.status != 0) return st.status;
  s->timer_thread = tid;
  s->timer_running = 1;
  return 0;
}

// ---- creation and shutdown ----------------------------------------------------------------

struct SwInitCall {
  const TavroSwInitParams* params;
  int result;
};

// Runs inside the TAVRO_EXT_INIT event. Gives 0, 3 when a switch exists, 5 when memory runs out, 2
// when the registration fails, or the code of the file or timer step that failed.
int create(const TavroSwInitParams* p) {
  if (sw != nullptr) return 3;
  // Set before start_timer, as the thread reads it when it arms its timer.
  ulSwitchTimerInterval = uint32_t(uint64_t(time_ticks_per_second()) * SW_TIMER_MS / 1000);
  for (uint32_t id = 2049; id <= 2056; ++id) OssiFileRemove(id, 0, 0);
  SwContext* s = static_cast<SwContext*>(std::calloc(1, sizeof(SwContext)));
  if (s == nullptr) return 5;
  for (int32_t side = 0; side < 2; ++side) {
    for (SwPortRecord& r : s->ports[side]) r = SwPortRecord{0, -1, nullptr, -1, 0};
  }
  s->task = rtems_task_self();
  s->write = g_write != nullptr ? g_write : KdiWritePacket;
  s->slots = static_cast<SwDomainSlot*>(std::calloc(SW_SLOTS, sizeof(SwDomainSlot)));
  if (s->slots == nullptr) {
    destroy(s);
    return 5;
  }
  if (TavroExtModuleRegisterGlobal(SwitchCbHandlerGlobal, 0) != 0) {
    destroy(s);
    return 2;
  }
  set_defaults(s);
  // Published before the file steps, because SwitchFileMap is given no context to work on. From
  // here on a failure has to go through fail, which clears sw again.
  sw = s;
  // Undoes the steps since the registration. It stops no thread, so start_timer has to stay the
  // last step that can fail.
  auto fail = [&](int r) {
    if (s->file.file != nullptr) {
      CfgFileFlush(OSSI_WAIT_FOREVER);
      OssiFileClose(s->file.file);
    }
    TavroExtModuleUnregisterGlobal(SwitchCbHandlerGlobal, 0);
    sw = nullptr;
    destroy(s);
    return r;
  };
  int r = SwitchFileInit(&s->file, SW_FILE_ID, stackInitGlobals.w[TAVRO_IP_FILE_VERSION], CFG_KIND_SWITCH);
  if (r == 0) r = SwitchFileMap();
  if (r != 0) return fail(r);
  if (!s->file.valid) {
    r = SwitchFileRecreate(&s->file, SW_FILE_ID, CFG_KIND_SWITCH, 0);
    if (r != 0) return fail(r);
    _TavroErrorFunctionLong(kInvalidFile, "");
    // Starts again from the defaults, so that nothing an invalid file may have left in the context
    // is kept.
    set_defaults(s);
  }
  for (const SwLockedDomain& l : s->locked) {
    if (l.length == SW_FREE) continue;
    for (int32_t k = 0; k < SW_SLOTS; ++k) {
      SwDomainSlot& d = s->slots[k];
      // A locked domain does not also stay in a slot that is not fixed. The length alone marks a
      // slot as free.
      if (!d.fixed && sw_same_domain(d.length, d.id, l.length, l.id)) d.length = SW_FREE;
    }
  }
  const uint32_t now = now_ticks();
  for (SwSlotWrite& w : s->wr) {
    // With last_write set to now, the first write that is not forced comes no sooner than
    // SW_WRITE_MIN_S after creation.
    w.interval = seconds_to_ticks(SW_WRITE_MIN_S);
    w.last_write = now;
  }
  r = start_timer(s);
  if (r != 0) return fail(r);
  s->port_count = p->port_count;
  s->group_count = p->groups;
  s->error_cb = p->error_cb;
  s->status_cb = p->status_cb;
  s->activity_cb = p->activity_cb;
  s->write_allowed_cb = p->write_allowed_cb;
  s->user = p->user;
  return 0;
}

bool device_running(const SwPortRecord& r) { return r.dev != nullptr && r.dev->state == TAVRO_DEV_RUNNING; }

// The first pass only looks for a running device and gives 10 with nothing changed. After it the
// teardown runs to its end whatever fails, and the first error becomes the result.
int SwitchShutdownHandler() {
  if (sw == nullptr) return 0;
  // Nothing is torn down while a device still runs.
  for (int32_t side = 0; side < 2; ++side) {
    for (const SwPortRecord& r : sw->ports[side]) {
      if (r.handle != 0 && device_running(r)) return 10;
    }
  }
  int result = 0;
  for (int32_t side = 0; side < 2; ++side) {
    for (SwPortRecord& r : sw->ports[side]) {
      if (r.handle == 0) continue;
      if (r.dev != nullptr && TavroExtModuleUnregisterDevice(r.dev->index, SwitchCbHandlerDevice, 0) != 0 &&
          result == 0) {
        result = 2;
      }
      r = SwPortRecord{0, -1, nullptr, -1, 0};
    }
  }
  if (sw->timer_running) {
    // The thread is not waited for. A tick call still on its way is harmless, as
    // SwitchCbHandlerGlobal ignores ticks while sw is null.
    _OssiEventSend(sw->timer_thread, kStopEvent);
    sw->timer_running = 0;
  }
  if (SwitchFileShutdown(&sw->file) != 0 && result == 0) result = 9;
  TavroExtModuleUnregisterGlobal(SwitchCbHandlerGlobal, 0);
  TavroExtModuleUnregisterDevice(-1, SwitchCbHandlerDevice, 0);
  SwContext* s = sw;
  // Cleared before the memory is freed, so that handlers testing sw no longer reach the context.
  sw = nullptr;
  destroy(s);
  return result;
}

// ---- ports ------------------------------------------------------------------------------

int add_port(KdiHandle h, int32_t slot, const TavroSwPortParams* p) {
  // The type is used below as an index into ports, so only the two known values may pass. The port
  // index is bounded by the count given at creation.
  if (h == 0 || slot < 0 || slot >= SW_PORTS || p == nullptr || p->port < 0 || p->port >= sw->port_count ||
      (p->type != TAVRO_SW_SIDE0 && p->type != TAVRO_SW_SIDE1)) {
    return 1;
  }
  if (p->type == TAVRO_SW_SIDE1 && (p->side_arg < 0 || p->side_arg >= sw->group_count)) return 1;
  TavroUnitCtx* dev = GetQnCtxFromHandle(h);
  if (dev == nullptr) return 1;
  for (int32_t side = 0; side < 2; ++side) {
    for (const SwPortRecord& r : sw->ports[side]) {
      if (r.handle == 0) continue;
      // Handle and port index are unique across both sides: with port 2 on side 0, another device
      // asking for port 2 on side 1 gets 4.
      if (r.handle == h || r.port == p->port) return 4;
    }
  }
  SwPortRecord& r = sw->ports[p->type][slot];
  if (r.handle != 0) return 4;
  if (dev->state != TAVRO_DEV_OPENED) return 10;
  // Filled in before the registration, so that an event for the device finds its record from the
  // first moment; emptied again when the registration fails.
  r = SwPortRecord{h, p->port, dev, p->type == TAVRO_SW_SIDE1 ? p->side_arg : -1, 0};
  if (TavroExtModuleRegisterDevice(dev->index, SwitchCbHandlerDevice, 0) != 0) {
    r = SwPortRecord{0, -1, nullptr, -1, 0};
    return 2;
  }
  return 0;
}

// An unknown handle counts as already removed and gives 0. With 10 (device running) or 2
// (unregistration failed) the record stays in place.
int remove_port(KdiHandle h) {
  if (h == 0) return 1;
  for (int32_t side = 0; side < 2; ++side) {
    for (SwPortRecord& r : sw->ports[side]) {
      if (r.handle != h) continue;
      if (device_running(r)) return 10;
      if (r.dev != nullptr && TavroExtModuleUnregisterDevice(r.dev->index, SwitchCbHandlerDevice, 0) != 0) return 2;
      r = SwPortRecord{0, -1, nullptr, -1, 0};
      return 0;
    }
  }
  return 0;
}

// slot and side are written only when a record is found.
SwPortRecord* record_of(const TavroUnitCtx* dev, int32_t* slot, int32_t* side) {
  for (int32_t s = 0; s < 2; ++s) {
    for (int32_t k = 0; k < SW_PORTS; ++k) {
      SwPortRecord& r = sw->ports[s][k];
      if (r.handle != 0 && r.dev == dev) {
        *slot = k;
        *side = s;
        return &r;
      }
    }
  }
  return nullptr;
}

void device_started(TavroUnitCtx* dev) {
  int32_t u = -1, side = -1;
  SwPortRecord* r = record_of(dev, &u, &side);
  if (r == nullptr || r->started) return;
  r->started = 1;
  // The first port to start copies the configured settings into the working ones and clears the
  // masks. Later starts skip this, so they keep the bits of ports already running.
  if (!sw->started_once) {
    sw->started_once = 1;
    sw->sn_learning = (sw->cfg.flags & TAVRO_SW_SN_LEARNING) != 0;
    sw->gp_learning = (sw->cfg.flags & TAVRO_SW_GP_LEARNING) != 0;
    sw->sb_flooding = (sw->cfg.flags & TAVRO_SW_SB_FLOODING) != 0;
    sw->block_domains = (sw->cfg.flags & TAVRO_SW_BLOCK_DOMAINS) != 0;
    for (int32_t k = 0; k < SW_PORTS; ++k) sw->learning[k] = sw->cfg.learning[k];
    std::memset(sw->fw_mask, 0, sizeof sw->fw_mask);
    std::memset(sw->fl_mask, 0, sizeof sw->fl_mask);
  }
  if (side == 0) {
    const uint8_t bit = uint8_t(1u << u);
    for (int32_t j = 0; j < SW_PORTS; ++j) {
      if (j == u) continue;
      // Starting slot 2 gives bit 0x04: a forward[0] of 0x06 adds 0x04 to fw_mask[0], while 0x02
      // waits until slot 1 starts. Rows of slots not yet started are filled too, so the order of
      // the starts does not matter.
      if (sw->cfg.forward[j] & bit) sw->fw_mask[j] |= bit;
      if (sw->cfg.flood[j] & bit) sw->fl_mask[j] |= bit;
    }
  }
  bool ok = RegisterSwitchRtrMgmtModuleEx(r->handle) != 0;
  // Only devices on side 0 carry the configuration and statistics modules as well.
  if (ok && side == 0) {
    ok = RegisterSwitchConfigMgmtModuleEx(r->handle) != 0 && RegisterSwitchStatMgmtModuleEx(r->handle) != 0;
  }
  if (!ok) {
    SwitchError(u, 2);
    // With the flag cleared, a later start event runs through the whole start again instead of
    // returning early.
    r->started = 0;
  }
  SwitchRecalcStatus();
}

void device_stopped(TavroUnitCtx* dev) {
  int32_t u = -1, side = -1;
  SwPortRecord* r = record_of(dev, &u, &side);
  if (r == nullptr) return;
  r->started = 0;
  DeregisterSwitchRtrMgmtModuleEx(r->handle);
  if (side == 0) {
    DeregisterSwitchConfigMgmtModuleEx(r->handle);
    DeregisterSwitchStatMgmtModuleEx(r->handle);
    // For slot 2 this is 0xFB, which takes bit 2 out of each row and leaves the bits of the other
    // slots alone.
    const uint8_t keep = uint8_t(~(1u << u));
    for (int32_t j = 0; j < SW_PORTS; ++j) {
      sw->fw_mask[j] &= keep;
      sw->fl_mask[j] &= keep;
    }
  }
  SwitchRecalcStatus();
}

// ---- the write-back ---------------------------------------------------------------------

void write_back(int32_t k, uint32_t now) {
  SwSlotWrite& w = sw->wr[k];
  // The unsigned difference stays right when the tick counter wraps. force skips the wait for one
  // pass.
  if (now - w.last_write < w.interval && !w.force) return;
  bool wrote = false;
  // A failing step is reported as error 8 with port -1, and the remaining records are still tried.
  auto check = [](int r) {
    if (r != 0) SwitchError(-1, 8);
  };
  if (w.dom_dirty) {
    check(SwitchFileWriteDomainRec(k, 0));
    wrote = true;
  }
  if (w.grp_dirty) {
    check(SwitchFileWriteGroupRec(k, 0));
    wrote = true;
  }
  for (uint32_t s = 0; s < SW_SUBNETS; ++s) {
    if (!w.sn_dirty[s]) continue;
    check(SwitchFileWriteSubnetRec(k, s, 0));
    w.sn_dirty[s] = 0;
    wrote = true;
  }
  w.dom_dirty = w.grp_dirty = 0;
  w.force = 0;
  const uint32_t lo = seconds_to_ticks(SW_WRITE_MIN_S), hi = seconds_to_ticks(SW_WRITE_MAX_S);
  if (wrote) {
    // One sync covers all records written in this pass.
    check(SwitchFileSync(&sw->file, 0));
    // The wait doubles after a pass that wrote and halves after an idle one, so a busy slot is
    // written less often. With lo 100 and hi 1000 ticks it grows 100, 200, 400, 800, 1000 and
    // shrinks 500, 250, 125, 100. Testing against hi / 2 first keeps the doubling from
    // overflowing.
    w.interval = w.interval > hi / 2 ? hi : w.interval * 2;
  } else {
    w.interval = w.interval / 2 < lo ? lo : w.interval / 2;
  }
  w.last_write = now;
}

// ---- the API ------------------------------------------------------------------------------

int api(uint32_t code, SwApiCall* c) {
  // The handlers below use sw without testing it; SwitchCbHandlerGlobal comes here only when it is
  // set.
  switch (code) {
    case SW_API_SHUTDOWN:
      return SwitchShutdownHandler();
    case SW_API_ADD_PORT:
      return add_port(c->handle, c->slot, c->port);
    case SW_API_REMOVE_PORT:
      return remove_port(c->handle);
    case SW_API_GET_FAR_SIDE: {
      TavroUnitCtx* dev = GetQnCtxFromHandle(c->handle);
      const int32_t slot = dev != nullptr ? SwCtx2Instance(dev) : -1;
      // The handle field is both input and output. 0 stands for no far side, and the call itself
      // still succeeds.
      c->handle = slot >= 0 ? SwFarQn(slot, dev) : 0;
      return 0;
    }
    case SW_API_GET_CONFIG:
      return SwitchGetConfigHandler(static_cast<TavroSwConfig*>(c->out));
    case SW_API_SET_CONFIG:
      return SwitchSetConfigHandler(static_cast<const TavroSwConfig*>(c->in));
    case SW_API_ADD_LDOMAIN:
      return SwitchAddLockedDomainHandler(static_cast<const TavroSwDomain*>(c->in));
    case SW_API_GET_LDOMAIN:
      return SwitchGetLockedDomainHandler(c->index, static_cast<TavroSwDomain*>(c->out));
    case SW_API_DEL_LDOMAIN:
      return SwitchDeleteLockedDomainHandler(static_cast<const TavroSwDomain*>(c->in));
    case SW_API_GET_STATISTICS:
      if (c->out == nullptr) return 1;
      std::memcpy(c->out, &sw->stats, sizeof sw->stats);
      return 0;
    default:
      return 1;
  }
}

// Passes a call to the stack task: 2 when the call fails.
int call(uint32_t code, SwApiCall* c) {
  // Preset, so that 2 also comes back when no handler filled in a result. The record lies on the
  // caller's stack and is read right after the call, which therefore has to be complete when it
  // returns.
  c->result = 2;
  if (TavroExtModuleAPICall(code, c, nullptr) != 0) return 2;
  return c->result;
}

// Compares with the task that ran create. The configuration functions use this to go straight to
// the handler when they are already on that task.
bool on_stack_task() { return sw != nullptr && rtems_task_self() == sw->task; }

// Also forgets a replaced write function, which a shutdown keeps.
void reset_switch() {
  if (sw != nullptr) {
    SwContext* s = sw;
    sw = nullptr;
    destroy(s);
  }
  ulSwitchTimerInterval = 0;
  g_write = nullptr;
}

}  // namespace

BSP_STARTUP_ENTRY(routing_switch, "switch", 70, nullptr, reset_switch);

// ---- handlers -------------------------------------------------------------------------------

int SwitchCbHandlerGlobal(uint32_t event, void* arg, uintptr_t user) {
  switch (event) {
    case TAVRO_EXT_INIT: {
      // user holds the address of a record on TavroSwInit's stack, valid only while that call
      // lasts; the result travels back through it.
      SwInitCall* c = reinterpret_cast<SwInitCall*>(user);
      if (c != nullptr) c->result = create(c->params);
      return 1;
    }
    case TAVRO_EXT_SHUTDOWN:
      // The result is dropped, so with a device still running this event leaves the switch as it
      // is.
      SwitchShutdownHandler();
      return 0;
    case TAVRO_EXT_API: {
      TavroExtApiArgs* a = static_cast<TavroExtApiArgs*>(arg);
      if (a == nullptr) return 0;
      // A tick carries no call record, so it is dealt with before a->in is looked at.
      if (a->code == SW_API_TICK) {
        if (sw != nullptr) SwitchTimerEventHandler();
        return 1;
      }
      // Codes outside the range are left unclaimed for other modules. The test relies on the
      // switch's codes lying between these two.
      if (a->code < SW_API_SHUTDOWN || a->code > SW_API_GET_STATISTICS) return 0;
      SwApiCall* c = static_cast<SwApiCall*>(a->in);
      if (c != nullptr) c->result = sw != nullptr ? api(a->code, c) : 2;
      return 1;
    }
    default:
      return 0;
  }
}

int SwitchCbHandlerDevice(uint32_t event, void* arg, uintptr_t) {
  if (sw == nullptr) return 0;
  switch (event) {
    case TAVRO_EXT_FRAME_RECEIVED: {
      TavroExtFrameReceived* e = static_cast<TavroExtFrameReceived*>(arg);
      if (e != nullptr && e->packet != nullptr) SwitchRcvHandler(e->packet);
      return 1;
    }
    case TAVRO_EXT_MODE_CHANGE: {
      TavroExtModeChange* m = static_cast<TavroExtModeChange*>(arg);
      if (m == nullptr || m->filter == nullptr) return 1;
      TavroUnitCtx* dev = GetQnCtxFromHandle(m->handle);
      // Widens the filter only for devices of the switch, and only when it already has a
      // KDI_FILTER_TAKES_PART bit; otherwise the requested mode stands.
      if (dev != nullptr && SwCtx2Instance(dev) >= 0 && (*m->filter & KDI_FILTER_TAKES_PART)) {
        *m->filter |= KDI_FILTER_LEARNING | KDI_FILTER_SEE_ALL;
      }
      return 1;
    }
    case TAVRO_EXT_STARTED:
    case TAVRO_EXT_STOPPED: {
      // The argument is the device's handle.
      const KdiHandle* h = static_cast<const KdiHandle*>(arg);
      TavroUnitCtx* dev = h != nullptr ? GetQnCtxFromHandle(*h) : nullptr;
      if (dev != nullptr) {
        if (event == TAVRO_EXT_STARTED) {
          device_started(dev);
        } else {
          device_stopped(dev);
        }
      }
      return 1;
    }
    default:
      return 0;
  }
}

// Needs sw to be set, which the caller tests. Candidates are settled before the write-back, so a
// group changed now can reach the file in the same tick.
void SwitchTimerEventHandler() {
  const uint32_t now = now_ticks();
  sw->group_ticks_seen = 1;
  for (int32_t k = 0; k < SW_SLOTS; ++k) {
    SwDomainSlot& d = sw->slots[k];
    if (d.length == SW_FREE) continue;
    ++sw->wr[k].age;
    for (uint32_t g = 0; g < SW_GROUPS; ++g) {
      // Ports of 0 mean no candidate. One is accepted when it is older than a timer interval: with
      // 100 ticks, a start of 0xFFFFFFF0 and a now of 0x60 differ by 112, so it is due.
      SwGroupCandidate& c = sw->cand[g][k];
      // Differences, so that the comparison holds across the wrap.
      if (c.ports == 0 || now - c.start <= ulSwitchTimerInterval) continue;
      if (d.group[g] != c.ports) {
        d.group[g] = c.ports;
        sw->wr[k].grp_dirty = 1;
        // The count of changes stops at 255 instead of wrapping to 0.
        if (sw->stats.group[g][k] != 255) ++sw->stats.group[g][k];
      }
      // Cleared even when the group already had these ports, so the next candidate starts afresh.
      c.ports = 0;
      c.retries = 0;
    }
  }
  // Free slots are included, so records marked as changed are written even if their slot has since
  // been emptied.
  for (int32_t k = 0; k < SW_SLOTS; ++k) write_back(k, now);
}

// Takes effect at once on an existing switch and is kept for the next creation; null goes back to
// KdiWritePacket.
void SwitchSetWriteFn(SwWriteFn fn) {
  g_write = fn;
  if (sw != nullptr) sw->write = fn != nullptr ? fn : KdiWritePacket;
}

// ---- the API functions ----------------------------------------------------------------------

int TavroSwInit(const TavroSwInitParams* params) {
  if (params == nullptr || params->port_count < 1 || params->groups < 0) return 1;
  // The preset 2 is what the caller gets if create was never reached.
  SwInitCall c{params, 2};
  if (TavroExtModuleRegister(SwitchCbHandlerGlobal, 0, reinterpret_cast<uintptr_t>(&c)) != 0) return 2;
  return c.result;
}

int TavroSwShutdown() {
  SwApiCall c{};
  return call(SW_API_SHUTDOWN, &c);
}

int TavroSwAddPort(KdiHandle handle, int32_t slot, const TavroSwPortParams* params) {
  // Refuses what can be judged without the switch. add_port tests the rest on the stack task: port
  // and group counts, duplicates and the device's state.
  if (handle == 0 || slot < 0 || slot >= SW_PORTS || params == nullptr || params->port < 0) return 1;
  if (params->type == TAVRO_SW_SIDE1 && params->side_arg < 0) return 1;
  SwApiCall c{};
  c.handle = handle;
  c.slot = slot;
  c.port = params;
  return call(SW_API_ADD_PORT, &c);
}

int TavroSwRemovePort(KdiHandle handle) {
  if (handle == 0) return 1;
  SwApiCall c{};
  c.handle = handle;
  return call(SW_API_REMOVE_PORT, &c);
}

KdiHandle TavroSwGetFarSide(KdiHandle handle) {
  SwApiCall c{};
  c.handle = handle;
  // The caller gets 0 for a failed call as well as for a missing far side.
  if (call(SW_API_GET_FAR_SIDE, &c) != 0) return 0;
  return c.handle;
}

int TavroSwGetConfig(TavroSwConfig* out) {
  if (out == nullptr) return 1;
  if (on_stack_task()) return SwitchGetConfigHandler(out);
  // Without a switch the file is read directly. out holds the defaults first, so a file that is
  // not valid gives 0 with defaults, and a failed open gives 7 with defaults.
  if (sw == nullptr) {
    *out = SwitchDefaultConfig();
    SwFileRec f{};
    int r = SwitchFileInit(&f, SW_FILE_ID, stackInitGlobals.w[TAVRO_IP_FILE_VERSION], CFG_KIND_SWITCH);
    if (r != 0) {
      if (f.file != nullptr) OssiFileClose(f.file);
      return 7;
    }
    if (f.valid) SwitchFileConfigRead(&f, out);
    if (f.file != nullptr) OssiFileClose(f.file);
    return 0;
  }
  SwApiCall c{};
  c.out = out;
  return call(SW_API_GET_CONFIG, &c);
}

int TavroSwSetConfig(const TavroSwConfig* config) {
  if (config == nullptr) return 1;
  if (on_stack_task()) return SwitchSetConfigHandler(config);
  // Without a switch the file is written directly, and recreated first when it is not valid. Each
  // step runs only while r is 0, so the first failure is returned, and an open file is closed
  // either way.
  if (sw == nullptr) {
    SwFileRec f{};
    int r = SwitchFileInit(&f, SW_FILE_ID, stackInitGlobals.w[TAVRO_IP_FILE_VERSION], CFG_KIND_SWITCH);
    if (r == 0 && !f.valid) r = SwitchFileRecreate(&f, SW_FILE_ID, CFG_KIND_SWITCH, 0);
    if (r == 0) r = SwitchFileUpdateGlbCfgRec(&f, config);
    for (int32_t p = 0; r == 0 && p < SW_PORTS; ++p) r = SwitchFileUpdateInstCfgRec(&f, config, p);
    if (r == 0) r = SwitchFileSync(&f, 1);
    if (f.file != nullptr) OssiFileClose(f.file);
    return r;
  }
  SwApiCall c{};
  c.in = config;
  return call(SW_API_SET_CONFIG, &c);
}

int TavroSwAddLockedDomain(const TavroSwDomain* domain) {
  // A bad length is refused here, before the stack task is involved.
  if (domain == nullptr || !sw_domain_length_ok(domain->length)) return 1;
  SwApiCall c{};
  c.in = domain;
  return call(SW_API_ADD_LDOMAIN, &c);
}

int TavroSwGetLockedDomain(int32_t index, TavroSwDomain* out) {
  if (out == nullptr || index < 0 || index >= TAVRO_SW_LOCKED_DOMAINS) return 1;
  SwApiCall c{};
  c.index = index;
  c.out = out;
  return call(SW_API_GET_LDOMAIN, &c);
}

int TavroSwDeleteLockedDomain(const TavroSwDomain* domain) {
  if (domain == nullptr || !sw_domain_length_ok(domain->length)) return 1;
  SwApiCall c{};
  c.in = domain;
  return call(SW_API_DEL_LDOMAIN, &c);
}

int TavroSwGetStatistics(SwStatistics* out) {
  if (out == nullptr) return 1;
  SwApiCall c{};
  c.out = out;
  return call(SW_API_GET_STATISTICS, &c);
}

int TavroSwResetConfig() {
  // Refused while a switch exists, as its context holds this file.
  if (sw != nullptr) return 3;
  CfgFileFlush(OSSI_WAIT_FOREVER);
  const int r = OssiFileRemove(SW_FILE_ID, 0, 0);
  // A file that does not exist counts as already reset.
  return r == OSSI_OK || r == OSSI_ENOENT ? 0 : 8;
}
