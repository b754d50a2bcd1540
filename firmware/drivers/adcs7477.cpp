#include "firmware/drivers/adcs7477.h"

#include <cstdio>
#include <cstring>

#include "firmware/board/startup.h"

Adcs7477Dev _adcs7477_devices[1];

namespace {

// A converter always sends leading zeros: a word of all ones is the data
// line left high, with no converter to drive it.
constexpr uint32_t kNoConverter = 0xFFFF;

}  // namespace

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
    // The first conversion is not used; it only shows whether a converter
    // answers.
    if (d->open_count == 0 && csim_xfer_value(d->serial, 0) == kNoConverter) {
      csim_close(d->serial);
      d->serial = nullptr;
      return nullptr;
    }
    ++d->open_count;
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
  if (w == kNoConverter) return -1;
  // The value sits in bits 2-11; the bits above are not part of it.
  *value = (w >> 2) & ADCS7477_RANGE;
  return 0;
}

namespace {

void reset_adcs7477() { _adcs7477_devices[0] = Adcs7477Dev{}; }

}  // namespace

BSP_STARTUP_ENTRY(drivers_adcs7477, "adcs7477", 20, nullptr, reset_adcs7477);
