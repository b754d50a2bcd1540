// Scoped guards for the image's threads: task dispatching off, an OSSI
// semaphore or mutex held, each until the end of the scope that made it.
#pragma once

#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"

// Task dispatching off for the scope.
struct OssiDispatchOff {
  OssiDispatchOff() { _Thread_Disable_dispatch(); }
  ~OssiDispatchOff() { _Thread_Enable_dispatch(); }
  OssiDispatchOff(const OssiDispatchOff&) = delete;
  OssiDispatchOff& operator=(const OssiDispatchOff&) = delete;
};

// A semaphore obtained (waiting as long as it takes) for the scope.
struct OssiSemLocked {
  OssiSemId id;
  explicit OssiSemLocked(OssiSemId s) : id(s) { _OssiSemObtain(id, OSSI_WAIT_FOREVER); }
  ~OssiSemLocked() { _OssiSemRelease(id); }
  OssiSemLocked(const OssiSemLocked&) = delete;
  OssiSemLocked& operator=(const OssiSemLocked&) = delete;
};

// A mutex obtained (waiting as long as it takes) for the scope.
struct OssiMutexLocked {
  OssiMutexId id;
  explicit OssiMutexLocked(OssiMutexId m) : id(m) { _OssiMutexObtain(id, OSSI_WAIT_FOREVER); }
  ~OssiMutexLocked() { _OssiMutexRelease(id); }
  OssiMutexLocked(const OssiMutexLocked&) = delete;
  OssiMutexLocked& operator=(const OssiMutexLocked&) = delete;
};
