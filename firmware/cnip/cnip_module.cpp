// The module registry.  Entries are read by index on every step, so a
// callback may register or unregister modules while an event is offered.
#include "firmware/cnip/cnip_module.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip.h"

namespace {
constexpr const char* kSrc = "cnip_module";
}  // namespace

int cnip_mod_init(void* owner, cnip_mod_registry** out) {
  if (!CNIP_CHECK(kSrc, out != nullptr)) return -22;
  // The result is not used, so a null owner is not turned into an error return; callbacks would
  // get it as their first argument.
  CNIP_CHECK(kSrc, owner != nullptr);
  // Zeroed memory makes count and capacity 0 and modules null, so the first registration's realloc
  // acts as a plain malloc.
  auto* reg = static_cast<cnip_mod_registry*>(std::calloc(1, sizeof(cnip_mod_registry)));
  if (reg == nullptr) return -12;
  reg->owner = owner;
  *out = reg;
  return 0;
}

int cnip_mod_register(cnip_mod_registry* reg, cnip_mod_cb cb, void* user) {
  if (!CNIP_CHECK(kSrc, reg != nullptr)) return -22;
  // Unregistering leaves capacity alone: after three registrations and one removal, count is 2 and
  // capacity 3, so the next registration needs no allocation.
  if (reg->count == reg->capacity) {
    void* grown = std::realloc(reg->modules, sizeof(cnip_mod_entry) * (size_t(reg->count) + 1));
    if (grown == nullptr) return -12;
    reg->modules = static_cast<cnip_mod_entry*>(grown);
    reg->capacity = reg->count + 1;
  }
  reg->modules[reg->count++] = cnip_mod_entry{cb, user};
  return 0;
}

void cnip_mod_unregister(cnip_mod_registry* reg, cnip_mod_cb cb) {
  if (!CNIP_CHECK(kSrc, reg != nullptr)) return;
  for (uint32_t i = 0; i < reg->count; ++i) {
    if (reg->modules[i].cb != cb) continue;
    // Closes the gap while keeping registration order: removing index 1 of 4 moves two entries,
    // removing the last moves none.
    std::memmove(&reg->modules[i], &reg->modules[i + 1], sizeof(cnip_mod_entry) * (reg->count - i - 1));
    --reg->count;
    return;
  }
}

int cnip_mod_process_event(cnip_mod_registry* reg, void* event) {
  if (!CNIP_CHECK(kSrc, reg != nullptr)) return 0;
  for (uint32_t i = 0; i < reg->count; ++i) {
    // Works on a copy, because a callback that registers or unregisters may move or shift the
    // array.
    cnip_mod_entry e = reg->modules[i];
    if (e.cb != nullptr && e.cb(reg->owner, event, e.user) > 0) return 1;
  }
  return 0;
}

int cnip_mod_process_event_all(cnip_mod_registry* reg, void* event) {
  if (!CNIP_CHECK(kSrc, reg != nullptr)) return 0;
  int sum = 0;
  for (uint32_t i = 0; i < reg->count; ++i) {
    cnip_mod_entry e = reg->modules[i];
    // Negative results count too: 1, -22 and 0 give -21.
    if (e.cb != nullptr) sum += e.cb(reg->owner, event, e.user);
  }
  return sum;
}

void cnip_mod_shutdown(cnip_mod_registry* reg, void* event) {
  if (!CNIP_CHECK(kSrc, reg != nullptr)) return;
  // Must precede the frees, since it walks the modules array.
  if (event != nullptr) cnip_mod_process_event_all(reg, event);
  std::free(reg->modules);
  std::free(reg);
}
