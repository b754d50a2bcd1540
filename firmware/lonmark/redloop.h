// The bus-loop monitor, functional block 1 of the diagnostic node: it
// switches the redundant pair's ring supervision on and off, reads the
// ring state whenever the pair reports a change, publishes it as
// nvoLoopOK and nvoLoopStatus, raises and clears the alarm "Ring open" and
// tells the diagnostic node of every ring state.  Supervision runs while
// the block is started, enabled by the user and monitoring is on (the
// twin router switches monitoring on in the master and off, with a side
// value, in the backup).  One instance; its recursive mutex is taken after
// the twin router's and before the device monitor's.  A ring state that
// cannot be read leaves the published state as it was.
// Results: 0 or the block result codes (fbobject.h).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi.h"

// RedLoopState.
constexpr uint32_t RED_LOOP_INACTIVE = 1;
constexpr uint32_t RED_LOOP_OPEN = 2;
constexpr uint32_t RED_LOOP_CLOSED = 3;
using RedLoopState = uint32_t;

using RedLoopEnableSetter = void (*)(const uint8_t* enabled);
using RedLoopTimeSetter = void (*)(const uint16_t* time);
// Called after every ring check, with the block's lock held.
using RedLoopStatusFn = void (*)(KdiHandle node, const RedLoopState* state, uintptr_t user);

struct RedLoopObjInitParams {
  uint32_t pair;  // the redundant pair (0)
  OssiThreadId event_thread;
  uint32_t loop_event;
  uint32_t hb_event;
  uint32_t object_index;
  uint32_t present;  // must be non-zero
  uint8_t enabled;
  RedLoopEnableSetter enable_setter;  // required
  uint16_t max_send_time;             // SNVT_time_sec, 0.1 s; 0: no heartbeat
  RedLoopTimeSetter max_send_time_setter;
  RedLoopStatusFn status_cb;
  uintptr_t status_user;
};

struct RedLoopObjStatus {
  uint32_t running;  // started, enabled and monitoring
  uint32_t enabled;
  uint32_t ring_open;
};

// NV slots.
enum : int {
  REDLOOP_NVO_LOOP_OK,
  REDLOOP_NVO_LOOP_STATUS,
  REDLOOP_NCI_MAX_SEND_TIME,
  REDLOOP_NCI_MAJ_VER,
  REDLOOP_NCI_MIN_VER,
  REDLOOP_NV_COUNT
};

int RedLoopObjInit(KdiHandle node, const RedLoopObjInitParams* init);
int RedLoopObjStart(KdiHandle node);
int RedLoopObjShutdown(KdiHandle node);
int RedLoopObjReset();
// 1 when the packet was consumed (and released).
int RedLoopObjPacketIn(void* packet);
int RedLoopObjHandleLoopEvent(uint32_t bits);
// The user's enable and disable (persisted).
int RedLoopObjEnableObj();
int RedLoopObjDisableObj();
// Monitoring on and off, from the twin router.
int RedLoopObjEnable();
int RedLoopObjDisable(uint32_t side);
int RedLoopObjSetMaxSendTime(const uint16_t* time);
int RedLoopObjGetMaxSendTime(uint16_t* time);
int RedLoopObjGetStatus(RedLoopObjStatus* status);
int RedLoopObjRequestFn(KdiHandle node, const SNVT_obj_request* request, SNVT_obj_status* status, uintptr_t user);

// The global NV indices of the slots (-1: not made).
int RedLoopObjGetNvIdx(int32_t* out);
