// The node memory of one stack device: what a CEA-709 node remembers (node
// state and flags, the read-only and configuration structures, the chip
// configuration, the self-documentation, the domain, address, NV and alias
// tables) and the index tables rebuilt from them.  Every stored record
// starts with the offset of its record in the device's unit memory file.
//
// The read-only and configuration structures are held with the fields of
// every packed byte in reverse order (the field in the most significant
// network bits sits in the least significant bits; a byte of two nibbles
// has them swapped).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/nodeinit.h"
#include "firmware/tavro/noderec.h"
#include "firmware/tavro/nvindex.h"

struct TavroUnitCtx;

void _UpdateLastError(TavroUnitCtx* dev, uint8_t code);
void UpdateLastError(TavroUnitCtx* dev, uint8_t code);
void UpdateResetCause(TavroUnitCtx* dev, uint8_t cause);
void UpdateNodeStatistics(TavroUnitCtx* dev);

// ---- NV tables -------------------------------------------------------------------------
void IncreaseNvCount(TavroUnitCtx* dev, int is_static, int persist);
void DecreaseNvCount(TavroUnitCtx* dev, int is_static, int persist);
uint32_t GetCurrentNvCount(const TavroUnitCtx* dev);
uint16_t GetMaxNvIndex(const TavroUnitCtx* dev);
TavroNvEntry* CreateNvTabEntry(TavroUnitCtx* dev, int32_t index);
TavroNvEntry* GetNvTabEntry(TavroUnitCtx* dev, int32_t index);
int RemoveNvTabEntry(TavroUnitCtx* dev, int32_t index, int persist);
// The fields of an NV definition that UpdateFixedNvEntry writes.
struct TavroNvDef {
  TavroNvCfgBlock cfg;
  uint8_t len_sync;
  uint8_t ext_a, ext_b;
  uint8_t snvt_flags;
  uint8_t snvt_type;
};
int UpdateFixedNvEntry(TavroUnitCtx* dev, int32_t index, const TavroNvDef* def, int persist);
// The self-documentation extension of an NV.
struct TavroNvExtBlock {
  uint8_t ext_flags;
  uint8_t max_rate;
  uint8_t rate;
  char name[TAVRO_NV_NAME];
  uint16_t array_count;
  const char* text;  // copied
};
int UpdateSnvtExtEntry(TavroUnitCtx* dev, int32_t index, const TavroNvExtBlock* ext, int persist);
uint32_t GetNvSdLen(TavroUnitCtx* dev, int32_t index);

// ---- aliases and the index tables -------------------------------------------------------
int InsertAliasEntry(TavroUnitCtx* dev, int32_t alias);
int RemoveAliasEntry(TavroUnitCtx* dev, int32_t alias);
void RemoveAliasList(TavroUnitCtx* dev, int32_t nv, int persist);
void RestoreGroupIndexTab(TavroUnitCtx* dev);
void InitGroupTable(TavroUnitCtx* dev);

// ---- the node in the chip ---------------------------------------------------------------------
void GoConfiguredNode(TavroUnitCtx* dev);
void GoUnconfiguredNode(TavroUnitCtx* dev);
void SetNodeStateInQn(TavroUnitCtx* dev);
struct TavroMsgIn;
void ResetInterface(TavroUnitCtx* dev, TavroMsgIn* request);
// The interface reset of one device (keeping the request that asked for
// it), or with none of every running device.
void ResetStack(TavroUnitCtx* dev, TavroMsgIn* request = nullptr);
