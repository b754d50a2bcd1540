// The file directory of the diagnostic node: five slots, of which 3 is
// "Node Mon Cfg" (the device monitor's list) and 4 "Alarm Log"; the file
// callbacks that the node object hands to its file transfer client.  An
// exclusive file is not opened for reading while it is written, nor for
// writing while it is open at all.  Used in the diagnostic node's thread.
#pragma once

#include <cstdint>

#include "firmware/lonmark/ftclient.h"

constexpr uint16_t RED_FILE_SLOTS = 5;
constexpr uint16_t RED_FILE_NODE_MON_CFG = 3;
constexpr uint16_t RED_FILE_ALARM_LOG = 4;

// The callbacks (user values unused).
uint16_t RedFileCnt(TavroFtClient* client, uintptr_t user);
const TavroFtFileInfo* RedFileLookup(TavroFtClient* client, uint16_t index, uintptr_t user);
// Modes 0 (read) and 1 (write).
void* RedFileOpen(TavroFtClient* client, uint16_t index, uint8_t mode, uintptr_t user);
// A written file is committed (abort 0) or backed out (abort 1); the
// commit's result is returned, so that a refused file is reported.
int RedFileClose(void* file, int abort, uintptr_t user);
int RedFileRead(void* file, uint8_t* buffer, int length, uintptr_t user);
int RedFileWrite(void* file, const uint8_t* data, int length, uintptr_t user);
