// The transaction engine: the sending half of the transport and session
// layers for acknowledged messages, repeated messages and requests.  It
// takes a TID per destination from the transaction control sublayer,
// keeps messages whose destination is busy in waiting lists, runs
// unique-id and broadcast-request transactions one at a time per priority
// and domain (slow mode), repeats frames and sends reminders on one
// transmit timer for all, and matches the acknowledgements and responses
// that arrive to their transactions.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"

struct TavroUnitCtx;
struct TavroMsgOut;
struct TavroMsgIn;

// Every packet with a running transmit timer, the latest expiry first.
struct TavroXmitList {
  TavroMsgOut* head;  // latest
  TavroMsgOut* tail;  // earliest
};
extern TavroXmitList timerXmitList;
extern OssiTimerId xmitTimer;

// The transmit timer encoding (ms) and the same in ticks.
extern const uint32_t ulTxTimers[16];
extern uint32_t ulTxTimerTable[16];

// The result of SendPacket (and SndMessage, SndRequest) for a packet
// queued behind a busy destination.
constexpr int TAVRO_SND_QUEUED = 16;

// Starts or queues a transaction: the TID, 16 queued, or a negative value
// (no transaction record: the packet's status is then 8).
int SendPacket(TavroMsgOut* m);
void Add2SlowModeList(TavroMsgOut* m);
// Ends the transaction, starts its successor and completes the packet.
void TerminateTrans(TavroMsgOut* m, int success);
// Row 0: the expired transmit timers; always done.
int32_t XmitTimerExpired(uint32_t);
void XmitTimerExpiration();
void SetXmitTimer();
void TimeStampXmit(TavroMsgOut* m);
void RemoveTimeStamp(TavroMsgOut* m);
void XmitTimerServiceRoutine(OssiTimerId timer, void* user);
// The transaction an acknowledgement, response or challenge belongs to.
TavroMsgOut* FindAssociatedMsgOut(TavroMsgIn* r);
void ProcessTpduAck(TavroMsgIn* r);
void ProcessSpduResponse(TavroMsgIn* r);
// Fails every transaction of the device.
void ResetXmt(TavroUnitCtx* dev);
int InitXmt();
// Start: the timer table in ticks.
void InitSnd();
void CleanUpXmt();
// The transaction's transmit timer starts again from now.
void RestartXmitTimer(TavroMsgOut* m);
