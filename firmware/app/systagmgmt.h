// Escape module 0x8D, version 2: the system tags over the network.  A
// service tool reads the boot loader's version, reads, writes and deletes
// tags and clears a whole store (flash, one-wire memory or RAM).  Write
// requests carry tag id, size and payload masked (XOR) with a byte of the
// tool's choice.  Writes, deletes and clears are refused while the device
// is locked by its configuration password: a tag such as the device id
// or the boot-loader flags decides how the board starts.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;

// The boot loader's version as read at registration; negative when none
// could be read.
extern int32_t syst_bootloader_version;

// Registers the module for all devices (for one device): the registry's
// result, non-zero on success; 0 without registering when no boot loader
// version can be read.
int RegisterSystagMgmtModule();
int RegisterSystagMgmtModuleEx(KdiHandle device);
// 1: unacknowledged escape messages are not the module's.
int ProcessSystagMgmtMessage(TavroMsgIn* message);
// 0 when the request was answered, 1 when it is not the module's.
int ProcessSystagMgmtRequest(TavroMsgIn* request);
