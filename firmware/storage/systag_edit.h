// System-tag edit buffers: a block imported into slots by tag id, edited,
// merged with another and exported as a block again.
#pragma once

#include <cstdint>

#include "firmware/storage/systag_block.h"

struct SystagEditSlot {
  int32_t id;      // -1 free
  int32_t length;
  uint8_t data[256];
};
struct SystagEditBuffer {
  uint32_t n;
  int16_t* index;  // 65536 entries: slot of each id, -1 none
  SystagEditSlot* slots;
};
SystagEditBuffer* _systag_edit_alloc(uint32_t n);
void _systag_edit_free(SystagEditBuffer* buffer);
int _systag_edit_import(SystagEditBuffer* buffer, const uint8_t* block, int32_t length);
int _systag_edit_export(const SystagEditBuffer* buffer, uint8_t* area, uint32_t length);
SystagEditSlot* _systag_edit_access(SystagEditBuffer* buffer, uint32_t id);
int _systag_edit_read(SystagEditBuffer* buffer, uint32_t id, void* data, uint32_t length);
int _systag_edit_write(SystagEditBuffer* buffer, uint32_t id, const void* data, uint32_t length);
int _systag_edit_delete(SystagEditBuffer* buffer, uint32_t id);
// Operation bytes of a merge.
constexpr uint8_t SYSTAG_MERGE_ADD = 1;      // copy when absent in the destination
constexpr uint8_t SYSTAG_MERGE_REPLACE = 2;  // copy when present in the source
constexpr uint8_t SYSTAG_MERGE_MIRROR = 3;   // copy, or delete when absent in the source
constexpr uint8_t SYSTAG_MERGE_KEEP = 4;
constexpr uint8_t SYSTAG_MERGE_DELETE = 5;
int _systag_edit_merge(SystagEditBuffer* source, SystagEditBuffer* destination, const uint8_t* operations,
                       uint32_t count, uint32_t first_id);
