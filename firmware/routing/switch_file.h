// The switch's record file 2048: the configuration, the locked domains and
// the learned tables of its domain slots.
#pragma once

#include <cstdint>

#include "firmware/routing/switch_core.h"

// Stores and reloads the switch's settings and learned tables. SwitchFileInit comes first; then
// SwitchFileMap loads a valid file, or SwitchFileRecreate starts a new one. The write functions
// save from the global sw, while the update functions take their file and settings as arguments.
// Results are 0, or 7 for opening and reading, 8 for writing, 9 for closing.
int SwitchFileInit(SwFileRec* f, uint32_t id, int32_t version, uint32_t kind);
int SwitchFileRecreate(SwFileRec* f, uint32_t id, uint32_t kind, uint8_t reserved);
int SwitchFileSync(SwFileRec* f, int direct);
int SwitchFileShutdown(SwFileRec* f);
int SwitchFileFindRec(SwFileRec* f, int32_t* position, uint32_t length, uint32_t type, uint8_t* header12);
int SwitchFileWriteGlbCfgRec(int direct);
int SwitchFileWriteInstCfgRec(int32_t port, int direct);
int SwitchFileWriteLDomainRec(int32_t index, int direct);
int SwitchFileWriteDomainRec(int32_t slot, int direct);
int SwitchFileWriteGroupRec(int32_t slot, int direct);
int SwitchFileWriteSubnetRec(int32_t slot, uint32_t subnet, int direct);
int SwitchFileUpdateGlbCfgRec(SwFileRec* f, const TavroSwConfig* c);
int SwitchFileUpdateInstCfgRec(SwFileRec* f, const TavroSwConfig* c, int32_t port);
int SwitchFileMap();
int SwitchFileConfigRead(SwFileRec* f, TavroSwConfig* c);
TavroSwConfig SwitchDefaultConfig();
