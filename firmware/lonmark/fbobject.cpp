/*
 * Shared plumbing for functional blocks on a node: a table of rows becomes network variables,
 * whose indices are then used to look up slots and send values. Status requests and polls are
 * answered from data the caller supplies. Timers do no work when they expire; they post an event
 * to the owning thread, which then asks whether the timer is really due. Mutex helpers let several
 * threads set up one module lock on first use and hold it by scope.
 */
#include "firmware/lonmark/fbobject.h"

#include <cstdio>
#include <cstring>

#include "firmware/lonmark/snvt.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "platform/executive/executive.h"

namespace {

constexpr int kNotRunning = 14;  // TavroSendPacket: the device does not run

// The text with its "%d" places filled in order with the first n values.
void format_selfdoc(char* out, size_t size, const char* text, int n, const int32_t* values) {
  size_t at = 0;
  int used = 0;
  for (const char* p = text; *p != 0 && at + 1 < size; ++p) {
    if (p[0] == '%' && p[1] == 'd' && used < n) {
      // snprintf returns the length it wanted, which can pass the end, so the position is clamped
      // to the last byte to leave room for the terminator. "@%d.%d" with 3 and 7 gives "@3.7".
      at += size_t(std::snprintf(out + at, size - at, "%d", int(values[used++])));
      if (at >= size) at = size - 1;
      ++p;
    } else {
      out[at++] = *p;
    }
  }
  out[at] = 0;
}

// The FbTimer itself is the callback's argument, so it must stay at the same address while armed.
void timer_fired(OssiTimerId, void* user) {
  auto* t = static_cast<FbTimer*>(user);
  _OssiEventSend(t->thread, t->event);
}

}  // namespace

int FbCreateNvs(KdiHandle node, const FbNvRow* rows, size_t count, uint32_t options, int32_t object_index,
                int32_t* index, uint16_t* entry) {
  // Slots left out by an option, or not reached after a failure, keep -1, which the lookup and
  // send functions reject.
  for (size_t s = 0; s < count; ++s) index[s] = -1;
  for (size_t s = 0; s < count; ++s) {
    const FbNvRow& row = rows[s];
    entry[s] = row.nvEntry;
    if (row.option != 0 && (options >> row.option & 1) == 0) continue;
    TavroNvExtension ext{};
    ext.flags = 0x4 | 0x8;  // name and self-documentation
    std::snprintf(ext.name, sizeof ext.name, "%s", row.nvName);
    // A row with two arguments names other slots by their NV index, so those slots must come
    // earlier in the table; a later one would still read -1.
    const int32_t args[2] = {row.sdArgs == 2 ? index[row.sdSlot[0]] : object_index,
                             row.sdArgs == 2 ? index[row.sdSlot[1]] : 0};
    format_selfdoc(ext.description, sizeof ext.description, row.selfdoc, row.sdArgs == 0 ? 0 : row.sdArgs, args);
    const uint32_t snvt = fb_snvt_index(row.snvtDesc);
    // Bits 6 to 10 of the entry carry the value's size: a 2-byte type puts 0x80 there. Rows
    // without a standard type keep the size from the table.
    if (snvt != 0) entry[s] = uint16_t((entry[s] & ~(0x1Fu << 6)) | (SNVT_get_size(snvt) & 0x1F) << 6);
    TavroNvAttributes attr = entry[s];
    TavroNvSnvtInfo info = row.snvtDesc;
    int32_t at = -1;
    if (TavroCreateNv(node, &at, row.nvArrayCnt, &attr, &info, &ext) != 0) return FB_ENOMEM;
    index[s] = at;
    // An array is created once from its first row; the following slots take consecutive indices,
    // so an array of 3 made at 10 fills 10, 11 and 12.
    for (size_t k = 1; k < row.nvArrayCnt && s + 1 < count; ++k) {
      ++s;
      index[s] = at + int32_t(k);
      entry[s] = entry[s - 1];
    }
  }
  return FB_OK;
}

int FbFindSlot(const int32_t* index, size_t count, int32_t nv_index) {
  // Without this test, -1 would match the first slot that was not made.
  if (nv_index < 0) return -1;
  for (size_t s = 0; s < count; ++s) {
    if (index[s] == nv_index) return int(s);
  }
  return -1;
}

int FbSendNv(KdiHandle node, int32_t nv_index, const uint8_t* data, size_t length) {
  if (nv_index < 0) return FB_EINVAL;
  TavroMsgOut* m = TavroInitNvOut(node, nullptr, int32_t(length), nv_index);
  if (m == nullptr) return FB_EOS;
  std::memcpy(TavroGetDataPointer(m), data, length);
  if (TavroSendPacket(m) != 0) {
    // A refused message still belongs to the caller.
    TavroFree(m);
    return FB_EOS;
  }
  TavroFlushPackets();
  return FB_OK;
}

int FbSendOutput(KdiHandle node, int32_t nv_index, const uint8_t* data, size_t length) {
  if (nv_index < 0) return FB_EINVAL;
  TavroMsgOut* m = TavroInitNvOut(node, nullptr, int32_t(length), nv_index);
  if (m == nullptr) return FB_ENOMEM;
  std::memcpy(TavroGetDataPointer(m), data, length);
  const int r = TavroSendPacket(m);
  if (r != 0) {
    TavroFree(m);
    // A stopped device counts as success here, unlike in FbSendNv.
    return r == kNotRunning ? FB_OK : FB_EOS;
  }
  TavroFlushPackets();
  return FB_OK;
}

void FbAnswerRequest(const SNVT_obj_request* request, SNVT_obj_status* status, bool enabled) {
  *status = {};
  status->object_id = request->object_id;
  switch (request->object_request) {
    case RQ_NORMAL:
    case RQ_DISABLED:
    case RQ_UPDATE_STATUS:
    case RQ_ENABLE:
      SNVT_obj_status_set(status, OBJ_ST_DISABLED, !enabled);
      break;
    case RQ_REPORT_MASK:
      // The mask marks which status bits can be reported, so it ignores the current enabled state.
      SNVT_obj_status_set(status, OBJ_ST_DISABLED, true);
      SNVT_obj_status_set(status, OBJ_ST_IN_ALARM, true);
      SNVT_obj_status_set(status, OBJ_ST_REPORT_MASK, true);
      break;
    default:
      SNVT_obj_status_set(status, OBJ_ST_INVALID_REQUEST, true);
      break;
  }
}

uint8_t FbTrailerSides(const void* packet) {
  const auto* in = static_cast<const TavroMsgIn*>(packet);
  // The trailer lies beyond frame_length, so the allocation must be large enough to hold it;
  // otherwise the answer is 0.
  if (in == nullptr || in->frame == nullptr || in->alloc_size < uint32_t(in->frame_length) + KDI_TRAILER_SIZE) return 0;
  return in->frame[in->frame_length + KDI_TRAILER_SIZE - 1];
}

void FbAnswerPoll(void* poll, const uint8_t* data, size_t length) {
  TavroRespOut* r = TavroAllocNvRespOut(static_cast<TavroMsgIn*>(poll), int32_t(length));
  if (r != nullptr) std::memcpy(TavroGetDataPointer(r), data, length);
}

int FbTimerCreate(FbTimer* t, OssiThreadId thread, uint32_t event) {
  *t = FbTimer{};
  t->thread = thread;
  t->event = event;
  if (_OssiTimerCreate(&t->id) != OSSI_OK) return FB_ENOMEM;
  t->made = true;
  return FB_OK;
}

int FbTimerDelete(FbTimer* t) {
  if (!t->made) return FB_OK;
  t->made = false;
  t->armed = false;
  return _OssiTimerDelete(t->id) == OSSI_OK ? FB_OK : FB_EOS;
}

int FbTimerArm(FbTimer* t, uint32_t ticks) {
  if (!t->made) return FB_EOS;
  if (ticks == 0) return FbTimerCancel(t);
  // The due time is stored before the timer starts, since it may expire before the call returns.
  t->due = rtems_clock_ticks_since_boot() + ticks;
  t->armed = true;
  if (_OssiTimerFireAfter(t->id, ticks, timer_fired, t) != OSSI_OK) {
    t->armed = false;
    return FB_EOS;
  }
  return FB_OK;
}

int FbTimerCancel(FbTimer* t) {
  if (!t->made) return FB_EOS;
  t->armed = false;
  return _OssiTimerCancel(t->id) == OSSI_OK ? FB_OK : FB_EOS;
}

bool FbTimerDue(FbTimer* t) {
  // The signed difference survives tick counter wrap: due 0x10 at tick 0xFFFFFFF8 gives -24, not
  // yet due. An event left over from a cancelled or rearmed timer is turned away here too.
  if (!t->armed || int32_t(rtems_clock_ticks_since_boot() - t->due) < 0) return false;
  t->armed = false;
  return true;
}

FbNoDispatch::FbNoDispatch() { _Thread_Disable_dispatch(); }
FbNoDispatch::~FbNoDispatch() { _Thread_Enable_dispatch(); }

FbMutexLock::FbMutexLock(bool ready, OssiMutexId mutex)
    : mutex_(mutex), held_(ready && _OssiMutexObtain(mutex, OSSI_WAIT_FOREVER) == OSSI_OK) {}

FbMutexLock::~FbMutexLock() {
  if (held_) _OssiMutexRelease(mutex_);
}

int FbModuleMutexMake(FbModuleMutex* m) {
  for (;;) {
    {
      // Testing and claiming the state must be one step, or two threads could both create the
      // mutex. The guard ends before the creation and the delay.
      FbNoDispatch guard;
      if (m->state == FbModuleMutex::State::Ready) return 0;
      if (m->state == FbModuleMutex::State::None) {
        m->state = FbModuleMutex::State::Creating;
        break;
      }
    }
    _OssiThreadDelay(1);
  }
  if (_OssiMutexCreate(&m->id, 1) != OSSI_OK) {
    // Going back to None lets a waiting thread, or a later call, try again.
    m->state = FbModuleMutex::State::None;
    return FB_ENOMEM;
  }
  m->state = FbModuleMutex::State::Ready;
  return 0;
}
