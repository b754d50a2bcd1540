// The API mailbox: threads other than the stack task read and change stack
// state only by writing one request into the single mailbox block,
// signalling scheduler row 4 and waiting until the stack task has served
// it.  One lock (feSemId) admits one caller at a time; a caller that waits
// longer than the API timeout gives up with 20.  A request given up before
// the stack task took it is dropped; one the stack task is serving is
// waited for, so that no answer ever reaches a caller that left.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/tavro_ctx.h"

// Request codes.
constexpr uint32_t TAVRO_API_OPEN_QN = 1;
constexpr uint32_t TAVRO_API_CLOSE_QN = 2;
constexpr uint32_t TAVRO_API_ACCESS_NV = 3;
constexpr uint32_t TAVRO_API_ACCESS_ADDRESS = 4;
constexpr uint32_t TAVRO_API_UPDATE_ADDRESS = 5;
constexpr uint32_t TAVRO_API_ACCESS_DOMAIN = 6;
constexpr uint32_t TAVRO_API_UPDATE_DOMAIN = 7;
constexpr uint32_t TAVRO_API_CREATE_NV = 8;
constexpr uint32_t TAVRO_API_UPDATE_NV = 9;
constexpr uint32_t TAVRO_API_UPDATE_CLONE_DOMAIN = 10;
constexpr uint32_t TAVRO_API_ACCESS_ALIAS = 11;
constexpr uint32_t TAVRO_API_UPDATE_ALIAS = 12;
constexpr uint32_t TAVRO_API_GO_CONFIGURED = 13;
constexpr uint32_t TAVRO_API_GO_UNCONFIGURED = 14;
constexpr uint32_t TAVRO_API_RETRIEVE_STATUS = 15;
constexpr uint32_t TAVRO_API_SET_CHANNEL_ID = 16;
constexpr uint32_t TAVRO_API_SET_LOCATION = 17;
constexpr uint32_t TAVRO_API_SET_NON_GROUP_TIMER = 18;
constexpr uint32_t TAVRO_API_NM_AUTH = 19;
constexpr uint32_t TAVRO_API_SET_SD_STRING = 20;
constexpr uint32_t TAVRO_API_SET_PROG_ID = 21;
constexpr uint32_t TAVRO_API_GET_NODE_ID = 22;
constexpr uint32_t TAVRO_API_CREATE_DYNAMIC_NV = 23;
constexpr uint32_t TAVRO_API_DELETE_DYNAMIC_NV = 24;
constexpr uint32_t TAVRO_API_GET_NV_INFO = 25;
constexpr uint32_t TAVRO_API_MAKE_NV_STATIC = 26;
constexpr uint32_t TAVRO_API_MAKE_NV_DYNAMIC = 27;
constexpr uint32_t TAVRO_API_GET_NV_SIZE = 28;
constexpr uint32_t TAVRO_API_DOWNLOAD_CONFIG = 29;
constexpr uint32_t TAVRO_API_START = 30;
constexpr uint32_t TAVRO_API_STOP = 31;
constexpr uint32_t TAVRO_API_GET_LOCATION = 32;
constexpr uint32_t TAVRO_API_RESET = 33;
constexpr uint32_t TAVRO_API_RESET_EX = 34;
constexpr uint32_t TAVRO_API_GET_CURRENT_XCVR = 35;
constexpr uint32_t TAVRO_API_GET_NV_RESOURCE_INFO = 36;
constexpr uint32_t TAVRO_API_EXT_REGISTER = 37;
constexpr uint32_t TAVRO_API_EXT_CALL = 38;
constexpr uint32_t TAVRO_API_CODES = 38;

constexpr uint8_t TAVRO_API_TIMEOUT = 20;

// Block states.
constexpr uint32_t TAVRO_API_IDLE = 0;
constexpr uint32_t TAVRO_API_POSTED = 1;
constexpr uint32_t TAVRO_API_SERVING = 2;
constexpr uint32_t TAVRO_API_DONE = 3;

constexpr uint32_t TAVRO_API_REC = 1100;
constexpr uint32_t TAVRO_API_REC2 = 128;

// TavroApiBlock: the request code, the semaphore posted when it is served,
// the arguments (records copied in by value) and the results.
struct TavroApiBlock {
  uint32_t code;
  OssiSemId done_sem;
  volatile uint32_t state;
  KdiHandle handle;
  int32_t a[4];       // integer arguments and results
  void* p[3];         // pointers handed through (requests 37 and 38)
  uint8_t given[4];   // which records were given
  uint8_t rec[TAVRO_API_REC];
  uint8_t rec2[TAVRO_API_REC2];
  uint8_t result;
  uint8_t start_result;  // the stack task's start result
};

extern TavroApiBlock tavroApiData;

// A request's back end on the stack task; it sets block->result.
using TavroApiHandler = void (*)(TavroApiBlock* block);

// ---- the front-end pattern (for the request calls) ----------------------------
// Takes the API lock and starts a request: 0, or 20 (lock timeout or no
// stack).  The caller then fills the block.
int TavroApiBegin(uint32_t code);
// Signals row 4 and waits for the answer: 0 when served, 20 when not.
int TavroApiWait();
// Releases the API lock.
void TavroApiEnd();

// Row 4: serves the request in the block.
int32_t TavroApiCallBe(uint32_t);

// Request 28: the NV's length; 255 without such a device or NV; 20 when
// the lock or the answer timed out.
int32_t TavroGetNvSize(KdiHandle h, int32_t index);
// The same, telling a timeout apart: 0 with the size, or 20.
int TavroGetNvSizeEx(KdiHandle h, int32_t index, int32_t* size);

// ---- records of the table requests -------------------------------------------------
// TavroNvConfig: bits 0 priority, 1 direction (1 output), 2-15 selector;
// byte 2: bit 0 turnaround, bits 1-2 service, bit 3 authenticated; the
// address-table index.
struct TavroNvConfig {
  uint16_t word;
  uint8_t flags;
  uint8_t spare;
  int16_t addr_index;
  uint16_t spare2;
};
// TavroAliasConfig: the same and the primary NV's index.
struct TavroAliasConfig {
  uint16_t word;
  uint8_t flags;
  uint8_t spare;
  int16_t addr_index;
  int16_t primary;
};
// TavroNvAttributes: bits 0-1 service, 2 authenticated, 3 priority, 4
// direction, 5 synchronous, 6-10 length.
using TavroNvAttributes = uint32_t;
// TavroNvSnvtInfo: bit 0 an extension is given, bits 1-6 descriptor
// flags, bits 7-14 the standard type index.
using TavroNvSnvtInfo = uint32_t;
// TavroNvExtension: bits 0 and 1 the two rate values given, 2 a name, 3
// a description; bits 4-11 and 12-19 the rate values.
struct TavroNvExtension {
  uint32_t flags;
  int32_t element;  // on reading: the element of its array, -1 for a single NV
  char name[17];
  char description[1023];
};
struct TavroNvResourceInfo {
  uint32_t nv_table_size;
  uint32_t static_nvs;
  uint32_t dynamic_nvs;
  uint32_t alias_table_size;
  uint32_t aliases_in_use;
  uint32_t zero[4];
};
constexpr uint32_t TAVRO_DOMAIN_ENTRY = 16;

// ---- the table requests --------------------------------------------------------------
int TavroAccessNv(KdiHandle h, int32_t index, TavroNvConfig* out);
int TavroAccessAddress(KdiHandle h, int32_t index, uint8_t* out8);
int TavroUpdateAddress(KdiHandle h, int32_t index, const uint8_t* entry8);
int TavroAccessDomain(KdiHandle h, int32_t index, uint8_t* out16);
int TavroUpdateDomain(KdiHandle h, int32_t index, const uint8_t* entry16);
int TavroCreateNv(KdiHandle h, int32_t* index, int32_t count, const TavroNvAttributes* attributes,
                  const TavroNvSnvtInfo* info, const TavroNvExtension* extension);
int TavroUpdateNv(KdiHandle h, int32_t index, const TavroNvConfig* config);
int TavroUpdateCloneDomain(KdiHandle h, int32_t index, const uint8_t* entry16);
int TavroAccessAliasNv(KdiHandle h, int32_t index, TavroAliasConfig* out);
int TavroUpdateAliasNv(KdiHandle h, int32_t index, const TavroAliasConfig* config);
int TavroCreateDynamicNv(KdiHandle h, int32_t* index, int32_t count, const TavroNvAttributes* attributes,
                         const TavroNvSnvtInfo* info, const TavroNvExtension* extension);
int TavroDeleteDynamicNv(KdiHandle h, int32_t index);
int TavroGetNvInfo(KdiHandle h, int32_t index, TavroNvAttributes* attributes, TavroNvConfig* config,
                   TavroNvSnvtInfo* info, TavroNvExtension* extension);
int TavroMakeNvStatic(KdiHandle h, int32_t index);
int TavroMakeNvDynamic(KdiHandle h, int32_t index);
int TavroGetNvResourceInfo(KdiHandle h, TavroNvResourceInfo* out);

// ---- table operations shared with network management (stack task) -------------------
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
// The stack's report of a storage failure ("Could not sync configuration
// data"), for 8.
void TavroSyncFailed();
