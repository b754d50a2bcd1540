// The learning switch: the ports as one switch that learns where nodes
// and groups are, per domain, as an extension module of the stack.  Its
// state is owned by the stack task: these calls pass through the stack's
// extension-module API call (codes 257-266); its timer thread sends code
// 511 the same way.  The configuration, the locked domains and the learned
// tables live in the record file 2048.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

// The switch configuration: flags (bit 0 subnet/node learning, bit 1 group
// learning, bit 2 subnet-broadcast flooding, bit 3 block unknown domains),
// then per port the forward masks, the flood masks and the learning flags.
struct TavroSwConfig {
  uint8_t flags;
  uint8_t zero[3];
  uint8_t forward[8];
  uint8_t flood[8];
  uint8_t learning[8];
};
static_assert(sizeof(TavroSwConfig) == 28);

constexpr uint8_t TAVRO_SW_SN_LEARNING = 0x01;
constexpr uint8_t TAVRO_SW_GP_LEARNING = 0x02;
constexpr uint8_t TAVRO_SW_SB_FLOODING = 0x04;
constexpr uint8_t TAVRO_SW_BLOCK_DOMAINS = 0x08;

// Callbacks of the application, with the init record's user value: error
// (port slot or -1, code), port status (port index, bits: 0 flooded, 1
// isolated), activity (port index, 0 received, 1 sent), and the permission
// to write the configuration (0 refuses).
using TavroSwErrorCb = void (*)(int32_t slot, uint32_t code, uintptr_t user);
using TavroSwStatusCb = void (*)(int32_t port, uint32_t bits, uintptr_t user);
using TavroSwActivityCb = void (*)(int32_t port, uint32_t direction, uintptr_t user);
using TavroSwWriteAllowedCb = int (*)(uintptr_t user);

struct TavroSwInitParams {
  int32_t port_count;
  int32_t groups;
  TavroSwErrorCb error_cb;
  TavroSwStatusCb status_cb;
  TavroSwActivityCb activity_cb;
  TavroSwWriteAllowedCb write_allowed_cb;
  uintptr_t user;
};

// Port types of TavroSwPortParams.
constexpr int32_t TAVRO_SW_SIDE0 = 0;
constexpr int32_t TAVRO_SW_SIDE1 = 1;

struct TavroSwPortParams {
  int32_t port;
  int32_t type;
  int32_t side_arg;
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

// A locked (blocked) domain: its frames reach only the flood-mask ports.
struct TavroSwDomain {
  uint8_t length;  // 0, 1, 3 or 6; 255 a free entry
  uint8_t id[6];
  uint8_t spare;
};
constexpr int32_t TAVRO_SW_LOCKED_DOMAINS = 8;
// 0 (also when present); 1 bad domain; 6 table full; 8 file error.
int TavroSwAddLockedDomain(const TavroSwDomain* domain);
// 0; 1 bad index or free entry.
int TavroSwGetLockedDomain(int32_t index, TavroSwDomain* out);
// 0 (also when absent); 1; 8.
int TavroSwDeleteLockedDomain(const TavroSwDomain* domain);

// The switch's counters (saturating): how often a learned group entry was
// replaced or unlearned, per group and domain slot; frames of input port
// u forwarded to port n (forwarded[u][u]: forwarded nowhere); frames
// received per port.
struct SwStatistics {
  uint8_t group[256][4];
  uint32_t forwarded[8][8];
  uint32_t received[8];
};
// 0; 1 null.
int TavroSwGetStatistics(SwStatistics* out);
// 3 while the switch exists; otherwise 0 once the stored configuration is
// gone.
int TavroSwResetConfig();
