#include "firmware/tavro/pres_lay.h"

#include <cstring>

#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"

namespace {

uint32_t key(const TavroUnitCtx* dev, uint32_t item) {
  int32_t s = GetSelectorFromEntry(dev, item);
  return s < 0 ? 0x10000u : uint32_t(s);
}

// The first place whose key is not below k.
uint32_t lower_bound(const TavroUnitCtx* dev, uint32_t k) {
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

uint32_t capacity(const TavroUnitCtx* dev) { return dev->node.mem.nv_table_size + uint32_t(dev->params.w[3]); }

}  // namespace

int32_t ProcessMsgOrNv(uint32_t) {
  auto* m = static_cast<TavroMsgOut*>(PacketQueueGet(&msgQueue));
  if (m == nullptr) return 1;
  m->status = TAVRO_ST_TAKEN;
  TavroCompletePacket(m, TAVRO_ST_FAILED);
  return 0;
}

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
