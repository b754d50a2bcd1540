// Callback manager: named lists of named callbacks, each with the names it
// depends on.  Every list is kept in dependency order (an entry after all
// entries it depends on) and is called forwards or backwards, in the
// caller's thread or in a new one.  The system's "shutdown" list is called
// in reverse so that an entry stops before the entries it depends on.
//
// Dependency strings hold names separated by any of '|', ',' and ';'
// (every separator splits; nothing is trimmed).  A name that no entry of
// the list carries is a satisfied dependency.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"

// Called with (list name, argument, second argument, user value).
using CbmCallback = int (*)(const char* list, void* arg, void* arg2, void* user);

struct CbmEntry {
  char* name;        // private copy, unique within its list
  CbmCallback callback;
  void* user;
  char* depends;     // private copy, or null
  CbmEntry* prev;
  CbmEntry* next;
};

struct CbmList {
  char* name;        // private copy
  int32_t calls;     // calls of the list in progress
  CbmEntry* first;
  CbmEntry* last;
  CbmList* next;
};

struct CbmState {
  CbmList* lists;
  OssiMutexId mutex;  // guards everything; made by the first registration
};
extern CbmState cbm;

// cbm_call_list flags.
constexpr uint32_t CBM_THREAD = 0x1;   // run the calls in a new thread
constexpr uint32_t CBM_REVERSE = 0x2;  // call in reverse order
constexpr uint32_t CBM_BUSY = 0x4;     // refuse (119) while a call of the list runs
constexpr uint32_t CBM_FIRST = 0x8;    // call only the first entry of the chosen order
// cbm_remove_from_list flags.
constexpr uint32_t CBM_REMOVE_BUSY = 0x4;  // refuse (119) while a call of the list runs

constexpr int CBM_EBUSY = 119;
constexpr int CBM_EEXIST = 17;

// 0; 22 a name or the callback missing or empty, or the dependencies form a
// cycle; 17 the list already holds the name; 12 no memory or a dependency
// path longer than 254 entries; 10000 the manager's lock failed.
int cbm_add_to_list(const char* list, const char* name, CbmCallback callback, void* user, const char* depends);
// 0; 22 a missing or empty name, an unknown list or entry, or the lock
// cannot be taken; 119 flag 4 and a call of the list in progress; 10000
// the emptied list cannot be found.
int cbm_remove_from_list(const char* list, const char* name, uint32_t flags);
// Calls the list.  22 missing name, unknown list or the lock cannot be
// taken; 119 (flag 4); 12 no memory or the thread cannot be started; 10000
// the lock cannot be given back.  Otherwise, in the caller's thread, the
// first non-zero callback result, else the done callback's; in a thread, 0.
// The done callback (if any) is called last, with the user value 0.  The
// delay (ticks) is slept first, in the thread case only.
int cbm_call_list(const char* list, void* arg, void* arg2, uint32_t flags, CbmCallback done, uint32_t delay);
