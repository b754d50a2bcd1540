// The steps that start one port's node, shared by the main thread's port
// start, the bit-rate detection threads and the IP port's start: the
// node's strings and PortInit, its activation, and the lock that keeps
// two detections from loading a chip at once.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"

// Created by the main thread before any port starts.
extern OssiMutexId autodetectMutex;

void LockAutodetection();
void UnlockAutodetection();

// The framework's own steps, apart from the product's hooks of the same
// names.
namespace startup {
// The self-documentation string when there is one, the program id,
// PortInit and the product's InitPort.
void InitPort(uint32_t port, KdiHandle handle, const char* sd, const uint8_t* prog_id);
// TavroStart, PortActivate and the product's ActivatePort.
void ActivatePort(uint32_t port);
}  // namespace startup
