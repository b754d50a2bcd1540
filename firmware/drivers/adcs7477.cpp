#include "firmware/drivers/adcs7477.h"

#include <cstdio>
#include <cstring>

Adcs7477Dev _adcs7477_devices[1];

Adcs7477Dev* adcs7477_open(const char* name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < 1; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%s%u", "adcs7477_", i);
    if (std::strcmp(n, name) != 0) continue;
    Adcs7477Dev* d = &_adcs7477_devices[i];
    if (d->serial == nullptr) {
      d->serial = csim_open(0, 1, 6, CSIM_F_16BIT);
      if (d->serial == nullptr) return nullptr;
    }
    if (++d->open_count == 1) (void)csim_xfer_value(d->serial, 0);  // the first conversion is not used
    return d;
  }
  return nullptr;
}

int adcs7477_close(Adcs7477Dev* d) {
  if (d == nullptr || d->open_count == 0) return -1;
  if (--d->open_count == 0) {
    csim_close(d->serial);
    d->serial = nullptr;
  }
  return 0;
}

int adcs7477_read(Adcs7477Dev* d, uint32_t* value) {
  if (d == nullptr || value == nullptr || d->open_count == 0 || d->serial == nullptr) return -1;
  uint32_t w = csim_xfer_value(d->serial, 0);
  // The value sits in bits 2-11; the bits above are not part of it.
  *value = (w >> 2) & ADCS7477_RANGE;
  return 0;
}
