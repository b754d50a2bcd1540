// The learning switch: the ports as one switch that learns where nodes
// and groups are, as an extension module of the stack.
//
// Stand-in: the switch itself comes with the routing subsystem; until then
// its start and its ports are accepted, nothing is forwarded, and the
// configuration lives in memory only.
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

// 0; 1 bad counts; 2 registration failed; 3 already created; 5 out of
// memory; 6 timer thread; 7 file open or read error; 8 file write error.
int TavroSwInit(const TavroSwInitParams* params);
// 0; 1 bad argument; 2; 4 already in the switch; 10 device not opened.
int TavroSwAddPort(KdiHandle handle, int32_t slot, const TavroSwPortParams* params);
KdiHandle TavroSwGetFarSide(KdiHandle handle);
// 0; 1 null; 7, 8 file errors.
int TavroSwGetConfig(TavroSwConfig* out);
int TavroSwSetConfig(const TavroSwConfig* config);
// 3 while the switch exists; otherwise 0 once the stored configuration is
// gone.
int TavroSwResetConfig();
