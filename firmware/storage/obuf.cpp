/*
 * Keeps fixed-size records back to back in one heap block that grows and shrinks through
 * set_capacity. Both ways of adding call grow_for_one first and raise count last, so a failed
 * allocation leaves the array as it was. The sorted calls share sorted_search, which relies on the
 * records already being in the order of the same comparison routine.
 */
#include "firmware/storage/obuf.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kGrowStep = 16;
constexpr uint32_t kShrinkSlack = 32;

uint8_t* obj_ptr(const Obuf* a, uint32_t index) {
  return static_cast<uint8_t*>(a->storage) + size_t(index) * a->objsize;
}

// Reallocates to exactly `capacity` objects; false (array unchanged) when
// the allocation fails.
bool set_capacity(Obuf* a, uint32_t capacity) {
  size_t bytes = size_t(capacity) * a->objsize;
  void* p = std::realloc(a->storage, bytes != 0 ? bytes : 1);
  if (p == nullptr) return false;
  a->storage = p;
  a->capacity = capacity;
  return true;
}

// Makes room for one more object.
bool grow_for_one(Obuf* a) {
  if (a->count < a->capacity) return true;
  return set_capacity(a, a->capacity + kGrowStep);
}

// The search shared by the two sorted calls: the position of an object
// equal to the key, or where the key belongs.
int32_t sorted_search(Obuf* a, const void* key, ObufCmp cmp) {
  // Starts in the middle with steps of about a quarter of the array, halved down to 1, then walks
  // singly. It ends on an equal object, past an end, or when a single step forward is followed by
  // one back, which leaves pos on the first larger object. With 8 objects and a key between 4 and
  // 5, pos goes 4, 6, 5, 4, 5 and the result is 5. An empty array gives 0.
  int32_t n = int32_t(a->count);
  int32_t pos = n / 2;
  int32_t step = (n / 2 > 2) ? n / 4 : 1;
  int32_t last_dir = 0;
  while (pos >= 0 && pos < n) {
    int c = cmp(key, obj_ptr(a, uint32_t(pos)));
    if (c == 0) break;
    int32_t dir = c < 0 ? -1 : 1;
    if (step == 1 && last_dir != 0 && dir != last_dir && dir == -1) break;
    pos += dir * step;
    if (step > 1) {
      step /= 2;
    } else {
      last_dir = dir;
    }
  }
  return pos < 0 ? 0 : pos;
}

}  // namespace

Obuf* obuf_create(uint32_t objsize, uint32_t capacity) {
  auto* a = static_cast<Obuf*>(std::calloc(1, sizeof(Obuf)));
  if (a == nullptr) return nullptr;
  size_t bytes = size_t(objsize) * capacity;
  a->storage = std::malloc(bytes != 0 ? bytes : 1);
  if (a->storage == nullptr) {
    std::free(a);
    return nullptr;
  }
  a->objsize = objsize;
  a->capacity = capacity;
  a->count = 0;
  return a;
}

void obuf_free(Obuf* array) {
  if (array == nullptr) return;
  std::free(array->storage);
  std::free(array);
}

Obuf* obuf_resize(Obuf* array, uint32_t capacity) {
  if (array == nullptr || !set_capacity(array, capacity)) return nullptr;
  // Shrinking drops the objects at the end.
  if (array->count > capacity) array->count = capacity;
  return array;
}

void* obuf_locate_obj(Obuf* array, int32_t index) {
  if (array == nullptr || index < 0 || uint32_t(index) >= array->count) return nullptr;
  return obj_ptr(array, uint32_t(index));
}

// The pointer must come from this array; nothing is checked.
int32_t obuf_obj_index(const Obuf* array, const void* obj) {
  auto diff = static_cast<const uint8_t*>(obj) - static_cast<const uint8_t*>(array->storage);
  return int32_t(diff / std::ptrdiff_t(array->objsize));
}

// A null obj adds a zeroed record. obj must not point into this array, because growing may move
// the storage before the copy.
void* obuf_add_obj(Obuf* array, const void* obj) {
  if (array == nullptr || !grow_for_one(array)) return nullptr;
  uint8_t* p = obj_ptr(array, array->count);
  if (obj != nullptr) {
    std::memcpy(p, obj, array->objsize);
  } else {
    std::memset(p, 0, array->objsize);
  }
  ++array->count;
  return p;
}

void* obuf_insert_obj(Obuf* array, const void* obj, int32_t index) {
  if (array == nullptr || !grow_for_one(array)) return nullptr;
  // An index outside the array is moved to the nearer end, so inserting at count appends.
  if (index < 0) index = 0;
  if (uint32_t(index) > array->count) index = int32_t(array->count);
  uint8_t* p = obj_ptr(array, uint32_t(index));
  std::memmove(p + array->objsize, p, size_t(array->count - uint32_t(index)) * array->objsize);
  if (obj != nullptr) {
    std::memcpy(p, obj, array->objsize);
  } else {
    std::memset(p, 0, array->objsize);
  }
  ++array->count;
  return p;
}

void* obuf_insert_obj_sorted(Obuf* array, const void* key, ObufCmp cmp) {
  if (array == nullptr) return nullptr;
  int32_t pos = sorted_search(array, key, cmp);
  return obuf_insert_obj(array, key, pos);
}

void* obuf_locate_obj_sorted(Obuf* array, const void* key, ObufCmp cmp) {
  if (array == nullptr) return nullptr;
  int32_t pos = sorted_search(array, key, cmp);
  if (uint32_t(pos) >= array->count) return nullptr;
  void* p = obj_ptr(array, uint32_t(pos));
  return cmp(key, p) == 0 ? p : nullptr;
}

void obuf_sort_buffer(Obuf* array, ObufCmp cmp) {
  if (array == nullptr || array->count < 2) return;
  std::qsort(array->storage, array->count, array->objsize, cmp);
}

void* obuf_remove_obj(Obuf* array, int32_t index) {
  if (array == nullptr || index < 0 || uint32_t(index) >= array->count) return nullptr;
  // Testing capacity first keeps the unsigned subtraction from wrapping. With capacity 64 and
  // count 31 the array shrinks to 48, which still holds every object.
  if (array->capacity > kShrinkSlack && array->count < array->capacity - kShrinkSlack) {
    set_capacity(array, array->capacity - kGrowStep);  // a failed shrink is harmless
  }
  uint8_t* p = obj_ptr(array, uint32_t(index));
  std::memmove(p, p + array->objsize, size_t(array->count - uint32_t(index) - 1) * array->objsize);
  --array->count;
  // Returns the object that moved into the gap, so a loop can go on at the same index; null when
  // the last one was removed.
  return uint32_t(index) < array->count ? p : nullptr;
}
