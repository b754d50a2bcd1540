// The system monitor: measures the board's supply voltage and temperature
// every period, keeps them in the application network variables
// nvoSupplyVolt and nvoSystemTemp, logs a warning when a value crosses a
// limit, and sends an NV update of a variable to every registered node
// whenever its value changes.  The self-test measures with the same
// formulas.
#pragma once

#include <cstdint>

#include "firmware/drivers/adc.h"
#include "firmware/drivers/temp_sens.h"
#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"

struct SysMonParams {
  uint32_t period_ticks;
};

// SNVT_volt: tenths of a volt; 0 without a converter or after a failed
// reading.
extern int16_t nvoSupplyVolt;
// SNVT_temp: tenths of a degree, 2740 = 0.0 degrees Celsius; 0 without a
// sensor or after a failed reading.
extern uint16_t nvoSystemTemp;

// A registered node: its stack device and the NV indexes of its outputs.
struct SysMonIf {
  KdiHandle device;
  int32_t temp_nv;
  int32_t volt_nv;
  SysMonIf* next;
};

struct SysMon {
  uint32_t period;
  TempSensHandle* temp;
  AdcHandle* adc;
  OssiMutexId lock;     // the interface list
  SysMonIf* list;       // newest first, never shortened
  OssiThreadId thread;  // the monitor thread, 0 when none runs
};
extern SysMon sys_mon;

// Opens the sensor and the converter (warnings 28 and 29 for those
// missing), takes a first reading and starts the monitor thread.  0, also
// when neither device is there (no thread then); 10000 when the mutex or
// the thread cannot be made.
int SysMonStart(const SysMonParams* params);
// Registers a node: 0; 12 no memory; 10000 the list lock (no monitor
// started).
int SysMonAddIf(KdiHandle device, int32_t temp_nv_index, int32_t volt_nv_index);
// One NV update of the present value to one node: 0; 12 no packet; 10000
// the stack refused it (it is freed).
int SysMonSendNvoSystemTemp(KdiHandle device, int32_t nv_index);
int SysMonSendNvoSupplyVolt(KdiHandle device, int32_t nv_index);

// One reading with the monitor's formulas: the supply in tenths of a volt,
// (r x 520 + R / 2) / R + 14 for the reading r of the range R, and the
// temperature as SNVT_temp from the sensor's tenths of a kelvin; 0 when
// the device is missing or the reading fails.
int16_t SysMonReadVolt(AdcHandle* adc);
uint16_t SysMonReadTemp(TempSensHandle* sensor);
// The limits on a new reading: warnings 54 and 55 each again only after
// the other; 53, 52 and 51 once each, the highest crossed alone.
void SysMonCheckVolt(int16_t volt);
void SysMonCheckTemp(uint16_t temp);

// One pass of the monitor: reads both values and sends each that differs
// from the one last sent (*volt, *temp), which then becomes it.
void MonitorPass(int16_t* volt, uint16_t* temp);
void MonitorThread(uintptr_t arg1, uintptr_t arg2);
// For tests, at the end of a board's run: stops the thread, closes the
// devices and forgets the nodes.
void SysMonClose();
