// The system monitor: the board's temperature and supply voltage, sent as
// nvoSystemTemp and nvoSupplyVolt on every node that registered.
//
// Stand-in: the monitor comes later; until then it starts, accepts nodes
// and sends nothing, and both values stay 0.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct SysMonParams {
  uint32_t period_ticks;
};

extern uint16_t nvoSystemTemp;
extern int16_t nvoSupplyVolt;

// 0; 10000 when the mutex or the thread cannot be made.
int SysMonStart(const SysMonParams* params);
// 0; 12 no memory; 10000 the list lock.
int SysMonAddIf(KdiHandle device, int32_t temp_nv_index, int32_t volt_nv_index);
void SysMonSendNvoSystemTemp(KdiHandle device);
void SysMonSendNvoSupplyVolt(KdiHandle device);
