// The transaction engine: retries, reminders and acknowledgement matching
// (row 0, from the transmit timer).
#pragma once

#include <cstdint>

// Row 0.
int32_t XmitTimerExpired(uint32_t);
