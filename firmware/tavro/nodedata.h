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

struct TavroUnitCtx;

constexpr uint32_t TAVRO_RO_SIZE = 41;        // network bytes of the read-only structure
constexpr uint32_t TAVRO_RO_HELD = 44;
constexpr uint32_t TAVRO_CFG_SIZE = 25;       // network bytes of the configuration structure
constexpr uint32_t TAVRO_CFG_HELD = 32;
constexpr uint32_t TAVRO_SD_STRING = 1024;    // self-documentation string, NUL included
constexpr uint32_t TAVRO_NV_NAME = 23;
constexpr uint16_t TAVRO_NONE16 = 0xFFFF;
constexpr uint16_t TAVRO_SELECTOR_UNBOUND = 0x3FFF;
constexpr uint8_t TAVRO_MODEL_NUMBER = 130;

// Node states (read-only byte 21, bits 3-0 on the network).
constexpr uint8_t TAVRO_NODE_UNCONFIGURED = 2;
constexpr uint8_t TAVRO_NODE_APPLLESS = 3;
constexpr uint8_t TAVRO_NODE_CONFIGURED = 4;
constexpr uint8_t TAVRO_NODE_HARD_OFFLINE = 6;
constexpr uint8_t TAVRO_NODE_SOFT_OFFLINE = 12;

constexpr uint8_t TAVRO_RESET_CAUSE_POWER = 1;
constexpr uint8_t TAVRO_RESET_CAUSE_SOFTWARE = 0x14;

struct TavroFlagsRec {
  uint32_t offset;
  uint8_t respond_to_query;
  uint8_t reset_cause;
  uint8_t last_error;
  uint8_t ecs_used;  // the extended-management flag
};

struct TavroNodeMemRec {
  uint32_t offset;
  uint32_t nv_table_size;
  uint32_t nv_count;         // current NV count
  uint8_t ro[TAVRO_RO_HELD];  // byte k of the network layout at k, held form
  uint8_t cfg[TAVRO_CFG_HELD];
};

// Where network byte k of the configuration structure is held: 0-16 in
// order, three spare, 17-23, one spare, 24.
constexpr uint32_t tavro_cfg_held_index(uint32_t k) { return k <= 16 ? k : k <= 23 ? k + 3 : 28; }

struct TavroKdiCfgRec {
  uint32_t offset;
  KdiConfig cfg;  // the 112-byte chip configuration block
};

struct TavroSelfDocRec {
  uint32_t offset;
  int16_t constant;  // 31
  uint8_t version;   // SNVT structure version: 2, or 1 with the classic option
  uint8_t msg_tags;
  uint8_t alias_flags;  // bit 0 binding II, bit 1 query statistics
  uint16_t alias_count;
  int16_t sd_length;    // string length and its NUL
  uint16_t static_nvs;
  int16_t header_length;  // 18
  uint8_t cap[6];
  int16_t domains;
  int16_t addresses;
  int16_t msg_tags16;
  int16_t capability;
  uint8_t spare[4];
  char sd[TAVRO_SD_STRING];
};

struct TavroDomainEntry {
  uint32_t offset;
  uint8_t id[6];
  uint8_t subnet;
  uint8_t node;    // bit 0 non-clone, bits 7-1 node number
  uint8_t length;  // 0, 1, 3, 6; 255 unused
  uint8_t key[6];
  uint8_t spare;
};

// The 8 bytes of an address entry as the API passes them.
constexpr uint32_t TAVRO_ADDR_BYTES = 8;
struct TavroAddrEntry {
  uint32_t offset;
  // kind, target, timer 1, timer 2, subnet or group, group size, member
  // high bit, spare
  uint8_t b[TAVRO_ADDR_BYTES];
};
constexpr uint8_t TAVRO_ADDR_UNBOUND = 0;
constexpr uint8_t TAVRO_ADDR_SUBNET_NODE = 1;
constexpr uint8_t TAVRO_ADDR_BROADCAST = 3;
constexpr uint8_t TAVRO_ADDR_GROUP = 128;

struct TavroNvCfgBlock {
  uint8_t c0;  // bit 0 priority, bit 1 direction (1 output)
  uint8_t c1;  // bit 0 turnaround, bit 1 authenticated, bits 2-3 flags
  uint8_t c2;  // bit 0 a flag, bits 2-1 service
  uint8_t spare;
  uint16_t selector;
  uint16_t addr_index;  // 0xFFFF none
  uint16_t ext_value;
  uint16_t spare2;
};

struct TavroNvEntry {
  uint32_t offset;
  uint8_t defined;
  uint8_t spare[3];
  TavroNvCfgBlock cfg;
  uint8_t len_sync;  // bit 0 synchronous, bits 7-3 length
  uint8_t ext_a;     // 255 after an extended definition
  uint8_t ext_b;
  uint8_t spare2;
  int16_t first_alias;
  uint16_t spare3;
  uint32_t dynamic;
  int32_t array_offset;  // -1 single; 0 first element; > 0 offset from it
  uint8_t snvt_flags;
  uint8_t snvt_type;
  uint16_t spare4;
  uint8_t ext_flags;  // bit 0 max rate, 1 rate, 2 name, 3 text, 4 array count
  uint8_t max_rate;
  uint8_t rate;
  char name[TAVRO_NV_NAME];
  uint16_t array_count;
  char* text;  // the same text as the NV text table's
};

struct TavroAliasEntry {
  uint32_t offset;
  TavroNvCfgBlock cfg;
  uint16_t primary;  // 0xFFFF none
  int16_t next;      // -1 end
  uint8_t in_use;
  uint8_t spare[3];
};

struct TavroNvText {
  uint32_t offset;
  char* text;  // owned
};

struct TavroNode {
  OssiFileHandle* file;  // the unit memory file
  uint8_t file_valid;
  int32_t file_version;
  int32_t storage;
  TavroFlagsRec flags;
  TavroNodeMemRec mem;
  TavroKdiCfgRec kdi;
  TavroSelfDocRec sd;
  TavroDomainEntry* domains;
  TavroAddrEntry* addrs;
  TavroAliasEntry* aliases;
  TavroNvEntry* nvs;
  TavroNvText* nv_texts;
};

// ---- held and network forms -----------------------------------------------------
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
// The initial node memory (a device without valid stored state).
void InitNodeMemory(TavroUnitCtx* dev);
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
// Selector index items: bit 0 alias, bit 1 valid, bits 2-15 the index.
constexpr uint32_t TAVRO_SEL_ALIAS = 0x1;
constexpr uint32_t TAVRO_SEL_VALID = 0x2;
constexpr uint32_t tavro_sel_item(uint32_t index, bool alias) {
  return index << 2 | TAVRO_SEL_VALID | (alias ? TAVRO_SEL_ALIAS : 0);
}
int32_t GetSelectorFromEntry(const TavroUnitCtx* dev, uint32_t item);
void RestoreSelectorIndexTab(TavroUnitCtx* dev);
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

// ---- table memory -----------------------------------------------------------------------------------
// The index tables of a device (selector index, per-NV and per-alias
// words, group index, per-NV bytes): 0, or -1 when memory is short.
int AllocIndexTables(TavroUnitCtx* dev);
void FreeIndexTables(TavroUnitCtx* dev);
// Frees the node's tables and NV texts.
void FreeNodeTables(TavroUnitCtx* dev);
