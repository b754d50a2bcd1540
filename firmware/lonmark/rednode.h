// The diagnostic node of the Brisa Duo.  RedNodeEnableIf joins chip ports
// 1 and 2 into the redundant ring port before the ports are opened; the
// owner thread RedNodeThread maps the node's configuration (NV memory area
// 770), opens sub-port 1 of the pair as a second CEA-709 node, creates the
// node object, the bus-loop monitor, the device monitor, the twin router
// and the two channel monitors (the ring port and the CN/IP port), starts
// them and then hands every event bit and every received packet to them.
//
// The configuration record keeps every block's settings; the blocks
// persist each accepted change through the setters (redbackup.h carries
// it in the backup file).  A reset of the node by network management resets
// the blocks and waits for its end while the node's packets go on being
// served; a reset that does not end is given up after a while and
// logged, it never stops the node nor resets the board.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/snvt.h"

constexpr uint32_t RED_NODE_NV_AREA = 770;

// The node's configuration: the stored image of NV area 770 (260 bytes,
// host byte order, the offsets fixed).
struct RedNodeCfg {
  SNVT_elapsed_tm max_sts_send_t;  // node object
  uint8_t loop_enabled;
  uint8_t twin_enabled;
  uint8_t pad0[2];
  SNVT_elapsed_tm min_red_snd_t;  // twin router
  uint16_t max_retries;
  uint16_t history_size;
  uint16_t warning_limit;
  uint16_t min_msgs;
  uint8_t mon_enabled;
  uint8_t pad1[3];
  SNVT_elapsed_tm min_mon_snd_t;  // device monitor: the ping interval
  uint16_t loop_max_send_time;
  uint16_t mon_max_send_time;
  uint16_t twin_max_send_time;
  uint8_t channel_enabled[2];  // 0 the CEA-709 side, 1 the IP side
  uint8_t band_util_limit[2];
  uint8_t crc_error_limit[2];
  uint32_t miss_prea_limit[2];
  SNVT_elapsed_tm monitor_ival;  // channel monitors
  uint8_t reserved[192];
};
static_assert(sizeof(RedNodeCfg) == 260);

// The defaults of a new area.
RedNodeCfg RedNodeDefaultCfg();

// 0; -1 out of memory or the pair refused its mode; -2 no port, or the
// port table refused a change.
int RedNodeEnableIf();
// The owner thread.
void RedNodeThread(uintptr_t arg1, uintptr_t arg2);
// The status button sent a port's service pin message: for the redundant
// port the diagnostic node sends its own.  0, or -1 when it cannot be told.
int RedNodeServbtnDeliver(int32_t port);
// The diagnostic node's stack handle, 0 before it is opened.
KdiHandle RedNodeGetHandle();
// Where the thread is: not started or starting, running, or given up.
constexpr int RED_NODE_STARTING = 0;
constexpr int RED_NODE_RUNNING = 1;
constexpr int RED_NODE_FAILED = -1;
int RedNodeState();
// The node object's maximum status send time persisted (the node object
// calls it on an NV update; its API setter leaves persisting to callers).
void RedNodeObjSetMaxStsSendT(KdiHandle node, const SNVT_elapsed_tm* value);
// A copy of the configuration record; the record replaced and synced (0,
// or -1 while its NV area is not mapped: the node has not started).
void RedNodeGetCfg(RedNodeCfg* out);
int RedNodeSetCfg(const RedNodeCfg* cfg);

extern "C" void lonmark_rednode_register();
