// The stack's table requests as the application calls them: each is
// posted to the stack task through the API mailbox and waits for its
// answer.  The records they carry are defined here.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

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
