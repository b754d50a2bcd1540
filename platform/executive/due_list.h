// Lists of things due at given times (timed events, task timeouts, timer
// deadlines), for the handful to few dozen pending at once, without a
// tree's nodes and rebalancing.  Two orders of the same list: DueList, a
// binary heap, where an add or a take-out costs a few compares whatever
// the times, and DueRun, one sorted run, where taking the first out is one
// look and an add or a cancel moves the entries between it and the nearer
// end (for lists where most adds come after the others, or near the front).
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

// The slots of a list and their free chain.
template <typename Value>
class DueSlots {
 public:
  struct Slot {
    Value value{};
    uint64_t at = 0;
    uint32_t use = 0;  // one more at every add into the slot, never 0 after the first
    bool pending = false;
    uint32_t pos = 0;  // its entry's place in the list while pending, else the next free slot
  };

  bool pending(uint32_t slot) const { return slot < slots_.size() && slots_[slot].pending; }
  const Slot& slot(uint32_t i) const { return slots_[i]; }
  Value& value(uint32_t i) { return slots_[i].value; }

 protected:
  // A slot for value due at `at`, pending from now on.
  uint32_t take_slot(uint64_t at, const Value& value) {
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
    return slot;
  }
  void release(uint32_t slot) {
    slots_[slot].pending = false;
    slots_[slot].pos = free_;
    free_ = slot;
  }
  std::vector<Slot> slots_;

 private:
  // The free slots, linked through their pos, the last freed first.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t free_ = kNone;
};

// The binary heap.
template <typename Value>
class DueList : public DueSlots<Value> {
 public:
  using typename DueSlots<Value>::Slot;

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

  // Adds value due at `at`, after every pending one due at the same time;
  // returns its slot.
  uint32_t add(uint64_t at, const Value& value) {
    const uint32_t slot = this->take_slot(at, value);
    heap_.push_back(Entry{at, next_seq_++, slot});
    up(heap_.size() - 1);
    return slot;
  }

  // Takes the pending entry of `slot` out (nothing when it is not pending).
  void cancel(uint32_t slot) {
    if (!this->pending(slot)) return;
    remove_at(this->slots_[slot].pos);
    this->release(slot);
  }

  // Makes the pending entry of `slot` due at `at` instead, as if it were
  // taken out and added again (after every pending one due at `at`), but
  // in its own place and under its own name (nothing when it is not
  // pending).
  void move(uint32_t slot, uint64_t at) {
    if (!this->pending(slot)) return;
    this->slots_[slot].at = at;
    const size_t i = this->slots_[slot].pos;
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
    this->release(slot);
    return slot;
  }

  // The pending entries in no particular order (i < size()).
  uint64_t at_of_entry(size_t i) const { return heap_[i].at; }
  uint32_t slot_of_entry(size_t i) const { return heap_[i].slot; }

  // Takes every entry out; the slots keep their use counts.
  void clear() {
    for (const Entry& e : heap_) this->release(e.slot);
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
    this->slots_[e.slot].pos = uint32_t(i);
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
  std::vector<Entry> heap_;
  uint64_t next_seq_ = 0;
};

// The sorted run.
template <typename Value>
class DueRun : public DueSlots<Value> {
 public:
  using typename DueSlots<Value>::Slot;

  bool empty() const { return head_ == order_.size(); }
  size_t size() const { return order_.size() - head_; }

  // Adds value due at `at`, after every pending one due at the same time;
  // returns its slot.
  uint32_t add(uint64_t at, const Value& value) {
    const uint32_t slot = this->take_slot(at, value);
    insert(Entry{at, slot});
    return slot;
  }

  // Takes the pending entry of `slot` out (nothing when it is not pending).
  void cancel(uint32_t slot) {
    if (!this->pending(slot)) return;
    erase_at(this->slots_[slot].pos);
    this->release(slot);
  }

  // Makes the pending entry of `slot` due at `at` instead, as if it were
  // taken out and added again (after every pending one due at `at`), but
  // under its own name (nothing when it is not pending).
  void move(uint32_t slot, uint64_t at) {
    if (!this->pending(slot)) return;
    this->slots_[slot].at = at;
    erase_at(this->slots_[slot].pos);
    insert(Entry{at, slot});
  }

  // The first due (the list is not empty), and the time of the one after
  // it (UINT64_MAX when there is none).
  uint64_t first_at() const { return order_[head_].at; }
  uint32_t first_slot() const { return order_[head_].slot; }
  uint64_t second_at() const { return size() < 2 ? UINT64_MAX : order_[head_ + 1].at; }
  // Takes the first due out; its slot keeps the value until used again.
  uint32_t pop_first() {
    const uint32_t slot = order_[head_].slot;
    ++head_;
    this->release(slot);
    return slot;
  }

  // The pending entries, first due to last (i < size()).
  uint64_t at_of_entry(size_t i) const { return order_[head_ + i].at; }
  uint32_t slot_of_entry(size_t i) const { return order_[head_ + i].slot; }

  // Takes every entry out; the slots keep their use counts.
  void clear() {
    for (size_t i = head_; i < order_.size(); ++i) this->release(order_[i].slot);
    order_.clear();
    head_ = 0;
  }

 private:
  // The pending entries in order_[head_, end), by time and then by order
  // added.  Taking the first out moves head_ on; the room before it takes
  // an entry added among the first half, the room after the end one among
  // the second half, so an add moves at most half the entries, and the
  // common add, due after the others, none.  When the room before head_
  // outgrows the entries, they move back to the start.
  struct Entry {
    uint64_t at;
    uint32_t slot;
  };
  void insert(const Entry e) {
    const size_t end = order_.size();
    if (head_ > 0 && head_ < end && e.at < order_[head_ + (end - head_) / 2].at) {
      // Among the first half: the ones due no later than it move down.
      Entry* const o = order_.data();
      Slot* const s = this->slots_.data();
      size_t i = head_ - 1;
      while (i + 1 < end && o[i + 1].at <= e.at) {
        o[i] = o[i + 1];
        s[o[i].slot].pos = uint32_t(i);
        ++i;
      }
      o[i] = e;
      s[e.slot].pos = uint32_t(i);
      --head_;
      return;
    }
    if (head_ == end || (head_ > 2 * kFront && head_ > end - head_)) compact();
    order_.push_back(e);
    Entry* const o = order_.data();
    Slot* const s = this->slots_.data();
    size_t i = order_.size() - 1;
    while (i > head_ && o[i - 1].at > e.at) {
      o[i] = o[i - 1];
      s[o[i].slot].pos = uint32_t(i);
      --i;
    }
    o[i] = e;
    s[e.slot].pos = uint32_t(i);
  }
  // Takes out the entry at i, moving the fewer of those before or after it.
  void erase_at(size_t i) {
    Entry* const o = order_.data();
    Slot* const s = this->slots_.data();
    const size_t end = order_.size();
    if (i - head_ < end - 1 - i) {
      for (; i > head_; --i) {
        o[i] = o[i - 1];
        s[o[i].slot].pos = uint32_t(i);
      }
      ++head_;
    } else {
      for (; i + 1 < end; ++i) {
        o[i] = o[i + 1];
        s[o[i].slot].pos = uint32_t(i);
      }
      order_.pop_back();
    }
  }
  // Moves the entries to kFront, leaving room for early ones before them
  // (called when there are none, or when head_ is past 2 * kFront).
  void compact() {
    const size_t n = order_.size() - head_;
    if (order_.size() < kFront + n) order_.resize(kFront + n);
    Entry* const o = order_.data();
    Slot* const s = this->slots_.data();
    for (size_t i = 0; i < n; ++i) {
      o[kFront + i] = o[head_ + i];
      s[o[kFront + i].slot].pos = uint32_t(kFront + i);
    }
    order_.resize(kFront + n);
    head_ = kFront;
  }
  static constexpr size_t kFront = 8;
  std::vector<Entry> order_;
  size_t head_ = 0;
};

}  // namespace cpu
