#include "firmware/drivers/adc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/drivers/adcs7477.h"
#include "platform/executive/executive.h"

namespace {

void* ll_open(const char* name) { return adcs7477_open(name); }
int ll_close(void* ll) { return adcs7477_close(static_cast<Adcs7477Dev*>(ll)); }
int ll_read(void* ll, uint32_t* v) { return adcs7477_read(static_cast<Adcs7477Dev*>(ll), v); }

bool copy_of(const AdcHandle* h, AdcHandle* c) {
  if (h == nullptr) return false;
  _Thread_Disable_dispatch();
  *c = *h;
  _Thread_Enable_dispatch();
  return c->ll != nullptr;
}

}  // namespace

const AdcRow _adc_devices[1] = {{"adcs7477_0", ll_open, ll_close, ll_read, ADCS7477_RANGE}};

AdcHandle* adc_open(const char* name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < 1; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%s%u", "adc_", i);
    if (std::strcmp(n, name) != 0) continue;
    const AdcRow& r = _adc_devices[i];
    auto* h = static_cast<AdcHandle*>(std::calloc(1, sizeof(AdcHandle)));
    if (h == nullptr) return nullptr;
    h->open = r.open;
    h->close = r.close;
    h->read = r.read;
    h->range = r.range;
    h->ll = r.open(r.lowlevel);
    if (h->ll == nullptr) {
      std::free(h);
      return nullptr;
    }
    return h;
  }
  return nullptr;
}

int adc_close(AdcHandle* h) {
  AdcHandle c;
  if (!copy_of(h, &c)) return -1;
  int result = c.close(c.ll);
  std::free(h);
  return result;
}

int adc_read(AdcHandle* h, uint32_t* value) {
  AdcHandle c;
  if (value == nullptr || !copy_of(h, &c)) return -1;
  return c.read(c.ll, value) == 0 ? 0 : -1;
}

uint32_t adc_get_range(AdcHandle* h) {
  AdcHandle c;
  if (!copy_of(h, &c)) return 0;
  return c.range;
}
