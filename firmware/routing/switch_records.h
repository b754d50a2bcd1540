// The records of the switch's API, shared by its callers and its object.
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

// Port types of TavroSwPortParams.
constexpr int32_t TAVRO_SW_SIDE0 = 0;
constexpr int32_t TAVRO_SW_SIDE1 = 1;

struct TavroSwPortParams {
  int32_t port;
  int32_t type;
  int32_t side_arg;
};

// A locked (blocked) domain: its frames reach only the flood-mask ports.
struct TavroSwDomain {
  uint8_t length;  // 0, 1, 3 or 6; 255 a free entry
  uint8_t id[6];
  uint8_t spare;
};
constexpr int32_t TAVRO_SW_LOCKED_DOMAINS = 8;

// The switch's counters (saturating): how often a learned group entry was
// replaced or unlearned, per group and domain slot; frames of input port
// u forwarded to port n (forwarded[u][u]: forwarded nowhere); frames
// received per port.
struct SwStatistics {
  uint8_t group[256][4];
  uint32_t forwarded[8][8];
  uint32_t received[8];
};

// The write of forwarded frames (KdiWritePacket's form).
using SwWriteFn = uint32_t (*)(KdiHandle handle, const uint8_t* frame, uint32_t length, uint32_t* written,
                               uint32_t flags, uint32_t timeout);
