// The selector index of a device: its NVs and aliases sorted by
// selector, for the lookup of a received NV update or poll.
#pragma once

#include <cstdint>

struct TavroUnitCtx;

// Selector index items: bit 0 alias, bit 1 valid, bits 2-15 the index.
constexpr uint32_t TAVRO_SEL_ALIAS = 0x1;
constexpr uint32_t TAVRO_SEL_VALID = 0x2;
constexpr uint32_t tavro_sel_item(uint32_t index, bool alias) {
  return index << 2 | TAVRO_SEL_VALID | (alias ? TAVRO_SEL_ALIAS : 0);
}
int32_t GetSelectorFromEntry(const TavroUnitCtx* dev, uint32_t item);
void RestoreSelectorIndexTab(TavroUnitCtx* dev);
// Puts an NV or alias into the selector index at its selector's place /
// takes it out.  0, or -1 when it was already in (insert) or not found
// (remove).
int InsertNvIndex(TavroUnitCtx* dev, uint32_t item);
int RemoveNvIndex(TavroUnitCtx* dev, uint32_t item);
// The selector index item of a selector, or -1.
int32_t FindNvIndex(const TavroUnitCtx* dev, uint16_t selector);
// The n-th NV (from 0) with the selector whose direction is `output`
// (an alias stands for its primary NV): its index, or -1; *count (may be
// null) the number of matches, *item (may be null) the matching item.
int32_t FindNvIndexDir(const TavroUnitCtx* dev, uint16_t selector, bool output, uint32_t* count, uint32_t n,
                       uint32_t* item);
