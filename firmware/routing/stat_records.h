// The records of the statistics module's API, shared by its callers and its
// object.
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
