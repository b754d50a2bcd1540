// The service layer's calls up: the entries of the layers above it, which
// those layers register at the stack's start.  The receive side hands
// acknowledgements and responses to the transaction engine and challenges
// and replies to authentication; every side of the service layer hands
// received packets and finished transactions to the presentation layer.
// Each table carries the user value its entries get back.
#pragma once

#include <cstdint>

struct TavroMsgIn;
struct TavroMsgOut;

// The transaction engine's part of the receive rules.
struct TavroXmtEntries {
  void (*tpdu_ack)(void* user, TavroMsgIn* r);
  void (*spdu_response)(void* user, TavroMsgIn* r);
  void* user;
};

// Authentication's part: a challenge of the sender of the kept record r
// for the received frame o, and the challenges and replies received.
struct TavroAuthEntries {
  void (*initiate)(void* user, TavroMsgIn* r, const TavroMsgIn* o);
  void (*challenge)(void* user, TavroMsgIn* c);
  void (*reply)(void* user, TavroMsgIn* r);
  void* user;
};

// The presentation layer: received messages, requests and responses (the
// results of RcvMessage, RcvRequest and PartialResponse), and the end of
// an outgoing packet (TransCompleted).
struct TavroPresEntries {
  int (*message)(void* user, TavroMsgIn* r);
  int (*request)(void* user, TavroMsgIn* r);
  int (*partial_response)(void* user, TavroMsgIn* r);
  void (*completed)(void* user, TavroMsgOut* m);
  void* user;
};

void TavroRegisterXmtEntries(const TavroXmtEntries& e);
void TavroRegisterAuthEntries(const TavroAuthEntries& e);
void TavroRegisterPresEntries(const TavroPresEntries& e);

// The calls through the tables; an entry nobody registered is a fault of
// the stack's start (asserted).
void UpTpduAck(TavroMsgIn* r);
void UpSpduResponse(TavroMsgIn* r);
void UpInitiateChallenge(TavroMsgIn* r, const TavroMsgIn* o);
void UpAuthChallenge(TavroMsgIn* c);
void UpAuthReply(TavroMsgIn* r);
int UpRcvMessage(TavroMsgIn* r);
int UpRcvRequest(TavroMsgIn* r);
int UpPartialResponse(TavroMsgIn* r);
void UpTransCompleted(TavroMsgOut* m);
