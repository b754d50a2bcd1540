// The device monitor's "Node Mon Cfg" file of the diagnostic node.
//
// Stand-in: the device monitor comes with the diagnostic node; until then
// the file is 3072 bytes of zeros and every write is refused.
#pragma once

#include <cstdint>

constexpr uint32_t RED_MON_FILE_SIZE = 3072;

uint32_t RedMonObjFileGetSize(int slot);
int RedMonObjFileRead(int slot, uint32_t* position, uint8_t* buffer, uint32_t length);
// -1: refused.
int RedMonObjFileWrite(int slot, uint32_t* position, const uint8_t* data, uint32_t length);
int RedMonObjFileBackout(int slot);
// 134: nothing written can be taken.
int RedMonObjFileCommit(int slot);
