// The main thread: brings the router up in a fixed order (the factory
// reset by the status button, the error log, watchdog, LEDs and inputs,
// port detection, the device configuration, the DIP switches, the internal
// ports, the optional self-test, the CEA-709 stack with its management
// modules, every port's node, the application events, the ports' start,
// the console) and then becomes the application thread.  Between the
// steps it calls the product's hooks of bootArg.
//
// Also the bit-rate detection of RS-485 ports, which finishes a port's
// start in a thread of its own, and the stack's shutdown entry.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/tavro_stack.h"

extern uint32_t bPostFailedCritical;
extern uint32_t bPostFailedNonCritical;

// The maker's transceiver ids that a port may list.
extern const uint32_t kodran_xcvr_list[17];

int MainThread(uintptr_t arg1, uintptr_t arg2);

// 0 all well; -1 an internal error; -2 a chip failed its test; -3 a
// transceiver could not be detected.
int DetectQnPorts(uint32_t count, uint32_t* found, uint8_t avail_mask, uint8_t mni_mask, char* code_string);
// The node serial the escape modules answer, from the serial number: its
// first six characters as digits (not for "UNKNOWN..."), and the six
// hexadecimal pairs behind its '-'; a short serial fills only what it
// holds.
void NodeSerial(const char* serial, uint8_t out[12]);
// The per-device init record the framework builds for every port.
TavroQnInitParams DefaultQnInit();

// The block a bit-rate detection thread gets (and frees).
struct AutoDetectCtx {
  uint32_t port;
  KdiHandle handle;
  TavroQnInitParams init;
  const char* sd;
};
void BitrateAutoDetectionThread(uintptr_t ctx, uintptr_t unused);

void ConsoleThread(uintptr_t arg1, uintptr_t arg2);
// The stack's entry in the "shutdown" list.
int ShutdownTavro(const char* list, void* arg, void* arg2, void* user);

// The framework's own steps, apart from the product's hooks of the same
// names.
namespace startup {
void InitSystemPre();
}  // namespace startup
