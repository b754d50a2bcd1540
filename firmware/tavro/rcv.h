// The receive side: frames read from the chip become receive records,
// duplicates are detected, and requests are answered (row 2).
//
// Until the receive layers are in the image, this module holds only what
// the stack's start, its rows and its packet calls need of them: the pool
// of receive records and indications, and rows that drain their queues.
#pragma once

#include <cstdint>

struct TavroMsgIn;
struct TavroUnitCtx;

// The receive-record pool (records and indications): count records of
// `data` bytes.  0, or -1 when memory is short.
int InitRcv(uint32_t count, uint32_t data);
void CleanUpRcv();
// Row 8 + 2i: reads the frames of device i; 1 when none is left.
int32_t ProcessIncoming(uint32_t device);
// Row 2: handles one queued response; 1 when the queue is empty.
int32_t ProcessResp(uint32_t);
// Row 5: the receive clean-up timer.
int32_t CleanupTimerExpired(uint32_t);
// Releases a confirmed received packet.
void ConfirmMsgIn(TavroMsgIn* in);
