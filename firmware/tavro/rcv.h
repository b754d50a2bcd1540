// The receive side: the frames the chip queued for a device become
// receive records, every frame is shown on the extension-module bus, and
// the frames for this node go through the transport and session receive
// rules: duplicate detection with receive records and receive timers,
// acknowledgements (again for a retry), reminders, stored responses sent
// again for a retried request, the sending of the responses the layers
// above produced, and the records' life until the application confirms
// them.  Rows 8 + 2i (frames), 2 (responses), 1 (confirmations) and 5
// (clean-up timer) of the stack task run it.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"

struct TavroMsgIn;
struct TavroRespOut;
struct TavroUnitCtx;
struct TavroDomainEntry;

// The scratch buffer acknowledgements, challenges and reminders are built
// in.
constexpr uint32_t TAVRO_SCRATCH_SIZE = 506;
extern uint8_t pbyTempPduDriver[TAVRO_SCRATCH_SIZE];
extern TavroMsgIn* pTempMsgIn;
extern uint32_t ulActiveRcvRec;
extern uint32_t uiMsgInBufferFailedCnt;
extern uint32_t ulCleanUpTimerInterval;
extern OssiTimerId cleanUpTimer;

// Consecutive allocation failures that reset the board.
constexpr uint32_t TAVRO_RCV_ALLOC_FAILURES = 100;
// Receive hash lists per device: source node x 2 + priority.
constexpr uint32_t TAVRO_RCV_LISTS = 256;

// The pool of receive records and indications, the clean-up timer, the
// lists: 0, or -1 (reported).
int InitRcv();
void CleanUpRcv();
// From a port: row 8 + 2i, one frame of device i; 1 when none is left.
int32_t ProcessIncoming(uint32_t device);
// Reads and handles one frame: the bytes read, 0 no frame, 1 no record
// (the frame was dropped), -1 a chip error.
int ReadFrame(TavroUnitCtx* dev);
// A record with room for `size` data bytes (at least the standard size),
// or null.
TavroMsgIn* AllocMsgIn(uint32_t size);
// Releases a record and a response stored with it.
void FreeMsgIn(TavroMsgIn* r);
// Takes a record out of its hash list (and releases it by its state).
void RemoveMsgIn(TavroMsgIn* r);
void ParseMsgInAddr(TavroMsgIn* r);
void ProcessSTPDU(TavroMsgIn* r);
// The own address, domain key and member number of a record.
void GetLonAddrInfo(TavroMsgIn* r);
// Sets the record's receive timer: false for a group the node does not
// hold (reported).
bool GetRcvTimer(TavroMsgIn* r);
// The acknowledgement of the kept record r, for the received frame o.
void SendAck(const TavroMsgIn* o, TavroMsgIn* r);
// Writes the header of an acknowledgement, response or challenge in front
// of *pos, reversing the address of the received frame o, with the own
// address of r: the header's length.
uint32_t BuildAckResponse(const TavroMsgIn* r, const TavroMsgIn* o, uint8_t** pos);
// Sends a response whose code is in front of its data.
void SndResponse(TavroRespOut* resp);
// Puts the response's code in front of its data and sends it.
void SndResponseWithCode(TavroRespOut* resp);
// Row 2: one queued response; 1 when none is left.
int32_t ProcessResp(uint32_t);
// The application's confirmation of a received packet.
void ConfirmMsgIn(TavroMsgIn* r);
void CleanUpRcvTable();
// Row 5.
int32_t CleanupTimerExpired(uint32_t);
// Moves a pending request to another domain, so that its response leaves
// on it.
void ChangeDomain(const TavroDomainEntry* d, TavroMsgIn* r);
// The record waiting for the authentication reply r: in r's hash list,
// of r's source subnet, address format, domain and TID (and group).
TavroMsgIn* FindWaitingRecord(const TavroMsgIn* r, uint32_t format, uint8_t group, uint8_t tid);
// Drops the device's receive records but the one given.
void ResetRcv(TavroUnitCtx* dev, TavroMsgIn* keep);
// From the trailer status: the domain index, the flex-domain flag, the
// enclosed PDU's offset and format.
uint32_t DomainBit(const TavroMsgIn* r);
uint32_t FlexDomainBit(const TavroMsgIn* r);
uint32_t PduOffset(const TavroMsgIn* r);
uint32_t PduFormat(const TavroMsgIn* r);
// Advances the data position by n when at least n bytes are left: 1, or 0.
int IncPDUPtr(TavroMsgIn* r, uint32_t n);
// 1 when the record's receive timer has run out.
int RcvTimerExpired(const TavroMsgIn* r);
