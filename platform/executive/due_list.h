// A list of things due at given times (timed events, task timeouts, timer
// deadlines), for the handful to few dozen pending at once: finding the
// first due is one look, adding one, taking one back or the first out a
// few compares in one array, without a tree's nodes and rebalancing.
//
// Things due at the same time come due in the order they were added.  Each
// pending one holds a slot, named by its index until it is taken out; a
// slot is used again (the last one freed first) once its entry is gone, and
// counts its uses so that a caller can tell a stale name from a live one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cpu {

template <typename Value>
class DueList {
 public:
  struct Slot {
    Value value{};
    uint64_t at = 0;
    uint32_t use = 0;  // one more at every add into the slot, never 0 after the first
    bool pending = false;
    uint32_t pos = 0;  // its entry's place in the heap while pending, else the next free slot
  };

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

  // Adds value due at `at`, after every pending one due at the same time;
  // returns its slot.
  uint32_t add(uint64_t at, const Value& value) {
    uint32_t slot;
    if (free_ != kNone) {
      slot = free_;
      free_ = slots_[slot].pos;
    } else {
      slot = uint32_t(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.value = value;
    s.at = at;
    if (++s.use == 0) s.use = 1;
    s.pending = true;
    heap_.push_back(Entry{at, next_seq_++, slot});
    up(heap_.size() - 1);
    return slot;
  }

  // Takes the pending entry of `slot` out (nothing when it is not pending).
  void cancel(uint32_t slot) {
    if (slot >= slots_.size() || !slots_[slot].pending) return;
    remove_at(slots_[slot].pos);
    release(slot);
  }

  // Makes the pending entry of `slot` due at `at` instead, as if it were
  // taken out and added again (after every pending one due at `at`), but
  // in its own place and under its own name (nothing when it is not
  // pending).
  void move(uint32_t slot, uint64_t at) {
    if (slot >= slots_.size() || !slots_[slot].pending) return;
    slots_[slot].at = at;
    const size_t i = slots_[slot].pos;
    const Entry was = heap_[i];
    heap_[i] = Entry{at, next_seq_++, slot};
    if (before(heap_[i], was)) {
      up(i);
    } else {
      down(i);
    }
  }

  // The first due (the list is not empty), and the time of the one after
  // it (UINT64_MAX when there is none).
  uint64_t first_at() const { return heap_[0].at; }
  uint32_t first_slot() const { return heap_[0].slot; }
  uint64_t second_at() const {
    if (heap_.size() < 2) return UINT64_MAX;
    if (heap_.size() == 2 || !before(heap_[2], heap_[1])) return heap_[1].at;
    return heap_[2].at;
  }
  // Takes the first due out; its slot keeps the value until used again.
  uint32_t pop_first() {
    const uint32_t slot = heap_[0].slot;
    remove_at(0);
    release(slot);
    return slot;
  }

  // The pending entries in no particular order (i < size()).
  uint64_t at_of_entry(size_t i) const { return heap_[i].at; }
  uint32_t slot_of_entry(size_t i) const { return heap_[i].slot; }

  bool pending(uint32_t slot) const { return slot < slots_.size() && slots_[slot].pending; }
  const Slot& slot(uint32_t i) const { return slots_[i]; }
  Value& value(uint32_t i) { return slots_[i].value; }

  // Takes every entry out; the slots keep their use counts.
  void clear() {
    for (const Entry& e : heap_) release(e.slot);
    heap_.clear();
  }

 private:
  // A binary heap on (time, order added): an entry comes due before its
  // children.  Adding one due later than the others, the common case,
  // costs one compare.
  struct Entry {
    uint64_t at;
    uint64_t seq;
    uint32_t slot;
  };
  static bool before(const Entry& a, const Entry& b) { return a.at < b.at || (a.at == b.at && a.seq < b.seq); }
  void place(size_t i, const Entry& e) {
    heap_[i] = e;
    slots_[e.slot].pos = uint32_t(i);
  }
  void up(size_t i) {
    const Entry e = heap_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!before(e, heap_[parent])) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, e);
  }
  void down(size_t i) {
    const Entry e = heap_[i];
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], e)) break;
      place(i, heap_[child]);
      i = child;
    }
    place(i, e);
  }
  void remove_at(size_t i) {
    const size_t last = heap_.size() - 1;
    if (i != last) {
      const bool rises = i > 0 && before(heap_[last], heap_[i]);
      heap_[i] = heap_[last];
      heap_.pop_back();
      if (rises) {
        up(i);
      } else {
        down(i);
      }
    } else {
      heap_.pop_back();
    }
  }
  void release(uint32_t slot) {
    slots_[slot].pending = false;
    slots_[slot].pos = free_;
    free_ = slot;
  }
  std::vector<Entry> heap_;
  uint64_t next_seq_ = 0;
  std::vector<Slot> slots_;
  // The free slots, linked through their pos, the last freed first.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t free_ = kNone;
};

}  // namespace cpu
