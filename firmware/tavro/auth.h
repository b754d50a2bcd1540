// Authentication of acknowledged messages and requests: a receiver that
// gets one with the authenticated bit answers with a challenge of 8 random
// bytes; the sender proves that it holds the domain's 6-byte key with a
// reply computed from the challenge, the key and the APDU; the receiver
// checks the reply and hands the packet on with its authenticated flag.
// Both roles run on the stack task.
#pragma once

#include <cstdint>

struct TavroMsgIn;
struct TavroMsgOut;

// The reply of the challenge h for the APDU (length bytes, may be 0) under
// the key.
void TavroAuthTransform(const uint8_t* h, const uint8_t* key, const uint8_t* apdu, uint32_t length, uint8_t* out);

// Challenges the sender of the kept record r for the received frame o (r
// itself, or a retry of it).
void InitiateChallenge(TavroMsgIn* r, const TavroMsgIn* o);
// Answers a challenge for one of this node's transactions.
void ProcessAuthChallenge(TavroMsgIn* c);
// Checks a reply and hands the waiting packet on.
void ProcessAuthReply(TavroMsgIn* r);
// A new challenge for the record: false when the generator failed.
bool GenerateChallengeBytes(TavroMsgIn* r);
const uint8_t* ReGenerateChallengeBytes(const TavroMsgIn* r);
void GenerateReplyBytes(uint8_t* reply, const TavroMsgOut* m, const uint8_t* challenge);
int ValidateReplyBytes(const TavroMsgIn* r, const uint8_t* reply);
void InitEncrypt();
void InitAuth();
void CleanUpEncrypt();
void CleanUpAuth();
