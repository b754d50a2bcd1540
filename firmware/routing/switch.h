// The learning switch: the ports as one switch that learns where nodes
// and groups are, per domain, as an extension module of the stack.  Its
// state is owned by the stack task: these calls pass through the stack's
// extension-module API call (codes 257-266); its timer thread sends code
// 511 the same way.  The configuration, the locked domains and the learned
// tables live in the record file 2048.
//
// The records of the API are switch_records; the object and what the
// parts share switch_core; the file is switch_file, the locked domains and
// configuration switch_cfg, learning and forwarding switch_fwd, the router
// commands switch_rtr, and management modules 0x85 and 0x86 switch_mgmt.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/routing/switch_records.h"

struct TavroSwInitParams {
  int32_t port_count;
  int32_t groups;
  TavroSwErrorCb error_cb;
  TavroSwStatusCb status_cb;
  TavroSwActivityCb activity_cb;
  TavroSwWriteAllowedCb write_allowed_cb;
  uintptr_t user;
};

// Results of the API: a failing API call gives 2.
// 0; 1 bad counts; 2 registration failed; 3 already created; 5 out of
// memory; 6 timer thread; 7 file open or read error; 8 file write error.
int TavroSwInit(const TavroSwInitParams* params);
// 0; 2; 9 file close failed; 10 a device is running (nothing changed).
int TavroSwShutdown();
// 0; 1 bad argument; 2; 4 already in the switch; 10 device not opened.
int TavroSwAddPort(KdiHandle handle, int32_t slot, const TavroSwPortParams* params);
// 0 (also when not in the switch); 2; 10 the device is running.
int TavroSwRemovePort(KdiHandle handle);
KdiHandle TavroSwGetFarSide(KdiHandle handle);
// 0; 1 null; 7, 8 file errors.
int TavroSwGetConfig(TavroSwConfig* out);
int TavroSwSetConfig(const TavroSwConfig* config);

// 0 (also when present); 1 bad domain; 6 table full; 8 file error.
int TavroSwAddLockedDomain(const TavroSwDomain* domain);
// 0; 1 bad index or free entry.
int TavroSwGetLockedDomain(int32_t index, TavroSwDomain* out);
// 0 (also when absent); 1; 8.
int TavroSwDeleteLockedDomain(const TavroSwDomain* domain);

// 0; 1 null.
int TavroSwGetStatistics(SwStatistics* out);
// 3 while the switch exists; otherwise 0 once the stored configuration is
// gone.
int TavroSwResetConfig();

// ---- the handlers (stack task) ----------------------------------------------------------

int SwitchCbHandlerGlobal(uint32_t event, void* arg, uintptr_t user);
int SwitchCbHandlerDevice(uint32_t event, void* arg, uintptr_t user);
void SwitchTimerEventHandler();

// The timer period of the switch, in ticks.
extern uint32_t ulSwitchTimerInterval;

// The write of forwarded frames, KdiWritePacket unless replaced (tests and
// benchmarks count the frames this way); null restores it.
void SwitchSetWriteFn(SwWriteFn fn);
