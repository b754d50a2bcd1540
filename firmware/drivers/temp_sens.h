// The board's temperature sensor as a generic device ("temp_sens_0"),
// hiding the chip (an LM75) behind a table of driver functions.
// Temperatures in tenths of a kelvin (2732 is 0.0 degrees Celsius).
#pragma once

#include <cstdint>

struct TempSensRow {
  char lowlevel[32];
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int (*get)(void* ll, int32_t* temperature);
};
extern const TempSensRow _temp_sens_devices[1];

struct TempSensHandle {
  void* ll;
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int (*get)(void* ll, int32_t* temperature);
};

TempSensHandle* temp_sens_open(const char* name);
int temp_sens_close(TempSensHandle* h);
int temp_sens_get_temp(TempSensHandle* h, int32_t* temperature);
