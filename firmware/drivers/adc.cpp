/*
 * Reads the A/D converter through function pointers: opening a name copies the matching table row
 * into a handle, and each read or range query works on a copy of that handle. The converter's own
 * driver is called only through the adapters in the table.
 */
#include "firmware/drivers/adc.h"

#include "firmware/drivers/adcs7477.h"
#include "firmware/drivers/devclass.h"

namespace {

// These adapters give the driver the untyped signatures of the table. The pointer they cast back
// is the one ll_open returned.
void* ll_open(const char* name) { return adcs7477_open(name); }
int ll_close(void* ll) { return adcs7477_close(static_cast<Adcs7477Dev*>(ll)); }
int ll_read(void* ll, uint32_t* v) { return adcs7477_read(static_cast<Adcs7477Dev*>(ll), v); }

void fill(AdcHandle* h, const AdcRow& r) {
  h->open = r.open;
  h->close = r.close;
  h->read = r.read;
  h->range = r.range;
}

}  // namespace

const AdcRow _adc_devices[1] = {
    {
        .lowlevel = "adcs7477_0",
        .open = ll_open,
        .close = ll_close,
        .read = ll_read,
        .range = ADCS7477_RANGE,
    },
};

AdcHandle* adc_open(const char* name) { return devclass_open<AdcHandle>("adc_", name, _adc_devices, fill); }

int adc_close(AdcHandle* h) { return devclass_close(h); }

int adc_read(AdcHandle* h, uint32_t* value) {
  AdcHandle c;
  if (value == nullptr || !devclass_copy(h, &c)) return -1;
  return c.read(c.ll, value) == 0 ? 0 : -1;
}

uint32_t adc_get_range(AdcHandle* h) {
  AdcHandle c;
  if (!devclass_copy(h, &c)) return 0;
  return c.range;
}
