// The twin router, functional block 3 of the diagnostic node.  Two
// redundant routers (the twins) sit in parallel between the same CEA-709
// ring and the same CEA-852 channel; their twin router blocks exchange
// their state through nvoRedRtr and nviRedRtr (UNVT_red_rtr, bound by the
// installer between the two diagnostic nodes), elect the router with the
// higher Neuron ID as master ("primary") and the other as backup
// ("secondary"), decide which one forwards frames and which one runs the
// bus-loop and device monitors, supervise the IP path to the twin with
// Query Status over the IP side, compare both routers' forwarding counts
// over a sliding history, raise alarms and hand forwarding and monitoring
// over to the backup when the master stops forwarding.
//
// Of the two, one forwards: the master once the roles are settled, or a
// router that works alone (its twin silent or unbound, the block
// inactive), besides the hand-over in hot standby and a failed IP path.
// A negotiation leaves forwarding as it was, so that the router that
// forwarded goes on until the roles settle and the other does not start:
// no frame crosses twice.  A router that becomes active beside a bound
// twin forwards nothing until it settles as master or finds the twin
// silent.
//
// An update of nviRedRtr counts only when it comes from the twin that
// nvoRedRtr is bound to (its address-table entry); any other sender is
// ignored.  Every timer is armed again on every path of its work, so one
// failed switch or query does not end the supervision.
//
// The block also copies the device-monitor list and parameter sets to the
// twin's diagnostic node (redxfer.h).  One instance; its recursive mutex
// is taken before the bus-loop monitor's, the device monitor's and the
// alarm log's.  Results: 0 or the block result codes (fbobject.h).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi.h"

// Status codes.
constexpr uint32_t RED_TWIN_DISABLED = 1;
constexpr uint32_t RED_TWIN_NEGOTIATE_PASSIVE = 2;
constexpr uint32_t RED_TWIN_NEGOTIATE_ACTIVE = 3;
constexpr uint32_t RED_TWIN_PRIMARY = 4;
constexpr uint32_t RED_TWIN_PRIMARY_HOTSTANDBY = 5;
constexpr uint32_t RED_TWIN_SECONDARY = 6;
constexpr uint32_t RED_TWIN_SECONDARY_HOTSTANDBY = 7;
// Their names, by code (0 "unknown").
extern const char* const red_twin_status_name[8];

// UNVT_red_rtr on the wire: the far node's Neuron ID, near count, far
// count (big-endian), flags (bit 7 master, bits 5-6 the state, bit 4 hot
// standby).
constexpr uint32_t RED_RTR_SIZE = 11;
constexpr uint8_t RED_RTR_MASTER = 0x80;
constexpr uint8_t RED_RTR_HOT_STANDBY = 0x10;
constexpr uint32_t RED_RTR_STATE_SHIFT = 5;
// States.
constexpr uint32_t RED_TWIN_SETTLED = 0;
constexpr uint32_t RED_TWIN_CLAIMED = 1;
constexpr uint32_t RED_TWIN_NEGOTIATING = 2;

// The last six words of the status: what the status callback is given.
struct RedTwinStatusWords {
  uint32_t code;
  uint32_t forwarding;      // this block switched forwarding on
  uint32_t ring_monitor;    // this router runs the bus-loop monitor
  uint32_t device_monitor;  // and the device monitor
  uint32_t ip_path_error;   // the last Query Status to the twin failed
  uint32_t twin_known;
};

// Alarm flags of the status, in this order: "Twin error EIA709", "Twin
// error IP", "Fwd warning EIA709", "Fwd warning IP", "Fwd error EIA709",
// "Fwd error IP", "Side 1 disconnect", "Side 2 disconnect".
constexpr uint32_t RED_TWIN_ALARMS = 8;
extern const int32_t red_twin_alarm_codes[RED_TWIN_ALARMS];

struct RedTwinObjStatus {
  uint32_t enabled;
  uint32_t alarm[RED_TWIN_ALARMS];
  RedTwinStatusWords words;
};
static_assert(sizeof(RedTwinObjStatus) == 15 * 4);

struct RedTwinObjConfigProps {
  uint16_t max_send_time;  // SNVT_time_sec, 0.1 s; 0: no heartbeat
  uint8_t pad[2];
  SNVT_elapsed_tm min_red_snd_t;
  uint16_t max_retries;
  uint16_t history_size;   // 1..10
  uint16_t warning_limit;  // SNVT_lev_percent, 0.005 %
  uint16_t min_msgs;
};
static_assert(sizeof(RedTwinObjConfigProps) == 20);

using RedTwinStatusFn = void (*)(KdiHandle node, const RedTwinStatusWords* status, uintptr_t user);

struct RedTwinObjInitParams {
  OssiThreadId event_thread;
  uint32_t near_event;
  uint32_t far_event;
  uint32_t file_event;
  uint32_t param_event;
  uint32_t hb_event;
  uint32_t object_index;
  uint32_t option;  // must be non-zero
  uint8_t enabled;
  void (*enabled_setter)(const uint8_t* value);  // required
  uint16_t max_send_time;
  void (*max_send_time_setter)(const uint16_t* value);
  SNVT_elapsed_tm min_red_snd_t;
  void (*min_red_snd_t_setter)(const SNVT_elapsed_tm* value);
  uint16_t max_retries;
  void (*max_retries_setter)(const uint16_t* value);
  uint16_t history_size;
  void (*history_size_setter)(const uint16_t* value);
  uint16_t warning_limit;
  void (*warning_limit_setter)(const uint16_t* value);
  uint16_t min_msgs;
  void (*min_msgs_setter)(const uint16_t* value);
  int32_t router_instance;
  KdiHandle near_node;  // the router's node on the redundant port
  KdiHandle far_node;   // and on the CN/IP port
  RedTwinStatusFn status_cb;
  uintptr_t status_user;
};

// NV slots.
enum : int {
  REDTWIN_NVO_RED_RTR,
  REDTWIN_NVI_RED_RTR,
  REDTWIN_NVO_TWIN_STATUS,
  REDTWIN_NCI_MAX_SEND_TIME,
  REDTWIN_NCI_MIN_RED_SND_T,
  REDTWIN_NCI_MAX_RETRIES,
  REDTWIN_NCI_HISTORY_SIZE,
  REDTWIN_NCI_WARNING_LIMIT,
  REDTWIN_NCI_MIN_MSGS,
  REDTWIN_NCI_MAJ_VER,
  REDTWIN_NCI_MIN_VER,
  REDTWIN_NV_COUNT
};

int RedTwinObjInit(KdiHandle node, const RedTwinObjInitParams* init);
int RedTwinObjStart(KdiHandle node);
int RedTwinObjShutdown(KdiHandle node);
// Restarts the exchange (the node was reset, or a timing property changed).
int RedTwinObjReset();
// 1 when the packet was consumed (and released).
int RedTwinObjPacketIn(void* packet);
int RedTwinObjHandleEvent(uint32_t bits);
int RedTwinObjEnableObj();
int RedTwinObjDisableObj();
int RedTwinObjGetStatus(RedTwinObjStatus* status);
int RedTwinObjGetConfigProps(RedTwinObjConfigProps* props);
// 22 for a minimum redundant send time below one second, a history size
// outside 1..10, maximum retries 0 or a maximum send time above 36000.
int RedTwinObjSetConfigProps(const RedTwinObjConfigProps* props);
// The 8-byte address-table entry through which nvoRedRtr reaches the
// twin: 0; 19 not bound, or not a subnet/node address; 22 not started.
int RedTwinObjGetTwin(uint8_t* address8);
// A wink to the twin: 0; 12; 16 the node does not run; 19; 22.
int RedTwinObjWink();
// A packet of the router's own nodes: 1 when it was a Query Status
// completion or response of this block (consumed and released).
int RedTwinObjReqHandleFn(void* packet);

// The global NV indices of the slots (-1: not made).
int RedTwinObjGetNvIdx(int32_t* out);

extern "C" void lonmark_redtwin_register();
