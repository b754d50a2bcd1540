// The LonMark file transfer initiator: it drives transfers between two
// file transfer clients (client 0 and client 1) through their NVs alone -
// it writes each client's nviFileReq and nviFilePos and learns each
// client's nvoFileStat - without carrying file data: a lookup on one
// client, a copy from the sender client to the other, and random access
// to a pair (open, chunk by chunk, close).  How the NV values travel is
// the user's, through callbacks.  All entry points run in the user's
// owner thread; the timer callback only signals.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/ftclient.h"

struct TavroFtInitiator;

constexpr uint8_t FTI_OP_LOOKUP = 1;
constexpr uint8_t FTI_OP_TRANSFER = 2;
constexpr uint8_t FTI_OP_RA_OPEN = 3;
constexpr uint8_t FTI_OP_SEEK = 4;
constexpr uint8_t FTI_OP_CLOSE = 5;

// Completion codes (0-17 end a transaction, 18-22 are events).
constexpr int FTI_OK = 0;
constexpr int FTI_STOPPED = 1;
constexpr int FTI_EV_RCV_OPEN_SENT = 18;
constexpr int FTI_EV_UNDERWAY = 19;
constexpr int FTI_EV_SENDER_CLOSING = 20;
constexpr int FTI_EV_CHUNK_SENT = 21;
constexpr int FTI_EV_RECEIVERS_DONE = 22;

struct TavroFtTransaction {
  uint8_t operation;
  uint8_t client;  // looked up, or the sender
  uint16_t file_index[2];
  TavroFtFileInfo* lookup_result;  // lookup
  SNVT_file_req_addr rcv;          // type 1 subnet/node, 0x80 | size a group
  uint8_t authenticate;
  uint8_t priority;
  uint16_t timeout;  // milliseconds, for the clients
  // seek
  uint32_t rcv_position;
  uint32_t snd_position;
  uint16_t length;
};

using TavroFtiTimerFn = void (*)(TavroFtInitiator* fti, uintptr_t user);
// Writes the 12-byte request (or 6-byte position) to the client; 0 when it
// went out; its completion comes back through ...NvReqCompl/NvPosCompl.
using TavroFtiSendFn = int (*)(TavroFtInitiator* fti, const uint8_t* data, uintptr_t user);
using TavroFtiDoneFn = void (*)(TavroFtInitiator* fti, const TavroFtTransaction* t, int code, uintptr_t user);

struct TavroFtInitiatorOpenRec {
  KdiHandle node;
  TavroFtiTimerFn timer_fn;
  uintptr_t timer_user;
  TavroFtiSendFn req_fn[2];
  uintptr_t req_user[2];
  TavroFtiSendFn pos_fn[2];
  uintptr_t pos_user[2];
  TavroFtiDoneFn done_fn;
  uintptr_t done_user;
  int32_t interval;  // ticks; -1: no timer
  uint8_t domain_id[6];
  uint8_t subnet;
  uint8_t node_id;
  uint8_t domain_length;
};

TavroFtInitiator* TavroFtInitiatorOpen(const TavroFtInitiatorOpenRec* rec);
int TavroFtInitiatorStart(TavroFtInitiator* fti, const TavroFtTransaction* t);
int TavroFtInitiatorStop(TavroFtInitiator* fti);
int TavroFtInitiatorClose(TavroFtInitiator* fti);
int TavroFtInitiatorNvStatUpd(TavroFtInitiator* fti, uint32_t client, const uint8_t* status, uint32_t length);
int TavroFtInitiatorNvReqCompl(TavroFtInitiator* fti, uint32_t client, int success);
int TavroFtInitiatorNvPosCompl(TavroFtInitiator* fti, uint32_t client, int success);
int TavroFtInitiatorTimerExp(TavroFtInitiator* fti);
int TavroFtInitiatorNvReqPoll(TavroFtInitiator* fti, uint32_t client, void* poll);
int TavroFtInitiatorNvStatPoll(TavroFtInitiator* fti, uint32_t client, void* poll);
int TavroFtInitiatorNvPosPoll(TavroFtInitiator* fti, uint32_t client, void* poll);

// The state (0 idle), for users and tests.
int TavroFtInitiatorState(const TavroFtInitiator* fti);
void TavroFtInitiatorSetDiag(FILE* stream, bool debug);
