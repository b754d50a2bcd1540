// The common shape of the generic device classes (A/D converter, real-time
// clock, temperature sensor): a constant table whose row n describes the
// device "<class>_<n>" (the low-level driver's device name, its open and
// close, the class's operations), and a handle that holds the opened
// low-level device with a copy of the row's functions.  The class's own
// operations call through a copy of the handle taken with task dispatching
// disabled, so that a close in another task cannot tear it.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "platform/executive/executive.h"

// The row index of the device named "<base><n>" ("%s%u") among count rows;
// -1 for no name or another name.
int devclass_find(const char* base, const char* name, unsigned count);

// Opens the device named "<base><n>": a zeroed handle gets the row's
// functions (fill), then the low-level device is opened by the row's name.
// nullptr for an unknown name, no memory or a low-level device that does
// not open; in the last case open_failed, when given, gets the low-level
// name.
template <class Handle, class Row, size_t N, class Fill>
Handle* devclass_open(const char* base, const char* name, const Row (&rows)[N], Fill fill,
                      void (*open_failed)(const char* lowlevel) = nullptr) {
  int i = devclass_find(base, name, unsigned(N));
  if (i < 0) return nullptr;
  const Row& r = rows[i];
  auto* h = static_cast<Handle*>(std::calloc(1, sizeof(Handle)));
  if (h == nullptr) return nullptr;
  fill(h, r);
  h->ll = r.open(r.lowlevel);
  if (h->ll == nullptr) {
    if (open_failed != nullptr) open_failed(r.lowlevel);
    std::free(h);
    return nullptr;
  }
  return h;
}

// A copy of the handle taken with dispatching disabled; false for no
// handle or one without a low-level device.
template <class Handle>
bool devclass_copy(const Handle* h, Handle* copy) {
  if (h == nullptr) return false;
  _Thread_Disable_dispatch();
  *copy = *h;
  _Thread_Enable_dispatch();
  return copy->ll != nullptr;
}

// Closes the low-level device and frees the handle: the low-level close's
// result, or -1 for no handle (nothing is freed then).
template <class Handle>
int devclass_close(Handle* h) {
  Handle c;
  if (!devclass_copy(h, &c)) return -1;
  int result = c.close(c.ll);
  std::free(h);
  return result;
}
