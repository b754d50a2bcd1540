#include "firmware/drivers/temp_sens.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/drivers/lm75.h"
#include "platform/executive/executive.h"

namespace {

void* ll_open(const char* name) { return lm75_open(name); }
int ll_close(void* ll) { return lm75_close(static_cast<Lm75Handle*>(ll)); }
int ll_get(void* ll, int32_t* t) { return lm75_get_temp(static_cast<Lm75Handle*>(ll), t); }

TempSensHandle copy_of(const TempSensHandle* h) {
  _Thread_Disable_dispatch();
  TempSensHandle c = *h;
  _Thread_Enable_dispatch();
  return c;
}

}  // namespace

const TempSensRow _temp_sens_devices[1] = {{"lm75_0", ll_open, ll_close, ll_get}};

TempSensHandle* temp_sens_open(const char* name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < 1; ++i) {
    char n[24];
    std::snprintf(n, sizeof n, "%s%u", "temp_sens_", i);
    if (std::strcmp(n, name) != 0) continue;
    const TempSensRow& r = _temp_sens_devices[i];
    auto* h = static_cast<TempSensHandle*>(std::calloc(1, sizeof(TempSensHandle)));
    if (h == nullptr) return nullptr;
    h->open = r.open;
    h->close = r.close;
    h->get = r.get;
    h->ll = r.open(r.lowlevel);
    if (h->ll == nullptr) {
      std::printf("TEMP_SENS ERR: failed to open low level driver %s\n", r.lowlevel);
      std::free(h);
      return nullptr;
    }
    return h;
  }
  return nullptr;
}

int temp_sens_close(TempSensHandle* h) {
  if (h == nullptr) return -1;
  TempSensHandle c = copy_of(h);
  if (c.ll == nullptr) return -1;
  int result = c.close(c.ll);
  std::free(h);
  return result;
}

int temp_sens_get_temp(TempSensHandle* h, int32_t* temperature) {
  if (h == nullptr || temperature == nullptr) return -1;
  TempSensHandle c = copy_of(h);
  if (c.ll == nullptr) return -1;
  return c.get(c.ll, temperature) == 0 ? 0 : -1;
}
