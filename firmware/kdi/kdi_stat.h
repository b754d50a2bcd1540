// Counters, status, registers and chip memory of a KDI device: the status
// records (identification, line status, last receive status, pointers,
// transceiver readback), the last chip error, the service LED word, the
// comm-port pins of the transceiver interface, the SPROM bits, the frame
// memory test and raw register and frame memory access.
//
// Counter record (eleven words, added to, never cleared by a read): 0 layer-2
// frames received, 1 accepted by address, 2 collisions, 3 chip counter 49,
// 4 transmission errors, 5 chip counter 51 and malformed frames, 6 chip
// counter 52, 7 backlog overflows, 8 missed frames, 9 chip counter 55,
// 10 chip counter 56.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

uint32_t KdiDrvGetStatus(KdiDevice* dev, KdiStatus* status);
uint32_t KdiDrvGetLastError(KdiDevice* dev, uint32_t* error);
uint32_t KdiDrvSetNodeLed(KdiDevice* dev, uint32_t value);
uint32_t KdiDrvGetNodeLed(KdiDevice* dev, uint32_t* value);
uint32_t KdiDrvSetCommPortDir(KdiDevice* dev, uint32_t value);
uint32_t KdiDrvGetCommPortDir(KdiDevice* dev, uint32_t* value);
uint32_t KdiDrvSetCommPortOut(KdiDevice* dev, uint32_t value);
uint32_t KdiDrvGetCommPortOut(KdiDevice* dev, uint32_t* value);
uint32_t KdiDrvGetCommPortIn(KdiDevice* dev, uint32_t* value);
uint32_t KdiDrvSetSprom(KdiDevice* dev, uint32_t value);
uint32_t KdiDrvGetSprom(KdiDevice* dev, uint32_t* value);
uint32_t KdiDrvGetRamInfo(KdiDevice* dev, KdiRamInfo* info);
uint32_t KdiDrvReadRam(KdiDevice* dev, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiDrvWriteRam(KdiDevice* dev, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiDrvReadRegister(KdiDevice* dev, uint32_t first, uint8_t* buffer, uint32_t count);
uint32_t KdiDrvWriteRegister(KdiDevice* dev, uint32_t first, const uint8_t* buffer, uint32_t count);
