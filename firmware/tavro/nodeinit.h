// The node memory of a stack device as it starts without stored state, and
// the allocation and release of its tables.
#pragma once

#include <cstdint>

#include "firmware/tavro/tavro_ctx.h"

// The initial node memory (a device without valid stored state).
void InitNodeMemory(TavroUnitCtx* dev);

// ---- table memory -----------------------------------------------------------------------------------
// The index tables of a device (selector index, per-NV and per-alias
// words, group index, per-NV bytes): 0, or -1 when memory is short.
int AllocIndexTables(TavroUnitCtx* dev);
void FreeIndexTables(TavroUnitCtx* dev);
// Frees the node's tables and NV texts.
void FreeNodeTables(TavroUnitCtx* dev);
