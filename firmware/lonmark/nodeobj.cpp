/*
 * Keeps one record per node handle in a list and runs that node's own network variables: object
 * requests and status, alarms, time, date events, heartbeat and file transfer. TavroNodeObjInit
 * creates the variables and the record, callers register their functions, and TavroNodeObjStart
 * opens the file client and begins sending. Incoming packets enter through TavroNodeObjPacketIn,
 * which finds the record and slot and passes them to handle_nv or the file client. The records
 * share one module mutex, which the public calls that use them take first; timers just send
 * events, and their work is done in the matching event handlers.
 */
#include "firmware/lonmark/nodeobj.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "platform/executive/executive.h"

namespace {

// Options as bits of the creation mask.
enum : uint8_t { OPT_CONFIG = 1, OPT_TIME = 2, OPT_FT = 3, OPT_ALARM = 4, OPT_DATE = 5, OPT_CONFIG_HB = 6 };

// Packs the type number above 7 flag bits: type 2 with flags 0x39 gives 0x100 + 0x39 = 0x139.
// Flags must stay below 0x80 or they would run into the type.
constexpr uint16_t desc(uint32_t snvt, uint32_t flags) { return uint16_t(snvt << 7 | flags); }

// The row order is the slot order used for nv, entry and the cases in handle_nv, so a row can't be
// moved without its slot constant. The first two rows have option 0 and exist on each node.
constexpr FbNvRow kRows[NODEOBJ_NV_COUNT] = {
    {"nviRequest", desc(SNVT_OBJ_REQUEST, 0x39), 0x20, "@0|1", 0, {0, 0}, 0, 0},
    {"nvoStatus", desc(SNVT_OBJ_STATUS, 0x39), 0x30, "@0|2", 0, {0, 0}, 0, 0},
    {"nviTimeSet", desc(SNVT_TIME_STAMP, 0x39), 0x20, "@0|3", 0, {0, 0}, OPT_TIME, 0},
    {"nviFileReq", desc(SNVT_FILE_REQ, 0x39), 0x20, "@0|5", 0, {0, 0}, OPT_FT, 0},
    {"nvoFileStat", desc(SNVT_FILE_STATUS, 0x39), 0x30, "@0|6", 0, {0, 0}, OPT_FT, 0},
    {"nviFilePos", desc(SNVT_FILE_POS, 0x39), 0x20, "@0|7", 0, {0, 0}, OPT_FT, 0},
    {"nvoAlarm_2", desc(SNVT_ALARM_2, 0x39), 0x30, "@0|9", 0, {0, 0}, OPT_ALARM, 0},
    {"nvoAlarm", desc(SNVT_ALARM, 0x39), 0x30, "@0|4", 0, {0, 0}, OPT_ALARM, 0},
    {"nviDateEvent", desc(SNVT_DATE_EVENT, 0x39), 0x20, "@0|10", 0, {0, 0}, OPT_DATE, 0},
    {"nvoDateResync", desc(SNVT_SWITCH, 0x39), 0x30, "@0|11", 0, {0, 0}, OPT_DATE, 0},
    {"nciMaxStsSendT", desc(SNVT_ELAPSED_TM, 0x79), 0x20, "&2,1,0\x80,22;", 0, {0, 0}, OPT_CONFIG_HB, 0},
    {"nciNodeMajVer", desc(0, 0x7B), 0x60, "&1,0,0\x84,167;", 0, {0, 0}, OPT_CONFIG, 0},
    {"nciNodeMinVer", desc(0, 0x7B), 0x60, "&1,0,0\xA4,168;", 0, {0, 0}, OPT_CONFIG, 0},
};

constexpr uint8_t kMajorVersion = 2;
constexpr uint8_t kMinorVersion = 0;

// Handler for one object index of the node. An index occurs at most once per node, and index 0 is
// the node's own entry.
struct ReqEntry {
  ReqEntry* next;
  uint16_t object_index;
  TavroNodeObjReqFn fn;
  uintptr_t user;
};

// Holds callbacks of two kinds under a generic function type. The list tells the real type, and
// the call must cast back to it: date_fns hold date event functions, ack_fns alarm acknowledge
// functions.
struct CbEntry {
  CbEntry* next;
  void (*fn)();
  uintptr_t user;
};

// One raised alarm. The active and reported lists hold separate copies, so removing it from one
// leaves the other intact.
struct AlarmEntry {
  AlarmEntry* next;
  OssiTimeval raised;
  TavroNodeObjAlarm alarm;
};

struct NodeObj {
  NodeObj* next;
  KdiHandle node;
  TavroNodeObjInitRec init;
  ReqEntry* req_fns;  // newest first
  int32_t hb_cursor;  // object index whose status went out last, -1 none
  CbEntry* date_fns;
  CbEntry* ack_fns;
  TavroFtClient* ft;
  OssiTimerId hb_timer;
  bool hb_timer_made;
  // Compared with the clock when the heartbeat event arrives, to spot an event left over from an
  // earlier arming.
  uint32_t hb_due;    // tick of the armed heartbeat
  bool hb_armed;
  // This value and those below it keep the last contents of their network variables, so that polls
  // can be answered.
  SNVT_obj_request last_request;
  SNVT_obj_status status;
  SNVT_alarm_2 alarm2;
  SNVT_alarm alarm;
  SNVT_date_event date_event;
  SNVT_switch resync;
  // Network variable index by slot, negative when the slot's option was not chosen.
  int32_t nv[NODEOBJ_NV_COUNT];
  uint16_t entry[NODEOBJ_NV_COUNT];
  // Alarms raised and not yet cleared by their source.
  AlarmEntry* active;
  // Alarms shown to the network. An entry leaves when it is acknowledged after its source has
  // cleared it, so this list can hold alarms that are no longer active.
  AlarmEntry* reported;
  bool started;
  bool disabled;
  TavroNodeObjResetFn reset_fn;
  uintptr_t reset_user;
  bool reset_complete;
  // While set, polls of nvoStatus get no answer.
  bool reset_in_progress;
  TavroNodeObjDateResyncFn resync_fn;
  uintptr_t resync_user;
};

NodeObj* g_objs;
FbModuleMutex g_mutex;
uint8_t g_alarm_seq;  // shared by every node object

// The module's mutex for a scope.
struct Lock : FbMutexLock {
  Lock() : FbMutexLock(g_mutex.ready(), g_mutex.id) {}
};

int make_mutex() { return FbModuleMutexMake(&g_mutex); }

// The caller must hold the module mutex, and the result is good for as long as it does.
NodeObj* find(KdiHandle node) {
  for (NodeObj* o = g_objs; o != nullptr; o = o->next) {
    if (o->node == node) return o;
  }
  return nullptr;
}

NodeObj* owner_of(const TavroFtClient* c) {
  for (NodeObj* o = g_objs; o != nullptr; o = o->next) {
    // The null test matters: records without a file client hold null too and would otherwise
    // match.
    if (o->ft == c && c != nullptr) return o;
  }
  return nullptr;
}

// Decides which alarms count as the same: type, priority, object and the whole description field.
// Value, limit, location and time don't count, so raising an alarm again with a new value replaces
// the old entry.
bool same_alarm(const TavroNodeObjAlarm& a, const TavroNodeObjAlarm& b) {
  return a.alarm_type == b.alarm_type && a.priority_level == b.priority_level && a.object_index == b.object_index &&
         std::memcmp(a.description, b.description, sizeof a.description) == 0;
}

// Frees each matching entry. The alarm passed in must not be part of an entry in this list,
// because it is still compared after a match has been freed.
void remove_alarm(AlarmEntry** list, const TavroNodeObjAlarm& a) {
  for (AlarmEntry** p = list; *p != nullptr;) {
    if (same_alarm((*p)->alarm, a)) {
      AlarmEntry* gone = *p;
      *p = gone->next;
      std::free(gone);
    } else {
      p = &(*p)->next;
    }
  }
}

bool has_alarm(const AlarmEntry* list, const TavroNodeObjAlarm& a) {
  for (; list != nullptr; list = list->next) {
    if (same_alarm(list->alarm, a)) return true;
  }
  return false;
}

bool has_alarm_of(const AlarmEntry* list, uint16_t object_index) {
  for (; list != nullptr; list = list->next) {
    if (list->alarm.object_index == object_index) return true;
  }
  return false;
}

void free_alarms(AlarmEntry* list) {
  while (list != nullptr) {
    AlarmEntry* n = list->next;
    std::free(list);
    list = n;
  }
}

template <typename T>
void free_list(T* list) {
  while (list != nullptr) {
    T* n = list->next;
    std::free(list);
    list = n;
  }
}

void send(NodeObj* o, int slot, const uint8_t* data, size_t length) { FbSendNv(o->node, o->nv[slot], data, length); }

// Used for sending as well as for polls, so both give the same 6 bytes. The last flag byte is the
// one that is not mirrored.
void status_net(const SNVT_obj_status& s, uint8_t* net) {
  snvt_put16(net, s.object_id);
  net[2] = snvt_mirror(s.flags[0]);
  net[3] = snvt_mirror(s.flags[1]);
  net[4] = snvt_mirror(s.flags[2]);
  net[5] = s.flags[3];
}

void send_status(NodeObj* o) {
  uint8_t net[6];
  status_net(o->status, net);
  send(o, NODEOBJ_NVO_STATUS, net, sizeof net);
}

// ---- heartbeat --------------------------------------------------------------------------
void hb_fired(OssiTimerId, void* user) {
  auto* o = static_cast<NodeObj*>(user);
  // The timer callback takes no lock and sends no status; it wakes the event thread, which calls
  // TavroNodeObjHandleHbEvent.
  _OssiEventSend(o->init.event_thread, o->init.hb_event);
}

// Starts the interval afresh. A zero interval, or one that can't be converted, leaves the
// heartbeat off until a new value is set.
void arm_heartbeat(NodeObj* o) {
  if (!o->hb_timer_made) return;
  _OssiTimerCancel(o->hb_timer);
  o->hb_armed = false;
  uint32_t ticks = 0;
  if (SNVT_elapsed_tm2OssiInterval(&ticks, &o->init.max_sts_send_t) != 0 || ticks == 0) return;
  o->hb_due = rtems_clock_ticks_since_boot() + ticks;
  o->hb_armed = true;
  _OssiTimerFireAfter(o->hb_timer, ticks, hb_fired, o);
}

// Also called after a request has been answered, so a status that was just sent puts off the next
// heartbeat by a full interval.
void rearm_if_started(NodeObj* o) {
  if (o->init.opt_heartbeat && o->started) arm_heartbeat(o);
}

// ---- alarms -----------------------------------------------------------------------------
uint32_t rank(uint8_t priority) {
  // Larger means more urgent: 4 gives 996, 200 gives 800, and 254 gives 746, while 0 to 3 give
  // just 1 to 4. So 4 comes first, 254 ranks above 3, and 0xFF, the mark for no alarm, comes last.
  if (priority == 0xFF) return 0;
  if (priority < 4) return 1u + priority;
  return 1000u - priority;
}

// Sends the most urgent reported alarm of exactly this object in nvoAlarm. Unlike in send_alarm2,
// index 0 means object 0 here and not the whole node.
void send_alarm(NodeObj* o, uint16_t object_index) {
  if (!o->init.opt_alarms) return;
  const AlarmEntry* pick = nullptr;
  for (const AlarmEntry* e = o->reported; e != nullptr; e = e->next) {
    if (e->alarm.object_index != object_index) continue;
    // The strict comparison keeps the first of equals, and as new alarms are put at the head, that
    // is the newest one.
    if (pick == nullptr || rank(e->alarm.priority_level) > rank(pick->alarm.priority_level)) pick = e;
  }
  if (pick == nullptr) {
    // With nothing to report an empty record goes out, which replaces the last alarm at the
    // listeners.
    o->alarm = {};
    o->alarm.priority_level = 0xFF;
  } else {
    SNVT_time_stamp ts{};
    if (OssiTimeval2SNVT_time_stamp(&ts, &pick->raised) == 0) {
      const TavroNodeObjAlarm& a = pick->alarm;
      std::memcpy(o->alarm.location, a.location, 6);
      o->alarm.object_id = a.object_index;
      o->alarm.alarm_type = a.alarm_type;
      o->alarm.priority_level = a.priority_level;
      o->alarm.index_to_SNVT = a.index_to_snvt;
      std::memcpy(o->alarm.value, a.value, 4);
      std::memcpy(o->alarm.alarm_limit, a.alarm_limit, 4);
      o->alarm.year = uint16_t(ts.year);
      o->alarm.month = ts.month;
      o->alarm.day = ts.day;
      o->alarm.hour = ts.hour;
      o->alarm.minute = ts.minute;
      o->alarm.second = ts.second;
      o->alarm.millisecond = uint16_t(pick->raised.tv_usec / 1000);
    }
  }
  uint8_t net[29];
  SNVT_hton(SNVT_ALARM, &o->alarm, net);
  send(o, NODEOBJ_NVO_ALARM, net, sizeof net);
}

// Sends one nvoAlarm_2 record, either an alarm or, for a null entry, a marker with no time. It is
// built in o->alarm2 itself, so a later poll gets the last record sent.
void send_alarm2_record(NodeObj* o, const AlarmEntry* e, uint8_t marker_type) {
  SNVT_alarm_2& r = o->alarm2;
  r = {};
  if (e == nullptr) {
    r.alarm_type = marker_type;
    r.priority_level = 0xFF;
    r.alarm_time = 0xFFFFFFFFu;
    r.milliseconds = 0xFFFF;
  } else {
    r.alarm_type = e->alarm.alarm_type;
    r.priority_level = e->alarm.priority_level;
    std::memcpy(r.description, e->alarm.description, 22);
    // Times are sent relative to the base. A clock that is still before it would give a negative
    // value, so the time is marked as unknown instead.
    if (e->raised.tv_sec >= NODEOBJ_ALARM_TIME_BASE) {
      r.alarm_time = e->raised.tv_sec - NODEOBJ_ALARM_TIME_BASE;
      r.milliseconds = uint16_t(e->raised.tv_usec / 1000);
    } else {
      r.alarm_time = 0xFFFFFFFFu;
      r.milliseconds = 0xFFFF;
    }
  }
  // One byte, so 255 is followed by 0. Since the nodes share the counter, the records of a single
  // node can show gaps.
  r.sequence_number = g_alarm_seq++;
  uint8_t net[31];
  SNVT_hton(SNVT_ALARM_2, &r, net);
  send(o, NODEOBJ_NVO_ALARM_2, net, sizeof net);
}

// object_index 0: every object.
void send_alarm2(NodeObj* o, uint16_t object_index) {
  if (!o->init.opt_alarms) return;
  // The count comes first because the opening marker must precede the alarms. No alarm sends one
  // empty record, one alarm goes alone, and three alarms take five records: marker 0xF3, the
  // alarms, marker 0xF4.
  int n = 0;
  for (const AlarmEntry* e = o->reported; e != nullptr; e = e->next) {
    if (object_index == 0 || e->alarm.object_index == object_index) ++n;
  }
  if (n == 0) {
    send_alarm2_record(o, nullptr, 0);
    return;
  }
  if (n > 1) send_alarm2_record(o, nullptr, 0xF3);
  for (const AlarmEntry* e = o->reported; e != nullptr; e = e->next) {
    if (object_index == 0 || e->alarm.object_index == object_index) send_alarm2_record(o, e, 0);
  }
  if (n > 1) send_alarm2_record(o, nullptr, 0xF4);
}

// ---- requests ---------------------------------------------------------------------------
ReqEntry* find_req(NodeObj* o, uint16_t object_index) {
  for (ReqEntry* e = o->req_fns; e != nullptr; e = e->next) {
    if (e->object_index == object_index) return e;
  }
  return nullptr;
}

void set(SNVT_obj_status* s, int flag, bool on) { SNVT_obj_status_set(s, flag, on); }

// Handler for object 0, registered by TavroNodeObjInit. It works out the node's own answer, then
// asks the other registered objects and merges their flags into it. The node is looked up by
// handle because the user value is unused.
int own_request(KdiHandle node, const SNVT_obj_request* rq, SNVT_obj_status* st, uintptr_t) {
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  *st = {};
  st->object_id = rq->object_id;
  const uint8_t r = rq->object_request;
  switch (r) {
    case RQ_UPDATE_ALARM:
    case RQ_CLEAR_ALARM:
    case 11:
    case 12:
      set(st, OBJ_ST_INVALID_REQUEST, true);
      return 0;
    case RQ_RESET:
      if (o->reset_fn == nullptr) {
        set(st, OBJ_ST_INVALID_REQUEST, true);
        return 0;
      }
      // Set before the call so that the state already holds while the reset function runs. If that
      // function returns 0, the reset is still going on and the flag stays set. A reset is not
      // passed on to the other objects.
      o->reset_in_progress = true;
      o->reset_complete = o->reset_fn(node, o->reset_user) != 0;
      set(st, OBJ_ST_RESET_COMPLETE, o->reset_complete);
      if (o->reset_complete) o->reset_in_progress = false;
      return 0;
    case RQ_NORMAL:
    case RQ_ENABLE:
      o->disabled = false;
      break;
    case RQ_DISABLED:
      o->disabled = true;
      break;
    case RQ_UPDATE_STATUS:
      break;
    // For this request a set flag means that the node supports it, not that the condition holds
    // now. That is why the live state further down is left out.
    case RQ_REPORT_MASK:
      set(st, OBJ_ST_INVALID_ID, true);
      set(st, OBJ_ST_INVALID_REQUEST, true);
      set(st, OBJ_ST_DISABLED, true);
      set(st, OBJ_ST_REPORT_MASK, true);
      set(st, OBJ_ST_IN_ALARM, o->init.opt_alarms != 0);
      set(st, OBJ_ST_RESET_COMPLETE, o->reset_fn != nullptr);
      break;
    case RQ_CLEAR_RESET:
      if (o->reset_fn != nullptr) {
        o->reset_complete = false;
      } else {
        set(st, OBJ_ST_INVALID_REQUEST, true);
      }
      break;
    default:
      set(st, OBJ_ST_INVALID_REQUEST, true);
      break;
  }
  if (r != RQ_REPORT_MASK) {
    // Object 0's own alarms; those of the other objects are added in the loop below, for status
    // updates.
    if (has_alarm_of(o->reported, 0)) set(st, OBJ_ST_IN_ALARM, true);
    set(st, OBJ_ST_DISABLED, o->disabled);
    set(st, OBJ_ST_RESET_COMPLETE, o->reset_complete);
  }
  // Every other block gets the same request; the node reports the union.
  for (ReqEntry* e = o->req_fns; e != nullptr; e = e->next) {
    // Skipping index 0 keeps this function from calling itself.
    if (e->object_index == 0 || e->fn == nullptr) continue;
    SNVT_obj_request sub{e->object_index, r};
    SNVT_obj_status bs{};
    e->fn(node, &sub, &bs, e->user);
    // The two low bits of a block's first flag byte, and bits 1 and 3 of its third, are not
    // merged. A block that returns 0x05 in flags[0] adds just 0x04.
    st->flags[0] = uint8_t(st->flags[0] | (bs.flags[0] & ~0x03));
    st->flags[1] = uint8_t(st->flags[1] | bs.flags[1]);
    st->flags[2] = uint8_t(st->flags[2] | (bs.flags[2] & ~0x0A));
    if (r == RQ_UPDATE_STATUS && has_alarm_of(o->reported, e->object_index)) set(st, OBJ_ST_IN_ALARM, true);
    // One object that accepts the request is enough to make it valid for the node, even when the
    // node itself did not know the code. In a report mask the flag states support, so it must not
    // be cleared there.
    if (r != RQ_REPORT_MASK && !SNVT_obj_status_get(&bs, OBJ_ST_INVALID_REQUEST)) {
      set(st, OBJ_ST_INVALID_REQUEST, false);
    }
  }
  return 0;
}

// Passes a request to the object's handler, which writes straight into o->status. That still holds
// the previous answer, so a handler has to fill in the complete status itself.
void dispatch_request(NodeObj* o, const SNVT_obj_request& rq) {
  ReqEntry* e = find_req(o, rq.object_id);
  if (e == nullptr || e->fn == nullptr) {
    o->status = {};
    o->status.object_id = rq.object_id;
    set(&o->status, OBJ_ST_INVALID_ID, true);
    return;
  }
  SNVT_obj_request copy = rq;
  e->fn(o->node, &copy, &o->status, e->user);
  // Handlers don't know the alarm lists, so the flag is set for them here. Object 0 is left out
  // because own_request has already taken care of it.
  if (rq.object_id != 0) {
    const bool alarm = rq.object_request == RQ_REPORT_MASK ? o->init.opt_alarms != 0
                                                             : has_alarm_of(o->reported, rq.object_id);
    set(&o->status, OBJ_ST_IN_ALARM, alarm);
  }
}

// Handles a write to nviRequest. Alarm requests are served from the lists here and the others go
// to a handler; either way a status is sent and the heartbeat starts over.
void on_request(NodeObj* o, const uint8_t* d) {
  o->last_request.object_id = snvt_get16(d);
  o->last_request.object_request = d[2];
  const SNVT_obj_request rq = o->last_request;
  if (rq.object_request == RQ_UPDATE_ALARM) {
    send_alarm2(o, rq.object_id);
    send_alarm(o, rq.object_id);
  } else if (rq.object_request == RQ_CLEAR_ALARM) {
    // Acknowledges the reported alarms of one object. The callbacks hear about each of them, but
    // an alarm that is still active stays in the list.
    for (AlarmEntry** p = &o->reported; *p != nullptr;) {
      AlarmEntry* e = *p;
      if (e->alarm.object_index != rq.object_id) {
        p = &e->next;
        continue;
      }
      for (CbEntry* cb = o->ack_fns; cb != nullptr; cb = cb->next) {
        reinterpret_cast<TavroNodeObjAckAlarmFn>(cb->fn)(o->node, &e->alarm, cb->user);
      }
      // Checked after the callbacks, so one that clears its alarm gets it removed in this same
      // pass.
      if (!has_alarm(o->active, e->alarm)) {
        *p = e->next;
        std::free(e);
      } else {
        p = &e->next;
      }
    }
    send_alarm2(o, 0);
    send_alarm(o, 0);
  } else {
    dispatch_request(o, rq);
  }
  send_status(o);
  rearm_if_started(o);
}

// ---- date event and resync --------------------------------------------------------------
// 0 with the configuration word of nviDateEvent and whether it is bound.
int date_binding(NodeObj* o, uint16_t* word, bool* bound) {
  TavroNvConfig cfg{};
  if (TavroAccessNv(o->node, o->nv[NODEOBJ_NVI_DATE_EVENT], &cfg) != 0) return 13;
  *word = cfg.word;
  // The selector is the upper 14 bits of the word, and values from 0x3000 up mean unbound: 0xBFFC
  // gives 0x2FFF, bound, while 0xC000 gives 0x3000, unbound.
  const uint32_t selector = cfg.word >> 2;
  *bound = selector < 0x3000;
  return 0;
}

void send_resync(NodeObj* o) {
  const uint8_t net[2] = {o->resync.value, uint8_t(o->resync.state)};
  send(o, NODEOBJ_NVO_DATE_RESYNC, net, sizeof net);
}

void date_event_net(const SNVT_date_event& e, uint8_t* net) {
  snvt_put16(net, e.first);
  snvt_put16(net + 2, e.second);
  std::memcpy(net + 4, e.description, 22);
}

// Shared by network updates and local events, so listeners can't tell which source the date event
// came from.
void call_date_fns(NodeObj* o) {
  for (CbEntry* cb = o->date_fns; cb != nullptr; cb = cb->next) {
    reinterpret_cast<TavroNodeObjDateEventFn>(cb->fn)(o->node, &o->date_event, cb->user);
  }
}

// Asks for the current date event. If nviDateEvent is bound, the request goes over the network; if
// not, the local resync function is called instead.
int resync(NodeObj* o) {
  uint16_t word = 0;
  bool bound = false;
  if (int r = date_binding(o, &word, &bound); r != 0) return r;
  if (!bound) {
    if (o->resync_fn != nullptr) o->resync_fn(o->node, o->resync_user, word);
    return 0;
  }
  // First half of a pulse. When the completion of this send arrives, handle_nv sends the second
  // half, {200, 1}.
  o->resync = {0, 0};
  send_resync(o);
  return 0;
}

// ---- NV handlers ------------------------------------------------------------------------
void elapsed_net(const SNVT_elapsed_tm& t, uint8_t* net) { SNVT_hton(SNVT_ELAPSED_TM, &t, net); }

// Serves one packet for one slot: an update from the network, a poll, or the completion of our own
// send. The caller holds the mutex and confirms the packet afterwards.
void handle_nv(NodeObj* o, int slot, TavroMsgIn* in) {
  const uint8_t kind = in->head.kind;
  const bool update = kind == TAVRO_PK_NV_IN;
  const bool poll = kind == TAVRO_PK_NVPOLL_IN;
  // The cases below read data at fixed offsets and rely on this length check; an update of another
  // size changes nothing.
  const uint32_t length = fb_nv_length(o->entry[slot]);
  if (update && in->length != length) return;  // consumed, ignored
  const uint8_t* d = in->data;
  switch (slot) {
    case NODEOBJ_NVI_REQUEST:
      if (update) on_request(o, d);
      if (poll) {
        uint8_t net[3];
        SNVT_hton(SNVT_OBJ_REQUEST, &o->last_request, net);
        FbAnswerPoll(in, net, 3);
      }
      break;
    case NODEOBJ_NVO_STATUS:
      if (poll && !o->reset_in_progress) {
        uint8_t net[6];
        status_net(o->status, net);
        FbAnswerPoll(in, net, 6);
      }
      break;
    case NODEOBJ_NVI_TIME_SET:
      if (update) {
        // The new time is handed to the user and not stored here. Without a time_set function the
        // update has no effect.
        SNVT_time_stamp ts{int16_t(snvt_get16(d)), d[2], d[3], d[4], d[5], d[6]};
        OssiTimeval tv{};
        if (SNVT_time_stamp2OssiTimeval(&tv, &ts) == 0 && o->init.time_set != nullptr) o->init.time_set(o->node, &tv);
      } else if (poll) {
        // A poll returns the present clock time, not the value last written. If the clock can't be
        // read or converted, no answer is given.
        OssiTimeval now{};
        SNVT_time_stamp ts{};
        if (_OssiClockGetTOD(&now) == OSSI_OK && OssiTimeval2SNVT_time_stamp(&ts, &now) == 0) {
          uint8_t net[7];
          SNVT_hton(SNVT_TIME_STAMP, &ts, net);
          FbAnswerPoll(in, net, 7);
        }
      }
      break;
    case NODEOBJ_NVI_FILE_REQ:
      if (update) TavroFtClientNvReqUpd(o->ft, in);
      if (poll) TavroFtClientNvReqPoll(o->ft, in);
      break;
    case NODEOBJ_NVO_FILE_STAT:
      if (kind == TAVRO_PK_NV_OUT) TavroFtClientNvStatCompl(o->ft, in);
      if (poll) TavroFtClientNvStatPoll(o->ft, in);
      break;
    case NODEOBJ_NVI_FILE_POS:
      if (update) TavroFtClientNvPosUpd(o->ft, in);
      if (poll) TavroFtClientNvPosPoll(o->ft, in);
      break;
    case NODEOBJ_NVO_ALARM_2:
      if (poll) {
        uint8_t net[31];
        SNVT_hton(SNVT_ALARM_2, &o->alarm2, net);
        FbAnswerPoll(in, net, 31);
      }
      break;
    case NODEOBJ_NVO_ALARM:
      if (poll) {
        uint8_t net[29];
        SNVT_hton(SNVT_ALARM, &o->alarm, net);
        FbAnswerPoll(in, net, 29);
      }
      break;
    case NODEOBJ_NVI_DATE_EVENT:
      if (update) {
        // Same layout as date_event_net: 2 bytes, 2 bytes, then 22 of description, 26 in total.
        o->date_event.first = snvt_get16(d);
        o->date_event.second = snvt_get16(d + 2);
        std::memcpy(o->date_event.description, d + 4, 22);
        call_date_fns(o);
      } else if (poll) {
        uint8_t net[26];
        date_event_net(o->date_event, net);
        FbAnswerPoll(in, net, 26);
      }
      break;
    case NODEOBJ_NVO_DATE_RESYNC:
      // The state test ends the pulse: completion of {0, 0} sends {200, 1}, and completion of that
      // finds state 1 and sends nothing more.
      if (kind == TAVRO_PK_NV_OUT && o->resync.state == 0) {
        o->resync = {200, 1};
        send_resync(o);
      } else if (poll) {
        const uint8_t net[2] = {o->resync.value, uint8_t(o->resync.state)};
        FbAnswerPoll(in, net, 2);
      }
      break;
    case NODEOBJ_NCI_MAX_STS_SEND_T:
      if (update) {
        // A new interval from the network takes effect at once on a started node, after the user
        // has been told so that the value can be kept.
        o->init.max_sts_send_t = {snvt_get16(d), d[2], d[3], d[4], snvt_get16(d + 5)};
        if (o->init.max_sts_send_t_cb != nullptr) o->init.max_sts_send_t_cb(o->node, &o->init.max_sts_send_t);
        rearm_if_started(o);
      } else if (poll) {
        uint8_t net[7];
        elapsed_net(o->init.max_sts_send_t, net);
        FbAnswerPoll(in, net, 7);
      }
      break;
    case NODEOBJ_NCI_MAJ_VER:
    case NODEOBJ_NCI_MIN_VER:
      if (poll) {
        const uint8_t v = slot == NODEOBJ_NCI_MAJ_VER ? kMajorVersion : kMinorVersion;
        FbAnswerPoll(in, &v, 1);
      }
      break;
    default:
      break;
  }
}

// ---- the file transfer client's callbacks -------------------------------------------------
int ft_status_sender(TavroFtClient* c, const uint8_t* status, uintptr_t) {
  // The client passes no usable user value, so its node is found through the ft field. That field
  // is set after TavroFtClientOpen returns; a status sent from inside the open would be refused.
  NodeObj* o = owner_of(c);
  if (o == nullptr) return FB_EINVAL;
  return FbSendNv(o->node, o->nv[NODEOBJ_NVO_FILE_STAT], status, 27) == 0 ? 0 : FB_EOS;
}

void ft_timer(TavroFtClient* c, uintptr_t user) {
  auto* o = reinterpret_cast<NodeObj*>(user);
  // Ignores a client that is not, or no longer, the one this record holds.
  if (o == nullptr || o->ft != c) return;
  _OssiEventSend(o->init.event_thread, o->init.ft_event);
}

uint32_t options_of(const TavroNodeObjInitRec& init) {
  uint32_t m = 0;
  if (init.opt_config) m |= 1u << OPT_CONFIG;
  if (init.opt_time_set) m |= 1u << OPT_TIME;
  if (init.opt_file_transfer) m |= 1u << OPT_FT;
  if (init.opt_alarms) m |= 1u << OPT_ALARM;
  if (init.opt_date_event) m |= 1u << OPT_DATE;
  // The interval variable needs both options, so config with heartbeat sets bits 1 and 6, mask
  // 0x42. Heartbeat without config still runs, with the interval given at init.
  if (init.opt_config && init.opt_heartbeat) m |= 1u << OPT_CONFIG_HB;
  return m;
}

// Created together under one option; the date functions need both.
bool date_nvs(const NodeObj* o) { return o->nv[NODEOBJ_NVI_DATE_EVENT] >= 0 && o->nv[NODEOBJ_NVO_DATE_RESYNC] >= 0; }

// Puts the new entry at the head, so the latest registration is called first. The same pair may be
// added twice and is then called twice.
int add_cb(CbEntry** list, void (*fn)(), uintptr_t user) {
  auto* e = static_cast<CbEntry*>(std::calloc(1, sizeof(CbEntry)));
  if (e == nullptr) return FB_ENOMEM;
  e->fn = fn;
  e->user = user;
  e->next = *list;
  *list = e;
  return 0;
}

// Removes a single entry that matches both function and user value, so a pair registered twice has
// to be removed twice.
void remove_cb(CbEntry** list, void (*fn)(), uintptr_t user) {
  for (CbEntry** p = list; *p != nullptr; p = &(*p)->next) {
    if ((*p)->fn == fn && (*p)->user == user) {
      CbEntry* gone = *p;
      *p = gone->next;
      std::free(gone);
      return;
    }
  }
}

}  // namespace

// Tells the caller how many variables TavroNodeObjInit will create, using the same mask: 2 without
// options, 5 with file transfer alone.
int TavroNodeObjNvCnt(const TavroNodeObjInitRec* init) {
  if (init == nullptr) return 0;
  const uint32_t m = options_of(*init);
  int n = 0;
  for (const FbNvRow& row : kRows) {
    if (row.option == 0 || (m >> row.option & 1) != 0) ++n;
  }
  return n;
}

int TavroNodeObjInit(KdiHandle node, const TavroNodeObjInitRec* init) {
  if (node == 0 || init == nullptr) return FB_EINVAL;
  // File transfer can't work without its event and these six functions. Seek may be null.
  if (init->opt_file_transfer &&
      (init->ft_event == 0 || init->lookup == nullptr || init->count == nullptr || init->open == nullptr ||
       init->close == nullptr || init->read == nullptr || init->write == nullptr)) {
    return FB_EINVAL;
  }
  if (init->opt_heartbeat && init->hb_event == 0) return FB_EINVAL;
  auto* o = static_cast<NodeObj*>(std::calloc(1, sizeof(NodeObj)));
  if (o == nullptr) return FB_ENOMEM;
  o->node = node;
  // The record is copied, and the interval in the copy changes at run time, so the caller's
  // structure does not follow it.
  o->init = *init;
  o->hb_cursor = -1;
  // Filler values that polls return until a first request, status, alarm or date event replaces
  // them.
  o->last_request = {0xFFFF, 0xFF};
  o->status.object_id = 0xFFFF;
  std::memset(o->status.flags, 0xFF, sizeof o->status.flags);
  o->alarm2.priority_level = 0xFF;
  o->alarm2.alarm_time = 0xFFFFFFFFu;
  o->alarm2.milliseconds = 0xFFFF;
  o->alarm.priority_level = 0xFF;
  o->date_event.first = 0x7FFF;
  o->date_event.second = 0xFFFF;
  // Neither 0 nor 1, so a completion that arrives before the first resync can't set off the second
  // half of the pulse.
  o->resync = {0, int8_t(-1)};
  if (FbCreateNvs(node, kRows, NODEOBJ_NV_COUNT, options_of(*init), 0, o->nv, o->entry) != 0) {
    std::free(o);
    return FB_ENOMEM;
  }
  if (init->opt_heartbeat) {
    if (_OssiTimerCreate(&o->hb_timer) != OSSI_OK) {
      std::free(o);
      return FB_ENOMEM;
    }
    o->hb_timer_made = true;
  }
  if (int r = make_mutex(); r != 0) {
    if (o->hb_timer_made) _OssiTimerDelete(o->hb_timer);
    std::free(o);
    return r;
  }
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  // Linked in last, so other threads find the record only once its variables and timer exist.
  o->next = g_objs;
  g_objs = o;
  // This takes the module mutex again while it is held here, so the mutex must allow nesting by
  // its owner.
  return TavroNodeObjRegisterReqFn(node, 0, own_request, 0);
}

int TavroNodeObjStart(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  o->started = true;
  // The client is opened once; a second start keeps the one already there.
  if (o->init.opt_file_transfer && o->ft == nullptr) {
    TavroFtClientOpenRec rec{};
    rec.node = node;
    rec.timer_fn = ft_timer;
    rec.timer_user = reinterpret_cast<uintptr_t>(o);
    rec.status_fn = ft_status_sender;
    rec.count = o->init.count;
    rec.lookup = o->init.lookup;
    rec.open = o->init.open;
    rec.close = o->init.close;
    rec.seek = o->init.seek;
    rec.read = o->init.read;
    rec.write = o->init.write;
    rec.file_user = o->init.file_user;
    o->ft = TavroFtClientOpen(&rec);
    if (o->ft == nullptr) return FB_ENOMEM;
  }
  if (o->init.opt_heartbeat) arm_heartbeat(o);
  // With a reset function registered before the start, the node comes up reporting that its reset
  // is complete.
  if (o->reset_fn != nullptr) o->reset_complete = true;
  if (o->init.opt_date_event) resync(o);
  if (o->init.opt_alarms) {
    // Sent even with no alarm, in which case the empty records tell listeners that nothing is
    // pending.
    send_alarm(o, 0);
    send_alarm2(o, 0);
  }
  return 0;
}

int TavroNodeObjShutdown(KdiHandle node) {
  {
    Lock lock;
    if (!lock.ok()) return FB_EOS;
    NodeObj* o = find(node);
    if (o == nullptr) return FB_EINVAL;
    // The client and the timer go first because their callbacks hold a pointer to this record. If
    // either step fails the record stays listed, and as finished steps are marked, the call can be
    // repeated.
    if (o->ft != nullptr && TavroFtClientClose(o->ft) != 0) return FB_EOS;
    o->ft = nullptr;
    if (o->hb_timer_made && _OssiTimerDelete(o->hb_timer) != OSSI_OK) return FB_EOS;
    o->hb_timer_made = false;
    for (NodeObj** p = &g_objs; *p != nullptr; p = &(*p)->next) {
      if (*p == o) {
        *p = o->next;
        break;
      }
    }
    free_list(o->req_fns);
    free_list(o->date_fns);
    free_list(o->ack_fns);
    free_alarms(o->active);
    free_alarms(o->reported);
    std::free(o);
  }
  // The last record takes the module mutex with it.
  bool drop = false;
  {
    FbNoDispatch guard;
    // Done in a second scope because the mutex can't be deleted while the lock above holds it. The
    // state is cleared before the delete, so the mutex no longer counts as made when its id goes
    // away.
    if (g_objs == nullptr && g_mutex.ready()) {
      g_mutex.state = FbModuleMutex::State::None;
      drop = true;
    }
  }
  if (drop) _OssiMutexDelete(g_mutex.id);
  return 0;
}

// Resets just the file client; alarms, status and registered functions stay as they are.
int TavroNodeObjReset(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (o->ft != nullptr && TavroFtClientReset(o->ft) != 0) return FB_EOS;
  return 0;
}

// Returns 1 when the packet was taken and 0 when the caller should offer it elsewhere. Variable
// packets that are taken get confirmed here; messages are left to the file client.
int TavroNodeObjPacketIn(void* packet) {
  if (packet == nullptr) return 0;
  Lock lock;
  if (!lock.ok()) return 0;
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  switch (kind) {
    case TAVRO_PK_MSG_OUT:
    case TAVRO_PK_REQ_OUT:
    case TAVRO_PK_MSG_IN:
    case TAVRO_PK_REQ_IN:
    case TAVRO_PK_RESP_IN: {
      KdiHandle h = 0;
      if (kind == TAVRO_PK_MSG_OUT || kind == TAVRO_PK_REQ_OUT) {
        h = static_cast<TavroMsgOut*>(packet)->handle;
      } else if (kind == TAVRO_PK_RESP_IN && static_cast<TavroMsgIn*>(packet)->request != nullptr) {
        // A response is matched by the handle of the request it answers, which names the node that
        // asked.
        h = static_cast<TavroMsgIn*>(packet)->request->handle;
      } else {
        h = static_cast<TavroMsgIn*>(packet)->handle;
      }
      NodeObj* o = find(h);
      // Other users send messages on the same node, so the client has to recognise this one as its
      // own before it is consumed.
      if (o == nullptr || o->ft == nullptr || !TavroFtClientMsgClaim(o->ft, packet)) return 0;
      if (kind == TAVRO_PK_MSG_OUT || kind == TAVRO_PK_REQ_OUT) {
        TavroFtClientMsgCompl(o->ft, packet);
      } else if (kind == TAVRO_PK_RESP_IN) {
        TavroFtClientRespIn(o->ft, packet);
      } else {
        TavroFtClientMsgIn(o->ft, packet);
      }
      return 1;
    }
    case TAVRO_PK_NV_OUT:
    case TAVRO_PK_NV_IN:
    case TAVRO_PK_NVPOLL_IN: {
      int32_t nv_index = -1;
      KdiHandle h = 0;
      if (kind == TAVRO_PK_NV_OUT) {
        nv_index = static_cast<TavroMsgOut*>(packet)->nv_index;
        h = static_cast<TavroMsgOut*>(packet)->handle;
      } else {
        nv_index = static_cast<TavroMsgIn*>(packet)->nv_index;
        h = static_cast<TavroMsgIn*>(packet)->handle;
      }
      NodeObj* o = find(h);
      if (o == nullptr) return 0;
      // The node may have variables that belong to others; an index not found in our slots is left
      // to them.
      const int slot = FbFindSlot(o->nv, NODEOBJ_NV_COUNT, nv_index);
      if (slot < 0) return 0;
      handle_nv(o, slot, static_cast<TavroMsgIn*>(packet));
      TavroConfirmPacket(packet);
      return 1;
    }
    case TAVRO_PK_ONLINE:
    case TAVRO_PK_RESET_DONE: {
      NodeObj* o = find(static_cast<TavroIndication*>(packet)->handle);
      // The date may have changed while the node was away, so it is asked for again. Returning 0
      // lets others see the indication as well.
      if (o != nullptr && o->init.opt_date_event) resync(o);
      return 0;
    }
    case TAVRO_PK_RESET_BEGIN: {
      NodeObj* o = find(static_cast<TavroIndication*>(packet)->handle);
      // Transfers in progress don't outlive a node reset, so the client is put back as soon as the
      // reset begins.
      if (o != nullptr && o->ft != nullptr) TavroFtClientReset(o->ft);
      return 0;
    }
    default:
      return 0;
  }
}

// The caller passes its received event bits as they are; bits other than ft_event are ignored.
int TavroNodeObjHandleFtEvent(KdiHandle node, uint32_t bits) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if ((bits & o->init.ft_event) != 0 && o->ft != nullptr) TavroFtClientTimerExp(o->ft);
  return 0;
}

// Sends the status of one object per heartbeat. The due test uses a signed tick difference, so it
// survives counter overflow: now 5 and due 0xFFFFFFFE differ by 7 and count as due, while now 100
// and due 150 give -50 and are ignored.
int TavroNodeObjHandleHbEvent(KdiHandle node, uint32_t bits) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if ((bits & o->init.hb_event) == 0 || !o->init.opt_heartbeat) return 0;
  // A fire of a timer that was re-armed since is not the current one.
  if (!o->hb_armed || int32_t(rtems_clock_ticks_since_boot() - o->hb_due) < 0) return 0;
  o->hb_armed = false;
  if (o->req_fns != nullptr) {
    ReqEntry* next = nullptr;
    // The objects take turns in list order. With 0, 1 and 2 registered in that order, the
    // heartbeats report 2, 1, 0 and then 2 again. The cursor holds an index and not a pointer, so
    // an entry may be unregistered in between; the round then starts over.
    if (o->hb_cursor >= 0) {
      ReqEntry* cur = find_req(o, uint16_t(o->hb_cursor));
      if (cur != nullptr) next = cur->next;
    }
    if (next == nullptr) next = o->req_fns;
    o->hb_cursor = next->object_index;
    SNVT_obj_request rq{next->object_index, RQ_UPDATE_STATUS};
    if (next->fn != nullptr) next->fn(node, &rq, &o->status, next->user);
    set(&o->status, OBJ_ST_IN_ALARM, has_alarm_of(o->reported, next->object_index));
    send_status(o);
  }
  arm_heartbeat(o);
  return 0;
}

// The array needs NODEOBJ_NV_COUNT entries, and slots that were not created read 0xFFFF.
int TavroNodeObjGetNvIdx(KdiHandle node, uint16_t* out) {
  if (out == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  for (int s = 0; s < NODEOBJ_NV_COUNT; ++s) out[s] = o->nv[s] < 0 ? 0xFFFF : uint16_t(o->nv[s]);
  return 0;
}

int TavroNodeObjRegisterReqFn(KdiHandle node, uint16_t object_index, TavroNodeObjReqFn fn, uintptr_t user) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  // A handler can't be replaced in place; it has to be unregistered first. This covers index 0 as
  // well, which is taken from init on.
  if (find_req(o, object_index) != nullptr) return FB_EEXIST;
  auto* e = static_cast<ReqEntry*>(std::calloc(1, sizeof(ReqEntry)));
  if (e == nullptr) return FB_ENOMEM;
  *e = {o->req_fns, object_index, fn, user};
  o->req_fns = e;
  return 0;
}

// Succeeds even if the index was not registered.
int TavroNodeObjUnregisterReqFn(KdiHandle node, uint16_t object_index) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  for (ReqEntry** p = &o->req_fns; *p != nullptr; p = &(*p)->next) {
    if ((*p)->object_index == object_index) {
      ReqEntry* gone = *p;
      *p = gone->next;
      std::free(gone);
      break;
    }
  }
  return 0;
}

// There is one reset function per node and a new one replaces it. Null takes the support away, and
// reset requests are then answered as invalid.
int TavroNodeObjRegisterResetFn(KdiHandle node, TavroNodeObjResetFn fn, uintptr_t user) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  o->reset_fn = fn;
  o->reset_user = user;
  return 0;
}

int TavroNodeObjRegisterDateEventFn(KdiHandle node, TavroNodeObjDateEventFn fn, uintptr_t user) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr || fn == nullptr) return FB_EINVAL;
  return add_cb(&o->date_fns, reinterpret_cast<void (*)()>(fn), user);
}

int TavroNodeObjUnregisterDateEventFn(KdiHandle node, TavroNodeObjDateEventFn fn, uintptr_t user) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  remove_cb(&o->date_fns, reinterpret_cast<void (*)()>(fn), user);
  return 0;
}

int TavroNodeObjRegisterAckAlarmFn(KdiHandle node, TavroNodeObjAckAlarmFn fn, uintptr_t user) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr || fn == nullptr) return FB_EINVAL;
  return add_cb(&o->ack_fns, reinterpret_cast<void (*)()>(fn), user);
}

int TavroNodeObjUnregisterAckAlarmFn(KdiHandle node, TavroNodeObjAckAlarmFn fn, uintptr_t user) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  remove_cb(&o->ack_fns, reinterpret_cast<void (*)()>(fn), user);
  return 0;
}

// One function per node, called in place of the network request when nviDateEvent is not bound.
int TavroNodeObjRegisterDateResyncFn(KdiHandle node, TavroNodeObjDateResyncFn fn, uintptr_t user) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!date_nvs(o)) return FB_ENOTCONF;
  o->resync_fn = fn;
  o->resync_user = user;
  return 0;
}

// Raises an alarm in both lists and sends it. Raising it again replaces the old entries, which
// renews its time and values and moves it to the head.
int TavroNodeObjSetAlarm(KdiHandle node, const TavroNodeObjAlarm* alarm) {
  if (alarm == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!o->init.opt_alarms) return FB_ENOTCONF;
  OssiTimeval now{};
  if (_OssiClockGetTOD(&now) != OSSI_OK) return FB_EOS;
  // Both copies are allocated before a list is changed, so running out of memory leaves the alarms
  // as they were.
  auto* a = static_cast<AlarmEntry*>(std::calloc(1, sizeof(AlarmEntry)));
  auto* b = static_cast<AlarmEntry*>(std::calloc(1, sizeof(AlarmEntry)));
  if (a == nullptr || b == nullptr) {
    std::free(a);
    std::free(b);
    return FB_ENOMEM;
  }
  a->raised = b->raised = now;
  a->alarm = b->alarm = *alarm;
  remove_alarm(&o->active, *alarm);
  a->next = o->active;
  o->active = a;
  remove_alarm(&o->reported, *alarm);
  b->next = o->reported;
  o->reported = b;
  send_alarm(o, alarm->object_index);
  send_alarm2(o, 0);
  return 0;
}

// Ends the active state but leaves the alarm reported, so it is still sent until somebody
// acknowledges it.
int TavroNodeObjClearAlarm(KdiHandle node, const TavroNodeObjAlarm* alarm) {
  if (alarm == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!o->init.opt_alarms) return FB_ENOTCONF;
  remove_alarm(&o->active, *alarm);
  send_alarm(o, alarm->object_index);
  send_alarm2(o, 0);
  return 0;
}

int TavroNodeObjAckAlarm(KdiHandle node, const TavroNodeObjAlarm* alarm) {
  if (alarm == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!o->init.opt_alarms) return FB_ENOTCONF;
  // An active alarm can't be acknowledged away; the call succeeds without effect. So the order is
  // set, clear, acknowledge, and after the last step the alarm is gone from both lists.
  if (has_alarm(o->active, *alarm)) return 0;
  remove_alarm(&o->reported, *alarm);
  send_alarm(o, alarm->object_index);
  send_alarm2(o, 0);
  return 0;
}

// Unlike a network update, this does not call max_sts_send_t_cb. Before the start the value is
// just stored, and the heartbeat first uses it when the node starts.
int TavroNodeObjSetMaxStsSendT(KdiHandle node, const SNVT_elapsed_tm* value) {
  if (value == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!o->init.opt_heartbeat) return FB_ENOTCONF;
  o->init.max_sts_send_t = *value;
  rearm_if_started(o);
  return 0;
}

int TavroNodeObjGetMaxStsSendT(KdiHandle node, SNVT_elapsed_tm* out) {
  if (out == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!o->init.opt_heartbeat) return FB_ENOTCONF;
  *out = o->init.max_sts_send_t;
  return 0;
}

int TavroNodeObjDateResync(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!date_nvs(o)) return FB_ENOTCONF;
  return resync(o);
}

// Feeds in a date event from a local source, under the same lists of listeners as a network
// update.
int TavroNodeObjDateEvent(KdiHandle node, const uint8_t* description22, uint16_t first, uint16_t second) {
  if (description22 == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  NodeObj* o = find(node);
  if (o == nullptr) return FB_EINVAL;
  if (!date_nvs(o)) return FB_ENOTCONF;
  uint16_t word = 0;
  bool bound = false;
  if (int r = date_binding(o, &word, &bound); r != 0) return r;
  // A bound nviDateEvent gets its values from the network, so the local event is dropped and the
  // call still succeeds.
  if (bound) return 0;
  o->date_event.first = first;
  o->date_event.second = second;
  std::memcpy(o->date_event.description, description22, 22);
  call_date_fns(o);
  return 0;
}

// Null until a start with file transfer has opened the client. The pointer is good until the node
// is shut down.
TavroFtClient* TavroNodeObjFtClient(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return nullptr;
  NodeObj* o = find(node);
  return o != nullptr ? o->ft : nullptr;
}

namespace {
// A new power-on inside the same process: the records of the last board are gone.
// The records of the run before are freed (their timers and the stack's
// objects went with the executive).
void nodeobj_reset() {
  while (g_objs != nullptr) {
    NodeObj* o = g_objs;
    // The list moves on before the record is freed, because the link is inside it.
    g_objs = o->next;
    free_list(o->req_fns);
    free_list(o->date_fns);
    free_list(o->ack_fns);
    free_alarms(o->active);
    free_alarms(o->reported);
    std::free(o);
  }
  // Marked as not made, so the next TavroNodeObjInit creates a new mutex instead of using an id
  // from the earlier run.
  g_mutex.state = FbModuleMutex::State::None;
  g_alarm_seq = 0;
}
}  // namespace

BSP_STARTUP_ENTRY(lonmark_nodeobj, "nodeobj", 80, nullptr, nodeobj_reset);
