// The module registry: lets an engine that owns a thread host plug-in
// modules without knowing them.  Each module registers a callback with a
// user value; the engine offers the events its own dispatcher does not
// handle to the modules in registration order until one claims it, and at
// its end hands a final event to every module and drops the registry.  No
// lock: the hosting engine serialises every call.
#pragma once

#include <cstdint>

// callback(owner, event, user value); a result above 0 claims the event.
using cnip_mod_cb = int (*)(void* owner, void* event, void* user);

struct cnip_mod_entry {
  cnip_mod_cb cb;
  void* user;
};

struct cnip_mod_registry {
  void* owner;     // the hosting engine, first argument of every callback
  uint32_t count;  // modules registered
  uint32_t capacity;
  cnip_mod_entry* modules;  // in registration order
};

// 0 and a new empty registry, or -12.
int cnip_mod_init(void* owner, cnip_mod_registry** out);
// 0 after appending the entry; -12 (registry unchanged) when it cannot grow.
int cnip_mod_register(cnip_mod_registry* reg, cnip_mod_cb cb, void* user);
// Removes the first entry with that callback; nothing when there is none.
void cnip_mod_unregister(cnip_mod_registry* reg, cnip_mod_cb cb);
// 1 at the first callback that claims the event (later ones are not
// called), else 0.
int cnip_mod_process_event(cnip_mod_registry* reg, void* event);
// The sum of every callback's result.
int cnip_mod_process_event_all(cnip_mod_registry* reg, void* event);
// Hands a non-null event to every entry (results ignored), then frees the
// registry.
void cnip_mod_shutdown(cnip_mod_registry* reg, void* event);
