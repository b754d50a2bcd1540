/*
 * Keeps linked chains of event handlers, one global and one per device, and runs an event through
 * a chain in registration order. Registration appends at the tail; unregistration takes out the
 * first match, but only marks it while a delivery is under way. All state sits in modReg without a
 * lock, so other threads go through the mailbox calls at the end, whose Be halves run on the stack
 * task. TavroExtModuleInit must size the device array before a device handler can register.
 */
#include "firmware/tavro/extmod.h"

#include <cstdlib>

#include "firmware/board/startup.h"
#include "firmware/tavro/tavro_mbox.h"

TavroModReg modReg;

namespace {

void free_chain(TavroExtRecord* r) {
  while (r != nullptr) {
    TavroExtRecord* next = r->next;
    std::free(r);
    r = next;
  }
}

// Frees the records unregistered during a delivery, once none runs.
void sweep_chain(TavroExtRecord** head) {
  for (TavroExtRecord** p = head; *p != nullptr;) {
    if ((*p)->removed) {
      TavroExtRecord* r = *p;
      *p = r->next;
      std::free(r);
    } else {
      p = &(*p)->next;
    }
  }
}

// A handler may post again from inside a delivery. The inner delivery's sweep then finds posting
// still at 1 and returns, and dirty stays set for the outer one to free the records.
void sweep() {
  if (modReg.posting != 0 || !modReg.dirty) return;
  sweep_chain(&modReg.global);
  for (int32_t i = 0; i < modReg.count; ++i) sweep_chain(&modReg.device[i]);
  modReg.dirty = 0;
}

// A record added to the chain being delivered is reached by that same delivery unless it stops
// earlier. Duplicates are kept, and each needs its own unregister call. Returns 8 without memory.
int append(TavroExtRecord** head, TavroExtModuleHandler fn, uintptr_t user) {
  auto* r = static_cast<TavroExtRecord*>(std::calloc(1, sizeof(TavroExtRecord)));
  if (r == nullptr) return 8;
  r->fn = fn;
  r->user = user;
  TavroExtRecord** p = head;
  while (*p != nullptr) p = &(*p)->next;
  *p = r;
  return 0;
}

void remove_first(TavroExtRecord** head, TavroExtModuleHandler fn, uintptr_t user) {
  for (TavroExtRecord** p = head; *p != nullptr; p = &(*p)->next) {
    TavroExtRecord* r = *p;
    // Marked records are passed over, so a second unregister during the same delivery reaches the
    // second of two equal registrations.
    if (r->removed || r->fn != fn || r->user != user) continue;
    if (modReg.posting != 0) {
      // A delivery walks the chain: the record stays linked until it ends.
      r->removed = 1;
      modReg.dirty = 1;
    } else {
      *p = r->next;
      std::free(r);
    }
    return;
  }
}

int post(TavroExtRecord* head, uint32_t event, void* arg, int all) {
  ++modReg.posting;
  int result = 0;
  // The next pointer is read after the handler returns, so a handler that unregisters itself must
  // still have its record linked here.
  for (TavroExtRecord* r = head; r != nullptr; r = r->next) {
    if (r->removed) continue;
    int v = r->fn(event, arg, r->user);
    // Handlers returning 0, 2 and -1 give 1 with all set; without it the result is 2 and the third
    // is not called.
    if (all) {
      if (v > 0) ++result;
    } else if (v != 0) {
      result = v;
      break;
    }
  }
  --modReg.posting;
  sweep();
  return result;
}

void reset_extmod() { modReg = {}; }

}  // namespace

BSP_STARTUP_ENTRY(tavro_extmod, "extmod", 60, nullptr, reset_extmod);

int TavroExtModuleInit(int32_t devices) {
  modReg = {};
  if (devices < 0) return 8;
  // A calloc of zero elements may return null, which would read as no memory, so one slot is
  // allocated even without devices.
  modReg.device = static_cast<TavroExtRecord**>(std::calloc(size_t(devices != 0 ? devices : 1), sizeof(TavroExtRecord*)));
  if (modReg.device == nullptr) return 8;
  modReg.count = devices;
  return 0;
}

void TavroExtModuleShutdown() {
  free_chain(modReg.global);
  for (int32_t i = 0; i < modReg.count; ++i) free_chain(modReg.device[i]);
  std::free(modReg.device);
  modReg = {};
}

int TavroExtModuleRegisterGlobal(TavroExtModuleHandler fn, uintptr_t user) { return append(&modReg.global, fn, user); }

int TavroExtModuleRegisterDevice(int32_t index, TavroExtModuleHandler fn, uintptr_t user) {
  if (index < 0 || index >= modReg.count) return 1;
  return append(&modReg.device[index], fn, user);
}

int TavroExtModuleUnregisterGlobal(TavroExtModuleHandler fn, uintptr_t user) {
  remove_first(&modReg.global, fn, user);
  return 0;
}

int TavroExtModuleUnregisterDevice(int32_t index, TavroExtModuleHandler fn, uintptr_t user) {
  // Index -1 removes the first match from every device's chain. Finding no match still returns 0.
  if (index < -1 || index >= modReg.count) return 1;
  if (index == -1) {
    for (int32_t i = 0; i < modReg.count; ++i) remove_first(&modReg.device[i], fn, user);
  } else {
    remove_first(&modReg.device[index], fn, user);
  }
  return 0;
}

int TavroExtModulePostEventGlobal(uint32_t event, void* arg, int all) { return post(modReg.global, event, arg, all); }

int TavroExtModulePostEventDevice(int32_t index, uint32_t event, void* arg, int all) {
  if (index < 0 || index >= modReg.count) return -1;
  return post(modReg.device[index], event, arg, all);
}

// ---- requests 37 and 38 ------------------------------------------------------------

int TavroExtModuleRegister(TavroExtModuleHandler fn, uint32_t arg, uintptr_t user) {
  if (fn == nullptr) return 12;
  if (TavroApiBegin(TAVRO_API_EXT_REGISTER) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.p[0] = reinterpret_cast<void*>(fn);
  tavroApiData.a[0] = int32_t(arg);
  tavroApiData.p[1] = reinterpret_cast<void*>(user);
  int r = TavroApiWait();
  if (r == 0) r = tavroApiData.result;
  TavroApiEnd();
  return r;
}

void TavroExtModuleRegisterBe(TavroApiBlock* b) {
  // Static, so the pointer given to fn stays valid after the call, until the next registration
  // overwrites the value.
  static uint32_t word;
  word = uint32_t(b->a[0]);
  auto fn = reinterpret_cast<TavroExtModuleHandler>(b->p[0]);
  fn(TAVRO_EXT_INIT, &word, reinterpret_cast<uintptr_t>(b->p[1]));
  b->result = 0;
}

int TavroExtModuleAPICall(uint32_t code, void* in, void* out) {
  if (TavroApiBegin(TAVRO_API_EXT_CALL) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.a[0] = int32_t(code);
  tavroApiData.p[0] = in;
  tavroApiData.p[1] = out;
  int r = TavroApiWait();
  if (r == 0) r = tavroApiData.result;
  TavroApiEnd();
  return r;
}

void TavroExtModuleAPICallBe(TavroApiBlock* b) {
  TavroExtApiArgs args{uint32_t(b->a[0]), b->p[0], b->p[1]};
  // A handler returning a negative value ends the search, and the caller gets 23 just as when none
  // took the call.
  b->result = TavroExtModulePostEventGlobal(TAVRO_EXT_API, &args, 0) > 0 ? 0 : 23;
}
