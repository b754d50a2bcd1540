// The node's memory image for network management: Read and Write Memory
// reach the read-only structure, the configuration structure and the
// statistics at their CEA-709.1 addresses (mapped onto the node memory),
// Query ID compares memory, and Query SNVT reads the self-documentation
// summary or the classic SNVT structure.
#pragma once

#include <cstdint>

struct TavroUnitCtx;
struct TavroMsgIn;
struct NmWork;

// Address modes.
constexpr uint8_t NM_MEM_ABSOLUTE = 0;
constexpr uint8_t NM_MEM_READ_ONLY = 1;
constexpr uint8_t NM_MEM_CONFIG = 2;
constexpr uint8_t NM_MEM_STATISTICS = 3;
constexpr uint32_t NM_MEM_RO_BASE = 0xF000;
constexpr uint32_t NM_MEM_CFG_BASE = 0xF024;
constexpr uint32_t NM_MEM_STATS_SIZE = 28;
constexpr uint32_t NM_SNVT_SUMMARY = 35;
constexpr uint32_t NM_SNVT_BUFFER = 1024;
constexpr uint32_t NM_SNVT_CLASSIC_BASE = 1036;

// Request data: mode, offset (2), count.  True with the bytes in w.
bool NmReadMemory(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, NmWork* w);
// Request data: mode, offset (2), count, form, the bytes.  0 refused,
// 1 written (answered), 2 written and the device reset (not answered).
int NmWriteMemory(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, TavroMsgIn* request);
// The memory form of Query ID (after the selector): mode, offset (2),
// count, the bytes to compare.  True when they match.
bool NmQueryIdMatches(TavroUnitCtx* dev, const uint8_t* data, uint32_t length);
// Query SNVT: offset (2), count.  The summary or, with the classic
// option, the classic structure; false refused.
bool NmQuerySNVT(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, NmWork* w);
bool NmQuerySNVT_V1(TavroUnitCtx* dev, uint32_t offset, uint32_t count, NmWork* w);
// The extension record of an NV in network form (out may be null: only
// measured): its length.
uint32_t MapExtRecInternalToNet(TavroUnitCtx* dev, int32_t index, uint8_t* out);
// The descriptor flags of an NV in network order (bit 7 extension record
// ... bit 0 configuration class).
uint8_t NmDescriptorFlags(uint8_t held);
