// The table operations that the API requests and network management
// share (on the stack task): addresses, domains, and the NVs made and
// deleted, in the node's tables and its stored records.
#pragma once

#include <cstdint>

struct TavroUnitCtx;
struct TavroNvDef;
struct TavroNvExtBlock;
// The definition CreateNvInternal makes NVs from.
struct TavroNvDefinition {
  const TavroNvDef* fixed;
  const TavroNvExtBlock* ext;  // null: none
};
constexpr uint32_t TAVRO_UPD_WRITE = 0x1;
constexpr uint32_t TAVRO_UPD_SYNC = 0x2;
int UpdateAddress(TavroUnitCtx* dev, int32_t index, const uint8_t* entry8, uint32_t flags);
int AccessDomainInternal(TavroUnitCtx* dev, int32_t index, uint8_t* out16);
int UpdateDomainInternal(TavroUnitCtx* dev, int32_t index, const uint8_t* entry16);
int UpdateCloneDomainInternal(TavroUnitCtx* dev, int32_t index, const uint8_t* entry16);
int CreateNvInternal(TavroUnitCtx* dev, int32_t* index, int32_t count, const TavroNvDefinition* def, int dynamic,
                     int persist);
int DeleteNvInternal(TavroUnitCtx* dev, int32_t index, uint32_t flags);
