// The statistics module: load and error rates of every CEA-709 port (the
// channel statistics) and the firmware's memory and CPU use (the system
// statistics), as an extension module of the stack.  Its state is owned by
// the stack task: these calls pass through the stack's extension-module
// API call (codes 513-525); its timer thread sends code 767 the same way,
// once per statistics interval.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

// Callbacks of the application, with the init record's user value:
// error (port index, kind), port status (port index, status flags: bit 0
// overload), activity (port index, kind: 0 received, 1 sent, 2 transmit
// error).
using TavroStatErrorCb = void (*)(int32_t port, uint32_t kind, uintptr_t user);
using TavroStatStatusCb = void (*)(int32_t port, uint32_t flags, uintptr_t user);
using TavroStatActivityCb = void (*)(int32_t port, uint32_t kind, uintptr_t user);

struct TavroStatInitParams {
  int32_t port_count;
  TavroStatErrorCb error_cb;
  TavroStatStatusCb status_cb;
  TavroStatActivityCb activity_cb;
  uintptr_t user;
};

// A port's overload limits (0: off): per mille, then per second.
struct TavroStatPortCfg {
  uint16_t bandwidth;  // utilisation
  uint16_t crc;        // CRC errors per frame
  uint16_t alt_path;
  uint16_t collisions;
  uint32_t preambles;  // missed preambles per second
  uint32_t missed;     // missed messages per second
};

// The records are read field by field by other modules: no padding.
#pragma pack(push, 1)
struct TavroStatTotals {
  uint32_t seconds;  // since the last reset
  uint64_t frames;
  uint64_t crc;
  uint64_t missed;
  uint64_t preambles;
  uint64_t collisions;
  uint64_t alt_path;
  uint32_t avg_fps;
  uint32_t overload;
  uint8_t overload_ratio;  // percent
  uint8_t spare[3];
};
struct TavroStatIval {
  uint32_t bits_per_s;
  uint32_t frames_per_s;
  uint32_t crc_per_s;
  uint32_t missed_per_s;
  uint32_t preambles_per_s;
  uint32_t collisions_per_s;
  uint32_t alt_path_per_s;
  uint16_t utilisation;  // per mille
  uint16_t crc_ratio;    // per mille of the frames
  uint16_t missed_ratio;
  uint16_t alt_path_ratio;
  uint16_t collision_ratio;
};
#pragma pack(pop)
static_assert(sizeof(TavroStatTotals) == 64);
static_assert(sizeof(TavroStatIval) == 38);

struct TavroSysStats {
  uint32_t peak_memory;
  uint32_t memory;
  uint8_t peak_cpu;  // percent
  uint8_t cpu;
  uint8_t spare[2];
};

// {interval in clock ticks}.
struct TavroStatConfig {
  uint32_t interval;
};

// Called on the stack task after every interval of the port.
using TavroStatIvalCb = void (*)(KdiHandle handle, const TavroStatTotals* totals, const TavroStatIval* last,
                                 const TavroStatIval* maxima, uintptr_t user);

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
