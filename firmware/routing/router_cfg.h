// The router's configuration as the API and the network-management
// commands change it: the syncs of the instance files, the copies of the
// persistent tables and algorithm into the working ones, the channel
// routing information of CN/IP sides, the port status and the port enable
// and flood masks.  Everything here runs on the stack task.
#pragma once

#include <cstdint>

void RouterSyncEEPROM(int32_t instance, int direct);
void RouterSyncConfig(int32_t instance, int direct);
void RouterCopyRtrTable(int32_t instance);
void RouterCopyRtrAlgorithm(int32_t instance);
void RouterSyncRAM(int32_t instance);
void RouterCalculateStatus();
void RouterSetPortEnableMask(uint32_t mask);
void RouterGetPortEnableMask(uint32_t* mask);
void RouterSetPortFloodMask(uint8_t m1, uint8_t m2);
void RouterGetPortFloodMask(uint8_t* m1, uint8_t* m2);
// The error callback, when there is one.
void RouterError(int32_t instance, uint32_t code);
