// Generic device classes.
#include "firmware/drivers/devclass.h"

#include <cstdio>
#include <cstring>

int devclass_find(const char* base, const char* name, unsigned count) {
  if (base == nullptr || name == nullptr) return -1;
  for (unsigned i = 0; i < count; ++i) {
    char n[48];
    // The whole name must match the built one: "adc_0" gives row 0, while "adc_00" gives -1.
    std::snprintf(n, sizeof n, "%s%u", base, i);
    if (std::strcmp(n, name) == 0) return int(i);
  }
  return -1;
}
