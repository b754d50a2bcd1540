// The statistics module's object, shared by the module and its management
// modules 0x87 and 0x88: the port items and the resets that both carry
// out.  Everything here runs on the
// stack task.
#pragma once

#include <cstdint>

#include "firmware/board/cpuload.h"
#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/routing/stat_records.h"

struct TavroUnitCtx;

constexpr uint32_t STAT_API_SHUTDOWN = 513;
constexpr uint32_t STAT_API_ADD_PORT = 514;
constexpr uint32_t STAT_API_REMOVE_PORT = 515;
constexpr uint32_t STAT_API_GET_CHANNEL = 516;
constexpr uint32_t STAT_API_RESET_CHANNEL = 517;
constexpr uint32_t STAT_API_GET_SYS = 518;
constexpr uint32_t STAT_API_RESET_SYS = 519;
constexpr uint32_t STAT_API_REG_IVAL = 520;
constexpr uint32_t STAT_API_SET_CONFIG = 521;
constexpr uint32_t STAT_API_SET_PORT_CONFIG = 522;
constexpr uint32_t STAT_API_GET_CONFIG = 523;
constexpr uint32_t STAT_API_GET_PORT_CONFIG = 524;
constexpr uint32_t STAT_API_UNREG_IVAL = 525;
constexpr uint32_t STAT_API_TICK = 767;

constexpr uint32_t STAT_INTERVAL_MS = 2000;
constexpr uint32_t STAT_SLOTS = 24;
constexpr uint32_t STAT_SLOT_INTERVALS = 1800;
constexpr uint32_t STAT_IVAL_CBS = 8;

struct TavroStatPortItem {
  uint32_t active;
  KdiHandle handle;  // 0: a free item
  TavroUnitCtx* dev;
  uint32_t reset_pending;
  uint32_t xcvr_type;
  TavroStatPortCfg cfg;
  TavroStatIvalCb cb[STAT_IVAL_CBS];
  uintptr_t cb_user[STAT_IVAL_CBS];
  // The interval's counts and the chip counters at its start.
  uint32_t reset_time;  // time of day, seconds
  uint32_t frames, bytes, alt_path;
  uint16_t snap_tx, snap_coll;
  uint32_t snap_pre, snap_miss;
  uint32_t slot_intervals;
  uint32_t slot;
  uint8_t slot_used[STAT_SLOTS];
  uint16_t slot_overloads[STAT_SLOTS];
  uint32_t status;  // bit 0 overload
  TavroStatTotals totals;
  TavroStatIval last;
  TavroStatIval maxima;
};

struct TavroStat {
  int32_t port_count;
  TavroStatErrorCb error_cb;
  TavroStatStatusCb status_cb;
  TavroStatActivityCb activity_cb;
  uintptr_t user;
  uint32_t interval;  // ticks
  TavroStatPortItem* items;
  OssiThreadId timer_thread;
  uint32_t timer_running;
  uint32_t last_tick;
  PerfmonCpuSample cpu_sample;
  PerfmonMemStat mem_start[2];  // heap, workspace
  uint32_t peak_memory, memory;
  uint8_t peak_cpu, cpu;
};

extern TavroStat* pTavroStat;

int StatResetChannelStatsHandler(KdiHandle handle);
int StatResetSysStatsHandler();

// The item of a port's device handle, null when none; its index; its
// counts cleared and a new interval pending, the status callback told.
TavroStatPortItem* stat_item_of_handle(KdiHandle handle);
int32_t stat_index_of(const TavroStatPortItem* item);
void stat_reset_item(TavroStatPortItem& item);
