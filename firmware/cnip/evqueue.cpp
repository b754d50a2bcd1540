// Event queues.
#include "firmware/cnip/evqueue.h"

#include <cstdlib>

#include "firmware/cnip/cnip.h"
#include "platform/executive/executive.h"

namespace {

// Keeps a ring of events between posting threads and one owner thread. A post fills the slot at
// the write index and then signals the owner, while a saved post stays silent. The owner takes the
// oldest visible event, which may lie behind saved ones, and slots are reclaimed from the front.
// Indexes and flags change with dispatching disabled, which holds off other threads but not
// interrupt handlers.
constexpr const char* kSrc = "evqueue";

// Returns the free count after the insertion, or -1 when full.
int evqueue_insert(evqueue* queue, const evqueue_event* event, bool saved) {
  if (!CNIP_CHECK(kSrc, queue != nullptr && event != nullptr)) return -1;
  _Thread_Disable_dispatch();
  // One slot stays unused so that a full ring differs from an empty one. With 8 slots, mask 7 and
  // rd_idx 0, wr_idx 0 gives 7 & 255 = 7 free and wr_idx 7 gives 7 & 248 = 0.
  int free_slots = queue->idx_mask & uint8_t(queue->rd_idx - queue->wr_idx - 1);
  if (free_slots == 0) {
    _Thread_Enable_dispatch();
    return -1;
  }
  evqueue_event& slot = queue->entries[queue->wr_idx];
  slot = *event;
  slot.flags = uint8_t(EVQUEUE_VALID | (saved ? EVQUEUE_SAVED : 0));
  queue->wr_idx = uint8_t((queue->wr_idx + 1) & queue->idx_mask);
  _Thread_Enable_dispatch();
  return free_slots - 1;
}

}  // namespace

evqueue* evqueue_alloc(int n, OssiThreadId owner, uint32_t event_set) {
  // A larger ring would not fit the one-byte indexes.
  if (!CNIP_CHECK(kSrc, n >= 0 && n <= EVQUEUE_MAX_ORDER)) return nullptr;
  CNIP_CHECK(kSrc, owner != 0);
  CNIP_CHECK(kSrc, event_set != 0);
  auto* q = static_cast<evqueue*>(std::calloc(1, sizeof(evqueue)));
  if (q == nullptr) return nullptr;
  q->entries = static_cast<evqueue_event*>(std::calloc(size_t(1) << n, sizeof(evqueue_event)));
  if (q->entries == nullptr) {
    std::free(q);
    return nullptr;
  }
  q->idx_mask = uint8_t((1u << n) - 1);
  q->event_set = event_set;
  q->owner = owner;
  return q;
}

int evqueue_add(evqueue* queue, const evqueue_event* event) {
  int r = evqueue_insert(queue, event, false);
  if (r >= 0) _OssiEventSend(queue->owner, queue->event_set);
  return r;
}

int evqueue_save(evqueue* queue, const evqueue_event* event) { return evqueue_insert(queue, event, true); }

int evqueue_get(evqueue* queue, evqueue_event* out) {
  if (!CNIP_CHECK(kSrc, queue != nullptr && out != nullptr)) return 0;
  _Thread_Disable_dispatch();
  const uint8_t mask = queue->idx_mask;
  // Counts slots, not events that can be taken: saved ones, and ones already taken behind them,
  // are included.
  int count = mask & uint8_t(queue->wr_idx - queue->rd_idx);
  uint8_t i = queue->rd_idx;
  while (i != queue->wr_idx) {
    uint8_t f = queue->entries[i].flags;
    if ((f & EVQUEUE_VALID) && !(f & EVQUEUE_SAVED)) break;
    i = uint8_t((i + 1) & mask);
  }
  if (i == queue->wr_idx) {
    _Thread_Enable_dispatch();
    return 0;
  }
  *out = queue->entries[i];
  // Behind a saved event the slot just loses its flag; it is reclaimed once the saved one ahead
  // has been taken.
  queue->entries[i].flags &= uint8_t(~EVQUEUE_VALID);
  // Reclaim the taken slots at the front.
  while (queue->rd_idx != queue->wr_idx && !(queue->entries[queue->rd_idx].flags & EVQUEUE_VALID)) {
    queue->rd_idx = uint8_t((queue->rd_idx + 1) & mask);
  }
  _Thread_Enable_dispatch();
  return count;
}

void evqueue_unsave_all(evqueue* queue) {
  if (!CNIP_CHECK(kSrc, queue != nullptr)) return;
  _Thread_Disable_dispatch();
  // The owner is not signalled, so it has to call evqueue_get afterwards by itself.
  for (uint8_t i = queue->rd_idx; i != queue->wr_idx; i = uint8_t((i + 1) & queue->idx_mask)) {
    queue->entries[i].flags &= uint8_t(~EVQUEUE_SAVED);
  }
  _Thread_Enable_dispatch();
}

int evqueue_free(evqueue* queue) {
  if (queue == nullptr) return 0;
  std::free(queue->entries);
  std::free(queue);
  return 0;
}
