// The LonMark file transfer client of a node: it serves the node's file
// directory to an initiator through nviFileReq (requests), nvoFileStat (its
// state) and nviFilePos (random access), and moves file data in explicit
// messages of code 0x3E, in windows of at most six packets of 32 bytes.
// Opened for reading it sends the file to the receiver address of the
// request (normally another node's client opened for writing); opened for
// writing it receives.  Files are reached through the directory callbacks.
// Every entry point runs in the node's owner thread, under the node
// object's lock; the timer callback runs in timer context.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/kdi/kdi.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi.h"

struct TavroFtClient;

// A directory entry as the client reports it on a lookup.
struct TavroFtFileInfo {
  uint8_t name[16];  // zero-padded
  uint32_t size;
  uint16_t type;
};

// Request codes of nviFileReq.
constexpr uint8_t FT_RQ_READ = 0;
constexpr uint8_t FT_RQ_WRITE = 1;
constexpr uint8_t FT_RQ_CLOSE = 2;
constexpr uint8_t FT_RQ_DELETE = 3;
constexpr uint8_t FT_RQ_LOOKUP = 4;
constexpr uint8_t FT_RQ_RA_READ = 5;
constexpr uint8_t FT_RQ_RA_WRITE = 6;
constexpr uint8_t FT_RQ_NONE = 0xFF;

constexpr uint8_t FT_MSG_CODE = 0x3E;
constexpr uint32_t FT_PACKET_DATA = 32;
constexpr uint32_t FT_WINDOW = 6;
constexpr uint32_t FT_CLOSE_WAIT_MS = 60000;

// Callbacks; user is the open record's file user value.
using TavroFtCountFn = uint16_t (*)(TavroFtClient* client, uintptr_t user);
// The entry of that file (its size refreshed), or null when there is none.
using TavroFtLookupFn = const TavroFtFileInfo* (*)(TavroFtClient* client, uint16_t index, uintptr_t user);
// mode: the request code 0, 1, 5 or 6.  A file handle, or null.
using TavroFtOpenFn = void* (*)(TavroFtClient* client, uint16_t index, uint8_t mode, uintptr_t user);
// discard 1 abandons the file, 0 keeps it; 0, or the code of a failed keep.
using TavroFtCloseFn = int (*)(void* file, int discard, uintptr_t user);
using TavroFtSeekFn = int (*)(void* file, uint32_t position, uintptr_t user);
// Bytes moved; negative on error.
using TavroFtReadFn = int (*)(void* file, uint8_t* buffer, int length, uintptr_t user);
using TavroFtWriteFn = int (*)(void* file, const uint8_t* data, int length, uintptr_t user);
// In timer context: must make TavroFtClientTimerExp run in the owner thread.
using TavroFtTimerFn = void (*)(TavroFtClient* client, uintptr_t user);
// Sends the 27-byte network form of the status on nvoFileStat.
using TavroFtStatusFn = int (*)(TavroFtClient* client, const uint8_t* status, uintptr_t user);

struct TavroFtClientOpenRec {
  KdiHandle node;
  uint8_t peer_bound;
  uint8_t peer_domain;
  uint8_t peer_subnet;
  uint8_t peer_node;
  TavroFtTimerFn timer_fn;
  uintptr_t timer_user;
  TavroFtStatusFn status_fn;
  uintptr_t status_user;
  TavroFtCountFn count;
  TavroFtLookupFn lookup;
  TavroFtOpenFn open;
  TavroFtCloseFn close;
  TavroFtSeekFn seek;  // null: no random access
  TavroFtReadFn read;
  TavroFtWriteFn write;
  uintptr_t file_user;
};

// The client, or null (a callback missing, no memory or timer, or a
// peer-bound client of the same peer exists).
TavroFtClient* TavroFtClientOpen(const TavroFtClientOpenRec* rec);
// Closes an open file (discard 1), deletes the timer, frees the client.
int TavroFtClientClose(TavroFtClient* c);
// Abandons any transfer; 22 without a client, 10000 when closing the
// file or the timer fails.
int TavroFtClientReset(TavroFtClient* c);

int TavroFtClientNvReqUpd(TavroFtClient* c, void* packet);
int TavroFtClientNvReqUpdLocal(TavroFtClient* c, const uint8_t* request, uint32_t length);
int TavroFtClientNvReqPoll(TavroFtClient* c, void* poll);
int TavroFtClientNvStatPoll(TavroFtClient* c, void* poll);
int TavroFtClientNvPosPoll(TavroFtClient* c, void* poll);
int TavroFtClientNvStatCompl(TavroFtClient* c, void* completion);
int TavroFtClientNvPosUpd(TavroFtClient* c, void* packet);
int TavroFtClientNvPosUpdLocal(TavroFtClient* c, const uint8_t* position, uint32_t length);
// 1 when the packet (a completion, response, message or request of code
// 0x3E) belongs to the client's transfer.
int TavroFtClientMsgClaim(TavroFtClient* c, void* packet);
// These release the packet.
int TavroFtClientMsgIn(TavroFtClient* c, void* packet);
int TavroFtClientRespIn(TavroFtClient* c, void* packet);
int TavroFtClientMsgCompl(TavroFtClient* c, void* packet);
int TavroFtClientTimerExp(TavroFtClient* c);

// The current status (host form), for local users.
const SNVT_file_status* TavroFtClientStatus(const TavroFtClient* c);

// Diagnostics: trace and debug lines go to the stream (the console when
// null).
void TavroFtClientSetDiag(FILE* stream, bool trace, bool debug);
