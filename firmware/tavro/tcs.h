// The transaction control sublayer.
//
// Acknowledged messages and requests get a transaction id (TID) per
// destination and priority: one transaction in progress per destination,
// and never the TID the destination saw last.  The per-destination records
// come from one pool shared by every device and are recycled when no
// transaction has used them for 24 s.
#pragma once

#include <cstdint>

#include "firmware/include/cea709_frame.h"

struct TavroUnitCtx;

// One destination: the last TID and the busy flag per priority, and the
// frame's bytes from byte 1 on that name it (network header byte, source
// and destination address, domain id).
struct TransCtrlRec {
  uint8_t last_tid[2];  // 255: none yet
  uint8_t busy[2];
  uint8_t dest[16];
  uint32_t ended;       // ticks
  TransCtrlRec* next;   // in its chain or the free list
};

constexpr uint32_t TAVRO_TCS_CHAINS = 1024;  // address format (0-3) x checksum (0-255)
constexpr uint8_t TAVRO_TID_NONE = 255;

extern uint32_t iMaxTransactionSpaces;
extern TransCtrlRec* pTransCtrlTable;
extern TransCtrlRec* pFreeTransCtrlRec;
extern uint32_t ulTransactionExpiryTicks;
extern uint8_t bMultipleTsp;
extern uint8_t bNoDuplicateIfZero;

// The address and domain lengths of a frame (pbyAddrLen, pbyDomainLen)
// are the frame format's, in firmware/include/cea709_frame.h.

// A transaction to the frame's destination on priority p: the TID (0-15),
// -1 when one to that destination is in progress, -2 when no record is
// left.  The frame is the whole frame (byte 0 on).
int NewTrans(const uint8_t* frame, uint32_t p, TavroUnitCtx* dev);
void TransDone(const uint8_t* frame, uint32_t p, TavroUnitCtx* dev);
TransCtrlRec* FindTransactionRecord(const uint8_t* frame, TavroUnitCtx* dev);
// Two frames from byte 1 on, of one address format and checksum: 1 when
// their destinations are the same.
int ComparePduDestAddrPreselected(uint32_t format, const uint8_t* a, const uint8_t* b);
uint8_t CalcAddrCheckSum(const uint8_t* frame, uint32_t format);
int Compare(uint8_t a, uint8_t b);

// 0, or -1 when memory is short (reported).
int InitTransactionCtrlLayer();
void CleanUpTransactionCtrlLayer();
void ResetTransactionCtrlLayer(TavroUnitCtx* dev);

// The stack's clock in ticks.
uint32_t TavroTicks();
// Milliseconds in ticks.
uint32_t TavroMsToTicks(uint32_t ms);
