// Escape module 0x8E, version 2: the flash file system over the network,
// read only.  A service tool reads the statistics of the system partition
// ("SYS0"), information on one of its files or sectors, the list of its
// file ids, and the bytes of a file (by its OSSI file id, whose partition
// the id chooses).  Files that hold secrets (the stack's unit memory with
// the authentication keys, the device configuration with the
// configuration password, the web accounts, the CEA-852 device context
// and the configuration server's store with their MD5 secrets) are not
// read out: their read answers status 1.  A read of more than 240 bytes,
// whose answer no port could send, answers failure.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;

// Registers the module for all devices (for one device): the registry's
// result, non-zero on success.
int RegisterFFSMgmtModule();
int RegisterFFSMgmtModuleEx(KdiHandle device);
// 1: unacknowledged escape messages are not the module's.
int ProcessFFSMgmtMessage(TavroMsgIn* message);
// 0 when the request was answered, 1 when it is not the module's.
int ProcessFFSMgmtRequest(TavroMsgIn* request);
// 1 when command 5 does not read the file of that OSSI id.
int FFSMgmtFileWithheld(uint32_t id);
