// Device open, configuration and control: a stack device is found
// (TavroGetDevice, TavroGetXcvr), opened by name (TavroOpenQn), given its
// transceiver and configuration (TavroConfigInterface,
// TavroDownloadQnConfig), started and stopped, reset and closed; and the
// stack-wide calls of the start: clearing the stored stack data, the
// application display name and the stack version.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/tavro/tavro_ctx.h"

// The device-list record of TavroGetDevice (264 bytes) and the
// transceiver-list record of TavroGetXcvr (72 bytes).
struct TavroDeviceListEntry {
  uint8_t available;  // 1 free, 0 in use
  char name[65];
  char description[131];
  char first_sub[67];
};
struct TavroXcvrListEntry {
  uint32_t id;
  char name[68];
};

// Request 1: the device handle, or 0.
KdiHandle TavroOpenQn(const char* name);
// Request 2: 0; 1 no device or the chip would not close.
int TavroCloseQn(KdiHandle h);
// Selects the transceiver (id 0: keep the chip's configuration) and loads
// the device configuration.
int TavroConfigInterface(KdiHandle h, uint32_t xcvr, TavroQnInitParams* params, int32_t mode);
// Request 29: 0; 1; 6 the chip refused; 8; 11 running; 12; 13; 18 nothing
// stored and nothing given; 24 unsupported chip clock.  params (may be
// null) is updated with the accepted values.
int TavroDownloadQnConfig(KdiHandle h, const KdiConfig* cfg, TavroQnInitParams* params, int32_t mode);
// Requests 30 and 31 (all: every device).
int TavroStart(KdiHandle h, int32_t all);
int TavroStop(KdiHandle h, int32_t all);
// Requests 33 (every running device) and 34.
int TavroReset();
int TavroResetEx(KdiHandle h);
// Request 35.
int TavroGetCurrentXcvr(KdiHandle h, uint32_t* id);
// Schedules the device's service pin message: 0; 1 no device; 16 not running.
int TavroSPMessageSend(KdiHandle h);
int TavroGetDevice(TavroDeviceListEntry* list, int32_t* size, char* next);
int TavroGetXcvr(const char* device, TavroXcvrListEntry* list, int32_t* size, uint32_t* next);

// Deletes the stored stack data (the global memory file, the unit memory
// files of devices 0-9 and the error log) with the given storage selector:
// 0; 8 when a file could not be deleted (every deletion is tried); 11
// while the stack runs.
int TavroClearNVMem(int32_t storage);
// 0; 11 while the stack does not run.
int TavroSetApplDispName(const char* name);
void TavroQueryStackVersion(uint32_t* major, uint32_t* minor);
void TavroInitQnInitStruct(TavroQnInitParams* params);

// The back ends on the stack task.
struct TavroApiBlock;
void TavroOpenQnBe(TavroApiBlock* b);
void TavroCloseQnBe(TavroApiBlock* b);
void TavroDownloadQnConfigBe(TavroApiBlock* b);
void TavroStartBe(TavroApiBlock* b);
void TavroStopBe(TavroApiBlock* b);
void TavroResetBe(TavroApiBlock* b);
void TavroResetExBe(TavroApiBlock* b);
void TavroGetCurrentXcvrBe(TavroApiBlock* b);
