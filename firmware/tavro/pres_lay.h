// The presentation and application layer: outgoing messages and NV
// updates are bound to their destinations and handed to the transport
// (row 3).
//
// Until the transport is in the image, a queued outgoing packet cannot be
// sent: row 3 completes it at once with the status "failed", so that the
// application gets every packet back.
#pragma once

#include <cstdint>

// Row 3: one packet of the outgoing queue; 1 when the queue is empty.
int32_t ProcessMsgOrNv(uint32_t);
