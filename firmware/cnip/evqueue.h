// Event queues: the mailbox of every CEA-852 owner thread.  Any thread
// posts an event (copied by value) and the post sends the queue's event
// bits to the owner, which drains the queue in its own loop.  An event can
// also be "saved": it stays in the ring unseen until the owner releases
// every saved event at once.
//
// A ring has 2^n slots (n 0..8) and holds 2^n - 1 events.  Every operation
// is one short section with task dispatching disabled.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"

// Flags of a slot.  Posters pass 0.
constexpr uint8_t EVQUEUE_VALID = 0x01;  // holds an event not yet taken
constexpr uint8_t EVQUEUE_SAVED = 0x02;  // invisible to evqueue_get until released

struct evqueue_event {
  uint8_t flags;
  uint8_t type;  // event code of the owner's protocol
  uint16_t aux;  // small argument of the owner's protocol
  void* ptr;     // object that goes with the event
};

struct evqueue {
  uint8_t rd_idx;   // oldest slot not yet reclaimed
  uint8_t wr_idx;   // slot the next post fills
  uint8_t idx_mask; // slots - 1
  evqueue_event* entries;
  uint32_t event_set;  // bits sent to the owner on every post
  OssiThreadId owner;
};

constexpr int EVQUEUE_MAX_ORDER = 8;

// A queue of 2^n slots (indexes 0) for the owner thread, or null when
// memory is lacking or n is outside 0..8.
evqueue* evqueue_alloc(int n, OssiThreadId owner, uint32_t event_set);
// Free slots left after the post (0: now full), or -1 when the ring was
// full (nothing posted, the owner not signalled).
int evqueue_add(evqueue* queue, const evqueue_event* event);
// As evqueue_add, but the event is stored saved and the owner is not
// signalled.
int evqueue_save(evqueue* queue, const evqueue_event* event);
// 0 when no event can be taken; otherwise the oldest valid event that is
// not saved is copied out and the result is the number of occupied slots
// found at the start of the call.
int evqueue_get(evqueue* queue, evqueue_event* out);
// Releases every saved event.
void evqueue_unsave_all(evqueue* queue);
// Frees the queue with whatever is still in it; null is accepted.  0.
int evqueue_free(evqueue* queue);
