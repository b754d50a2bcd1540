// Object arrays: growable arrays of fixed-size records kept by value in one
// heap block, optionally kept sorted with a comparison routine.  The FFS
// keeps its partition, sector, file and node lists in them.  No lock of
// their own: the users serialise access.
//
// A pointer returned for an object stays valid only until the next call
// that adds, inserts or removes (the storage may move).  Objects are moved
// with memcpy, so only trivially copyable records may be kept.
#pragma once

#include <cstdint>

struct Obuf {
  void* storage;      // objects back to back, index 0 .. count - 1
  uint32_t objsize;   // bytes per object
  uint32_t capacity;  // objects allocated
  uint32_t count;     // objects in use
};

// (key, object) -> negative when the key sorts before the object, 0 when
// equal, positive when after.  obuf_sort_buffer passes two objects.
using ObufCmp = int (*)(const void* key, const void* obj);

Obuf* obuf_create(uint32_t objsize, uint32_t capacity);
void obuf_free(Obuf* array);
Obuf* obuf_resize(Obuf* array, uint32_t capacity);
void* obuf_locate_obj(Obuf* array, int32_t index);
int32_t obuf_obj_index(const Obuf* array, const void* obj);
void* obuf_add_obj(Obuf* array, const void* obj);
void* obuf_insert_obj(Obuf* array, const void* obj, int32_t index);
void* obuf_insert_obj_sorted(Obuf* array, const void* key, ObufCmp cmp);
void* obuf_locate_obj_sorted(Obuf* array, const void* key, ObufCmp cmp);
void obuf_sort_buffer(Obuf* array, ObufCmp cmp);
void* obuf_remove_obj(Obuf* array, int32_t index);

// Typed access for callers that know what the array holds.
template <typename T>
inline T* obuf_at(Obuf* array, int32_t index) {
  return static_cast<T*>(obuf_locate_obj(array, index));
}
