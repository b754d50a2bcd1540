#include "firmware/app/sysmon.h"

// Stand-in until the system monitor replaces it.
uint16_t nvoSystemTemp = 0;
int16_t nvoSupplyVolt = 0;

int SysMonStart(const SysMonParams*) { return 0; }
int SysMonAddIf(KdiHandle, int32_t, int32_t) { return 0; }
void SysMonSendNvoSystemTemp(KdiHandle) {}
void SysMonSendNvoSupplyVolt(KdiHandle) {}
