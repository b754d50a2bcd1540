// The board's A/D converter as a generic device ("adc_0"), hiding the
// chip (an ADCS7477) behind a table of driver functions.
#pragma once

#include <cstdint>

struct AdcRow {
  char lowlevel[32];
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int (*read)(void* ll, uint32_t* value);
  uint32_t range;
};
extern const AdcRow _adc_devices[1];

struct AdcHandle {
  void* ll;
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int (*read)(void* ll, uint32_t* value);
  uint32_t range;
};

AdcHandle* adc_open(const char* name);
int adc_close(AdcHandle* h);
int adc_read(AdcHandle* h, uint32_t* value);
// The largest reading (1023); 0 for a null handle or one without a device.
uint32_t adc_get_range(AdcHandle* h);
