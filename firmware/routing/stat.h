// The statistics module: load and error rates of every CEA-709 port (the
// channel statistics) and the firmware's memory and CPU use (the system
// statistics), as an extension module of the stack.  Its state is owned by
// the stack task: these calls pass through the stack's extension-module
// API call (codes 513-525); its timer thread sends code 767 the same way,
// once per statistics interval.
//
// The records of the API are stat_records; the object stat_core; the
// management modules 0x87 and 0x88 stat_mgmt.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/routing/stat_records.h"

struct TavroUnitCtx;

// 0; 2 registration failed; 3 no semaphore, thread or timer; 4 out of
// memory; 5 already initialised.  A failing API call gives 2 below.
int TavroStatInit(const TavroStatInitParams* params);
// 0; 7 a port is still active (nothing changed); 2.
int TavroStatShutdown();
// 0; 1 bad argument; 6 already added; 7 device not opened; 2.
int TavroStatAddPort(KdiHandle handle, int32_t port, uint32_t xcvr_type);
// 0 (also for an unknown handle); 7 port active; 2.
int TavroStatRemovePort(KdiHandle handle);
// 0; 1 unknown handle.  Each destination may be null.
int TavroStatGetChannelStats(KdiHandle handle, TavroStatTotals* totals, TavroStatIval* last, TavroStatIval* maxima);
// Handle 0: every active port.  0; 1.
int TavroStatResetChannelStats(KdiHandle handle);
int TavroStatGetSysStats(TavroSysStats* out);
int TavroStatResetSysStats();
// 0; 1 unknown handle or missing callback; 3 all eight slots taken.
int TavroStatRegisterIvalCb(KdiHandle handle, TavroStatIvalCb cb, uintptr_t user);
// 0; 1 no slot with that callback and user value.
int TavroStatUnregisterIvalCb(KdiHandle handle, TavroStatIvalCb cb, uintptr_t user);
// 0; 1 missing record or an interval of 0.
int TavroStatSetConfig(const TavroStatConfig* config);
int TavroStatGetConfig(TavroStatConfig* out);
// 0; 1 unknown handle or a per-mille limit above 1000.
int TavroStatSetPortConfig(KdiHandle handle, const TavroStatPortCfg* cfg);
int TavroStatGetPortConfig(KdiHandle handle, TavroStatPortCfg* out);

// ---- the handlers (stack task) ----------------------------------------------------------

// The update of a device's chip counters (UpdateNodeStatistics unless
// replaced: tests give the counters of devices without a chip); null
// restores it.
using StatUpdateFn = void (*)(TavroUnitCtx* dev);
void StatSetUpdateFn(StatUpdateFn fn);

int StatCbHandlerGlobal(uint32_t event, void* arg, uintptr_t user);
int StatCbHandlerDevice(uint32_t event, void* arg, uintptr_t user);
void StatTimerEventHandler();
