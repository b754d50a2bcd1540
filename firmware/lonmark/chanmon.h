// The channel monitor: the channel statistics of CEA-709 ports published
// as network variables.  One object serves a node and a set of ports; each
// port is a functional block of its own with 24 NVs (19 without the
// configuration NVs), and the object has three more (nviClearStat,
// nvoUpTime, nciMonitorIval).  The routing layer's statistics service
// counts; at the end of every interval it hands the monitor three records
// per port (in the stack task), which only copies them and signals the
// port's event bit; the owner thread then converts them and sends the NVs
// whose value changed.  The monitor also sets the statistics interval and
// each port's overload limits in the service.
//
// One mutex guards every object and port.  A value whose send failed is
// sent again at the next interval even when it did not change, and a
// failed send does not keep the other ports of the same event from being
// handled.  The up time is counted on the executive's tick clock, so it
// neither needs the time of day nor jumps when the clock is set.
// Results: 0 or the block result codes (fbobject.h).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi.h"

// Setters of the values the owner persists, with the port's position.
using TavroChannelObjEnableSetter = void (*)(const uint8_t* enabled, uint32_t position);
using TavroChannelObjByteSetter = void (*)(const uint8_t* value, uint32_t position);
using TavroChannelObjCountSetter = void (*)(const uint32_t* value, uint32_t position);
using TavroChannelObjIvalSetter = void (*)(const SNVT_elapsed_tm* interval);

struct TavroChannelObjInitParams {
  OssiThreadId event_thread;
  uint32_t port_count;
  uint32_t config_nvs;       // non-zero: the version and limit NVs and nciMonitorIval
  SNVT_elapsed_tm interval;  // the statistics interval
  TavroChannelObjEnableSetter enable_setter;       // each may be null
  TavroChannelObjByteSetter band_limit_setter;
  TavroChannelObjByteSetter crc_limit_setter;
  TavroChannelObjCountSetter preamble_limit_setter;
  TavroChannelObjIvalSetter interval_setter;
};

struct TavroChannelObjPortInit {
  uint16_t object_index;
  uint16_t port_number;  // 1-based, what nvoPort answers
  KdiHandle handle;      // the port's stack device (the statistics service's key)
  uint32_t event;        // the port's event bit
  uint8_t enabled;
  uint8_t band_limit;      // SNVT_lev_cont: 0..200 = 0..100 %
  uint8_t crc_limit;
  uint32_t preamble_limit;  // 0..1000 per second
};

// One port's limits.
struct TavroChannelObjLimits {
  uint8_t band;
  uint8_t crc;
  uint32_t preambles;
};

// One port's last converted values.
struct TavroChannelObjPortStatus {
  uint32_t enabled;
  uint16_t port_number;
  SNVT_elapsed_tm elapsed;
  uint32_t avg_packets;
  uint8_t ival_band_util;
  uint8_t ival_crc_error;
  uint8_t ival_miss_pkt;
  uint32_t ival_packets;
  uint32_t total_crc_error;
  uint32_t total_miss_pkt;
  uint32_t total_packets;
  uint8_t max_band_util;
  uint8_t max_crc_error;
  uint8_t max_miss_pkt;
  uint32_t max_packets;
  uint32_t ival_miss_prea;
  uint32_t total_miss_prea;
  uint32_t max_miss_prea;
  SNVT_switch overload;
  uint8_t overload_ratio;
};

// Port NV slots.
enum : int {
  CHANMON_NVO_PORT,
  CHANMON_NVO_ELAPSED_TIME,
  CHANMON_NVO_AVG_PACKETS,
  CHANMON_NVO_IVAL_BAND_UTIL,
  CHANMON_NVO_IVAL_CRC_ERROR,
  CHANMON_NVO_IVAL_MISS_PKT,
  CHANMON_NVO_IVAL_PACKETS,
  CHANMON_NVO_TOTAL_CRC_ERROR,
  CHANMON_NVO_TOTAL_MISS_PKT,
  CHANMON_NVO_TOTAL_PACKETS,
  CHANMON_NVO_MAX_BAND_UTIL,
  CHANMON_NVO_MAX_CRC_ERROR,
  CHANMON_NVO_MAX_MISS_PKT,
  CHANMON_NVO_MAX_PACKETS,
  CHANMON_NVO_IVAL_MISS_PREA,
  CHANMON_NVO_TOTAL_MISS_PREA,
  CHANMON_NVO_MAX_MISS_PREA,
  CHANMON_NVO_OVERLOAD,
  CHANMON_NVO_OVERLOAD_RATIO,
  CHANMON_NCI_MAJ_VER,
  CHANMON_NCI_MIN_VER,
  CHANMON_NCI_BAND_UTIL_LIMIT,
  CHANMON_NCI_CRC_ERROR_LIMIT,
  CHANMON_NCI_MISS_PREA_LIMIT,
  CHANMON_PORT_NVS
};
// Object NV slots.
enum : int { CHANMON_NVI_CLEAR_STAT, CHANMON_NVO_UP_TIME, CHANMON_NCI_MONITOR_IVAL, CHANMON_OBJ_NVS };

int TavroChannelObjInit(KdiHandle node, const TavroChannelObjInitParams* init, const TavroChannelObjPortInit* ports);
int TavroChannelObjStart(KdiHandle node);
int TavroChannelObjShutdown(KdiHandle node);
int TavroChannelObjReset();
// 1 when the packet was consumed (and released).
int TavroChannelObjPacketIn(void* packet);
int TavroChannelObjHandleEvent(KdiHandle node, uint32_t bits);
// position < 0: every port.
int TavroChannelObjEnableObj(KdiHandle node, int32_t position);
int TavroChannelObjDisableObj(KdiHandle node, int32_t position);
// count must be the port count.
int TavroChannelObjGetStatus(KdiHandle node, SNVT_elapsed_tm* up_time, TavroChannelObjPortStatus* ports,
                             uint32_t count);
int TavroChannelObjGetConfigProps(KdiHandle node, SNVT_elapsed_tm* interval, TavroChannelObjLimits* limits,
                                  uint32_t count);
// Every value is checked before anything changes.
int TavroChannelObjSetConfigProps(KdiHandle node, const SNVT_elapsed_tm* interval,
                                  const TavroChannelObjLimits* limits, uint32_t count);
int TavroChannelObjResetStatistics(KdiHandle node);

// The global NV indices of a port's NVs (-1: not made) and of the object's.
int TavroChannelObjGetNvIdx(KdiHandle node, uint32_t position, int32_t* port_nvs, int32_t* object_nvs);
