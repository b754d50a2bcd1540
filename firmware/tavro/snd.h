// The transmit side: an outgoing message or request becomes a CEA-709.1
// frame (network header, domain, transport or session header in front of
// the APDU), which goes out at once, is delivered to the node itself
// (turnaround), or is handed to the transaction engine.  Every frame the
// stack sends leaves through WriteQn.
#pragma once

#include <cstdint>

struct TavroUnitCtx;
struct TavroMsgOut;

// The transmit timer encoding (ms) and the same in ticks.
extern const uint32_t ulTxTimers[16];
extern uint32_t ulTxTimerTable[16];

// Results of SndMessage and SndRequest besides a TID (0-15).
constexpr int TAVRO_SND_QUEUED = 16;
constexpr int TAVRO_SND_DONE = 17;
constexpr int TAVRO_SND_TURNAROUND = 18;
constexpr int TAVRO_SND_WRONG_SERVICE = -3;
constexpr int TAVRO_SND_NOT_BUILT = -4;
constexpr int TAVRO_SND_NO_DESTINATION = -5;

// Address types of the explicit destination.
constexpr uint8_t TAVRO_AT_TURNAROUND = 0;
constexpr uint8_t TAVRO_AT_SUBNET_NODE = 1;
constexpr uint8_t TAVRO_AT_UNIQUE_ID = 2;
constexpr uint8_t TAVRO_AT_BROADCAST = 3;
constexpr uint8_t TAVRO_AT_BCAST_REQUEST = 127;
constexpr uint8_t TAVRO_AT_GROUP = 128;

// PDU types of the transport and session headers.
constexpr uint8_t TAVRO_TPDU_ACKD = 0;
constexpr uint8_t TAVRO_TPDU_UNACKD_RPT = 1;
constexpr uint8_t TAVRO_TPDU_ACK = 2;
constexpr uint8_t TAVRO_TPDU_REMINDER = 4;
constexpr uint8_t TAVRO_TPDU_REMMSG = 5;
constexpr uint8_t TAVRO_SPDU_REQUEST = 0;
constexpr uint8_t TAVRO_SPDU_RESPONSE = 2;
constexpr uint8_t TAVRO_AUTH_CHALLENGE = 0;
constexpr uint8_t TAVRO_AUTH_REPLY = 2;
// PDU formats (frame byte 1 bits 5-4).
constexpr uint8_t TAVRO_PDU_TPDU = 0;
constexpr uint8_t TAVRO_PDU_SPDU = 1;
constexpr uint8_t TAVRO_PDU_AUTH = 2;
constexpr uint8_t TAVRO_PDU_APDU = 3;

// Writes one frame to the device's chip and posts device event 4, or on a
// failure event 8: 0, or -1 when the chip did not take the whole frame.
int WriteQn(TavroUnitCtx* dev, const uint8_t* frame, uint32_t length);
// Prepends the domain and network header: 1 built, 0 refused.
int BuildPacket(TavroMsgOut* m);
int SndMessage(TavroMsgOut* m);
int SndRequest(TavroMsgOut* m);
// Delivers the packet to the node itself: the receiving layer's result
// (0 taken), or 1 when no receive record was available.
int SndTurnaround(TavroMsgOut* m);
// Start: the timer table in ticks.
void InitSnd();
