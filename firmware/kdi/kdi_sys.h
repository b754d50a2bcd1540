// The small system layer under the KDI driver: a critical section per device
// (masking the chip port's interrupt vector, or an executive semaphore for
// the virtual devices) and the adaptation of the transceiver timing tables,
// made for a 60 MHz chip clock, to the clock actually present.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

struct KdiSysCS {
  rtems_id sem;      // 4 when the section has no semaphore
  uint32_t nvec;     // vectors masked while the section is held (0-2)
  uint32_t vec[2];
};

// key: the device index of the CN/IP port, the null port and the sub-ports
// (5..25), or the register base of a chip port.  None on failure.
KdiSysCS* _KdiSysCSCreate(uint32_t key);
// 1 when done, 0 when the semaphore could not be deleted (freed anyway).
int _KdiSysCSClose(KdiSysCS* cs);
int _KdiSysCSLock(KdiSysCS* cs);
int _KdiSysCSUnlock(KdiSysCS* cs);

// 1 when the chip clock is not 60 MHz and one of the supported divisors
// fits it (the tables must be adapted), else 0.  The divisor and shift are
// 3 and 1 unless a divisor fits.
int KdiSysGetClk(uint32_t* clock_hz, uint32_t* divisor, uint32_t* shift);
void KdiSysAdaptConfig(KdiConfig* cfg);
// The chip text ("QN7K @ %dMHz", or "QN7K @ %dHz" below 10 MHz), the clock
// and the highest bit rate it serves (clock / divisor / 8).
void KdiSysGetSetupInfo(char* text, uint32_t* clock_hz, uint32_t* max_rate);
// The usable rate of the transceiver information: clock / divisor with its
// low three bits cleared.
uint32_t KdiSysUsableRate();
