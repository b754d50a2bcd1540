// The LonMark node object, functional block 0 of a node: the object
// requests and status of every block (nviRequest, nvoStatus), the status
// heartbeat, the alarms the blocks raise (nvoAlarm, nvoAlarm_2), time
// setting, date events and resync, and the NVs of file transfer, which it
// hands to the node's file transfer client.  One record per node handle;
// the other blocks register their request functions with it.  One
// recursive module mutex guards every record; a block's own lock is taken
// after it.  Results: 0 or the block result codes (fbobject.h).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/ftclient.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"

// An alarm as the blocks raise it.  Two are the same alarm when type,
// priority, object index and description are equal.
struct TavroNodeObjAlarm {
  uint8_t alarm_type;
  uint8_t priority_level;
  uint16_t object_index;
  uint16_t index_to_snvt;
  uint8_t location[6];
  uint8_t value[4];
  uint8_t alarm_limit[4];
  uint8_t description[22];
};

using TavroNodeObjReqFn = int (*)(KdiHandle node, const SNVT_obj_request* request, SNVT_obj_status* status,
                                  uintptr_t user);
using TavroNodeObjTimeSetFn = void (*)(KdiHandle node, const OssiTimeval* time);
using TavroNodeObjMaxStsFn = void (*)(KdiHandle node, const SNVT_elapsed_tm* value);
// Non-zero when the reset is complete.
using TavroNodeObjResetFn = int (*)(KdiHandle node, uintptr_t user);
using TavroNodeObjDateEventFn = void (*)(KdiHandle node, const SNVT_date_event* event, uintptr_t user);
using TavroNodeObjAckAlarmFn = void (*)(KdiHandle node, const TavroNodeObjAlarm* alarm, uintptr_t user);
using TavroNodeObjDateResyncFn = void (*)(KdiHandle node, uintptr_t user, uint16_t nv_config_word);

struct TavroNodeObjInitRec {
  OssiThreadId event_thread;
  uint8_t opt_config;  // nciMaxStsSendT (with the heartbeat), nciNodeMajVer, nciNodeMinVer
  uint8_t opt_time_set;
  TavroNodeObjTimeSetFn time_set;  // may be null
  uint8_t opt_file_transfer;
  uint32_t ft_event;
  TavroFtLookupFn lookup;
  TavroFtCountFn count;
  TavroFtOpenFn open;
  TavroFtCloseFn close;
  TavroFtSeekFn seek;  // null: random access refused
  TavroFtReadFn read;
  TavroFtWriteFn write;
  uintptr_t file_user;
  uint8_t opt_heartbeat;
  uint32_t hb_event;
  SNVT_elapsed_tm max_sts_send_t;
  TavroNodeObjMaxStsFn max_sts_send_t_cb;  // may be null
  uint8_t opt_alarms;
  uint8_t opt_date_event;
};

// NV slots.
enum : int {
  NODEOBJ_NVI_REQUEST,
  NODEOBJ_NVO_STATUS,
  NODEOBJ_NVI_TIME_SET,
  NODEOBJ_NVI_FILE_REQ,
  NODEOBJ_NVO_FILE_STAT,
  NODEOBJ_NVI_FILE_POS,
  NODEOBJ_NVO_ALARM_2,
  NODEOBJ_NVO_ALARM,
  NODEOBJ_NVI_DATE_EVENT,
  NODEOBJ_NVO_DATE_RESYNC,
  NODEOBJ_NCI_MAX_STS_SEND_T,
  NODEOBJ_NCI_MAJ_VER,
  NODEOBJ_NCI_MIN_VER,
  NODEOBJ_NV_COUNT
};

int TavroNodeObjInit(KdiHandle node, const TavroNodeObjInitRec* init);
int TavroNodeObjStart(KdiHandle node);
int TavroNodeObjShutdown(KdiHandle node);
int TavroNodeObjReset(KdiHandle node);
// 1 when the packet was consumed (and released).
int TavroNodeObjPacketIn(void* packet);
int TavroNodeObjHandleFtEvent(KdiHandle node, uint32_t bits);
int TavroNodeObjHandleHbEvent(KdiHandle node, uint32_t bits);

// The number of NVs Init creates for these options.
int TavroNodeObjNvCnt(const TavroNodeObjInitRec* init);
// 13 indices in slot order, 0xFFFF for an NV not created.
int TavroNodeObjGetNvIdx(KdiHandle node, uint16_t* out);

int TavroNodeObjRegisterReqFn(KdiHandle node, uint16_t object_index, TavroNodeObjReqFn fn, uintptr_t user);
int TavroNodeObjUnregisterReqFn(KdiHandle node, uint16_t object_index);
int TavroNodeObjRegisterResetFn(KdiHandle node, TavroNodeObjResetFn fn, uintptr_t user);
int TavroNodeObjRegisterDateEventFn(KdiHandle node, TavroNodeObjDateEventFn fn, uintptr_t user);
int TavroNodeObjUnregisterDateEventFn(KdiHandle node, TavroNodeObjDateEventFn fn, uintptr_t user);
int TavroNodeObjRegisterAckAlarmFn(KdiHandle node, TavroNodeObjAckAlarmFn fn, uintptr_t user);
int TavroNodeObjUnregisterAckAlarmFn(KdiHandle node, TavroNodeObjAckAlarmFn fn, uintptr_t user);
int TavroNodeObjRegisterDateResyncFn(KdiHandle node, TavroNodeObjDateResyncFn fn, uintptr_t user);

int TavroNodeObjSetAlarm(KdiHandle node, const TavroNodeObjAlarm* alarm);
int TavroNodeObjClearAlarm(KdiHandle node, const TavroNodeObjAlarm* alarm);
int TavroNodeObjAckAlarm(KdiHandle node, const TavroNodeObjAlarm* alarm);

int TavroNodeObjSetMaxStsSendT(KdiHandle node, const SNVT_elapsed_tm* value);
int TavroNodeObjGetMaxStsSendT(KdiHandle node, SNVT_elapsed_tm* out);

int TavroNodeObjDateResync(KdiHandle node);
int TavroNodeObjDateEvent(KdiHandle node, const uint8_t* description22, uint16_t first, uint16_t second);

// The node's file transfer client (null without the option or before Start).
TavroFtClient* TavroNodeObjFtClient(KdiHandle node);

// Seconds of nvoAlarm_2's time: since 2000-01-01 00:00 UTC.
constexpr uint32_t NODEOBJ_ALARM_TIME_BASE = 946684800;
