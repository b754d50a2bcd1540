/*
 * Keeps sel_index, an array of NV and alias items sorted by selector, so that a selector can be
 * found by binary search. An item holds only the table index and an alias flag; its selector is
 * read from the NV or alias table at each comparison. After a selector changes, its item must
 * therefore be removed and inserted again, or the order the searches rely on is lost.
 * RestoreSelectorIndexTab rebuilds the whole array from the tables.
 */
#include "firmware/tavro/nvindex.h"

#include <algorithm>
#include <cstring>

#include "firmware/tavro/tavro_ctx.h"

namespace {

uint32_t key(const TavroUnitCtx* dev, uint32_t item) {
  int32_t s = GetSelectorFromEntry(dev, item);
  // One above the largest 16-bit value, so items without a valid entry sort last and match no
  // selector.
  return s < 0 ? 0x10000u : uint32_t(s);
}

// The first place whose key is not below k.
uint32_t lower_bound(const TavroUnitCtx* dev, uint32_t k) {
  // With keys 5, 7, 7, 9 and k = 7, hi falls from 4 to 2 to 1, then lo rises to 1: the first of
  // the equal keys, from which FindNvIndexDir can walk forward.
  uint32_t lo = 0, hi = dev->sel_count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (key(dev, dev->sel_index[mid]) < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// One place for each NV and each alias, the most the array can need since InsertNvIndex refuses
// duplicates.
uint32_t capacity(const TavroUnitCtx* dev) { return dev->node.mem.nv_table_size + uint32_t(dev->params.w[3]); }

}  // namespace

int32_t GetSelectorFromEntry(const TavroUnitCtx* dev, uint32_t item) {
  uint32_t index = (item >> 2) & 0x3FFF;
  const TavroNode& n = dev->node;
  if (item & TAVRO_SEL_ALIAS) {
    if (n.aliases == nullptr || index >= uint32_t(dev->params.w[3])) return -1;
    return n.aliases[index].cfg.selector;
  }
  if (n.nvs == nullptr || index >= n.mem.nv_table_size || !n.nvs[index].defined) return -1;
  return n.nvs[index].cfg.selector;
}

void RestoreSelectorIndexTab(TavroUnitCtx* dev) {
  TavroNode& n = dev->node;
  uint32_t total = n.mem.nv_table_size + uint32_t(dev->params.w[3]);
  if (dev->sel_index == nullptr) return;
  std::memset(dev->sel_index, 0, total * sizeof(uint32_t));
  uint32_t count = 0;
  for (uint32_t i = 0; n.nvs != nullptr && i < n.mem.nv_table_size; ++i) {
    if (n.nvs[i].defined) dev->sel_index[count++] = tavro_sel_item(i, false);
  }
  for (uint32_t i = 0; n.aliases != nullptr && i < uint32_t(dev->params.w[3]); ++i) {
    if (n.aliases[i].in_use) dev->sel_index[count++] = tavro_sel_item(i, true);
  }
  dev->sel_count = count;
  const TavroUnitCtx* ctx = dev;
  // std::sort does not keep the order of equal selectors, so callers must not rely on which of
  // them comes first.
  std::sort(dev->sel_index, dev->sel_index + count, [ctx](uint32_t a, uint32_t b) {
    int32_t sa = GetSelectorFromEntry(ctx, a), sb = GetSelectorFromEntry(ctx, b);
    uint32_t ka = sa < 0 ? 0x10000u : uint32_t(sa), kb = sb < 0 ? 0x10000u : uint32_t(sb);
    return ka < kb;
  });
}

// The entry must already hold its final selector, since that decides its place. Several items may
// share a selector; only the same item twice is refused.
int InsertNvIndex(TavroUnitCtx* dev, uint32_t item) {
  if (dev->sel_index == nullptr || dev->sel_count >= capacity(dev)) return -1;
  for (uint32_t i = 0; i < dev->sel_count; ++i) {
    if (dev->sel_index[i] == item) return -1;
  }
  uint32_t at = lower_bound(dev, key(dev, item));
  std::memmove(dev->sel_index + at + 1, dev->sel_index + at, (dev->sel_count - at) * sizeof(uint32_t));
  dev->sel_index[at] = item;
  ++dev->sel_count;
  return 0;
}

int RemoveNvIndex(TavroUnitCtx* dev, uint32_t item) {
  if (dev->sel_index == nullptr) return -1;
  // Searches by item rather than by selector, so it still finds an entry whose selector has
  // already been changed.
  for (uint32_t i = 0; i < dev->sel_count; ++i) {
    if (dev->sel_index[i] != item) continue;
    std::memmove(dev->sel_index + i, dev->sel_index + i + 1, (dev->sel_count - i - 1) * sizeof(uint32_t));
    --dev->sel_count;
    return 0;
  }
  return -1;
}

int32_t FindNvIndex(const TavroUnitCtx* dev, uint16_t selector) {
  if (dev->sel_index == nullptr) return -1;
  uint32_t at = lower_bound(dev, selector);
  if (at < dev->sel_count && key(dev, dev->sel_index[at]) == selector) return int32_t(dev->sel_index[at]);
  return -1;
}

// Returns the n-th matching NV, counted from 0, with an alias resolved to its primary, while *item
// receives the index item that matched. An NV can count more than once, through itself and through
// its aliases.
int32_t FindNvIndexDir(const TavroUnitCtx* dev, uint16_t selector, bool output, uint32_t* count, uint32_t n,
                       uint32_t* item) {
  if (count != nullptr) *count = 0;
  if (dev->sel_index == nullptr) return -1;
  const TavroNode& node = dev->node;
  int32_t found = -1;
  uint32_t matches = 0;
  for (uint32_t at = lower_bound(dev, selector); at < dev->sel_count; ++at) {
    const uint32_t it = dev->sel_index[at];
    if (key(dev, it) != selector) break;
    const uint32_t index = (it >> 2) & 0x3FFF;
    uint32_t nv = index;
    if (it & TAVRO_SEL_ALIAS) {
      // Safe to index: a key equal to a 16-bit selector means GetSelectorFromEntry already found
      // the alias table and checked the range.
      nv = node.aliases[index].primary;
      if (nv == TAVRO_NONE16) continue;
    }
    if (node.nvs == nullptr || nv >= node.mem.nv_table_size || !node.nvs[nv].defined) continue;
    // The direction is that of the NV itself, also when an alias matched.
    if (cfg_output(node.nvs[nv].cfg) != output) continue;
    if (matches == n) {
      found = int32_t(nv);
      if (item != nullptr) *item = it;
    }
    // The walk goes on after the n-th match so that *count covers them all; if n is too large the
    // return is -1 but the count is still right.
    ++matches;
  }
  if (count != nullptr) *count = matches;
  return found;
}
