// What the LonMark functional blocks share: their result codes, the row of
// a block's NV table, the creation of a block's NVs in table order, the
// sending of an output and the lookup of a packet's NV among a block's.
// Each block is a module of its own with its record, its recursive mutex
// and its static tables; this module holds no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"

// Result codes of the blocks.
constexpr int FB_OK = 0;
constexpr int FB_ENOMEM = 12;    // no memory, or a timer, mutex or NV could not be created
constexpr int FB_EBUSY = 16;
constexpr int FB_EEXIST = 17;    // a request function of that object index is registered
constexpr int FB_ENOTBOUND = 19;
constexpr int FB_EINVAL = 22;    // bad argument, callback missing, no block of that node
constexpr int FB_ENOTCONF = 134; // the option is off
constexpr int FB_EOS = 10000;    // an OS call failed

// Dispatching off for a scope: what a block module's tasks share without
// its mutex (the mutex's own making, lists read by the tick).
struct FbNoDispatch {
  FbNoDispatch();
  ~FbNoDispatch();
  FbNoDispatch(const FbNoDispatch&) = delete;
  FbNoDispatch& operator=(const FbNoDispatch&) = delete;
};

// Holds a block module's mutex for a scope; ok() is false when the mutex is
// not made yet or could not be had.
class FbMutexLock {
 public:
  FbMutexLock(bool ready, OssiMutexId mutex);
  ~FbMutexLock();
  FbMutexLock(const FbMutexLock&) = delete;
  FbMutexLock& operator=(const FbMutexLock&) = delete;
  bool ok() const { return held_; }

 private:
  OssiMutexId mutex_;
  bool held_;
};

// A block module's mutex made by the first task that needs it; a task that
// comes while another makes it waits for the outcome.
struct FbModuleMutex {
  enum class State { None, Creating, Ready };
  OssiMutexId id{};
  volatile State state = State::None;
  bool ready() const { return state == State::Ready; }
};
// 0 once the mutex is there, FB_ENOMEM when it could not be made.
int FbModuleMutexMake(FbModuleMutex* m);

// Object request codes.
constexpr uint8_t RQ_NORMAL = 0;
constexpr uint8_t RQ_DISABLED = 1;
constexpr uint8_t RQ_UPDATE_STATUS = 2;
constexpr uint8_t RQ_SELF_TEST = 3;
constexpr uint8_t RQ_UPDATE_ALARM = 4;
constexpr uint8_t RQ_REPORT_MASK = 5;
constexpr uint8_t RQ_ENABLE = 7;
constexpr uint8_t RQ_CLEAR_ALARM = 10;
constexpr uint8_t RQ_CLEAR_RESET = 16;
constexpr uint8_t RQ_RESET = 17;

// One NV of a block.  snvtDesc: bits 7-14 the SNVT index, bits 0-6 the
// self-identification flags; nvEntry: the stack's NV attributes (bit 4
// output, bits 6-10 the length, filled from the SNVT size at creation).
// The self-documentation text is formatted with the block's values where
// sdArgs says so (0 none, 1 the object index, 2 two NV indices of the
// block: slots sdSlot[0] and sdSlot[1]).
struct FbNvRow {
  const char* nvName;
  uint16_t snvtDesc;
  uint16_t nvEntry;
  const char* selfdoc;
  uint8_t sdArgs;
  uint8_t sdSlot[2];
  uint8_t option;      // 0: created always; n: only when option n is on
  uint8_t nvArrayCnt;  // 0 for a single NV
};

constexpr uint32_t fb_snvt_index(uint16_t snvtDesc) { return (snvtDesc >> 7) & 0xFF; }
constexpr uint32_t fb_nv_length(uint16_t nvEntry) { return (nvEntry >> 6) & 0x1F; }

// Whether option n (1..31) is on: bit n of the mask.
// Creates the NVs of the rows in order; index[] gets the global NV index
// of each slot (-1 for one not created) and entry[] the attributes word
// with its length.  0, or 12 on the first failure (what was created stays).
int FbCreateNvs(KdiHandle node, const FbNvRow* rows, size_t count, uint32_t options, int32_t object_index,
                int32_t* index, uint16_t* entry);
// The slot of a global NV index among the block's, or -1.
int FbFindSlot(const int32_t* index, size_t count, int32_t nv_index);
// Sends an output of the node: 0; 22 for an NV not created; 10000 when no
// packet could be had or the stack refused it (the packet is freed).
int FbSendNv(KdiHandle node, int32_t nv_index, const uint8_t* data, size_t length);
// Answers an NV poll with the bytes (nothing when no response can be had).
void FbAnswerPoll(void* poll, const uint8_t* data, size_t length);

// Sends an output as the redundancy blocks do: 0, also when the stack
// refuses it because the node does not run (the packet is freed); 12 when
// no packet can be had; 10000 for another refusal; 22 for an NV not made.
int FbSendOutput(KdiHandle node, int32_t nv_index, const uint8_t* data, size_t length);

struct SNVT_obj_request;
struct SNVT_obj_status;
// The status a block answers an object request with, after it acted on
// it: the object id; for normal, disabled, update status and enable the
// disabled flag (not enabled); for report mask the flags a block sets
// (disabled, in alarm, report mask); for any other request invalid request.
void FbAnswerRequest(const SNVT_obj_request* request, SNVT_obj_status* status, bool enabled);

// The last status byte of the trailer behind a received packet's frame
// (on the redundant pair the ring sides it came from: bit 0 port 1, bit 1
// port 2); 0 when the packet has no trailer.
uint8_t FbTrailerSides(const void* packet);

// A block's one-shot timer.  Its routine only sends the event bit to the
// owner thread; an event of an expiry that was replaced or cancelled since
// is told apart by the due tick (FbTimerDue).
struct FbTimer {
  OssiTimerId id;
  bool made;
  bool armed;
  uint32_t due;
  OssiThreadId thread;
  uint32_t event;
};
// 0, or 12 when the timer cannot be made.
int FbTimerCreate(FbTimer* t, OssiThreadId thread, uint32_t event);
// 0, or 10000.
int FbTimerDelete(FbTimer* t);
// Arms the timer (replacing a pending expiry); 0 ticks cancels it.  0, or
// 10000 when the timer does not take it.
int FbTimerArm(FbTimer* t, uint32_t ticks);
int FbTimerCancel(FbTimer* t);
// True, and the timer no longer armed, when the event bit the owner got is
// this timer's current expiry.
bool FbTimerDue(FbTimer* t);

// The longest heartbeat time (nciMaxSendTime) the redundancy blocks take.
constexpr uint16_t RED_MAX_SEND_TIME_LIMIT = 36000;  // 1 hour in 0.1 s
