/*
 * Offers the temperature sensor as a generic device by sending open, close and read through a
 * function table to the low-level driver. Opening fills the handle from the table row, and a read
 * works on a local copy of that handle.
 */
#include "firmware/drivers/temp_sens.h"

#include <cstdio>

#include "firmware/drivers/devclass.h"
#include "firmware/drivers/lm75.h"

namespace {

void* ll_open(const char* name) { return lm75_open(name); }
int ll_close(void* ll) { return lm75_close(static_cast<Lm75Handle*>(ll)); }
int ll_get(void* ll, int32_t* t) { return lm75_get_temp(static_cast<Lm75Handle*>(ll), t); }

void fill(TempSensHandle* h, const TempSensRow& r) {
  h->open = r.open;
  h->close = r.close;
  h->get = r.get;
}

// Passed to devclass_open as its failure callback.
void open_failed(const char* lowlevel) { std::printf("TEMP_SENS ERR: failed to open low level driver %s\n", lowlevel); }

}  // namespace

const TempSensRow _temp_sens_devices[1] = {
    {
        .lowlevel = "lm75_0",
        .open = ll_open,
        .close = ll_close,
        .get = ll_get,
    },
};

TempSensHandle* temp_sens_open(const char* name) {
  return devclass_open<TempSensHandle>("temp_sens_", name, _temp_sens_devices, fill, open_failed);
}

int temp_sens_close(TempSensHandle* h) { return devclass_close(h); }

int temp_sens_get_temp(TempSensHandle* h, int32_t* temperature) {
  TempSensHandle c;
  if (temperature == nullptr || !devclass_copy(h, &c)) return -1;
  // Any driver error becomes -1, so callers see only 0 or -1.
  return c.get(c.ll, temperature) == 0 ? 0 : -1;
}
