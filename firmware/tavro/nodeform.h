// The held and network forms of a stack device's node memory, and its node
// state (see noderec.h for the records and their held form).
#pragma once

#include <cstdint>

#include "firmware/tavro/tavro_ctx.h"

// ---- held and network forms -----------------------------------------------------
// A byte with its two nibbles swapped: the network form of the node's
// nibble pairs.
constexpr uint8_t TavroSwapNibbles(uint8_t v) { return uint8_t(v << 4 | v >> 4); }
// Network byte k (0-40) of the read-only structure; 0 beyond.
uint8_t MapFixedStructInternalToNet(const TavroUnitCtx* dev, uint32_t k);
// Network byte k (0-24) of the configuration structure.
uint8_t MapConfigStructInternalToNet(const TavroUnitCtx* dev, uint32_t k);
// Stores network byte k; non-zero when a byte from 8 on changed.
int MapConfigStructNetToInternal(TavroUnitCtx* dev, uint32_t k, uint8_t value);
// The held configuration byte of network byte k.
uint8_t& TavroCfgByte(TavroUnitCtx* dev, uint32_t k);

// ---- node state ---------------------------------------------------------------------
uint8_t TavroNodeState(const TavroUnitCtx* dev);
void TavroSetNodeState(TavroUnitCtx* dev, uint8_t state);
int NodeConfigured(const TavroUnitCtx* dev);
int NodeOffline(const TavroUnitCtx* dev);
int NodeApplLess(const TavroUnitCtx* dev);
