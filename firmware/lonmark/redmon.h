// The device monitor, functional block 2 of the diagnostic node: a list of
// up to 128 CEA-709 devices on the ring (NV memory area 771), polled one
// per ping interval with Query Status; a device that does not answer, or
// answers in a state other than configured, raises "<name> error" and its
// bit of nvoNodeMonAlarm.  With the loop option it records on which side
// of the ring each answer arrived (the first listed device sits next to
// port 1, the last next to port 2) and from that the two devices next to
// a break.  The list is also the file "Node Mon Cfg" of the node.
//
// Polling runs while the block is started, enabled by the user, switched
// on by the twin router and the node is online.  A new list, from the web
// pages, a restore or a file transfer, is checked first (known types, no
// node 0, no duplicates) and leaves monitoring as the twin router set it.
// One instance; its recursive mutex comes after the bus-loop monitor's.
// Results: 0 or the block result codes (fbobject.h).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi.h"

constexpr uint32_t RED_MON_NV_AREA = 771;
constexpr uint32_t RED_MON_ENTRIES = 128;
constexpr uint32_t RED_MON_FILE_RECORD = 24;
constexpr uint32_t RED_MON_FILE_SIZE = RED_MON_ENTRIES * RED_MON_FILE_RECORD;  // 3072

// Entry types.
constexpr uint8_t RED_MON_EMPTY = 0;
constexpr uint8_t RED_MON_SUBNET_NODE = 1;
constexpr uint8_t RED_MON_NEURON_ID = 2;

// One list entry as NV area 771 stores it (28 bytes).  Bytes 0-11 are the
// stack's explicit destination address for subnet/node and Neuron ID
// addressing.
struct RedMonNodeEntry {
  uint8_t type;          // RED_MON_*; the list ends at the first empty entry
  uint8_t node;          // bit 0 domain index, bits 1-7 the node number (type 1)
  uint8_t retry_repeat;  // retry count in bits 4-7, repeat timer in bits 0-3
  uint8_t tx_timer;      // transmit timer in bits 4-7
  uint8_t subnet;        // 1..255 (type 1); 0..255 (type 2, 0 any subnet)
  uint8_t nid[6];        // type 2
  uint8_t zero;
  uint8_t name[16];      // zero-padded, not terminated at 16 characters
};
static_assert(sizeof(RedMonNodeEntry) == 28);

// The answer to Query Status.
struct RedMonQueryStatus {
  uint16_t xmit_errors;
  uint16_t transaction_timeouts;
  uint16_t rcv_transaction_full;
  uint16_t lost_msgs;
  uint16_t missed_msgs;
  uint8_t reset_cause;
  uint8_t node_state;
  uint8_t version;
  uint8_t error_log;
  uint8_t model;
};

// Poll states.
constexpr uint32_t RED_MON_NOT_POLLED = 0;
constexpr uint32_t RED_MON_ANSWERED = 1;
constexpr uint32_t RED_MON_NO_ANSWER = 2;
constexpr uint32_t RED_MON_BAD_ANSWER = 3;

struct RedMonNodeStatus {
  uint32_t state;
  RedMonQueryStatus status;
  uint32_t side_a;  // the last answer arrived on port 1
  uint32_t side_b;  // on port 2
};

struct RedMonObjStatus {
  uint32_t running;  // started, enabled, monitoring and online
  uint32_t enabled;
};

using RedMonEnableSetter = void (*)(const uint8_t* enabled);
using RedMonTimeSetter = void (*)(const uint16_t* time);
using RedMonIntervalSetter = void (*)(const SNVT_elapsed_tm* interval);

struct RedMonObjInitParams {
  OssiThreadId event_thread;
  uint32_t ping_event;
  uint32_t hb_event;
  uint32_t object_index;
  uint32_t present;      // must be non-zero
  uint32_t loop_option;  // the ring NVs and the ring sides
  uint8_t enabled;
  RedMonEnableSetter enable_setter;  // required
  uint16_t max_send_time;            // SNVT_time_sec, 0.1 s; 0: no heartbeat
  RedMonTimeSetter max_send_time_setter;
  SNVT_elapsed_tm ping_interval;     // between two polls
  RedMonIntervalSetter ping_interval_setter;
};

// NV slots (arrays take consecutive slots).
enum : int {
  REDMON_NVO_NODE_MON_ALARM,  // [2]
  REDMON_NVO_NODE_MON_STATUS = 2,
  REDMON_NVO_RING_A_LAST_NODE,
  REDMON_NVO_RING_B_LAST_NODE,
  REDMON_NVO_RING_A_RECEIVED,  // [2]
  REDMON_NVO_RING_B_RECEIVED = 7,  // [2]
  REDMON_NCI_MAX_SEND_TIME = 9,
  REDMON_NCI_PING_INTERVAL,
  REDMON_NCI_MAJ_VER,
  REDMON_NCI_MIN_VER,
  REDMON_NV_COUNT
};

int RedMonObjInit(KdiHandle node, const RedMonObjInitParams* init);
int RedMonObjStart(KdiHandle node);
int RedMonObjShutdown(KdiHandle node);
int RedMonObjReset();
// 1 when the packet was consumed (and released).
int RedMonObjPacketIn(void* packet);
int RedMonObjHandleMonEvent(uint32_t bits);
// The user's enable and disable (persisted).
int RedMonObjEnableObj();
int RedMonObjDisableObj();
// Monitoring on and off, from the twin router.
int RedMonObjEnableMonitor();
int RedMonObjDisableMonitor();
// A new poll round (the ring state changed).
int RedMonObjRestartMonitor();
// Ring-side tracking on and off, from the bus-loop monitor; 134 without the
// loop option.
int RedMonObjEnableLoopMonitor();
int RedMonObjDisableLoopMonitor();
int RedMonObjSetMaxSendTime(const uint16_t* time);
int RedMonObjGetMaxSendTime(uint16_t* time);
// At least one second.
int RedMonObjSetMinMonSndT(const SNVT_elapsed_tm* interval);
int RedMonObjGetMinMonSndT(SNVT_elapsed_tm* interval);
int RedMonObjGetStatus(RedMonObjStatus* status);
// The whole list (RED_MON_ENTRIES entries).  Set: 22 for a list with an
// unknown type, a subnet/node entry with subnet or node 0, or an address
// listed twice (checked up to the first empty entry); nothing changes then.
int RedMonObjGetNodeList(RedMonNodeEntry* list);
int RedMonObjSetNodeList(const RedMonNodeEntry* list);
// 0 when the list would be taken (no address twice, no node 0 or subnet 0,
// known types), else FB_EINVAL.
int RedMonObjCheckNodeList(const RedMonNodeEntry* list);
// The poll status of the listed device with that address (bytes 0-11 of
// an entry): 22 when it is not listed or polling does not run.
int RedMonObjGetNodeStatus(const RedMonNodeEntry* address, RedMonNodeStatus* status);
// A wink to one device: 0; 12 no packet; 16 the node does not run.
int RedMonObjWinkNode(const RedMonNodeEntry* address);
int RedMonObjRequestFn(KdiHandle node, const SNVT_obj_request* request, SNVT_obj_status* status, uintptr_t user);

// The file "Node Mon Cfg": 128 records of 24 bytes (type, subnet, node
// number or Neuron ID in 6 bytes, 16-byte name).  Writes are refused (-1,
// the commit 16) while the block is enabled, so that a list in use is
// never overwritten by a transfer; a committed file is checked as a new
// list is (22, the old list stays).
uint32_t RedMonObjFileGetSize(int slot);
int RedMonObjFileRead(int slot, uint32_t* position, uint8_t* buffer, uint32_t length);
int RedMonObjFileWrite(int slot, uint32_t* position, const uint8_t* data, uint32_t length);
int RedMonObjFileBackout(int slot);
int RedMonObjFileCommit(int slot);

// The global NV indices of the slots (-1: not made).
int RedMonObjGetNvIdx(int32_t* out);
